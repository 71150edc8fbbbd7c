/*
 * Runs the y and yy updates on shared YTerms and offers role-checked versions of both terms.
 */
#include "CAVI/update_y.hpp"

#include "CAVI/gaussian_update.hpp"
#include "platform/fatal_error.hpp"

namespace kz {

double y_numerator_term(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(YTerms::roles)) fail_if_none();
  return YTerms::numerator(a, rec);
}

double y_precision_term(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(roles_of({Role::t, Role::gi}))) fail_if_none();
  return YTerms::precision(a, rec);
}

void update_y(const Model& m) {
  // The numerator reads y at the hl and fl positions, so a new y can change another key's terms;
  // neither term reads yy.
  sequential_update<YTerms, &Model::all_y>(
      m, {Family::y, "Updating y values\n", "Old ygl ", "New ygl ", m.prio_mu_y, m.prio_tau_y});
}

void update_yy(const Model& m) {
  independent_update<YTerms, &Model::all_yy>(
      m, {Family::y, "Updating yy values\n", "Old yygl ", "New yygl ", m.prio_mu_yy, m.prio_tau_yy});
}

}  // namespace kz
