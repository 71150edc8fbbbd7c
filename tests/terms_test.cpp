// The per-record numerator and precision terms of the four variable pairs,
// called directly on the record of a one-observation screen.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"
#include "CAVI/update_r.hpp"
#include "CAVI/update_s.hpp"
#include "CAVI/update_x.hpp"
#include "CAVI/update_y.hpp"
#include "sweep_test_support.hpp"

namespace kz {
namespace {

using testing::ArgValues;
using testing::kNone;

using TermFn = double (*)(const ArrayViews&, const ReferenceRecord&);

// The worked screen: tau 2, D 10, x[a] 5, y[A_s1] 3, x[b] 1, y[B_s1] 2,
// x[c] 0.5, y[C_s1] 4, r 1.5, s 2; second moments xx[a] 0.25, yy[A_s1] 9.5,
// rr 1.75, ss 3.
InferenceArguments worked_arguments() {
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  ArgValues v{a};
  const std::string t = "a_b_c_s1";
  v.tau(t) = 2;
  v.D(t) = 10;
  v.x("a") = 5;
  v.y("A_s1") = 3;
  v.x("b") = 1;
  v.y("B_s1") = 2;
  v.x("c") = 0.5;
  v.y("C_s1") = 4;
  v.r("a_b_c") = 1.5;
  v.s("A_B_C_s1") = 2;
  v.xx("a") = 0.25;
  v.yy("A_s1") = 9.5;
  v.rr("a_b_c") = 1.75;
  v.ss("A_B_C_s1") = 3;
  return a;
}

double term_of(const Model& model, TermFn term) { return testing::at_first_record(model, term); }

struct TermCase {
  const char* name;
  TermFn term;
  double expected;
};

class WorkedTerms : public ::testing::TestWithParam<TermCase> {};

// x: (2*3) * (((10 - 1*2) - 0.5*4) - 1.5*2) = 6 * 3 = 18; precision 2*9.5.
// y: c = x[a] = 5, the same residual: 10 * 3 = 30; precision 2*0.25.
// r: c = s = 2, residual ((10 - 2) - 2) - 5*3 = -9: 4 * -9 = -36; precision 2*3.
// s: c = r = 1.5: 3 * -9 = -27; precision 2*1.75.
TEST_P(WorkedTerms, GivesTheWorkedValue) {
  auto model = testing::model_from(worked_arguments());
  extract_references(*model);
  EXPECT_EQ(term_of(*model, GetParam().term), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(AllEight, WorkedTerms,
                         ::testing::Values(TermCase{"x_numerator", x_numerator_term, 18.0},
                                           TermCase{"x_precision", x_precision_term, 19.0},
                                           TermCase{"y_numerator", y_numerator_term, 30.0},
                                           TermCase{"y_precision", y_precision_term, 0.5},
                                           TermCase{"r_numerator", r_numerator_term, -36.0},
                                           TermCase{"r_precision", r_precision_term, 6.0},
                                           TermCase{"s_numerator", s_numerator_term, -27.0},
                                           TermCase{"s_precision", s_precision_term, 3.5}),
                         [](const auto& info) { return std::string(info.param.name); });

// 1 - 1e16 rounds to -1e16, so the residual is ((1 - 1e16) + 1e16) - 0 = 0,
// where D - (p1 + p2 + p3) would give 1.
TEST(Terms, SubtractionsRunLeftToRightFromD) {
  InferenceArguments a = testing::arguments_from(testing::one_observation_keys());
  ArgValues v{a};
  v.tau("a_b_c_s1") = 3;
  v.D("a_b_c_s1") = 1;
  v.y("A_s1") = 7;
  v.x("b") = 1e16;
  v.y("B_s1") = 1;
  v.x("c") = -1e16;
  v.y("C_s1") = 1;
  v.r("a_b_c") = 0;
  v.s("A_B_C_s1") = 5;
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  EXPECT_EQ(term_of(*model, x_numerator_term), 0.0);
  EXPECT_EQ(term_of(*model, y_numerator_term), 0.0);
}

TEST(Terms, ZeroTauGivesZeroTerms) {
  InferenceArguments a = worked_arguments();
  ArgValues{a}.tau("a_b_c_s1") = 0;
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  for (TermFn term : {x_numerator_term, x_precision_term, y_numerator_term, y_precision_term, r_numerator_term,
                      r_precision_term, s_numerator_term, s_precision_term})
    EXPECT_EQ(term_of(*model, term), 0.0);
}

TEST(Terms, NanInAValueReadPassesThrough) {
  InferenceArguments a = worked_arguments();
  ArgValues{a}.D("a_b_c_s1") = std::numeric_limits<double>::quiet_NaN();
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  EXPECT_TRUE(std::isnan(term_of(*model, x_numerator_term)));
  EXPECT_EQ(term_of(*model, x_precision_term), 19.0);  // reads no D
}

// Which terms can be evaluated when one role of the record has no value:
// a term fails exactly when it reads that role.
struct MissingRoleCase {
  const char* name;
  void (*break_arguments)(InferenceArguments&);
  bool fails[8];  // x num, x prec, y num, y prec, r num, r prec, s num, s prec
};

class MissingRole : public ::testing::TestWithParam<MissingRoleCase> {};

TEST_P(MissingRole, FailsExactlyTheTermsThatReadIt) {
  InferenceArguments a = worked_arguments();
  GetParam().break_arguments(a);
  auto model = testing::model_from(std::move(a));
  extract_references(*model);
  const TermFn terms[8] = {x_numerator_term, x_precision_term, y_numerator_term, y_precision_term,
                           r_numerator_term, r_precision_term, s_numerator_term, s_precision_term};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    if (GetParam().fails[i]) {
      try {
        term_of(*model, terms[i]);
        ADD_FAILURE() << "no failure";
      } catch (const FatalError& e) {
        EXPECT_EQ(e.what(), kNone);
      }
    } else {
      EXPECT_NO_THROW(term_of(*model, terms[i]));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Roles, MissingRole,
    ::testing::Values(
        // The guide under "hj" is no key of hash_x: every numerator reads x[hj].
        MissingRoleCase{"hj_not_in_hash_x",
                        [](InferenceArguments& a) {
                          const std::uint64_t gone = a.hash_x.at("b");
                          a.hash_x.erase("b");
                          for (auto [key, position] : a.hash_x)
                            if (position > gone) --position;
                          a.all_x.erase(a.all_x.begin() + static_cast<std::ptrdiff_t>(gone));
                          a.all_xx.erase(a.all_xx.begin() + static_cast<std::ptrdiff_t>(gone));
                          --a.all_x_nrow;
                        },
                        {true, false, true, false, true, false, true, false}},
        // The y cell of "gl" has a row equal to the row count: read by the x
        // terms as c and yy[gl], and by the r and s numerators in p3.
        MissingRoleCase{"gl_row_equal_to_rows",
                        [](InferenceArguments& a) { a.hash_y.at("A_s1") = Cell{a.all_y_nrow, 0}; },
                        {true, true, false, false, true, false, true, false}},
        // A column equal to the column count for the s key: s[s] is read by
        // the x and y numerators (p3) and as c by the r numerator, ss[s] by
        // the r precision; the s terms never read it.
        MissingRoleCase{"s_column_equal_to_columns",
                        [](InferenceArguments& a) { a.hash_s.at("A_B_C_s1") = Cell{0, a.all_s_ncol}; },
                        {true, false, true, false, true, true, false, false}},
        // An r position equal to the length of all_r: the mirror image.
        MissingRoleCase{"r_position_equal_to_length",
                        [](InferenceArguments& a) { a.hash_r.at("a_b_c") = a.all_r_nrow; },
                        {true, false, true, false, false, false, true, true}},
        // The observation's cell outside tau's shape: every term reads tau[t].
        MissingRoleCase{"t_row_equal_to_rows",
                        [](InferenceArguments& a) { a.hash_td.at("a_b_c_s1") = Cell{a.all_tau_nrow, 0}; },
                        {true, true, true, true, true, true, true, true}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kz
