// File: update_MAE.hpp
// The MAE step: the mean absolute difference between each observation's
// data value and the model's prediction, appended to the MAE history.
#pragma once

#include <span>
#include <string_view>

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"

namespace kz {

inline constexpr std::uint16_t kResidualRoles =
    roles_of({Role::t, Role::gi, Role::gl, Role::hj, Role::hl, Role::fk, Role::fl, Role::r, Role::s});

// D[t] - x[gi]*y[gl] - x[hj]*y[hl] - x[fk]*y[fl] - r[r]*s[s], left to right.
inline double residual_value(const ArrayViews& a, const ReferenceRecord& rec) {
  double e = a.D[rec.t_pos] - a.x[rec.gi_pos] * a.y[rec.gl_pos];
  e = e - a.x[rec.hj_pos] * a.y[rec.hl_pos];
  e = e - a.x[rec.fk_pos] * a.y[rec.fl_pos];
  e = e - a.r[rec.r_pos] * a.s[rec.s_pos];
  return e;
}

// residual_value, failing "None" when a role it reads cannot be read.
double compute_residual(const ArrayViews& a, const ReferenceRecord& rec);

// The sum of the absolute values, grouped as the pool splits the list.
double sum_abs(std::span<const double> values);

void update_MAE(const Model& model);

// label, the newest value of the MAE history and ".\n", read under two
// nested shared guards of the history.
void print_newest_mae(const Model& model, std::string_view label);

}  // namespace kz
