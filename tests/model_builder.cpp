/*
 * Turns short lists of keys into complete InferenceArguments and Models for tests. A caller may
 * first let add_needed_keys extend the lists from the observations; arguments_from then numbers
 * each list and fills its arrays, and model_from hands the result to Model::create. An index and
 * the length of its array come from the same list, which is what keeps the two in step.
 */
#include "model_builder.hpp"

#include <algorithm>
#include <stdexcept>


namespace kz::testing {

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += '_';
    out += names[i];
  }
  return out;
}

namespace {

// Key i of `keys` gets the value position(i): its row, in one column where
// the table holds cells.
template <class V, class Position>
void number_keys(KeyTable<V>& table, const std::vector<std::string>& keys, const Position& position) {
  for (std::size_t i = 0; i < keys.size(); ++i) table.try_emplace(keys[i], position(i));
}
Cell first_column(std::size_t row) { return Cell{row, 0}; }

}  // namespace

InferenceArguments arguments_from(const ModelKeys& keys) {
  InferenceArguments a;
  a.verbose = keys.verbose;
  a.debug = keys.debug;
  a.MAE = {1.0};
  for (const auto& [guide, gene] : keys.guide_to_gene) a.guide_to_gene_map.try_emplace(guide, gene);
  for (const auto& [gene, guides] : keys.gene_to_guides) a.gene_to_guide_map.try_emplace(gene, guides);

  number_keys(a.hash_x, keys.x, [](std::size_t i) { return std::uint64_t{i}; });
  a.all_x_nrow = keys.x.size();
  // The length comes from the list, not from the table: for keys a, a, b the table holds a at 0
  // and b at 2, so three values are needed to keep position 2 in range.
  a.all_x.assign(keys.x.size(), 0.0);
  a.all_xx.assign(keys.x.size(), 1.0);

  number_keys(a.hash_y, keys.y, first_column);
  a.all_y_nrow = keys.y.size();
  a.all_y_ncol = 1;
  a.all_y.assign(keys.y.size(), 0.0);
  a.all_yy.assign(keys.y.size(), 1.0);

  number_keys(a.hash_r, keys.r, [](std::size_t i) { return std::uint64_t{i}; });
  a.all_r_nrow = keys.r.size();
  a.all_r.assign(keys.r.size(), 0.0);
  a.all_rr.assign(keys.r.size(), 1.0);

  number_keys(a.hash_s, keys.s, first_column);
  a.all_s_nrow = keys.s.size();
  a.all_s_ncol = 1;
  a.all_s.assign(keys.s.size(), 0.0);
  a.all_ss.assign(keys.s.size(), 1.0);

  number_keys(a.hash_td, keys.observations, first_column);
  a.all_tau_nrow = keys.observations.size();
  a.all_tau_ncol = 1;
  a.all_tau.assign(keys.observations.size(), 1.0);
  a.all_alpha.assign(keys.observations.size(), 1.0);
  a.all_beta.assign(keys.observations.size(), 1.0);
  a.all_D.assign(keys.observations.size(), 0.0);
  return a;
}

std::unique_ptr<Model> model_from(InferenceArguments&& args) {
  auto made = Model::create(std::move(args));
  // A failed shape check leaves here as an exception, so std::get is reached only when no
  // ShapeMismatch is held.
  if (auto* error = std::get_if<ShapeMismatch>(&made)) throw std::runtime_error(error->debug_text());
  return std::get<std::unique_ptr<Model>>(std::move(made));
}

std::unique_ptr<Model> model_from(const ModelKeys& keys) { return model_from(arguments_from(keys)); }

void add_needed_keys(ModelKeys& keys) {
  auto add = [](std::vector<std::string>& list, const std::string& key) {
    if (std::find(list.begin(), list.end(), key) == list.end()) list.push_back(key);
  };
  auto gene_of = [&](const std::string& guide) -> const std::string* {
    // The first pair with this guide wins, as with try_emplace in arguments_from. The pointer
    // refers into guide_to_gene, which must not change while it is in use.
    for (const auto& [g, gene] : keys.guide_to_gene)
      if (g == guide) return &gene;
    return nullptr;
  };
  for (const std::string& t : keys.observations) {
    std::vector<std::string> p;
    std::size_t start = 0;
    while (true) {
      std::size_t cut = t.find('_', start);
      p.push_back(t.substr(start, cut == std::string::npos ? std::string::npos : cut - start));
      if (cut == std::string::npos) break;
      start = cut + 1;
    }
    // Empty parts count too, and a name that itself contains '_' gives more than four parts, so
    // its observation is skipped whole.
    if (p.size() != 4) continue;
    for (int k = 0; k < 3; ++k) add(keys.x, p[k]);
    add(keys.r, joined({p[0], p[1], p[2]}));
    const std::string* g[3] = {gene_of(p[0]), gene_of(p[1]), gene_of(p[2])};
    // The x and r keys are already added by now. With genes A, B, A, the observation g1_g2_g3_s1
    // goes on to add y keys A_s1 and B_s1 and the s key A_B_A_s1.
    if (!g[0] || !g[1] || !g[2]) continue;
    for (int k = 0; k < 3; ++k) add(keys.y, *g[k] + "_" + p[3]);
    add(keys.s, joined({*g[0], *g[1], *g[2], p[3]}));
  }
}

}  // namespace kz::testing
