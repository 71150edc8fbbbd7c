// File: update_y.hpp
// The y and yy families: their terms and their coordinate updates.
#pragma once

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"

namespace kz {

// One record's terms for the y variable: c = x[gi], the factor that multiplies
// it in its own product of the prediction.
struct YTerms {
  static constexpr std::uint16_t roles = roles_of({Role::t, Role::gi, Role::hj, Role::hl, Role::fk, Role::fl, Role::r, Role::s});

  // (tau[t] * c) * (((D[t] - x[hj]*y[hl]) - x[fk]*y[fl]) - r[r]*s[s])
  static double numerator(const ArrayViews& a, const ReferenceRecord& rec) {
    const double f = a.tau[rec.t_pos] * a.x[rec.gi_pos];
    double e = a.D[rec.t_pos] - a.x[rec.hj_pos] * a.y[rec.hl_pos];
    e = e - a.x[rec.fk_pos] * a.y[rec.fl_pos];
    e = e - a.r[rec.r_pos] * a.s[rec.s_pos];
    return e * f;
  }

  // tau[t] * xx[gi]
  static double precision(const ArrayViews& a, const ReferenceRecord& rec) { return a.tau[rec.t_pos] * a.xx[rec.gi_pos]; }
};

double y_numerator_term(const ArrayViews& a, const ReferenceRecord& rec);
double y_precision_term(const ArrayViews& a, const ReferenceRecord& rec);

void update_y(const Model& model);
void update_yy(const Model& model);

}  // namespace kz
