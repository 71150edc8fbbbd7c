/*
 * Guards the RTerms formulas with role checks and runs the r and rr updates on the same terms,
 * which read neither r nor rr.
 */
#include "CAVI/update_r.hpp"

#include "CAVI/gaussian_update.hpp"
#include "platform/fatal_error.hpp"

namespace kz {

double r_numerator_term(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(RTerms::roles)) fail_if_none();
  return RTerms::numerator(a, rec);
}

double r_precision_term(const ArrayViews& a, const ReferenceRecord& rec) {
  // Precision reads only tau[t] and ss[s], so a record with unreadable x or y roles still passes
  // here.
  if (!rec.readable(roles_of({Role::t, Role::s}))) fail_if_none();
  return RTerms::precision(a, rec);
}

void update_r(const Model& m) {
  independent_update<RTerms, &Model::all_r>(
      m, {Family::r, "Updating r values\n", "Old r ", "New r ", m.prio_mu_r, m.prio_tau_r});
}

void update_rr(const Model& m) {
  independent_update<RTerms, &Model::all_rr>(
      m, {Family::r, "Updating rr values\n", "Old rr ", "New rr ", m.prio_mu_rr, m.prio_tau_rr});
}

}  // namespace kz
