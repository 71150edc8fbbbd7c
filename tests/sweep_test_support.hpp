// File: sweep_test_support.hpp
// Helpers for the tests of the sweeps: the one-observation screen, element
// access by key in the arguments and in a built Model, and a run of some
// code with fd 1 captured and its FatalError text kept.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/lookup_functions.hpp"
#include "CAVI/references.hpp"
#include "CAVI/sweep_reads.hpp"
#include "capture_stdout.hpp"
#include "model_builder.hpp"
#include "platform/fatal_error.hpp"
#include "platform/key_table.hpp"

namespace kz::testing {

// Guides a, b, c of genes A, B, C and the sample s1: the observation
// a_b_c_s1, the x keys a, b, c, the y keys A_s1, B_s1, C_s1, the r key
// a_b_c and the s key A_B_C_s1.
inline ModelKeys one_observation_keys() {
  ModelKeys keys;
  keys.observations = {"a_b_c_s1"};
  keys.guide_to_gene = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  keys.gene_to_guides = {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}};
  add_needed_keys(keys);
  return keys;
}

// The same guides with the second sample s2: observations a_b_c_s1 and a_b_c_s2.
inline ModelKeys two_observation_keys() {
  ModelKeys keys = one_observation_keys();
  keys.observations = {"a_b_c_s1", "a_b_c_s2"};
  add_needed_keys(keys);
  return keys;
}

inline double& arg_at(const KeyTable<std::uint64_t>& map, std::vector<double>& list, std::string_view key) {
  const std::uint64_t* position = find_value(map, key);
  if (position == nullptr || *position >= list.size()) throw std::runtime_error("no argument element " + std::string(key));
  return list[*position];
}

inline double& arg_at(const KeyTable<Cell>& map, std::vector<double>& list, std::uint64_t columns,
                      std::string_view key) {
  const Cell* cell = find_value(map, key);
  if (cell == nullptr || cell->second >= columns || cell->first * columns + cell->second >= list.size())
    throw std::runtime_error("no argument element " + std::string(key));
  return list[cell->first * columns + cell->second];
}

// The element of each argument list that a key addresses, for setting up
// exact values before Model::create.
struct ArgValues {
  InferenceArguments& a;
  double& x(std::string_view k) { return arg_at(a.hash_x, a.all_x, k); }
  double& xx(std::string_view k) { return arg_at(a.hash_x, a.all_xx, k); }
  double& y(std::string_view k) { return arg_at(a.hash_y, a.all_y, a.all_y_ncol, k); }
  double& yy(std::string_view k) { return arg_at(a.hash_y, a.all_yy, a.all_y_ncol, k); }
  double& r(std::string_view k) { return arg_at(a.hash_r, a.all_r, k); }
  double& rr(std::string_view k) { return arg_at(a.hash_r, a.all_rr, k); }
  double& s(std::string_view k) { return arg_at(a.hash_s, a.all_s, a.all_s_ncol, k); }
  double& ss(std::string_view k) { return arg_at(a.hash_s, a.all_ss, a.all_s_ncol, k); }
  double& tau(std::string_view k) { return arg_at(a.hash_td, a.all_tau, a.all_tau_ncol, k); }
  double& alpha(std::string_view k) { return arg_at(a.hash_td, a.all_alpha, a.all_tau_ncol, k); }
  double& beta(std::string_view k) { return arg_at(a.hash_td, a.all_beta, a.all_tau_ncol, k); }
  double& D(std::string_view k) { return arg_at(a.hash_td, a.all_D, a.all_tau_ncol, k); }
};

// Sets every prior mean to mu and every prior precision to tau.
inline void set_all_priors(InferenceArguments& a, double mu, double tau) {
  a.prio_mu_x = a.prio_mu_xx = a.prio_mu_y = a.prio_mu_yy = mu;
  a.prio_mu_r = a.prio_mu_rr = a.prio_mu_s = a.prio_mu_ss = mu;
  a.prio_tau_x = a.prio_tau_xx = a.prio_tau_y = a.prio_tau_yy = tau;
  a.prio_tau_r = a.prio_tau_rr = a.prio_tau_s = a.prio_tau_ss = tau;
}

// The value a key addresses in an array of a built Model.
inline double value_at(const PoisoningLock<Array1D>& array, const KeyTable<std::uint64_t>& map,
                       std::string_view key) {
  const std::uint64_t* position = find_value(map, key);
  auto guard = array.read();
  if (position == nullptr || *position >= guard->len()) throw std::runtime_error("no element " + std::string(key));
  return (*guard)[*position];
}

inline double value_at(const PoisoningLock<Array2D>& array, const KeyTable<Cell>& map, std::string_view key) {
  const Cell* cell = find_value(map, key);
  auto guard = array.read();
  if (cell == nullptr || !guard->contains(cell->first, cell->second))
    throw std::runtime_error("no element " + std::string(key));
  return (*guard)(cell->first, cell->second);
}

// The record of the first observation of a Model whose references exist.
inline ReferenceRecord first_record(const Model& model) {
  auto refs = model.references.read();
  if (refs->records.empty()) throw std::runtime_error("no records");
  return refs->records.front();
}

// A term or step function applied to the first record of a Model whose
// references exist, with the Model's arrays as the sweep reads them.
template <class Term>
double at_first_record(const Model& model, const Term& term) {
  const ReferenceRecord rec = first_record(model);
  SweepReads reads(model);
  return term(reads.views(), rec);
}

// The keys of a family in the order the updates visit them.
inline std::vector<std::string> family_keys(const Model& model, Family family) {
  auto refs = model.references.read();
  const FamilyReferences* table = refs->family(family);
  if (table == nullptr) throw std::runtime_error("no family");
  std::vector<std::string> keys;
  for (std::size_t k = 0; k < table->key_count(); ++k) keys.emplace_back(family_key_text(model, family, k));
  return keys;
}

// What some code printed on fd 1, and the text of the FatalError that ended
// it, if one did.
struct Outcome {
  std::string out;
  std::optional<std::string> error;
};

template <class F>
Outcome run_captured(F&& body) {
  CaptureStdout capture;
  std::optional<std::string> error;
  try {
    body();
  } catch (const FatalError& e) {
    error = e.what();
  }
  return {capture.finish(), error};
}

// The lines of a text, each with its line feed.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size() - 1;
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

inline const std::string kNone(kNoneText);

}  // namespace kz::testing
