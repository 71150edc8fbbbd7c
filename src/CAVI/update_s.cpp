/*
 * Guards the STerms formulas with role checks and hands them to the s and ss updates, which differ
 * in target array, priors and labels.
 */
#include "CAVI/update_s.hpp"

#include "CAVI/gaussian_update.hpp"
#include "platform/fatal_error.hpp"

namespace kz {

double s_numerator_term(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(STerms::roles)) fail_if_none();
  return STerms::numerator(a, rec);
}

double s_precision_term(const ArrayViews& a, const ReferenceRecord& rec) {
  // Narrower than STerms::roles: with tau 2 and rr 9 the term is 18, whatever x and y hold.
  if (!rec.readable(roles_of({Role::t, Role::r}))) fail_if_none();
  return STerms::precision(a, rec);
}

void update_s(const Model& m) {
  independent_update<STerms, &Model::all_s>(
      m, {Family::s, "Updating s values\n", "Old s ", "New s ", m.prio_mu_s, m.prio_tau_s});
}

void update_ss(const Model& m) {
  independent_update<STerms, &Model::all_ss>(
      m, {Family::s, "Updating ss values\n", "Old ss ", "New ss ", m.prio_mu_ss, m.prio_tau_ss});
}

}  // namespace kz
