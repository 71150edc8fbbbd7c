// File: run_rules.hpp
// The decisions of the run loop: the sweep bound on the 32-bit counter and
// the two stop rules on the newest two values of the MAE history.
#pragma once

#include <cmath>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/fatal_error.hpp"

namespace kz {

inline constexpr std::string_view kMaeIncreasedMessage =
    "Breaking CAVI: MAE increased with step. \n Init model with force=True if you want to keep going.\n";
inline constexpr std::string_view kThresholdMessage = "Breaking CAVI: MAE_THRESHOLD reached.\n";

// Tested before every sweep: at MAX_ITERATIONS 4294967295 never true.
inline bool sweep_bound_reached(std::uint32_t completed, std::uint32_t max_iterations) {
  return completed > max_iterations;
}

// Counts completed sweeps modulo 2^32.
inline std::uint32_t next_sweep_count(std::uint32_t completed) { return completed + 1u; }

// Any comparison with NaN is false, so NaN never stops the run.
inline bool mae_increased(double newest, double before) { return newest > before; }
inline bool threshold_reached(double newest, double before, double threshold) {
  return threshold >= std::fabs(newest - before);
}

// A position of the history, checked against its length.
inline double history_at(const std::vector<double>& history, std::uint64_t position) {
  if (position >= history.size()) fail_index_out_of_bounds(history.size(), position);
  return history[position];
}

}  // namespace kz
