// File: model_builder.hpp
// Small Models written by hand: the keys of each index map as a list, the
// two gene/guide maps as pairs, and arrays of exactly the size the keys need
// (key i of a map at position i, or cell (i, 0)).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CAVI.hpp"

namespace kz::testing {

struct ModelKeys {
  std::vector<std::string> observations;  // keys of hash_td
  std::vector<std::string> x, y, r, s;    // keys of hash_x, hash_y, hash_r, hash_s
  std::vector<std::pair<std::string, std::string>> guide_to_gene;
  std::vector<std::pair<std::string, std::vector<std::string>>> gene_to_guides;
  bool verbose = false;
  bool debug = false;
};

// The converted arguments of such a Model (a repeated key keeps its first
// position; the arrays keep one value per listed key).
InferenceArguments arguments_from(const ModelKeys& keys);

// Model::create of arguments_from(keys); throws std::runtime_error when the
// shapes do not fit, which arguments_from never makes happen.
std::unique_ptr<Model> model_from(InferenceArguments&& args);
std::unique_ptr<Model> model_from(const ModelKeys& keys);

// Adds every x, y, r and s key that the four-part observations need, each r
// and s key in the observation's own order, leaving the keys already listed.
// A guide missing from guide_to_gene adds no y and s keys.
void add_needed_keys(ModelKeys& keys);

// "a", "b", "c" -> "a_b_c".
std::string joined(const std::vector<std::string>& names);

}  // namespace kz::testing
