// The tau step: update_beta's fourteen addends, alpha's half step, tau as the
// quotient of the stored alpha and beta, and the step's lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"
#include "CAVI/update_tau.hpp"
#include "platform/output.hpp"
#include "screen_fixture.hpp"
#include "sweep_test_support.hpp"

namespace kz {
namespace {

using testing::ArgValues;
using testing::run_captured;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
const std::string kT = "a_b_c_s1";

// Every value that update_beta could read, by role; the one-observation
// screen has gi = a, hj = b, fk = c, gl = A_s1, hl = B_s1, fl = C_s1.
struct BetaInputs {
  double beta, D;
  double x_gi, y_gl, x_hj, y_hl, x_fk, y_fl, r, s;
  double xx_gi, yy_gl, xx_hj, yy_hl, xx_fk, yy_fl, rr, ss;
};

InferenceArguments beta_arguments(const BetaInputs& in) {
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  ArgValues v{a};
  v.beta(kT) = in.beta, v.D(kT) = in.D;
  v.x("a") = in.x_gi, v.y("A_s1") = in.y_gl, v.x("b") = in.x_hj, v.y("B_s1") = in.y_hl;
  v.x("c") = in.x_fk, v.y("C_s1") = in.y_fl, v.r("a_b_c") = in.r, v.s("A_B_C_s1") = in.s;
  v.xx("a") = in.xx_gi, v.yy("A_s1") = in.yy_gl, v.xx("b") = in.xx_hj, v.yy("B_s1") = in.yy_hl;
  v.xx("c") = in.xx_fk, v.yy("C_s1") = in.yy_fl, v.rr("a_b_c") = in.rr, v.ss("A_B_C_s1") = in.ss;
  return a;
}

double beta_of(const BetaInputs& in) {
  auto model = testing::model_from(beta_arguments(in));
  extract_references(*model);
  return testing::at_first_record(*model, update_beta);
}

struct BetaCase {
  const char* name;
  BetaInputs in;
  double expected;
};

class Beta : public ::testing::TestWithParam<BetaCase> {};

TEST_P(Beta, GivesTheWorkedValue) { EXPECT_EQ(beta_of(GetParam().in), GetParam().expected); }

constexpr double k2p53 = 9007199254740992.0;

INSTANTIATE_TEST_SUITE_P(
    Worked, Beta,
    ::testing::Values(
        // 1 + (0.5*2)^2: the square of half D, not D^2/2.
        BetaCase{"old_beta_plus_quarter_D_squared", {1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 2.0},
        // Terms 1..13: +1 -4 -6 -4 -6 +6 +6 +4 +12 +4 +6 +9 +5 on the old 1.
        BetaCase{"every_term", {1, 2, 1, 2, 3, 1, 2, 1, 1, 3, 2, 3, 4, 2, 0, 0, 2, 5}, 34.0},
        // xx[fk] and yy[fl] take no part, whatever they hold.
        BetaCase{"every_term_nan_second_moments_of_fk",
                 {1, 2, 1, 2, 3, 1, 2, 1, 1, 3, 2, 3, 4, 2, kNan, kNan, 2, 5}, 34.0},
        BetaCase{"every_term_huge_second_moments_of_fk",
                 {1, 2, 1, 2, 3, 1, 2, 1, 1, 3, 2, 3, 4, 2, 1e300, -1e300, 2, 5}, 34.0},
        // Term 9 doubles, terms 10 and 13 halve, term 6 does not.
        BetaCase{"all_factors_one", {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, 8.0},
        // 2^53 + 1 rounds to 2^53 twice: left to right, not 2^53 + 2.
        BetaCase{"left_to_right_rounding", {k2p53, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 1}, k2p53}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Beta, SameModelSameRecordSameValue) {
  const BetaInputs in{1, 2, 1, 2, 3, 1, 2, 1, 1, 3, 2, 3, 4, 2, 0, 0, 2, 5};
  auto model = testing::model_from(beta_arguments(in));
  extract_references(*model);
  const ReferenceRecord rec = testing::first_record(*model);
  SweepReads reads(*model);
  EXPECT_EQ(update_beta(reads.views(), rec), update_beta(reads.views(), rec));
}

TEST(Alpha, AddsOneHalf) {
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  ArgValues{a}.alpha(kT) = 0.75;
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  const ReferenceRecord rec = testing::first_record(*model);
  SweepReads reads(*model);
  EXPECT_EQ(update_alpha(reads.views(), rec), 1.25);
}

// The step stores the worked beta, then tau from the stored alpha and beta;
// the next step adds the thirteen terms to the stored beta again.
TEST(TauStep, StoresAlphaBetaAndTheirQuotient) {
  const BetaInputs in{1, 2, 1, 2, 3, 1, 2, 1, 1, 3, 2, 3, 4, 2, 0, 0, 2, 5};
  auto model = testing::model_from(beta_arguments(in));
  extract_references(*model);
  update_tau(*model);
  EXPECT_EQ(testing::value_at(model->all_alpha, model->hash_td, kT), 1.5);
  EXPECT_EQ(testing::value_at(model->all_beta, model->hash_td, kT), 34.0);
  EXPECT_EQ(testing::value_at(model->all_tau, model->hash_td, kT), 1.5 / 34.0);
  update_tau(*model);
  EXPECT_EQ(testing::value_at(model->all_alpha, model->hash_td, kT), 2.0);
  EXPECT_EQ(testing::value_at(model->all_beta, model->hash_td, kT), 67.0);
  EXPECT_EQ(testing::value_at(model->all_tau, model->hash_td, kT), 2.0 / 67.0);
}

TEST(TauStep, LinesShowThePreviousAndTheNewTau) {
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  ArgValues v{a};
  v.tau(kT) = 0.25, v.alpha(kT) = 1, v.beta(kT) = 2, v.D(kT) = 2;
  // Every other factor 0 (rr, ss, xx, yy start at 1 in the builder).
  for (const char* k : {"a", "b", "c"}) v.xx(k) = 0;
  for (const char* k : {"A_s1", "B_s1", "C_s1"}) v.yy(k) = 0;
  v.rr("a_b_c") = 0, v.ss("A_B_C_s1") = 0;
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  model->verbose = true;
  model->debug = true;
  auto first = run_captured([&] { update_tau(*model); });
  ASSERT_FALSE(first.error) << *first.error;
  EXPECT_EQ(first.out, "Updating tau values\nOld tau 0.25.\nNew tau 0.5.\n");  // 1.5 / (2 + 1)
  auto second = run_captured([&] { update_tau(*model); });
  EXPECT_EQ(second.out, "Updating tau values\nOld tau 0.5.\nNew tau 0.5.\n");  // 2 / (3 + 1)
  model->debug = false;
  auto quiet = run_captured([&] { update_tau(*model); });
  EXPECT_EQ(quiet.out, "Updating tau values\n");
}

// A beta that stays +0: tau = alpha / 0 is stored and printed, no failure.
TEST(TauStep, ZeroBetaGivesInfinityOrNan) {
  struct Case {
    double alpha_before;
    const char* line;
  };
  for (bool debug : {true, false}) {
    for (const Case& c : {Case{1.5, "inf"}, Case{-2.5, "-inf"}, Case{-0.5, "NaN"}}) {
      SCOPED_TRACE(std::string(c.line) + (debug ? " debug" : " quiet"));
      const BetaInputs zero{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
      InferenceArguments a = beta_arguments(zero);
      ArgValues{a}.alpha(kT) = c.alpha_before;
      auto model = testing::model_from(std::move(a));
      extract_references(*model);
      model->debug = debug;
      auto outcome = run_captured([&] { update_tau(*model); });
      ASSERT_FALSE(outcome.error) << *outcome.error;
      const double tau = testing::value_at(model->all_tau, model->hash_td, kT);
      EXPECT_EQ(format_float(tau), c.line);
      EXPECT_EQ(testing::value_at(model->all_beta, model->hash_td, kT), 0.0);
      if (debug) {
        EXPECT_EQ(outcome.out, std::string("Old tau 1.\nNew tau ") + c.line + ".\n");
      }
    }
  }
}

// Alpha accumulates half a step per sweep, and tau is the quotient of the
// stored values whatever the caller passed; with and without the debug
// lines the same values are stored.
TEST(TauStep, AlphaGrowsByHalfAndTauIsAlphaOverBeta) {
  testing::ScreenSpec spec;
  spec.triples = 1500;  // enough observations for the step to be split on the pool
  InferenceArguments quiet_args = testing::make_screen(spec);
  for (std::size_t i = 0; i < quiet_args.all_tau.size(); ++i) {
    quiet_args.all_alpha[i] = 1.0 + 0.125 * static_cast<double>(i % 7);
    quiet_args.all_tau[i] = 123.0;
  }
  InferenceArguments debug_args = quiet_args;
  auto quiet = testing::model_from(std::move(quiet_args));
  auto loud = testing::model_from(std::move(debug_args));
  extract_references(*quiet);
  extract_references(*loud);
  loud->debug = true;
  const std::vector<double> alpha0 = quiet->all_alpha.read()->values();
  for (int sweep = 1; sweep <= 3; ++sweep) {
    update_tau(*quiet);
    auto outcome = run_captured([&] { update_tau(*loud); });
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(testing::lines_of(outcome.out).size(), 2 * alpha0.size());
    const auto alpha = quiet->all_alpha.read()->values();
    const auto beta = quiet->all_beta.read()->values();
    const auto tau = quiet->all_tau.read()->values();
    for (std::size_t i = 0; i < alpha.size(); ++i) {
      ASSERT_EQ(alpha[i], alpha0[i] + 0.5 * sweep) << i;
      ASSERT_EQ(tau[i], alpha[i] / beta[i]) << i;
    }
    EXPECT_EQ(loud->all_alpha.read()->values(), alpha);
    EXPECT_EQ(loud->all_beta.read()->values(), beta);
    EXPECT_EQ(loud->all_tau.read()->values(), tau);
  }
}

// With debug, the lines come per observation in the tau family's order,
// each old-value line showing the previous sweep's tau.
TEST(TauStep, DebugLinesFollowTheFamilyOrder) {
  testing::ScreenSpec spec;
  spec.triples = 20;
  auto model = testing::model_from(testing::make_screen(spec));
  extract_references(*model);
  const std::vector<std::string> keys = testing::family_keys(*model, Family::tau);
  update_tau(*model);
  std::vector<double> previous;
  for (const std::string& k : keys) previous.push_back(testing::value_at(model->all_tau, model->hash_td, k));
  model->debug = true;
  auto outcome = run_captured([&] { update_tau(*model); });
  std::string expected;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    expected += "Old tau " + format_float(previous[i]) + ".\n";
    expected += "New tau " + format_float(testing::value_at(model->all_tau, model->hash_td, keys[i])) + ".\n";
  }
  EXPECT_EQ(outcome.out, expected);
}

// A "tau" list that does not hold exactly one record (the reference step
// never makes one; the table is edited here) ends the step before anything
// of that observation is read, stored or printed.
TEST(TauStep, ListOfOtherThanOneRecordFails) {
  for (bool debug : {true, false}) {
    for (std::uint32_t length : {0u, 2u}) {
      SCOPED_TRACE(std::to_string(length) + (debug ? " debug" : " quiet"));
      testing::ScreenSpec spec;
      spec.triples = 5;
      auto model = testing::model_from(testing::make_screen(spec));
      extract_references(*model);
      {
        // The same family written out as lists, one key's list of another
        // length; one key is visited before it.
        auto refs = model->references.write();
        FamilyReferences& tau = *refs->families[static_cast<std::size_t>(Family::tau)];
        const std::uint32_t n = tau.record_count;
        ASSERT_GE(n, 3u);
        FamilyReferences lists;
        lists.shape = FamilyReferences::Shape::lists;
        for (std::uint32_t k = 0; k < n; ++k) {
          lists.offsets.push_back(static_cast<std::uint32_t>(lists.entries.size()));
          for (std::uint32_t i = 0; i < (k == 1 ? length : 1u); ++i) lists.entries.push_back(k);
          lists.positions.push_back(refs->records[k].t_pos);
        }
        lists.offsets.push_back(static_cast<std::uint32_t>(lists.entries.size()));
        tau = std::move(lists);
      }
      model->debug = debug;
      auto outcome = run_captured([&] { update_tau(*model); });
      ASSERT_TRUE(outcome.error);
      EXPECT_EQ(*outcome.error, "Wrong length of indices in update_tau");
      // With debug, the two lines of the key visited before it, none of its own.
      if (debug) {
        EXPECT_EQ(testing::lines_of(outcome.out).size(), 2u) << outcome.out;
      } else {
        EXPECT_EQ(outcome.out, "");
      }
    }
  }
}

// Two observations stored in one cell: each adds its half step to what the
// other left there, so alpha gains 1 in the sweep, in either order.
TEST(TauStep, ObservationsSharingACellAddInTurn) {
  InferenceArguments a = testing::arguments_from(testing::two_observation_keys());
  ArgValues v{a};
  v.D("a_b_c_s1") = 2;
  v.D("a_b_c_s2") = 2;
  a.hash_td.at("a_b_c_s2") = a.hash_td.at("a_b_c_s1");
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  update_tau(*model);
  EXPECT_EQ(testing::value_at(model->all_alpha, model->hash_td, kT), 2.0);
  // Each increment: (0.5*2)^2 + xx*yy + 0.5*xx*yy + 0.5*rr*ss = 3 (x, y, r, s are 0).
  EXPECT_EQ(testing::value_at(model->all_beta, model->hash_td, kT), 7.0);
  EXPECT_EQ(testing::value_at(model->all_tau, model->hash_td, kT), 2.0 / 7.0);
}

TEST(TauStep, NoObservationsPrintsOnlyTheProgressLine) {
  auto model = testing::model_from(testing::ModelKeys{});
  extract_references(*model);
  model->verbose = true;
  model->debug = true;
  auto outcome = run_captured([&] { update_tau(*model); });
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.out, "Updating tau values\n");
}

}  // namespace
}  // namespace kz
