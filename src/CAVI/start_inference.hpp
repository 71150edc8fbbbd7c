// File: start_inference.hpp
// The native body of start_inference: builds the Model from the converted
// arguments, runs the inference and copies the results out. It touches no
// Python object; every failure is a FatalError.
#pragma once

#include <vector>

#include "CAVI.hpp"

namespace kz {

// The twelve result lists: the MAE history, then x, xx, y, yy, r, rr, s, ss,
// tau, alpha and beta, two-dimensional arrays row by row.
using InferenceResult = std::vector<std::vector<double>>;

InferenceResult start_inference(InferenceArguments&& args);

}  // namespace kz
