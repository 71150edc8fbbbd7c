/*
 * Runs the x and xx updates on shared XTerms, x through sequential_update and xx through
 * independent_update, and fails a single term when a role it checks is unreadable.
 */
#include "CAVI/update_x.hpp"

#include "CAVI/gaussian_update.hpp"
#include "platform/fatal_error.hpp"

namespace kz {

double x_numerator_term(const ArrayViews& a, const ReferenceRecord& rec) {
  if (!rec.readable(XTerms::roles)) fail_if_none();
  return XTerms::numerator(a, rec);
}

double x_precision_term(const ArrayViews& a, const ReferenceRecord& rec) {
  // Only t and gl are checked here; the numerator checks XTerms::roles.
  if (!rec.readable(roles_of({Role::t, Role::gl}))) fail_if_none();
  return XTerms::precision(a, rec);
}

void update_x(const Model& m) {
  sequential_update<XTerms, &Model::all_x>(
      m, {Family::x, "Updating x values\n", "Old xgi ", "New xgi ", m.prio_mu_x, m.prio_tau_x});
}

void update_xx(const Model& m) {
  independent_update<XTerms, &Model::all_xx>(
      m, {Family::x, "Updating xx values\n", "Old xxgi ", "New xxgi ", m.prio_mu_xx, m.prio_tau_xx});
}

}  // namespace kz
