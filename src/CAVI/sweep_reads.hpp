// File: sweep_reads.hpp
// Raw read access to the twelve arrays for the terms of one parallel
// operation. The calling thread holds a shared guard on every array for as
// long as a SweepReads lives, and no array is written meanwhile, so pool
// threads read the elements without taking any lock themselves.
#pragma once

#include "CAVI.hpp"

namespace kz {

// Element pointers, indexed by the flat positions that records carry.
struct ArrayViews {
  const double* tau;
  const double* D;
  const double* alpha;
  const double* beta;
  const double* x;
  const double* xx;
  const double* y;
  const double* yy;
  const double* r;
  const double* rr;
  const double* s;
  const double* ss;
};

class SweepReads {
 public:
  explicit SweepReads(const Model& m)
      : tau_(m.all_tau.read()), D_(m.all_D.read()), alpha_(m.all_alpha.read()), beta_(m.all_beta.read()),
        x_(m.all_x.read()), xx_(m.all_xx.read()), y_(m.all_y.read()), yy_(m.all_yy.read()), r_(m.all_r.read()),
        rr_(m.all_rr.read()), s_(m.all_s.read()), ss_(m.all_ss.read()),
        views_{tau_->data(), D_->data(), alpha_->data(), beta_->data(), x_->data(), xx_->data(),
               y_->data(),   yy_->data(), r_->data(),    rr_->data(),   s_->data(), ss_->data()} {}

  const ArrayViews& views() const { return views_; }

 private:
  PoisoningLock<Array2D>::SharedGuard tau_, D_, alpha_, beta_;
  PoisoningLock<Array1D>::SharedGuard x_, xx_;
  PoisoningLock<Array2D>::SharedGuard y_, yy_;
  PoisoningLock<Array1D>::SharedGuard r_, rr_;
  PoisoningLock<Array2D>::SharedGuard s_, ss_;
  ArrayViews views_;
};

// Role masks: the roles a computation reads, for ReferenceRecord::readable.
constexpr std::uint16_t roles_of(std::initializer_list<Role> roles) {
  std::uint16_t mask = 0;
  for (Role role : roles) mask |= ReferenceRecord::bit(role);
  return mask;
}

}  // namespace kz
