// File: sweep_reads.hpp
// Raw access to the twelve arrays for one step of a sweep. The calling
// thread holds a guard on every array for as long as a SweepAccess lives:
// the exclusive guard of each array the step writes, a shared guard of
// every other. Pool threads read the elements through the views without
// taking any lock themselves, and only the calling thread writes, between
// parallel operations.
#pragma once

#include <initializer_list>
#include <type_traits>
#include <utility>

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

// Written... are members of Model (&Model::all_xx, ...): the arrays held
// exclusively. SweepAccess<> reads all twelve.
template <auto... Written>
class SweepAccess {
 public:
  explicit SweepAccess(const Model& m)
      : tau_(take<&Model::all_tau>(m)), D_(take<&Model::all_D>(m)), alpha_(take<&Model::all_alpha>(m)),
        beta_(take<&Model::all_beta>(m)), x_(take<&Model::all_x>(m)), xx_(take<&Model::all_xx>(m)),
        y_(take<&Model::all_y>(m)), yy_(take<&Model::all_yy>(m)), r_(take<&Model::all_r>(m)),
        rr_(take<&Model::all_rr>(m)), s_(take<&Model::all_s>(m)), ss_(take<&Model::all_ss>(m)),
        views_{tau_->data(), D_->data(), alpha_->data(), beta_->data(), x_->data(), xx_->data(),
               y_->data(),   yy_->data(), r_->data(),    rr_->data(),   s_->data(), ss_->data()} {}

  const ArrayViews& views() const { return views_; }

  // The elements of a written array.
  template <auto Member>
  double* written() const {
    static_assert(writes<Member>, "the array is not held exclusively");
    return guard<Member>()->data();
  }

 private:
  template <auto A, auto B>
  static constexpr bool same_member() {
    if constexpr (std::is_same_v<decltype(A), decltype(B)>) return A == B;
    else return false;
  }
  template <auto Member>
  static constexpr bool writes = (same_member<Member, Written>() || ...);

  template <auto Member>
  static auto take(const Model& m) {
    if constexpr (writes<Member>) return (m.*Member).write();
    else return (m.*Member).read();
  }
  template <auto Member>
  using Guard = decltype(take<Member>(std::declval<const Model&>()));

  template <auto Member>
  const auto& guard() const {
    if constexpr (same_member<Member, &Model::all_tau>()) return tau_;
    else if constexpr (same_member<Member, &Model::all_D>()) return D_;
    else if constexpr (same_member<Member, &Model::all_alpha>()) return alpha_;
    else if constexpr (same_member<Member, &Model::all_beta>()) return beta_;
    else if constexpr (same_member<Member, &Model::all_x>()) return x_;
    else if constexpr (same_member<Member, &Model::all_xx>()) return xx_;
    else if constexpr (same_member<Member, &Model::all_y>()) return y_;
    else if constexpr (same_member<Member, &Model::all_yy>()) return yy_;
    else if constexpr (same_member<Member, &Model::all_r>()) return r_;
    else if constexpr (same_member<Member, &Model::all_rr>()) return rr_;
    else if constexpr (same_member<Member, &Model::all_s>()) return s_;
    else return ss_;
  }

  // In the order of the index maps: hash_td, hash_x, hash_y, hash_r, hash_s.
  Guard<&Model::all_tau> tau_; Guard<&Model::all_D> D_; Guard<&Model::all_alpha> alpha_; Guard<&Model::all_beta> beta_;
  Guard<&Model::all_x> x_; Guard<&Model::all_xx> xx_;
  Guard<&Model::all_y> y_; Guard<&Model::all_yy> yy_;
  Guard<&Model::all_r> r_; Guard<&Model::all_rr> rr_;
  Guard<&Model::all_s> s_; Guard<&Model::all_ss> ss_;
  ArrayViews views_;
};

// Shared guards on all twelve arrays.
using SweepReads = SweepAccess<>;

// Role masks: the roles a computation reads, for ReferenceRecord::readable.
constexpr std::uint16_t roles_of(std::initializer_list<Role> roles) {
  std::uint16_t mask = 0;
  for (Role role : roles) mask |= ReferenceRecord::bit(role);
  return mask;
}

}  // namespace kz
