/*
 * Builds a complete set of inference inputs in memory from a small spec. Names come first, then
 * the x and y values, then random guide triples, from which the r and s entries and the
 * observations are derived. Each map stores the place of a value in a flat array, so filling order
 * and map entries must stay in step. One seeded generator feeds every draw, so adding, removing or
 * moving a draw changes all later values for the same seed.
 */
#include "screen_fixture.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace kz::testing {

InferenceArguments make_screen(const ScreenSpec& spec) {
  std::mt19937_64 rng(spec.seed);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::uniform_real_distribution<double> unit(0.5, 1.5);
  InferenceArguments a;
  a.verbose = spec.verbose;
  a.debug = spec.debug;
  a.force = spec.force;
  a.MAX_ITERATIONS = spec.max_iterations;
  a.MAE_THRESHOLD = spec.mae_threshold;
  // The history starts with one entry, which is the 1 in the smoke test's expected length of 1 +
  // 4.
  a.MAE = {1e300};
  a.prio_mu_x = 0.0, a.prio_tau_x = 1.0, a.prio_mu_xx = 1.0, a.prio_tau_xx = 1.0;
  a.prio_mu_y = 0.0, a.prio_tau_y = 1.0, a.prio_mu_yy = 1.0, a.prio_tau_yy = 1.0;
  a.prio_mu_r = 0.0, a.prio_tau_r = 1.0, a.prio_mu_rr = 1.0, a.prio_tau_rr = 1.0;
  a.prio_mu_s = 0.0, a.prio_tau_s = 1.0, a.prio_mu_ss = 1.0, a.prio_tau_ss = 1.0;

  std::vector<std::string> genes, guides, samples;
  std::vector<int> gene_of;
  for (int g = 0; g < spec.genes; ++g) {
    genes.push_back("G" + std::to_string(g));
    std::vector<std::string> list;
    for (int k = 0; k < spec.guides_per_gene; ++k) {
      guides.push_back(genes.back() + "g" + std::to_string(k));
      gene_of.push_back(g);
      list.push_back(guides.back());
      a.guide_to_gene_map.insert_or_assign(guides.back(), genes.back());
    }
    a.gene_to_guide_map.insert_or_assign(genes.back(), std::move(list));
  }
  for (int l = 0; l < spec.samples; ++l) samples.push_back("S" + std::to_string(l));
  a.unique_genes = genes;
  a.unique_guides = guides;
  a.sample_names = samples;

  for (std::size_t i = 0; i < guides.size(); ++i) a.hash_x.insert_or_assign(guides[i], i);
  a.all_x_nrow = guides.size();
  for (std::size_t i = 0; i < guides.size(); ++i) {
    a.all_x.push_back(normal(rng));
    a.all_xx.push_back(unit(rng));
  }
  a.all_y_nrow = genes.size();
  a.all_y_ncol = samples.size();
  for (std::size_t g = 0; g < genes.size(); ++g)
    for (std::size_t l = 0; l < samples.size(); ++l) {
      // Cells are pushed row by row, so {g, l} lies at g * samples + l: with 2 samples, gene 3 and
      // sample 1 give index 7.
      a.hash_y.insert_or_assign(genes[g] + "_" + samples[l], {g, l});
      a.all_y.push_back(normal(rng));
      a.all_yy.push_back(unit(rng));
    }

  // Takes its argument by value, so sorting leaves the caller's order alone. The result is equal
  // for any order of the same names.
  auto sorted_key = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    std::string key;
    for (const auto& n : names) key += n + "\x1f";
    return key;
  };
  auto joined = [](const std::vector<std::string>& names) {
    std::string key;
    for (std::size_t i = 0; i < names.size(); ++i) key += (i ? "_" : "") + names[i];
    return key;
  };
  absl::flat_hash_map<std::string, bool> r_seen, s_seen, td_seen;
  // Needs at least one guide, because size() - 1 wraps around on an empty list.
  std::uniform_int_distribution<std::size_t> pick(0, guides.size() - 1);
  std::vector<std::vector<std::string>> triples;
  for (int t = 0; t < spec.triples; ++t) {
    std::vector<std::string> triple = {guides[pick(rng)], guides[pick(rng)], guides[pick(rng)]};
    // A repeated ordered triple is skipped and not redrawn, so there can be fewer than
    // spec.triples observations. The same guides in another order count as a new observation but
    // share one r entry.
    if (td_seen.contains(joined(triple))) continue;
    td_seen[joined(triple)] = true;
    triples.push_back(triple);
    if (!r_seen.contains(sorted_key(triple))) {
      r_seen[sorted_key(triple)] = true;
      std::vector<std::string> stored = triple;
      // Only the copy is shuffled; the observations keep the drawn order. Shuffling also uses up
      // draws, so this flag changes the later numbers too.
      if (spec.shuffle_stored_keys) std::shuffle(stored.begin(), stored.end(), rng);
      // The size is read before the push below, so it is the index of the new value.
      a.hash_r.insert_or_assign(joined(stored), a.all_r.size());
      a.all_r.push_back(normal(rng) * 0.1);
      a.all_rr.push_back(unit(rng));
    }
  }
  a.all_r_nrow = a.all_r.size();

  // s keys: one per gene triple (as a multiset) and sample, in rows of
  // `samples` columns.
  std::vector<std::vector<std::string>> s_rows;
  absl::flat_hash_map<std::string, std::uint64_t> s_row_of;
  for (const auto& triple : triples) {
    std::vector<std::string> gene_triple;
    for (const auto& guide : triple) gene_triple.push_back(a.guide_to_gene_map.at(guide));
    // G0g0, G1g2, G0g1 and G1g0, G0g0, G0g2 both reduce to G0 twice and G1 once, so they share a
    // row.
    std::string id = sorted_key(gene_triple);
    if (s_row_of.contains(id)) continue;
    s_row_of[id] = s_rows.size();
    s_rows.push_back(gene_triple);
  }
  a.all_s_nrow = s_rows.size();
  a.all_s_ncol = samples.size();
  for (std::size_t row = 0; row < s_rows.size(); ++row)
    for (std::size_t l = 0; l < samples.size(); ++l) {
      std::vector<std::string> stored = s_rows[row];
      if (spec.shuffle_stored_keys) std::shuffle(stored.begin(), stored.end(), rng);
      stored.push_back(samples[l]);
      a.hash_s.insert_or_assign(joined(stored), {row, l});
      a.all_s.push_back(normal(rng) * 0.1);
      a.all_ss.push_back(unit(rng));
    }

  // Observations: every triple in every sample, in rows of `samples` columns.
  a.all_tau_nrow = triples.size();
  a.all_tau_ncol = samples.size();
  const std::size_t cells = triples.size() * samples.size();
  a.all_D.assign(cells, 0.0);
  for (std::size_t row = 0; row < triples.size(); ++row) {
    const auto& tr = triples[row];
    std::vector<std::string> gene_triple;
    for (const auto& guide : tr) gene_triple.push_back(a.guide_to_gene_map.at(guide));
    for (std::size_t l = 0; l < samples.size(); ++l) {
      std::string key = joined({tr[0], tr[1], tr[2], samples[l]});
      a.hash_td.insert_or_assign(key, {row, l});
      double prediction = 0.0;
      for (int k = 0; k < 3; ++k) {
        auto x = a.all_x[a.hash_x.at(tr[k])];
        auto cell = a.hash_y.at(gene_triple[k] + "_" + samples[l]);
        // Only the three x * y products enter the prediction; r and s values do not.
        prediction += x * a.all_y[cell.first * samples.size() + cell.second];
      }
      a.all_D[row * samples.size() + l] = prediction + 0.1 * normal(rng);
    }
  }
  a.all_tau.assign(cells, 1.0);
  // The smoke test's final alpha of 3.0 builds on this starting 1.0.
  a.all_alpha.assign(cells, 1.0);
  a.all_beta.assign(cells, 1.0);
  return a;
}

}  // namespace kz::testing
