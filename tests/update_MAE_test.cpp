// The MAE step: signed residuals, their absolute sum, the appended mean and
// its lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"
#include "CAVI/update_MAE.hpp"
#include "screen_fixture.hpp"
#include "sweep_test_support.hpp"

namespace kz {
namespace {

using testing::ArgValues;
using testing::run_captured;

// Key of the single observation that one_observation_keys builds. The lookup of D goes through
// arg_at, which throws when the key is absent, so the two spellings must stay the same.
const std::string kT = "a_b_c_s1";

// The one-observation screen with the given factors of the prediction
// x[a]*y[A_s1] + x[b]*y[B_s1] + x[c]*y[C_s1] + r*s and its data value D.
InferenceArguments predicting(double x_a, double y_A, double x_b, double y_B, double x_c, double y_C, double r,
                              double s, double D) {
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  ArgValues v{a};
  v.x("a") = x_a, v.y("A_s1") = y_A, v.x("b") = x_b, v.y("B_s1") = y_B;
  v.x("c") = x_c, v.y("C_s1") = y_C, v.r("a_b_c") = r, v.s("A_B_C_s1") = s;
  v.D(kT) = D;
  return a;
}

// extract_references has to run first, because first_record throws on an empty record list. The
// record comes back as a copy, so it outlives the read guard taken inside first_record.
double residual_of(InferenceArguments&& a) {
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  const ReferenceRecord rec = testing::first_record(*model);
  SweepReads reads(*model);
  return compute_residual(reads.views(), rec);
}

// Each product and partial sum here is exact in binary, which is why exact equality is fair. The
// negative result shows that no absolute value is taken at this stage.
TEST(Residual, KeepsItsSign) {
  // 1 - (1*1 + 1*1 + 0.5*1 + 0.25*2) = -2
  EXPECT_EQ(residual_of(predicting(1, 1, 1, 1, 0.5, 1, 0.25, 2, 1)), -2.0);
}

// ((1 - 1e16) + 1e16) - 0 - 0: 1 - 1e16 rounds to -1e16.
TEST(Residual, SubtractsLeftToRight) {
  // Adding up the prediction first would cancel 1e16 against -1e16 and leave 1 - 0 = 1, so the
  // expected 0 tells the two orders apart.
  EXPECT_EQ(residual_of(predicting(1e16, 1, -1e16, 1, 0, 0, 0, 0, 1)), 0.0);
}

TEST(SumAbs, AddsAbsoluteValues) {
  EXPECT_EQ(sum_abs({}), 0.0);
  // -0.0 compares equal to 0.0, so the equality above cannot see the sign and signbit has to check
  // it.
  EXPECT_FALSE(std::signbit(sum_abs({})));
  const std::vector<double> one = {-3.5};
  EXPECT_EQ(sum_abs(one), 3.5);
  const std::vector<double> negative_zero = {-0.0};
  EXPECT_FALSE(std::signbit(sum_abs(negative_zero)));
  // 2 + 2 + 0.5 = 4.5, while a signed sum would give -0.5.
  const std::vector<double> mixed = {2, -2, -0.5};
  EXPECT_EQ(sum_abs(mixed), 4.5);
  const std::vector<double> with_nan = {1, -std::numeric_limits<double>::quiet_NaN(), 2};
  EXPECT_TRUE(std::isnan(sum_abs(with_nan)));
}

// A list long enough to be split on the pool sums to a plain loop's result
// up to the grouping of the additions.
TEST(SumAbs, LongListMatchesAPlainLoop) {
  // The fixed seed gives the same values on every run with a given standard library.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> normal(0.0, 3.0);
  std::vector<double> values(200000);
  double expected = 0.0;
  for (double& v : values) {
    v = normal(rng);
    expected += std::fabs(v);
  }
  // The bound scales with the sum: the mean of |v| is about 2.4, so the total is near 479000 and
  // the allowed gap near 5e-7.
  EXPECT_NEAR(sum_abs(values), expected, 1e-12 * expected);
}

TEST(MaeStep, MeanOfAbsoluteResidualsIsAppended) {
  // Two observations, every prediction 0: residuals +2 and -2 give 2, not 0.
  InferenceArguments a = testing::arguments_from(testing::two_observation_keys());
  ArgValues v{a};
  v.D("a_b_c_s1") = 2;
  v.D("a_b_c_s2") = -2;
  // Two earlier entries show that the step adds at the end and leaves the history as it was: (|2|
  // + |-2|) / 2 = 2 becomes the third.
  a.MAE = {9.0, 4.0};
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  update_MAE(*model);
  EXPECT_EQ(*model->MAE.read(), std::vector<double>({9.0, 4.0, 2.0}));
}

TEST(MaeStep, DebugPrintsTheAppendedValue) {
  // D 5, prediction 1*1 + 1*1 + 0.5*1 + 0.25*2 = 3.
  auto model = testing::model_from(predicting(1, 1, 1, 1, 0.5, 1, 0.25, 2, 5));
  extract_references(*model);
  model->debug = true;
  auto outcome = run_captured([&] { update_MAE(*model); });
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.out, "New MAE 2.\n");
  EXPECT_EQ(model->MAE.read()->back(), 2.0);
  model->verbose = true;
  outcome = run_captured([&] { update_MAE(*model); });
  EXPECT_EQ(outcome.out, "Updating MAE value\nNew MAE 2.\n");
  model->debug = false;
  outcome = run_captured([&] { update_MAE(*model); });
  EXPECT_EQ(outcome.out, "Updating MAE value\n");
  // One entry from the builder plus one for each of the three steps: the append does not depend on
  // verbose or debug.
  EXPECT_EQ(model->MAE.read()->size(), 4u);
}

// With no records the mean is 0 / 0, which is NaN. It is stored and printed like other values and
// does not end the step.
TEST(MaeStep, NoObservationsAppendsNan) {
  auto model = testing::model_from(testing::ModelKeys{});
  extract_references(*model);
  model->debug = true;
  auto outcome = run_captured([&] { update_MAE(*model); });
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.out, "New MAE NaN.\n");
  ASSERT_EQ(model->MAE.read()->size(), 2u);
  EXPECT_TRUE(std::isnan(model->MAE.read()->back()));
}

TEST(MaeStep, NanDataGivesNan) {
  auto model = testing::model_from(predicting(1, 1, 1, 1, 0.5, 1, 0.25, 2, std::nan("")));
  extract_references(*model);
  update_MAE(*model);
  EXPECT_TRUE(std::isnan(model->MAE.read()->back()));
}

// tau, alpha, beta and the second moments take no part in the MAE.
TEST(MaeStep, IgnoresTauAlphaBetaAndSecondMoments) {
  testing::ScreenSpec spec;
  spec.triples = 200;
  InferenceArguments plain = testing::make_screen(spec);
  // The copy is taken before plain is moved into its model, so both models start from the same
  // screen.
  InferenceArguments changed = plain;
  for (auto* list : {&changed.all_tau, &changed.all_alpha, &changed.all_beta, &changed.all_xx, &changed.all_yy,
                     &changed.all_rr, &changed.all_ss})
    for (double& value : *list) value = std::nan("");
  auto first = testing::model_from(std::move(plain));
  auto second = testing::model_from(std::move(changed));
  extract_references(*first);
  extract_references(*second);
  update_MAE(*first);
  update_MAE(*second);
  const double m1 = first->MAE.read()->back(), m2 = second->MAE.read()->back();
  EXPECT_FALSE(std::isnan(m1));
  // The bound is relative: 1e-14 is about 45 times the double epsilon, room for rounding but not
  // for a changed input.
  EXPECT_NEAR(m2, m1, 1e-14 * m1);
}

// A record that cannot be read fails the step before it appends anything.
TEST(MaeStep, UnreadableRecordFailsBeforeTheAppend) {
  InferenceArguments a = predicting(1, 1, 1, 1, 0.5, 1, 0.25, 2, 5);
  // Rows count from 0, so a row equal to the row count is one past the last. The key itself is
  // still present, so extract_references succeeds and the failure comes only when the step reads
  // s.
  a.hash_s.at("A_B_C_s1") = Cell{a.all_s_nrow, 0};
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  model->debug = true;
  auto outcome = run_captured([&] { update_MAE(*model); });
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, testing::kNone);
  // No line printed, a lock that is not poisoned and the starting size of 1 together show that the
  // step failed before it touched MAE.
  EXPECT_EQ(outcome.out, "");
  EXPECT_FALSE(model->MAE.is_poisoned());
  EXPECT_EQ(model->MAE.read()->size(), 1u);
}

}  // namespace
}  // namespace kz
