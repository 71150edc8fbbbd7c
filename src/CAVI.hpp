// File: CAVI.hpp
// The inference state of one start_inference call (Model), how it is built
// from the converted arguments (Model::create), the reference step that
// precomputes which observations every variable's update sums over
// (extract_references), and the whole run (run_cavi).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "CAVI/references.hpp"
#include "platform/array.hpp"
#include "platform/poisoning_lock.hpp"
#include "platform/key_table.hpp"

namespace kz {

// The 54 argument values of start_inference after conversion, in parameter
// order. Everything in it is moved into the Model, never copied; the tables
// are finished (ordered and indexed) when the Model is made.
struct InferenceArguments {
  bool verbose = false;
  bool debug = false;
  bool force = false;
  std::uint32_t MAX_ITERATIONS = 0;
  double MAE_THRESHOLD = 0;
  std::vector<std::string> ncgenes;
  std::vector<std::string> ncguides;
  std::vector<std::string> sample_names;
  std::vector<double> MAE;
  std::vector<std::string> unique_guides;
  std::vector<std::string> unique_genes;
  KeyTable<std::string> guide_to_gene_map;
  KeyTable<std::vector<std::string>> gene_to_guide_map;
  double prio_mu_x = 0, prio_tau_x = 0, prio_mu_xx = 0, prio_tau_xx = 0;
  double prio_mu_y = 0, prio_tau_y = 0, prio_mu_yy = 0, prio_tau_yy = 0;
  double prio_mu_r = 0, prio_tau_r = 0, prio_mu_rr = 0, prio_tau_rr = 0;
  double prio_mu_s = 0, prio_tau_s = 0, prio_mu_ss = 0, prio_tau_ss = 0;
  KeyTable<std::uint64_t> hash_x;
  std::vector<double> all_x;
  std::vector<double> all_xx;
  std::uint64_t all_x_nrow = 0;
  KeyTable<Cell> hash_y;
  std::vector<double> all_y;
  std::vector<double> all_yy;
  std::uint64_t all_y_nrow = 0;
  std::uint64_t all_y_ncol = 0;
  KeyTable<std::uint64_t> hash_r;
  std::vector<double> all_r;
  std::vector<double> all_rr;
  std::uint64_t all_r_nrow = 0;
  KeyTable<Cell> hash_s;
  std::vector<double> all_s;
  std::vector<double> all_ss;
  std::uint64_t all_s_nrow = 0;
  std::uint64_t all_s_ncol = 0;
  KeyTable<Cell> hash_td;
  std::vector<double> all_tau;
  std::uint64_t all_tau_nrow = 0;
  std::uint64_t all_tau_ncol = 0;
  std::vector<double> all_alpha;
  std::vector<double> all_beta;
  std::vector<double> all_D;
};

// The state of one call. The Model holds locks, so it never moves once
// built: Model::create hands it out behind a pointer.
//
// Who writes what:
// - fixed after create(), read without a lock by any thread: the settings,
//   the priors, the name lists, the index maps and the two gene/guide maps;
// - MAE, the twelve arrays and references change only through their locks,
//   and only on the calling thread: the reference step fills references
//   before the first sweep, the sweeps write the arrays and the history
//   between parallel operations. Pool threads only read, while the calling
//   thread holds shared guards for them.
//
// Check on the pool, then replay in order: every failure that a sweep step
// can meet is fixed by the references (a record whose roles the step cannot
// read, a key without a place in its array, a tau list of other than one
// record), so a step first finds its first failing key with
// pool::first_index_where. It does the keys before that one as a key-by-key
// walk would: on the pool where the order cannot show (nothing printed, no
// two keys on one place), else one by one with their lines. Then it replays
// the failing key alone on the calling thread, which raises the key's
// failure where the walk would, with the same lines before it and the same
// lock poisoned.
struct Model {
  // The first array in the order x, xx, y, yy, r, rr, s, ss, tau, alpha,
  // beta, D whose list does not fit its shape makes the whole build fail.
  static std::variant<std::unique_ptr<Model>, ShapeMismatch> create(InferenceArguments&& args);

  double MAE_THRESHOLD;
  double prio_mu_x, prio_tau_x, prio_mu_xx, prio_tau_xx;
  double prio_mu_y, prio_tau_y, prio_mu_yy, prio_tau_yy;
  double prio_mu_r, prio_tau_r, prio_mu_rr, prio_tau_rr;
  double prio_mu_s, prio_tau_s, prio_mu_ss, prio_tau_ss;
  std::vector<std::string> ncgenes;       // carried, read by no step
  std::vector<std::string> ncguides;      // carried, read by no step
  std::vector<std::string> sample_names;  // carried, read by no step
  PoisoningLock<std::vector<double>> MAE;  // the MAE history; one value more per sweep
  KeyTable<std::uint64_t> hash_x;
  PoisoningLock<Array1D> all_x;
  PoisoningLock<Array1D> all_xx;
  KeyTable<Cell> hash_y;
  PoisoningLock<Array2D> all_y;
  PoisoningLock<Array2D> all_yy;
  KeyTable<std::uint64_t> hash_r;
  PoisoningLock<Array1D> all_r;
  PoisoningLock<Array1D> all_rr;
  KeyTable<Cell> hash_s;
  PoisoningLock<Array2D> all_s;
  PoisoningLock<Array2D> all_ss;
  KeyTable<Cell> hash_td;
  PoisoningLock<Array2D> all_tau;
  PoisoningLock<Array2D> all_alpha;
  PoisoningLock<Array2D> all_beta;
  PoisoningLock<Array2D> all_D;  // never written
  std::vector<std::string> unique_guides;  // carried, read by no step
  std::vector<std::string> unique_genes;   // carried, read by no step
  KeyTable<std::vector<std::string>> gene_to_guide_map;
  KeyTable<std::string> guide_to_gene_map;
  // Views into the index maps above: destroyed first, declared last.
  PoisoningLock<ReferenceTable> references;
  std::uint32_t MAX_ITERATIONS;
  bool verbose;
  bool debug;
  bool force;

  Model(InferenceArguments&& args, Array1D x, Array1D xx, Array2D y, Array2D yy, Array1D r, Array1D rr, Array2D s,
        Array2D ss, Array2D tau, Array2D alpha, Array2D beta, Array2D D);
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;
};

// Fills model.references with the six families; prints the extraction lines
// (verbose) and the key lists (debug). Runs once, before the first sweep.
void extract_references(const Model& model);

// The whole inference: the reference step, then sweeps until the bound or a
// stop rule ends the run.
void run_cavi(const Model& model);

}  // namespace kz
