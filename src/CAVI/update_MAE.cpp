#include "CAVI/update_MAE.hpp"

#include <cmath>

#include "CAVI/run_rules.hpp"
#include "platform/fatal_error.hpp"
#include "platform/output.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

// A different grain can regroup the floating-point additions and so change the last bits of the
// result.
constexpr std::size_t kResidualGrain = 4096;

// The absolute residuals of records all[begin, end), added left to right
// from +0. Every record must be readable.
double abs_residual_sum(const ArrayViews& views, const ReferenceRecord* records, RecordList all, std::size_t begin,
                        std::size_t end) {
  const ArrayViews a = views;  // a local copy, so that the array bases stay in registers
  double sum = 0.0;
  if (all.numbers == nullptr) {
    for (const ReferenceRecord *rec = records + all.first + begin, *last = records + all.first + end; rec != last; ++rec)
      sum += std::fabs(residual_value(a, *rec));
  } else {
    for (std::size_t i = begin; i < end; ++i) sum += std::fabs(residual_value(a, records[all.numbers[i]]));
  }
  return sum;
}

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
  double sum = 0.0;
  std::size_t count = 0;
  {
    auto refs = m.references.read();
    const FamilyReferences* family = refs->family(Family::mae);
    if (family == nullptr) fail_if_none();
    if (family->key_count() != 1) fail_if_none();  // the one key "all"
    const RecordList all = family->list(0);
    count = all.size();
    const ReferenceRecord* records = refs->records.data();
    SweepReads reads(m);
    const ArrayViews& views = reads.views();
    // Check on the pool, then replay in order (see Model): the failing record's residual raises.
    if ((family->unreadable_roles & kResidualRoles) != 0) {
      const std::size_t failing = pool::first_index_where(
          count, kResidualGrain, [&](std::size_t i) { return !records[all[i]].readable(kResidualRoles); });
      if (failing < count) compute_residual(views, records[all[failing]]);
    }
    // The residuals are summed as they are made; the list itself is never
    // needed, only its absolute sum.
    sum = pool::parallel_reduce(
        count, kResidualGrain, 0.0,
        [&](std::size_t begin, std::size_t end) { return abs_residual_sum(views, records, all, begin, end); },
        [](double l, double r) { return l + r; });
  }
  const double mae = sum / static_cast<double>(count);
  {
    auto history = m.MAE.write();
    history->push_back(mae);
  }
  if (m.debug) print_newest_mae(m, "New MAE ");
}

void print_newest_mae(const Model& m, std::string_view label) {
  // Two shared guards at once, as the history's readers take them; the lock
  // allows it, and nothing writes the history meanwhile.
  auto outer = m.MAE.read();
  auto inner = m.MAE.read();
  print_value(label, history_at(*inner, inner->size() - 1));
}

}  // namespace kz
