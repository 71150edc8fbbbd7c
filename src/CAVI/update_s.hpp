// File: update_s.hpp
// The s and ss families: their terms and their coordinate updates.
#pragma once

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"

namespace kz {

// One record's terms for the s variable: c = r[r], the factor that multiplies
// it in its own product of the prediction.
struct STerms {
  static constexpr std::uint16_t roles = roles_of({Role::t, Role::r, Role::hj, Role::hl, Role::fk, Role::fl, Role::gi, Role::gl});

  // (tau[t] * c) * (((D[t] - x[hj]*y[hl]) - x[fk]*y[fl]) - x[gi]*y[gl])
  static double numerator(const ArrayViews& a, const ReferenceRecord& rec) {
    const double f = a.tau[rec.t_pos] * a.r[rec.r_pos];
    double e = a.D[rec.t_pos] - a.x[rec.hj_pos] * a.y[rec.hl_pos];
    e = e - a.x[rec.fk_pos] * a.y[rec.fl_pos];
    e = e - a.x[rec.gi_pos] * a.y[rec.gl_pos];
    return e * f;
  }

  // tau[t] * rr[r]
  static double precision(const ArrayViews& a, const ReferenceRecord& rec) { return a.tau[rec.t_pos] * a.rr[rec.r_pos]; }
};

double s_numerator_term(const ArrayViews& a, const ReferenceRecord& rec);
double s_precision_term(const ArrayViews& a, const ReferenceRecord& rec);

void update_s(const Model& model);
void update_ss(const Model& model);

}  // namespace kz
