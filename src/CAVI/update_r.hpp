// File: update_r.hpp
// The r and rr families: their terms and their coordinate updates.
#pragma once

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"

namespace kz {

// One record's terms for the r variable: c = s[s], the factor that multiplies
// it in its own product of the prediction.
struct RTerms {
  static constexpr std::uint16_t roles = roles_of({Role::t, Role::s, Role::hj, Role::hl, Role::fk, Role::fl, Role::gi, Role::gl});

  // (tau[t] * c) * (((D[t] - x[hj]*y[hl]) - x[fk]*y[fl]) - x[gi]*y[gl])
  static double numerator(const ArrayViews& a, const ReferenceRecord& rec) {
    const double f = a.tau[rec.t_pos] * a.s[rec.s_pos];
    double e = a.D[rec.t_pos] - a.x[rec.hj_pos] * a.y[rec.hl_pos];
    e = e - a.x[rec.fk_pos] * a.y[rec.fl_pos];
    e = e - a.x[rec.gi_pos] * a.y[rec.gl_pos];
    return e * f;
  }

  // tau[t] * ss[s]
  static double precision(const ArrayViews& a, const ReferenceRecord& rec) { return a.tau[rec.t_pos] * a.ss[rec.s_pos]; }
};

double r_numerator_term(const ArrayViews& a, const ReferenceRecord& rec);
double r_precision_term(const ArrayViews& a, const ReferenceRecord& rec);

void update_r(const Model& model);
void update_rr(const Model& model);

}  // namespace kz
