// The run loop: the sweep bound, the stop rules in their order, the verbose
// lines and the failure of a one-value history.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/run_rules.hpp"
#include "sweep_test_support.hpp"

namespace kz {
namespace {

using testing::run_captured;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

const std::string kRule1 =
    "Breaking CAVI: MAE increased with step. \n Init model with force=True if you want to keep going.\n";
const std::string kRule2 = "Breaking CAVI: MAE_THRESHOLD reached.\n";

bool ends_with(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// Two observations of one guide triple with data d1 and d2, every first
// moment 0 and every prior mean 0: the predictions stay 0 in every sweep,
// so every sweep appends the MAE (|d1| + |d2|) / 2.
InferenceArguments steady_arguments(std::vector<double> history, bool force, double threshold,
                                    std::uint32_t max_iterations, double d1 = 1, double d2 = 3) {
  InferenceArguments a = testing::arguments_from(testing::two_observation_keys());
  testing::set_all_priors(a, 0.0, 1.0);
  testing::ArgValues v{a};
  v.D("a_b_c_s1") = d1;
  v.D("a_b_c_s2") = d2;
  a.MAE = std::move(history);
  a.force = force;
  a.MAE_THRESHOLD = threshold;
  a.MAX_ITERATIONS = max_iterations;
  return a;
}

struct RunResult {
  testing::Outcome outcome;
  std::vector<double> history;
};

RunResult run_model(InferenceArguments&& a, bool verbose = false, bool debug = false) {
  a.verbose = verbose;
  a.debug = debug;
  auto model = testing::model_from(std::move(a));
  RunResult result;
  result.outcome = run_captured([&] { run_cavi(*model); });
  result.history = *model->MAE.read();
  return result;
}

// Every sweep's MAE is 2; MAX_ITERATIONS 3 lets four sweeps run.
struct RuleCase {
  const char* name;
  std::vector<double> history;
  bool force;
  double threshold;
  const std::string* message;  // nullptr: the bound ends the run
  std::size_t sweeps;
};

class StopRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(StopRules, EndTheRunAfterTheRightSweep) {
  const RuleCase& c = GetParam();
  RunResult r = run_model(steady_arguments(c.history, c.force, c.threshold, 3));
  ASSERT_FALSE(r.outcome.error) << *r.outcome.error;
  EXPECT_EQ(r.outcome.out, c.message ? *c.message : "");
  std::vector<double> expected = c.history;
  expected.insert(expected.end(), c.sweeps, 2.0);
  ASSERT_EQ(r.history.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (!std::isnan(expected[i])) {
      EXPECT_EQ(r.history[i], expected[i]) << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopRules,
    ::testing::Values(
        RuleCase{"rise_fires_rule_1", {1}, false, -1, &kRule1, 1},
        // Both rules hold; rule 1 comes first.
        RuleCase{"rise_within_threshold_is_still_rule_1", {1}, false, 10, &kRule1, 1},
        RuleCase{"force_skips_rule_1_for_rule_2", {1}, true, 10, &kRule2, 1},
        // Rise of 1 beyond 0.5 stops nothing; the second sweep repeats 2.
        RuleCase{"force_rise_beyond_threshold_goes_on", {1}, true, 0.5, &kRule2, 2},
        RuleCase{"force_negative_threshold_runs_to_the_bound", {1}, true, -1, nullptr, 4},
        RuleCase{"equal_values_zero_threshold", {2}, false, 0, &kRule2, 1},
        RuleCase{"negative_threshold_never_fires", {2}, false, -1e-300, nullptr, 4},
        RuleCase{"nan_threshold_never_fires", {2}, false, kNan, nullptr, 4},
        RuleCase{"fall_beyond_threshold_then_equal", {3}, false, 0.5, &kRule2, 2},
        // 2 > NaN and |2 - NaN| <= inf are both false.
        RuleCase{"nan_before_stops_nothing", {kNan}, false, kInf, &kRule2, 2},
        // Only the newest two values count, not the first of the history.
        RuleCase{"compares_with_the_newest_value_only", {1, 9, 3}, false, 0.5, &kRule2, 2},
        RuleCase{"rise_over_the_newest_value", {9, 1}, false, 10, &kRule1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunLoop, RuleOneMessageIsOneMessageOf96Bytes) {
  EXPECT_EQ(kRule1.size(), 96u);
  EXPECT_EQ(kMaeIncreasedMessage, kRule1);
  EXPECT_EQ(kThresholdMessage, kRule2);
}

TEST(RunLoop, MaxIterationsZeroRunsOneSweep) {
  RunResult r = run_model(steady_arguments({5}, false, -1, 0));
  ASSERT_FALSE(r.outcome.error) << *r.outcome.error;
  EXPECT_EQ(r.outcome.out, "");
  EXPECT_EQ(r.history, std::vector<double>({5, 2}));
}

TEST(RunLoop, VerboseRunPrintsEverySweepInOrder) {
  RunResult r = run_model(steady_arguments({5}, false, -1, 2), /*verbose=*/true);
  ASSERT_FALSE(r.outcome.error) << *r.outcome.error;
  std::string expected =
      "Extracting references for speed up.\nExtracting x values.\nExtracting y values.\nExtracting r values.\n"
      "Extracting s values.\nExtracting tau values.\nExtracting mae values.\n";
  for (int i = 1; i <= 3; ++i) {
    expected +=
        "Updating x values\nUpdating xx values\nUpdating y values\nUpdating yy values\nUpdating r values\n"
        "Updating rr values\nUpdating s values\nUpdating ss values\nUpdating tau values\nUpdating MAE value\n";
    expected += "Iteration " + std::to_string(i) + " complete.\nMAE at 2.\n";
  }
  EXPECT_EQ(r.outcome.out, expected);
  EXPECT_EQ(r.history, std::vector<double>({5, 2, 2, 2}));
}

TEST(RunLoop, MaeLineShowsTheShortestForm) {
  // MAE (0.1 + 0.2) / 2 = 0.15000000000000002
  RunResult r = run_model(steady_arguments({5}, false, -1, 0, 0.1, 0.2), true);
  EXPECT_TRUE(ends_with(r.outcome.out, "Iteration 1 complete.\nMAE at 0.15000000000000002.\n")) << r.outcome.out;
}

// With verbose and debug set, a sweep ends with the MAE step's line, the
// iteration line, the MAE line and the stop message, in this order.
TEST(RunLoop, EndOfSweepLineOrder) {
  RunResult r = run_model(steady_arguments({1}, false, -1, 5), true, true);
  ASSERT_FALSE(r.outcome.error) << *r.outcome.error;
  EXPECT_TRUE(ends_with(r.outcome.out, "Updating MAE value\nNew MAE 2.\nIteration 1 complete.\nMAE at 2.\n" + kRule1))
      << r.outcome.out;
}

// No observations: every sweep's MAE is NaN, and NaN stops no rule.
TEST(RunLoop, NanMaeNeverStopsTheRun) {
  InferenceArguments a = testing::arguments_from(testing::ModelKeys{});
  a.MAE = {1};
  a.force = false;
  a.MAE_THRESHOLD = kInf;
  a.MAX_ITERATIONS = 3;
  RunResult r = run_model(std::move(a));
  ASSERT_FALSE(r.outcome.error) << *r.outcome.error;
  EXPECT_EQ(r.outcome.out, "");
  ASSERT_EQ(r.history.size(), 5u);
  for (std::size_t i = 1; i < 5; ++i) EXPECT_TRUE(std::isnan(r.history[i]));
}

// |1e308| + |1e308| overflows: the MAE is inf in every sweep.
TEST(RunLoop, InfinityAfterAFiniteValueFiresRuleOne) {
  RunResult r = run_model(steady_arguments({1}, false, -1, 3, 1e308, 1e308), true);
  ASSERT_FALSE(r.outcome.error) << *r.outcome.error;
  EXPECT_TRUE(ends_with(r.outcome.out, "Iteration 1 complete.\nMAE at inf.\n" + kRule1)) << r.outcome.out;
  EXPECT_EQ(r.history, std::vector<double>({1, kInf}));
}

TEST(RunLoop, TwoInfinitiesInARowStopNoRule) {
  RunResult r = run_model(steady_arguments({kInf}, false, kInf, 1, 1e308, 1e308));
  ASSERT_FALSE(r.outcome.error) << *r.outcome.error;
  EXPECT_EQ(r.outcome.out, "");
  EXPECT_EQ(r.history, std::vector<double>({kInf, kInf, kInf}));
}

// An empty caller's history: the first sweep runs in full with its lines,
// then the read of the value before the newest fails, whatever force says.
TEST(RunLoop, EmptyHistoryFailsAfterTheFirstSweep) {
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    RunResult r = run_model(steady_arguments({}, force, 10, 3), true);
    ASSERT_TRUE(r.outcome.error);
    EXPECT_EQ(*r.outcome.error, "index out of bounds: the len is 1 but the index is 18446744073709551615");
    EXPECT_TRUE(ends_with(r.outcome.out, "Updating MAE value\nIteration 1 complete.\nMAE at 2.\n")) << r.outcome.out;
    EXPECT_EQ(r.outcome.out.find("Breaking"), std::string::npos);
    EXPECT_EQ(r.history, std::vector<double>({2}));
  }
}

TEST(RunRules, CounterWrapsAndTheTopBoundNeverEndsTheRun) {
  EXPECT_EQ(next_sweep_count(0), 1u);
  EXPECT_EQ(next_sweep_count(4294967294u), 4294967295u);
  EXPECT_EQ(next_sweep_count(4294967295u), 0u);
  for (std::uint32_t completed : {0u, 1u, 4294967294u, 4294967295u})
    EXPECT_FALSE(sweep_bound_reached(completed, 4294967295u)) << completed;
  // A counter just below the top runs on through the wrap.
  std::uint32_t completed = 4294967294u;
  for (int i = 0; i < 3; ++i) {
    ASSERT_FALSE(sweep_bound_reached(completed, 4294967295u));
    completed = next_sweep_count(completed);
  }
  EXPECT_EQ(completed, 1u);
}

TEST(RunRules, BoundIsStrict) {
  EXPECT_FALSE(sweep_bound_reached(0, 0));
  EXPECT_TRUE(sweep_bound_reached(1, 0));
  EXPECT_FALSE(sweep_bound_reached(2, 2));
  EXPECT_TRUE(sweep_bound_reached(3, 2));
  EXPECT_TRUE(sweep_bound_reached(4294967295u, 4294967294u));
}

TEST(RunRules, ComparisonsFollowIeee) {
  struct Case {
    double newest, before, threshold;
    bool increased, reached;
  };
  const Case cases[] = {
      {2, 1, 10, true, true},          // rose within the threshold
      {2, 2, 0, false, true},          // equal: reached at 0
      {2, 2, -0.0, false, true},       // -0 >= 0
      {2, 2, -1e-300, false, false},   // a negative threshold never
      {1, 3, 2, false, true},          // |1 - 3| = 2, not strict
      {3, 1, 1.9999, true, false},
      {kNan, 1, kInf, false, false},   // NaN compares false
      {1, kNan, kInf, false, false},
      {2, 2, kNan, false, false},
      {kInf, 1, kInf, true, true},     // inf >= inf
      {kInf, kInf, kInf, false, false},  // inf - inf is NaN
      {-kInf, -kInf, kInf, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.newest) + " " + std::to_string(c.before) + " " + std::to_string(c.threshold));
    EXPECT_EQ(mae_increased(c.newest, c.before), c.increased);
    EXPECT_EQ(threshold_reached(c.newest, c.before, c.threshold), c.reached);
  }
}

TEST(RunRules, HistoryReadOutsideFails) {
  const std::vector<double> history = {4.0};
  EXPECT_EQ(history_at(history, 0), 4.0);
  try {
    history_at(history, std::uint64_t{0} - 1);
    ADD_FAILURE() << "no failure";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "index out of bounds: the len is 1 but the index is 18446744073709551615");
  }
}

}  // namespace
}  // namespace kz
