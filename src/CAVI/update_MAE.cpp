#include "CAVI/update_MAE.hpp"

#include <cmath>
#include <string>

#include "CAVI/run_rules.hpp"
#include "platform/fatal_error.hpp"
#include "platform/output.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

constexpr std::size_t kResidualGrain = 4096;

struct AbsSum {
  double sum = 0.0;
  bool unreadable = false;
};

}  // namespace

double compute_residual(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(kResidualRoles)) fail_if_none();
  return residual_value(a, rec);
}

double sum_abs(std::span<const double> values) {
  return pool::parallel_reduce(
      values.size(), kResidualGrain, 0.0,
      [&](std::size_t begin, std::size_t end) {
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) sum += std::fabs(values[i]);
        return sum;
      },
      [](double l, double r) { return l + r; });
}

void update_MAE(const Model& m) {
  if (m.verbose) print_stdout("Updating MAE value\n");
  AbsSum total;
  std::size_t count = 0;
  {
    auto refs = m.references.read();
    const FamilyReferences* family = refs->family(Family::mae);
    if (family == nullptr) fail_if_none();
    if (family->key_count() != 1) fail_if_none();  // the one key "all"
    const RecordList all = family->list(0);
    count = all.size();
    SweepReads reads(m);
    const ArrayViews& views = reads.views();
    // The residuals are summed as they are made; the list itself is never
    // needed, only its absolute sum.
    total = pool::parallel_reduce(
        count, kResidualGrain, AbsSum{},
        [&](std::size_t begin, std::size_t end) {
          AbsSum part;
          for (std::size_t i = begin; i < end; ++i) {
            const ReferenceRecord& rec = refs->records[all[i]];
            if (!rec.readable(kResidualRoles)) {
              part.unreadable = true;
              continue;
            }
            part.sum += std::fabs(residual_value(views, rec));
          }
          return part;
        },
        [](const AbsSum& l, const AbsSum& r) { return AbsSum{l.sum + r.sum, l.unreadable || r.unreadable}; });
  }
  if (total.unreadable) fail_if_none();
  const double mae = total.sum / static_cast<double>(count);
  {
    auto history = m.MAE.write();
    history->push_back(mae);
  }
  if (m.debug) print_newest_mae(m, "New MAE ");
}

void print_newest_mae(const Model& m, std::string_view label) {
  auto outer = m.MAE.read();
  auto inner = m.MAE.read();
  std::string line(label);
  append_float(line, history_at(*inner, inner->size() - 1));
  line += ".\n";
  print_stdout(line);
}

}  // namespace kz
