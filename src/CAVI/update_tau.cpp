#include "CAVI/update_tau.hpp"

#include "platform/fatal_error.hpp"
#include "platform/output.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

// The tau step writes alpha, beta and tau and reads the rest. It runs on the
// calling thread, which holds the three written arrays exclusively and the
// others shared for the whole step.
using TauStepAccess = SweepAccess<&Model::all_alpha, &Model::all_beta, &Model::all_tau>;

}  // namespace

double update_alpha(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(kAlphaRoles)) fail_if_none();
  return alpha_value(a, rec);
}

double update_beta(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(kBetaRoles)) fail_if_none();
  return beta_value(a, rec);
}

void update_tau(const Model& m) {
  if (m.verbose) print_stdout("Updating tau values\n");
  auto refs = m.references.read();
  const FamilyReferences* family = refs->family(Family::tau);
  if (family == nullptr) fail_if_none();
  const ReferenceRecord* records = refs->records.data();
  TauStepAccess access(m);
  const ArrayViews& views = access.views();
  double* alpha = access.written<&Model::all_alpha>();
  double* beta = access.written<&Model::all_beta>();
  double* tau = access.written<&Model::all_tau>();

  // Key k is observation k, with its own record alone, and its value lives
  // at the record's t position (a family of explicit lists says where).
  const std::size_t n = family->key_count();
  const bool own_records = family->shape == FamilyReferences::Shape::own_record;
  auto position_of = [&](std::size_t k, const ReferenceRecord& rec) {
    if (!own_records) return family->positions[k];
    return rec.readable(kAlphaRoles) ? rec.t_pos : kNoPosition;
  };

  // Key k as a key-by-key walk does it, failing where that walk fails.
  auto walk_key = [&](std::size_t k) {
    const RecordList list = family->list(k);
    if (list.size() != 1) fail_with_message("Wrong length of indices in update_tau");
    const ReferenceRecord& rec = records[list[0]];
    const double new_alpha = update_alpha(views, rec);
    const RecordPosition position = position_of(k, rec);
    if (position == kNoPosition) fail_if_none();
    const std::uint64_t p = position;
    alpha[p] = new_alpha;
    beta[p] = update_beta(views, rec);
    const double new_tau = alpha[p] / beta[p];
    if (m.debug) print_value("Old tau ", tau[p]);
    tau[p] = new_tau;
    if (m.debug) print_value("New tau ", tau[p]);
  };

  // Each observation reads and writes only its own cells, so the order of
  // the keys shows only in the lines and in cells that two keys share.
  if (m.debug || !family->positions_distinct) {
    for (std::size_t k = 0; k < n; ++k) walk_key(k);
    return;
  }

  // Check on the pool, then replay in order (see Model): the keys before the failing one, then that one.
  const bool check = !own_records || (family->unreadable_roles & kBetaRoles) != 0;
  const std::size_t failing = !check ? n : pool::first_index_where(n, 2048, [&](std::size_t k) {
    const RecordList list = family->list(k);
    return list.size() != 1 || !records[list[0]].readable(kBetaRoles) || position_of(k, records[list[0]]) == kNoPosition;
  });
  auto store = [&](const ReferenceRecord& rec, std::uint64_t p) {
    alpha[p] = alpha_value(views, rec);
    beta[p] = beta_value(views, rec);
    tau[p] = alpha[p] / beta[p];
  };
  pool::parallel_for(failing, 2048, [&](std::size_t begin, std::size_t end) {
    if (own_records) {
      for (const ReferenceRecord *rec = records + begin, *last = records + end; rec != last; ++rec) store(*rec, rec->t_pos);
    } else {
      for (std::size_t k = begin; k < end; ++k) store(records[family->list(k)[0]], family->positions[k]);
    }
  });
  if (failing < n) walk_key(failing);
}

}  // namespace kz
