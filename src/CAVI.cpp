/*
 * Builds the inference state and drives the run. Model::create turns the converted lists into
 * shaped arrays, orders the lookup tables and hands both to the constructor. On that finished
 * Model, run_cavi first calls extract_references, which fills the reference table that the updates
 * sum over, and then repeats sweeps until a stop rule fires. Functions take the Model as const:
 * the arrays, the MAE history and the references still change, through their locks.
 */
#include "CAVI.hpp"

#include <cmath>
#include <string>

#include "CAVI/lookup_functions.hpp"
#include "CAVI/run_rules.hpp"
#include "CAVI/update_MAE.hpp"
#include "CAVI/update_r.hpp"
#include "CAVI/update_s.hpp"
#include "CAVI/update_tau.hpp"
#include "CAVI/update_x.hpp"
#include "CAVI/update_y.hpp"
#include "platform/output.hpp"

namespace kz {

// Members are initialised in the order the struct declares them, not in the order written here.
// That is harmless because each initialiser reads only its own argument or its own field of `a`;
// keep it so when adding a member. The number lists in `a` were already moved out by create, which
// is why the arrays arrive as separate parameters.
Model::Model(InferenceArguments&& a, Array1D x, Array1D xx, Array2D y, Array2D yy, Array1D r, Array1D rr, Array2D s,
             Array2D ss, Array2D tau, Array2D alpha, Array2D beta, Array2D D)
    : MAE_THRESHOLD(a.MAE_THRESHOLD),
      prio_mu_x(a.prio_mu_x), prio_tau_x(a.prio_tau_x), prio_mu_xx(a.prio_mu_xx), prio_tau_xx(a.prio_tau_xx),
      prio_mu_y(a.prio_mu_y), prio_tau_y(a.prio_tau_y), prio_mu_yy(a.prio_mu_yy), prio_tau_yy(a.prio_tau_yy),
      prio_mu_r(a.prio_mu_r), prio_tau_r(a.prio_tau_r), prio_mu_rr(a.prio_mu_rr), prio_tau_rr(a.prio_tau_rr),
      prio_mu_s(a.prio_mu_s), prio_tau_s(a.prio_tau_s), prio_mu_ss(a.prio_mu_ss), prio_tau_ss(a.prio_tau_ss),
      ncgenes(std::move(a.ncgenes)),
      ncguides(std::move(a.ncguides)),
      sample_names(std::move(a.sample_names)),
      MAE(std::move(a.MAE)),
      hash_x(std::move(a.hash_x)),
      all_x(std::move(x)),
      all_xx(std::move(xx)),
      hash_y(std::move(a.hash_y)),
      all_y(std::move(y)),
      all_yy(std::move(yy)),
      hash_r(std::move(a.hash_r)),
      all_r(std::move(r)),
      all_rr(std::move(rr)),
      hash_s(std::move(a.hash_s)),
      all_s(std::move(s)),
      all_ss(std::move(ss)),
      hash_td(std::move(a.hash_td)),
      all_tau(std::move(tau)),
      all_alpha(std::move(alpha)),
      all_beta(std::move(beta)),
      all_D(std::move(D)),
      unique_guides(std::move(a.unique_guides)),
      unique_genes(std::move(a.unique_genes)),
      gene_to_guide_map(std::move(a.gene_to_guide_map)),
      guide_to_gene_map(std::move(a.guide_to_gene_map)),
      references(ReferenceTable{}),
      MAX_ITERATIONS(a.MAX_ITERATIONS),
      verbose(a.verbose),
      debug(a.debug),
      force(a.force) {}

std::variant<std::unique_ptr<Model>, ShapeMismatch> Model::create(InferenceArguments&& a) {
  // Each list is released as soon as it has been checked, whether it fits
  // or not; on a failure the rest goes with `a`.
  auto one = [](std::vector<double>& list, std::uint64_t length) {
    return Array1D::from_vec(std::move(list), length);
  };
  auto two = [](std::vector<double>& list, std::uint64_t rows, std::uint64_t columns) {
    return Array2D::from_vec(std::move(list), rows, columns);
  };
  // x and xx are checked against the same length, so a position that fits one fits the other. The
  // y/yy, r/rr and s/ss pairs share their shapes in the same way.
  auto x = one(a.all_x, a.all_x_nrow);
  if (auto* e = std::get_if<ShapeMismatch>(&x)) return *e;
  auto xx = one(a.all_xx, a.all_x_nrow);
  if (auto* e = std::get_if<ShapeMismatch>(&xx)) return *e;
  auto y = two(a.all_y, a.all_y_nrow, a.all_y_ncol);
  if (auto* e = std::get_if<ShapeMismatch>(&y)) return *e;
  auto yy = two(a.all_yy, a.all_y_nrow, a.all_y_ncol);
  if (auto* e = std::get_if<ShapeMismatch>(&yy)) return *e;
  auto r = one(a.all_r, a.all_r_nrow);
  if (auto* e = std::get_if<ShapeMismatch>(&r)) return *e;
  auto rr = one(a.all_rr, a.all_r_nrow);
  if (auto* e = std::get_if<ShapeMismatch>(&rr)) return *e;
  auto s = two(a.all_s, a.all_s_nrow, a.all_s_ncol);
  if (auto* e = std::get_if<ShapeMismatch>(&s)) return *e;
  auto ss = two(a.all_ss, a.all_s_nrow, a.all_s_ncol);
  if (auto* e = std::get_if<ShapeMismatch>(&ss)) return *e;
  // tau, alpha, beta and D all take the tau shape, so one cell position is valid in all four.
  auto tau = two(a.all_tau, a.all_tau_nrow, a.all_tau_ncol);
  if (auto* e = std::get_if<ShapeMismatch>(&tau)) return *e;
  auto alpha = two(a.all_alpha, a.all_tau_nrow, a.all_tau_ncol);
  if (auto* e = std::get_if<ShapeMismatch>(&alpha)) return *e;
  auto beta = two(a.all_beta, a.all_tau_nrow, a.all_tau_ncol);
  if (auto* e = std::get_if<ShapeMismatch>(&beta)) return *e;
  auto D = two(a.all_D, a.all_tau_nrow, a.all_tau_ncol);
  if (auto* e = std::get_if<ShapeMismatch>(&D)) return *e;
  // Orders and indexes the tables once, on the pool, before any thread
  // shares them.
  a.guide_to_gene_map.finish();
  // Finishing has to come before the tables are moved into the Model, since references later hold
  // views into the Model's own maps.
  a.gene_to_guide_map.finish();
  a.hash_x.finish();
  a.hash_y.finish();
  a.hash_r.finish();
  a.hash_s.finish();
  a.hash_td.finish();
  // Each std::get is certain to find an array here, because a mismatch has already returned above;
  // taking it from an rvalue moves the array out instead of copying it.
  return std::make_unique<Model>(std::move(a), std::get<Array1D>(std::move(x)), std::get<Array1D>(std::move(xx)),
                                 std::get<Array2D>(std::move(y)), std::get<Array2D>(std::move(yy)),
                                 std::get<Array1D>(std::move(r)), std::get<Array1D>(std::move(rr)),
                                 std::get<Array2D>(std::move(s)), std::get<Array2D>(std::move(ss)),
                                 std::get<Array2D>(std::move(tau)), std::get<Array2D>(std::move(alpha)),
                                 std::get<Array2D>(std::move(beta)), std::get<Array2D>(std::move(D)));
}

void extract_references(const Model& model) {
  const bool verbose = model.verbose;
  if (verbose) print_stdout("Extracting references for speed up.\n");
  // One builder serves all six collections, and the single record list taken from it below is what
  // the entries of every family index into.
  ReferenceBuilder builder(model);
  if (verbose) print_stdout("Extracting x values.\n");
  FamilyReferences x = builder.collect_all_x_keys();
  if (verbose) print_stdout("Extracting y values.\n");
  FamilyReferences y = builder.collect_all_y_keys();
  if (verbose) print_stdout("Extracting r values.\n");
  FamilyReferences r = builder.collect_all_r_keys();
  if (verbose) print_stdout("Extracting s values.\n");
  FamilyReferences s = builder.collect_all_s_keys();
  if (verbose) print_stdout("Extracting tau values.\n");
  FamilyReferences tau = builder.collect_all_tau_keys();
  if (verbose) print_stdout("Extracting mae values.\n");
  FamilyReferences mae = builder.collect_all_mae_keys();

  // Nothing is stored until every collection has succeeded; each family is
  // stored under a guard of its own. The records go in with the first.
  auto store = [&](Family family, FamilyReferences&& table, bool with_records) {
    // The guard ends with each call, so the next store can lock the table again.
    auto guard = model.references.write();
    if (with_records) guard->records = builder.take_records();
    guard->families[static_cast<std::size_t>(family)] = std::move(table);
  };
  store(Family::x, std::move(x), true);
  store(Family::y, std::move(y), false);
  store(Family::r, std::move(r), false);
  store(Family::s, std::move(s), false);
  store(Family::tau, std::move(tau), false);
  store(Family::mae, std::move(mae), false);
}

// The references are built even when the bound allows no sweep. Reaching the bound ends the run
// without a message, while the two MAE rules print one whatever verbose says.
void run_cavi(const Model& model) {
  extract_references(model);
  std::uint32_t completed = 0;
  while (!sweep_bound_reached(completed, model.MAX_ITERATIONS)) {
    // The steps run one after another on shared arrays, so a later step sees what earlier ones
    // stored in this sweep; changing the order changes the numbers.
    update_x(model);
    update_xx(model);
    update_y(model);
    update_yy(model);
    update_r(model);
    update_rr(model);
    update_s(model);
    update_ss(model);
    update_tau(model);
    // Comes last, so that the value added to the history belongs to the sweep as a whole and the
    // stop tests below compare complete sweeps.
    update_MAE(model);
    completed = next_sweep_count(completed);

    if (model.verbose) {
      print_stdout("Iteration " + std::to_string(completed) + " complete.\n");
      print_newest_mae(model, "MAE at ");
    }
    // The sweep has just added a value, so n is at least 1. With five values, the newest is at
    // index 4 and the one before at index 3.
    const std::uint64_t n = model.MAE.read()->size();
    // Returns plain doubles, so both shared guards are gone before the next sweep needs to write
    // the history.
    auto newest_two = [&] {
      auto first = model.MAE.read();
      auto second = model.MAE.read();
      double newest = history_at(*first, n - 1);
      double before = history_at(*second, n - 2);  // n - 2 wraps for a one-value history
      return std::make_pair(newest, before);
    };
    // force switches off this test only; the threshold test below still applies. Stopping here
    // restores nothing: the arrays and the history keep the results of the sweep that raised the
    // MAE.
    if (!model.force) {
      auto [newest, before] = newest_two();
      if (mae_increased(newest, before)) {
        print_stdout(kMaeIncreasedMessage);
        return;
      }
    }
    // Read again because the first pair exists only inside the block above; nothing writes the
    // history in between, so the values are the same.
    auto [newest, before] = newest_two();
    if (threshold_reached(newest, before, model.MAE_THRESHOLD)) {
      print_stdout(kThresholdMessage);
      return;
    }
  }
}

}  // namespace kz
