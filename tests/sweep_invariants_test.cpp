// Sweeps on generated screens, step by step, each step checked against a
// plain recomputation from the arrays as the step found them: what must
// hold whatever order the keys are visited in.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/update_MAE.hpp"
#include "CAVI/update_r.hpp"
#include "CAVI/update_s.hpp"
#include "CAVI/update_tau.hpp"
#include "CAVI/update_x.hpp"
#include "CAVI/update_y.hpp"
#include "screen_fixture.hpp"
#include "sweep_test_support.hpp"

namespace kz {
namespace {

// Every array of the Model and the MAE history, copied out.
struct State {
  std::vector<double> x, xx, y, yy, r, rr, s, ss, tau, alpha, beta, D, mae;
};

// Copies the values, so a snapshot stands still while the next step overwrites the Model. Each
// read() result is a temporary that ends with its statement, so none is held when the update under
// test runs.
State take(const Model& m) {
  State s;
  s.x = m.all_x.read()->values();
  s.xx = m.all_xx.read()->values();
  s.y = m.all_y.read()->values();
  s.yy = m.all_yy.read()->values();
  s.r = m.all_r.read()->values();
  s.rr = m.all_rr.read()->values();
  s.s = m.all_s.read()->values();
  s.ss = m.all_ss.read()->values();
  s.tau = m.all_tau.read()->values();
  s.alpha = m.all_alpha.read()->values();
  s.beta = m.all_beta.read()->values();
  s.D = m.all_D.read()->values();
  s.mae = *m.MAE.read();
  return s;
}

// Where one record's roles live in the arrays, found from the record's key
// texts through the index maps (not from the positions the record carries).
struct Cells {
  // Flat indices: t into D, tau, alpha and beta; gi, hj and fk into x and xx; gl, hl and fl into y
  // and yy; r into r and rr; s into s and ss.
  std::uint64_t t, gi, hj, fk, gl, hl, fl, r, s;
};

std::uint64_t flat(const KeyTable<Cell>& map, std::string_view key, std::uint64_t columns) {
  const Cell* cell = find_value(map, key);
  if (cell == nullptr) throw std::runtime_error("unknown key " + std::string(key));
  return cell->first * columns + cell->second;
}

std::uint64_t flat(const KeyTable<std::uint64_t>& map, std::string_view key) {
  const std::uint64_t* position = find_value(map, key);
  if (position == nullptr) throw std::runtime_error("unknown key " + std::string(key));
  return *position;
}

Cells cells_of(const Model& m, const RecordTexts& texts, std::uint32_t record) {
  const std::uint64_t y_cols = m.all_y.read()->columns();
  const std::uint64_t s_cols = m.all_s.read()->columns();
  const std::uint64_t t_cols = m.all_tau.read()->columns();
  auto role = [&](const char* code) { return *texts.role(record, code); };
  return {flat(m.hash_td, role("t"), t_cols), flat(m.hash_x, role("gi")),       flat(m.hash_x, role("hj")),
          flat(m.hash_x, role("fk")),        flat(m.hash_y, role("gl"), y_cols), flat(m.hash_y, role("hl"), y_cols),
          flat(m.hash_y, role("fl"), y_cols), flat(m.hash_r, role("r")),        flat(m.hash_s, role("s"), s_cols)};
}

// The terms, written out from their definitions.
using Term = double (*)(const State&, const Cells&);

// D less the two other guides' terms, the start of every residual.
double after_other_guides(const State& a, const Cells& c) {
  double e = a.D[c.t] - a.x[c.hj] * a.y[c.hl];
  return e - a.x[c.fk] * a.y[c.fl];
}
double xy_residual(const State& a, const Cells& c) { return after_other_guides(a, c) - a.r[c.r] * a.s[c.s]; }
double x_num(const State& a, const Cells& c) { return (a.tau[c.t] * a.y[c.gl]) * xy_residual(a, c); }
double x_prec(const State& a, const Cells& c) { return a.tau[c.t] * a.yy[c.gl]; }
double y_num(const State& a, const Cells& c) { return (a.tau[c.t] * a.x[c.gi]) * xy_residual(a, c); }
double y_prec(const State& a, const Cells& c) { return a.tau[c.t] * a.xx[c.gi]; }
double rs_residual(const State& a, const Cells& c) { return after_other_guides(a, c) - a.x[c.gi] * a.y[c.gl]; }
double r_num(const State& a, const Cells& c) { return (a.tau[c.t] * a.s[c.s]) * rs_residual(a, c); }
double r_prec(const State& a, const Cells& c) { return a.tau[c.t] * a.ss[c.s]; }
double s_num(const State& a, const Cells& c) { return (a.tau[c.t] * a.r[c.r]) * rs_residual(a, c); }
double s_prec(const State& a, const Cells& c) { return a.tau[c.t] * a.rr[c.r]; }

// Starts from the stored beta, so the value builds up from sweep to sweep. The test compares the
// result with ==, and floating-point sums depend on grouping, so neither the order of these
// statements nor their brackets may be rearranged.
double beta_of(const State& a, const Cells& c) {
  const double D = a.D[c.t];
  double v = a.beta[c.t];
  v = v + (0.5 * D) * (0.5 * D);
  v = v - (D * a.x[c.gi]) * a.y[c.gl];
  v = v - (D * a.x[c.hj]) * a.y[c.hl];
  v = v - (D * a.x[c.fk]) * a.y[c.fl];
  v = v - (D * a.r[c.r]) * a.s[c.s];
  v = v + a.xx[c.gi] * a.yy[c.gl];
  v = v + ((a.x[c.gi] * a.y[c.gl]) * a.x[c.hj]) * a.y[c.hl];
  v = v + ((a.x[c.gi] * a.y[c.gl]) * a.x[c.fk]) * a.y[c.fl];
  v = v + (((2 * a.x[c.gi]) * a.y[c.gl]) * a.r[c.r]) * a.s[c.s];
  v = v + (0.5 * a.xx[c.hj]) * a.yy[c.hl];
  v = v + ((a.x[c.hj] * a.y[c.hl]) * a.x[c.fk]) * a.y[c.fl];
  v = v + ((a.x[c.hj] * a.y[c.hl]) * a.r[c.r]) * a.s[c.s];
  v = v + (0.5 * a.rr[c.r]) * a.ss[c.s];
  return v;
}

// Subtracts all four products, unlike the residuals above, because the MAE measures the error of
// the whole prediction.
double residual(const State& a, const Cells& c) {
  double e = a.D[c.t] - a.x[c.gi] * a.y[c.gl];
  e = e - a.x[c.hj] * a.y[c.hl];
  e = e - a.x[c.fk] * a.y[c.fl];
  return e - a.r[c.r] * a.s[c.s];
}

// One Gaussian update as a row of data.
struct Plan {
  // The member pointers let one loop check eight updates. A first moment and its second moment
  // share num and prec and differ in target and prior.
  const char* name;
  void (*update)(const Model&);
  Family family;
  Term num, prec;
  std::vector<double> State::*target;
  double Model::*prio_mu;
  double Model::*prio_tau;
  bool reads_own_target;  // x and y: keys visited later see earlier stores
};

// The order is that of a real sweep, and each step starts from what the one before it stored. Only
// x and y read their own target: x_num uses x[hj] and x[fk], which may belong to keys already
// updated, while r_num never reads r.
const Plan kPlans[] = {
    {"x", update_x, Family::x, x_num, x_prec, &State::x, &Model::prio_mu_x, &Model::prio_tau_x, true},
    {"xx", update_xx, Family::x, x_num, x_prec, &State::xx, &Model::prio_mu_xx, &Model::prio_tau_xx, false},
    {"y", update_y, Family::y, y_num, y_prec, &State::y, &Model::prio_mu_y, &Model::prio_tau_y, true},
    {"yy", update_yy, Family::y, y_num, y_prec, &State::yy, &Model::prio_mu_yy, &Model::prio_tau_yy, false},
    {"r", update_r, Family::r, r_num, r_prec, &State::r, &Model::prio_mu_r, &Model::prio_tau_r, false},
    {"rr", update_rr, Family::r, r_num, r_prec, &State::rr, &Model::prio_mu_rr, &Model::prio_tau_rr, false},
    {"s", update_s, Family::s, s_num, s_prec, &State::s, &Model::prio_mu_s, &Model::prio_tau_s, false},
    {"ss", update_ss, Family::s, s_num, s_prec, &State::ss, &Model::prio_mu_ss, &Model::prio_tau_ss, false},
};

// The default branch treats any other family as s, so call this only for the four Gaussian
// families. Cell maps need a column count; the x and r maps already hold flat positions.
std::uint64_t key_position(const Model& m, Family family, std::string_view key) {
  switch (family) {
    case Family::x: return flat(m.hash_x, key);
    case Family::y: return flat(m.hash_y, key, m.all_y.read()->columns());
    case Family::r: return flat(m.hash_r, key);
    default: return flat(m.hash_s, key, m.all_s.read()->columns());
  }
}

// Every array but the named ones is as it was.
void expect_unchanged_but(const State& before, const State& after, std::initializer_list<std::vector<double> State::*> changed,
                          const char* step) {
  // The MAE history is not listed; the MAE step compares it separately. Since NaN never equals
  // itself, a NaN in an untouched array would be reported as a change, so the run has to stay
  // finite.
  const std::pair<const char*, std::vector<double> State::*> all[] = {
      {"x", &State::x},   {"xx", &State::xx},   {"y", &State::y},     {"yy", &State::yy},
      {"r", &State::r},   {"rr", &State::rr},   {"s", &State::s},     {"ss", &State::ss},
      {"tau", &State::tau}, {"alpha", &State::alpha}, {"beta", &State::beta}, {"D", &State::D}};
  for (const auto& [name, member] : all) {
    bool is_changed = false;
    for (auto c : changed) is_changed = is_changed || c == member;
    if (!is_changed) {
      EXPECT_TRUE(before.*member == after.*member) << step << " changed " << name;
    }
  }
}

// The sweeps are stepped by hand, so this count governs the run and the spec's max_iterations has
// no effect.
struct InvariantCase {
  const char* name;
  testing::ScreenSpec spec;
  std::size_t min_observations;
  int sweeps;
};

class SweepInvariants : public ::testing::TestWithParam<InvariantCase> {};

TEST_P(SweepInvariants, EveryStepMatchesAPlainRecomputation) {
  const InvariantCase& param = GetParam();
  InferenceArguments args = testing::make_screen(param.spec);
  // Priors strong enough to hold the values near their means (0.5, second
  // moments 1) keep the precision sums and beta positive, so the run stays
  // finite whatever order the keys come in; weak priors let these updates
  // run away to inf and NaN within a few sweeps.
  testing::set_all_priors(args, 0.5, 1000.0);
  args.prio_mu_xx = args.prio_mu_yy = args.prio_mu_rr = args.prio_mu_ss = 1.0;
  auto model = testing::model_from(std::move(args));
  const Model& m = *model;
  extract_references(m);
  auto refs = m.references.read();  // nothing writes the table during the sweeps
  const RecordVector& records = refs->records;
  ASSERT_GE(m.hash_td.size(), param.min_observations);

  std::vector<Cells> cells;
  cells.reserve(records.size());
  const RecordTexts texts(m);
  for (std::uint32_t record = 0; record < records.size(); ++record) cells.push_back(cells_of(m, texts, record));

  const std::vector<double> alpha0 = take(m).alpha;
  for (int sweep = 1; sweep <= param.sweeps; ++sweep) {
    SCOPED_TRACE("sweep " + std::to_string(sweep));
    for (const Plan& plan : kPlans) {
      SCOPED_TRACE(plan.name);
      const State before = take(m);
      plan.update(m);
      const State after = take(m);
      expect_unchanged_but(before, after, {plan.target}, plan.name);

      const FamilyReferences* family = refs->family(plan.family);
      ASSERT_NE(family, nullptr);
      const double pt = m.*plan.prio_tau, pm = m.*plan.prio_mu;
      // Values the terms see: for x and y the stores of the keys visited
      // so far, taken from the result, so that an error cannot carry on.
      State seen = before;
      std::size_t mismatches = 0;
      for (std::size_t k = 0; k < family->key_count(); ++k) {
        const std::string_view key = family_key_text(m, plan.family, k);
        const RecordList list = family->list(k);
        double num = 0, prec = 0, abs_num = 0, abs_prec = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
          const Cells& c = cells[list[i]];
          const double n = plan.num(seen, c), p = plan.prec(seen, c);
          num += n, prec += p, abs_num += std::fabs(n), abs_prec += std::fabs(p);
        }
        const double N = pt * pm + num, P = pt + prec;
        const double expected = N / P;
        const std::uint64_t position = key_position(m, plan.family, key);
        const double got = (after.*plan.target)[position];
        // Only the grouping of the two sums may differ.
        const double tolerance = 1e-11 * (abs_num / std::fabs(P) + std::fabs(N) * abs_prec / (P * P)) + 1e-300;
        if (!(std::fabs(got - expected) <= tolerance) && mismatches++ < 5)
          ADD_FAILURE() << plan.name << " key " << key << ": got " << got << ", expected " << expected;
        if (plan.reads_own_target) (seen.*plan.target)[position] = got;
      }
      EXPECT_EQ(mismatches, 0u);
    }

    {
      const State before = take(m);
      update_tau(m);
      const State after = take(m);
      expect_unchanged_but(before, after, {&State::alpha, &State::beta, &State::tau}, "tau");
      const FamilyReferences* family = refs->family(Family::tau);
      ASSERT_NE(family, nullptr);
      ASSERT_EQ(family->key_count(), m.hash_td.size());
      std::size_t mismatches = 0;
      for (std::size_t k = 0; k < family->key_count(); ++k) {
        const std::string_view key = family_key_text(m, Family::tau, k);
        ASSERT_EQ(family->list(k).size(), 1u);
        const Cells& c = cells[family->list(k)[0]];
        ASSERT_EQ(c.t, flat(m.hash_td, key, m.all_tau.read()->columns()));
        const bool ok = after.alpha[c.t] == before.alpha[c.t] + 0.5 &&
                        after.alpha[c.t] == alpha0[c.t] + 0.5 * sweep && after.beta[c.t] == beta_of(before, c) &&
                        after.tau[c.t] == after.alpha[c.t] / after.beta[c.t];
        if (!ok && mismatches++ < 5)
          ADD_FAILURE() << "tau step at " << key << ": alpha " << after.alpha[c.t] << " beta " << after.beta[c.t]
                        << " (expected " << beta_of(before, c) << ") tau " << after.tau[c.t];
      }
      EXPECT_EQ(mismatches, 0u);
    }

    {
      const State before = take(m);
      update_MAE(m);
      const State after = take(m);
      expect_unchanged_but(before, after, {}, "MAE");
      ASSERT_EQ(after.mae.size(), before.mae.size() + 1);
      const FamilyReferences* family = refs->family(Family::mae);
      ASSERT_NE(family, nullptr);
      ASSERT_EQ(family->key_count(), 1u);
      ASSERT_EQ(family_key_text(m, Family::mae, 0), "all");
      const RecordList all = family->list(0);
      ASSERT_EQ(all.size(), m.hash_td.size());
      double sum = 0;
      for (std::size_t i = 0; i < all.size(); ++i) sum += std::fabs(residual(before, cells[all[i]]));
      const double expected = sum / static_cast<double>(all.size());
      ASSERT_TRUE(std::isfinite(expected));
      EXPECT_NEAR(after.mae.back(), expected, 1e-12 * expected);
      EXPECT_EQ(std::vector<double>(after.mae.begin(), after.mae.end() - 1), before.mae);
    }
  }
}

// With 2 samples, a screen has at most twice as many observations as triples, and fewer when
// triples repeat.
testing::ScreenSpec screen(int genes, int guides_per_gene, int triples) {
  testing::ScreenSpec spec;
  spec.genes = genes;
  spec.guides_per_gene = guides_per_gene;
  spec.samples = 2;
  spec.triples = triples;
  return spec;
}

// The minimum counts allow for repeats. With 1000 guides, 50000 draws rarely collide, so 99000 of
// 100000 is enough; 24 guides give only 13824 ordered triples, so 6000 draws repeat often and the
// bound drops to 8000 of 12000.
INSTANTIATE_TEST_SUITE_P(
    Screens, SweepInvariants,
    ::testing::Values(
        // About 10^5 observations over many short lists.
        InvariantCase{"Observations1e5", screen(200, 5, 50000), 99000, 3},
        // Few genes: every x and y list holds over a thousand records, so the
        // sums of one key are split on the pool too.
        InvariantCase{"FewGenesLongLists", screen(6, 4, 6000), 8000, 3}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kz
