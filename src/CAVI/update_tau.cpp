#include "CAVI/update_tau.hpp"

#include <atomic>
#include <string>

#include "platform/fatal_error.hpp"
#include "platform/output.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

constexpr std::uint16_t kAlphaRoles = roles_of({Role::t});

// The tau step writes alpha, beta and tau and reads the rest. It runs on the
// calling thread, which holds the three written arrays exclusively and the
// others shared for the whole step.
class TauStepAccess {
 public:
  explicit TauStepAccess(const Model& m)
      : D_(m.all_D.read()), x_(m.all_x.read()), xx_(m.all_xx.read()), y_(m.all_y.read()), yy_(m.all_yy.read()),
        r_(m.all_r.read()), rr_(m.all_rr.read()), s_(m.all_s.read()), ss_(m.all_ss.read()),
        alpha_(m.all_alpha.write()), beta_(m.all_beta.write()), tau_(m.all_tau.write()),
        views_{tau_->data(), D_->data(), alpha_->data(), beta_->data(), x_->data(), xx_->data(),
               y_->data(),   yy_->data(), r_->data(),    rr_->data(),   s_->data(), ss_->data()} {}

  const ArrayViews& views() const { return views_; }
  double* alpha() const { return alpha_->data(); }
  double* beta() const { return beta_->data(); }
  double* tau() const { return tau_->data(); }

 private:
  PoisoningLock<Array2D>::SharedGuard D_;
  PoisoningLock<Array1D>::SharedGuard x_, xx_;
  PoisoningLock<Array2D>::SharedGuard y_, yy_;
  PoisoningLock<Array1D>::SharedGuard r_, rr_;
  PoisoningLock<Array2D>::SharedGuard s_, ss_;
  PoisoningLock<Array2D>::ExclusiveGuard alpha_, beta_, tau_;
  ArrayViews views_;
};

void print_value(std::string_view label, double value) {
  std::string line(label);
  append_float(line, value);
  line += ".\n";
  print_stdout(line);
}

}  // namespace

double update_alpha(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(kAlphaRoles)) fail_if_none();
  return a.alpha[rec.t_pos] + 0.5;
}

double update_beta(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(kBetaRoles)) fail_if_none();
  return beta_value(a, rec);
}

void update_tau(const Model& m) {
  if (m.verbose) print_stdout("Updating tau values\n");
  auto outer = m.references.read();
  const FamilyReferences* family = outer->family(Family::tau);
  if (family == nullptr) fail_if_none();
  const std::vector<ReferenceRecord>& records = outer->records;
  TauStepAccess access(m);
  const ArrayViews& views = access.views();
  double* alpha = access.alpha();
  double* beta = access.beta();
  double* tau = access.tau();

  // Key k is observation k, with its own record alone, and its value lives
  // at the record's t position (a family of explicit lists says where).
  const std::size_t n = family->key_count();
  auto position_of = [&](std::size_t k, const ReferenceRecord& rec) {
    if (family->shape == FamilyReferences::Shape::lists) return family->positions[k];
    return rec.readable(kAlphaRoles) ? rec.t_pos : kNoPosition;
  };

  // Each observation reads and writes only its own cells, so when no two
  // keys share a cell and nothing is printed, the order of the keys is not
  // observable and the step may run on the pool.
  if (!m.debug && family->positions_distinct) {
    std::atomic<bool> failed{false};
    pool::parallel_for(n, 2048, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        const RecordList list = family->list(k);
        if (list.size() != 1 || !records[list[0]].readable(kBetaRoles) || position_of(k, records[list[0]]) == kNoPosition) {
          failed.store(true, std::memory_order_relaxed);
          continue;
        }
        const ReferenceRecord& rec = records[list[0]];
        const std::uint64_t p = position_of(k, rec);
        alpha[p] = alpha[rec.t_pos] + 0.5;
        beta[p] = beta_value(views, rec);
        tau[p] = alpha[p] / beta[p];
      }
    });
    if (!failed.load()) return;
    // The values are lost with the call; raise the first key's failure.
    for (std::size_t k = 0; k < n; ++k) {
      const RecordList list = family->list(k);
      if (list.size() != 1) fail_with_message("Wrong length of indices in update_tau");
      const ReferenceRecord& rec = records[list[0]];
      update_alpha(views, rec);
      if (position_of(k, rec) == kNoPosition) fail_if_none();
      update_beta(views, rec);
    }
    return;
  }

  for (std::size_t k = 0; k < n; ++k) {
    const RecordList list = family->list(k);
    if (list.size() != 1) fail_with_message("Wrong length of indices in update_tau");
    const ReferenceRecord& rec = records[list[0]];
    const double new_alpha = update_alpha(views, rec);
    const RecordPosition position = position_of(k, rec);
    if (position == kNoPosition) fail_if_none();
    const std::uint64_t p = position;
    alpha[p] = new_alpha;
    const double new_beta = update_beta(views, rec);
    beta[p] = new_beta;
    const double new_tau = alpha[p] / beta[p];
    if (m.debug) print_value("Old tau ", tau[p]);
    tau[p] = new_tau;
    if (m.debug) print_value("New tau ", tau[p]);
  }
}

}  // namespace kz
