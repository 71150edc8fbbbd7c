// File: screen_fixture.hpp
// Synthetic screens for tests and benchmarks: genes with guides, samples,
// guide triples, and consistent maps and arrays, with the stored r and s
// keys optionally in another guide order than the observations.
#pragma once

#include <cstdint>

#include "CAVI.hpp"

namespace kz::testing {

struct ScreenSpec {
  int genes = 10;
  int guides_per_gene = 3;
  int samples = 2;
  int triples = 50;
  std::uint64_t seed = 1;
  bool shuffle_stored_keys = true;  // r and s keys in a random name order
  bool verbose = false;
  bool debug = false;
  bool force = true;
  std::uint32_t max_iterations = 3;
  double mae_threshold = -1.0;
};

// Gene names G0.., guide names G0g0.., sample names S0..; every name is free
// of "_". D is drawn from the model's own prediction plus noise.
InferenceArguments make_screen(const ScreenSpec& spec);

}  // namespace kz::testing
