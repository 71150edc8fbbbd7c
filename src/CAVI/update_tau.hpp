// File: update_tau.hpp
// The tau step: for every observation, alpha gains 0.5, beta gains the
// thirteen terms of update_beta, and tau becomes alpha / beta.
#pragma once

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"

namespace kz {

inline constexpr std::uint16_t kAlphaRoles = roles_of({Role::t});
// Every role but the sample.
inline constexpr std::uint16_t kBetaRoles =
    roles_of({Role::t, Role::gi, Role::gl, Role::hj, Role::hl, Role::fk, Role::fl, Role::r, Role::s});

// The new alpha of a record's observation, from a readable t.
inline double alpha_value(const ArrayViews& a, const ReferenceRecord& rec) { return a.alpha[rec.t_pos] + 0.5; }

// The new beta of a record's observation, from readable roles: the old beta,
// then each term added or subtracted left to right, every product formed
// innermost first.
inline double beta_value(const ArrayViews& a, const ReferenceRecord& rec) {
  const double D = a.D[rec.t_pos];
  const double xgi = a.x[rec.gi_pos], ygl = a.y[rec.gl_pos];
  const double xhj = a.x[rec.hj_pos], yhl = a.y[rec.hl_pos];
  const double xfk = a.x[rec.fk_pos], yfl = a.y[rec.fl_pos];
  const double r = a.r[rec.r_pos], s = a.s[rec.s_pos];
  const double half_D = 0.5 * D;
  double v = a.beta[rec.t_pos];
  v = v + half_D * half_D;
  v = v - (D * xgi) * ygl;
  v = v - (D * xhj) * yhl;
  v = v - (D * xfk) * yfl;
  v = v - (D * r) * s;
  v = v + a.xx[rec.gi_pos] * a.yy[rec.gl_pos];
  v = v + ((xgi * ygl) * xhj) * yhl;
  v = v + ((xgi * ygl) * xfk) * yfl;
  v = v + (((xgi + xgi) * ygl) * r) * s;
  v = v + (0.5 * a.xx[rec.hj_pos]) * a.yy[rec.hl_pos];
  v = v + ((xhj * yhl) * xfk) * yfl;
  v = v + ((xhj * yhl) * r) * s;
  v = v + (0.5 * a.rr[rec.r_pos]) * a.ss[rec.s_pos];
  return v;
}

// alpha_value, failing "None" when t cannot be read.
double update_alpha(const ArrayViews& a, const ReferenceRecord& rec);
// beta_value, failing "None" when a role it reads cannot be read.
double update_beta(const ArrayViews& a, const ReferenceRecord& rec);

void update_tau(const Model& model);

}  // namespace kz
