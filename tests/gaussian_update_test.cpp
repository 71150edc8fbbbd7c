// The eight Gaussian coordinate updates: their store formula, their lines,
// what a key without records stores, and a key that has no place in its
// array.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/update_r.hpp"
#include "CAVI/update_s.hpp"
#include "CAVI/update_x.hpp"
#include "CAVI/update_y.hpp"
#include "platform/output.hpp"
#include "screen_fixture.hpp"
#include "sweep_test_support.hpp"

namespace kz {
namespace {

using testing::ArgValues;
using testing::kNone;
using testing::run_captured;

struct UpdateCase {
  const char* name;
  void (*update)(const Model&);
  Family family;
  const char* key;  // the family's key in no_record_keys()
  const char* progress;
  const char* old_label;
  const char* new_label;
  void (*set_prior)(InferenceArguments&, double mu, double tau);
  double& (*arg)(ArgValues&, std::string_view key);
  double (*stored)(const Model&, std::string_view key);
};

const UpdateCase kUpdates[] = {
    {"x", update_x, Family::x, "a", "Updating x values\n", "Old xgi ", "New xgi ",
     [](InferenceArguments& a, double mu, double tau) { a.prio_mu_x = mu, a.prio_tau_x = tau; },
     [](ArgValues& v, std::string_view k) -> double& { return v.x(k); },
     [](const Model& m, std::string_view k) { return testing::value_at(m.all_x, m.hash_x, k); }},
    {"xx", update_xx, Family::x, "a", "Updating xx values\n", "Old xxgi ", "New xxgi ",
     [](InferenceArguments& a, double mu, double tau) { a.prio_mu_xx = mu, a.prio_tau_xx = tau; },
     [](ArgValues& v, std::string_view k) -> double& { return v.xx(k); },
     [](const Model& m, std::string_view k) { return testing::value_at(m.all_xx, m.hash_x, k); }},
    {"y", update_y, Family::y, "A_s1", "Updating y values\n", "Old ygl ", "New ygl ",
     [](InferenceArguments& a, double mu, double tau) { a.prio_mu_y = mu, a.prio_tau_y = tau; },
     [](ArgValues& v, std::string_view k) -> double& { return v.y(k); },
     [](const Model& m, std::string_view k) { return testing::value_at(m.all_y, m.hash_y, k); }},
    {"yy", update_yy, Family::y, "A_s1", "Updating yy values\n", "Old yygl ", "New yygl ",
     [](InferenceArguments& a, double mu, double tau) { a.prio_mu_yy = mu, a.prio_tau_yy = tau; },
     [](ArgValues& v, std::string_view k) -> double& { return v.yy(k); },
     [](const Model& m, std::string_view k) { return testing::value_at(m.all_yy, m.hash_y, k); }},
    {"r", update_r, Family::r, "a_b_c", "Updating r values\n", "Old r ", "New r ",
     [](InferenceArguments& a, double mu, double tau) { a.prio_mu_r = mu, a.prio_tau_r = tau; },
     [](ArgValues& v, std::string_view k) -> double& { return v.r(k); },
     [](const Model& m, std::string_view k) { return testing::value_at(m.all_r, m.hash_r, k); }},
    {"rr", update_rr, Family::r, "a_b_c", "Updating rr values\n", "Old rr ", "New rr ",
     [](InferenceArguments& a, double mu, double tau) { a.prio_mu_rr = mu, a.prio_tau_rr = tau; },
     [](ArgValues& v, std::string_view k) -> double& { return v.rr(k); },
     [](const Model& m, std::string_view k) { return testing::value_at(m.all_rr, m.hash_r, k); }},
    {"s", update_s, Family::s, "A_B_C_s1", "Updating s values\n", "Old s ", "New s ",
     [](InferenceArguments& a, double mu, double tau) { a.prio_mu_s = mu, a.prio_tau_s = tau; },
     [](ArgValues& v, std::string_view k) -> double& { return v.s(k); },
     [](const Model& m, std::string_view k) { return testing::value_at(m.all_s, m.hash_s, k); }},
    {"ss", update_ss, Family::s, "A_B_C_s1", "Updating ss values\n", "Old ss ", "New ss ",
     [](InferenceArguments& a, double mu, double tau) { a.prio_mu_ss = mu, a.prio_tau_ss = tau; },
     [](ArgValues& v, std::string_view k) -> double& { return v.ss(k); },
     [](const Model& m, std::string_view k) { return testing::value_at(m.all_ss, m.hash_s, k); }},
};

// One key in each family and no observation, so every list is empty.
testing::ModelKeys no_record_keys() {
  testing::ModelKeys keys;
  keys.x = {"a"};
  keys.y = {"A_s1"};
  keys.r = {"a_b_c"};
  keys.s = {"A_B_C_s1"};
  keys.guide_to_gene = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  keys.gene_to_guides = {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}};
  return keys;
}

class EachUpdate : public ::testing::TestWithParam<UpdateCase> {};

// (3 * 0.1 + 0) / (3 + 0): the product rounds up, so the prior mean comes
// back one step above 0.1.
TEST_P(EachUpdate, KeyWithoutRecordsStoresThePriorFormula) {
  const UpdateCase& c = GetParam();
  InferenceArguments a = testing::arguments_from(no_record_keys());
  ArgValues v{a};
  c.arg(v, c.key) = 0.5;
  c.set_prior(a, 0.1, 3.0);
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  model->debug = true;
  auto outcome = run_captured([&] { c.update(*model); });
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(c.stored(*model, c.key), 0.10000000000000002);
  EXPECT_EQ(outcome.out, std::string(c.old_label) + "0.5.\n" + c.new_label + "0.10000000000000002.\n");
}

TEST_P(EachUpdate, KeyWithoutRecordsAndZeroPriorPrecisionStoresNan) {
  const UpdateCase& c = GetParam();
  InferenceArguments a = testing::arguments_from(no_record_keys());
  c.set_prior(a, 0.7, 0.0);
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  model->debug = true;
  auto outcome = run_captured([&] { c.update(*model); });
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_TRUE(std::isnan(c.stored(*model, c.key)));
  ASSERT_EQ(testing::lines_of(outcome.out).size(), 2u);
  EXPECT_EQ(testing::lines_of(outcome.out)[1], std::string(c.new_label) + "NaN.\n");
}

TEST_P(EachUpdate, VerbosePrintsOnlyTheProgressLine) {
  const UpdateCase& c = GetParam();
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  testing::set_all_priors(a, 0.3, 1.0);
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  model->verbose = true;
  auto outcome = run_captured([&] { c.update(*model); });
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.out, c.progress);
}

// Per key, in the visiting order: one old-value line, then one new-value
// line that shows the value just stored.
TEST_P(EachUpdate, DebugPrintsOldAndNewLinePerKey) {
  const UpdateCase& c = GetParam();
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  testing::set_all_priors(a, 0.3, 1.0);
  ArgValues v{a};
  v.D("a_b_c_s1") = 2.5;
  v.x("a") = 0.25, v.x("b") = -0.5, v.x("c") = 1.25;
  v.y("A_s1") = 1.5, v.y("B_s1") = 0.75, v.y("C_s1") = -2;
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  const std::vector<std::string> keys = testing::family_keys(*model, c.family);
  std::vector<double> before;
  for (const std::string& key : keys) before.push_back(c.stored(*model, key));
  model->debug = true;
  auto outcome = run_captured([&] { c.update(*model); });
  ASSERT_FALSE(outcome.error) << *outcome.error;
  std::string expected;
  for (std::size_t k = 0; k < keys.size(); ++k) {
    expected += c.old_label + format_float(before[k]) + ".\n";
    expected += c.new_label + format_float(c.stored(*model, keys[k])) + ".\n";
  }
  EXPECT_EQ(outcome.out, expected);
}

// No keys at all: the progress line and nothing else, with both flags set.
TEST_P(EachUpdate, FamilyWithoutKeysPrintsOnlyTheProgressLine) {
  const UpdateCase& c = GetParam();
  auto model = testing::model_from(testing::ModelKeys{});
  extract_references(*model);
  model->verbose = true;
  model->debug = true;
  auto outcome = run_captured([&] { c.update(*model); });
  ASSERT_FALSE(outcome.error) << *outcome.error;
  EXPECT_EQ(outcome.out, c.progress);
}

INSTANTIATE_TEST_SUITE_P(AllEight, EachUpdate, ::testing::ValuesIn(kUpdates),
                         [](const auto& info) { return std::string(info.param.name); });

// Prior precision 0 and a precision sum of 0 under a numerator sum of +-3:
// r = (0 + D) / (0 + 0), with c = s = 1 and ss = 0.
TEST(GaussianUpdate, ZeroDivisorStoresAnInfinity) {
  for (double D : {3.0, -3.0}) {
    InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
    a.prio_mu_r = 0.4, a.prio_tau_r = 0.0;
    ArgValues v{a};
    v.D("a_b_c_s1") = D;
    v.s("A_B_C_s1") = 1;
    v.ss("A_B_C_s1") = 0;
    auto model = testing::model_from(std::move(a));
    extract_references(*model);
    model->debug = true;
    auto outcome = run_captured([&] { update_r(*model); });
    ASSERT_FALSE(outcome.error) << *outcome.error;
    EXPECT_EQ(outcome.out, D > 0 ? "Old r 0.\nNew r inf.\n" : "Old r 0.\nNew r -inf.\n");
    EXPECT_EQ(testing::value_at(model->all_r, model->hash_r, "a_b_c"), D * std::numeric_limits<double>::infinity());
  }
}

// The r and s terms read neither their own pair's arrays, so with equal
// priors the second family of the pair repeats the first one's values.
TEST(GaussianUpdate, RrAndSsRepeatRAndSUnderEqualPriors) {
  testing::ScreenSpec spec;
  spec.genes = 6;
  spec.triples = 400;
  InferenceArguments a = testing::make_screen(spec);
  a.prio_mu_r = a.prio_mu_rr = 0.3, a.prio_tau_r = a.prio_tau_rr = 2.0;
  a.prio_mu_s = a.prio_mu_ss = -0.2, a.prio_tau_s = a.prio_tau_ss = 0.5;
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  update_r(*model);
  update_rr(*model);
  update_s(*model);
  update_ss(*model);
  const std::vector<double> r = model->all_r.read()->values(), rr = model->all_rr.read()->values();
  const std::vector<double> s = model->all_s.read()->values(), ss = model->all_ss.read()->values();
  ASSERT_EQ(r.size(), rr.size());
  ASSERT_EQ(s.size(), ss.size());
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_DOUBLE_EQ(rr[i], r[i]) << i;
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_DOUBLE_EQ(ss[i], s[i]) << i;
}

// A key whose place lies outside the target array ends the update at its
// store, or at its old-value read when debug is set; the keys before it
// are stored and printed, nothing is stored for it.
struct OutsideCase {
  const char* name;
  void (*update)(const Model&);
  Family family;
  const char* key;
  void (*move_out)(InferenceArguments&);
  double (*orphan)(const Model&);  // the element the key addressed before
  bool (*poisoned)(const Model&);
  const char* old_label;
};

const OutsideCase kOutside[] = {
    {"x_position_equal_to_length", update_x, Family::x, "a",
     [](InferenceArguments& a) { a.hash_x.at("a") = a.all_x_nrow; },
     [](const Model& m) { return (*m.all_x.read())[0]; }, [](const Model& m) { return m.all_x.is_poisoned(); },
     "Old xgi "},
    {"yy_row_equal_to_rows", update_yy, Family::y, "A_s1",
     [](InferenceArguments& a) { a.hash_y.at("A_s1") = Cell{a.all_y_nrow, 0}; },
     [](const Model& m) { return (*m.all_yy.read())(0, 0); }, [](const Model& m) { return m.all_yy.is_poisoned(); },
     "Old yygl "},
};

class KeyOutsideArray : public ::testing::TestWithParam<std::tuple<OutsideCase, bool>> {};

TEST_P(KeyOutsideArray, FailsWithoutStoringForThatKey) {
  const auto& [c, debug] = GetParam();
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  testing::set_all_priors(a, 0.3, 1.0);
  ArgValues v{a};
  v.x("a") = 7, v.yy("A_s1") = 7;  // the elements the moved keys leave behind
  c.move_out(a);
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  const std::vector<std::string> keys = testing::family_keys(*model, c.family);
  const auto failing = static_cast<std::size_t>(std::find(keys.begin(), keys.end(), c.key) - keys.begin());
  ASSERT_LT(failing, keys.size());
  model->debug = debug;
  auto outcome = run_captured([&] { c.update(*model); });
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, kNone);
  if (debug) {
    // Two lines per key before it, and not even the old-value line of its own.
    const auto lines = testing::lines_of(outcome.out);
    EXPECT_EQ(lines.size(), 2 * failing) << outcome.out;
    for (std::size_t i = 0; i < lines.size(); i += 2) EXPECT_EQ(lines[i].rfind(c.old_label, 0), 0u) << lines[i];
    EXPECT_FALSE(c.poisoned(*model));  // failed under a shared guard
    EXPECT_EQ(c.orphan(*model), 7.0);
  } else {
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(c.poisoned(*model));  // failed under the store's exclusive guard
  }
}

INSTANTIATE_TEST_SUITE_P(Positions, KeyOutsideArray,
                         ::testing::Combine(::testing::ValuesIn(kOutside), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_debug" : "_quiet");
                         });

// Two r keys that share one position: both store there, and the value of
// the key visited later stays, with or without the lines.
TEST(GaussianUpdate, SharedPositionKeepsTheLaterKeysValue) {
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug);
    testing::ModelKeys keys;
    keys.observations = {"a_b_c_s1", "a_b_d_s1"};
    keys.guide_to_gene = {{"a", "A"}, {"b", "B"}, {"c", "C"}, {"d", "D"}};
    keys.gene_to_guides = {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}, {"D", {"d"}}};
    testing::add_needed_keys(keys);
    InferenceArguments a = testing::arguments_from(keys);
    testing::set_all_priors(a, 0.3, 1.0);
    ArgValues v{a};
    v.D("a_b_c_s1") = 4;
    v.D("a_b_d_s1") = -6;
    v.s("A_B_C_s1") = 1;
    v.s("A_B_D_s1") = 1;
    a.hash_r.at("a_b_d") = a.hash_r.at("a_b_c");
    auto model = testing::model_from(std::move(a));
    extract_references(*model);
    const std::vector<std::string> order = testing::family_keys(*model, Family::r);
    ASSERT_EQ(order.size(), 2u);
    model->debug = debug;
    auto outcome = run_captured([&] { update_r(*model); });
    ASSERT_FALSE(outcome.error) << *outcome.error;
    // One record each, c = s = 1: (0.3 + 4) / 2 for a_b_c, (0.3 - 6) / 2 for a_b_d.
    const double last = order[1] == "a_b_c" ? 2.15 : -2.85;
    EXPECT_EQ(testing::value_at(model->all_r, model->hash_r, order[1]), last);
    if (debug) {
      const auto lines = testing::lines_of(outcome.out);
      ASSERT_EQ(lines.size(), 4u);
      EXPECT_EQ(lines[3], "New r " + format_float(last) + ".\n");
    }
  }
}

// A term that cannot be evaluated ends the update before any line of the
// key whose list holds the record, and stores nothing.
TEST(GaussianUpdate, FailingTermEndsTheUpdateBeforeTheKeysLines) {
  testing::ModelKeys keys = testing::one_observation_keys();
  keys.x.erase(std::find(keys.x.begin(), keys.x.end(), "b"));  // "hj" of the record has no x
  InferenceArguments a = testing::arguments_from(keys);
  testing::set_all_priors(a, 0.3, 1.0);
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  model->debug = true;
  for (auto update : {update_x, update_xx, update_y, update_r, update_s}) {
    auto outcome = run_captured([&] { update(*model); });
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, kNone);
    EXPECT_EQ(outcome.out, "");
  }
  EXPECT_EQ(model->all_x.read()->values(), std::vector<double>({0.0, 0.0}));
  EXPECT_EQ(model->all_xx.read()->values(), std::vector<double>({1.0, 1.0}));
}

}  // namespace
}  // namespace kz
