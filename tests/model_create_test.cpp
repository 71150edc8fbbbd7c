// Model::create: the shape check of each of the twelve arrays in order, and
// what a built Model holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "model_builder.hpp"

namespace kz {
namespace {

// One more than the largest signed 64-bit value. The cases below expect an overflow from this
// element count on, and none at one less.
constexpr std::uint64_t k2to63 = 9223372036854775808ULL;

// Every shape has its own element count (x 2, y 6, r 3, s 4, tau 5), so an
// array checked against the wrong shape fails.
InferenceArguments sized_arguments() {
  InferenceArguments a;
  a.all_x_nrow = 2;
  a.all_y_nrow = 2, a.all_y_ncol = 3;
  a.all_r_nrow = 3;
  a.all_s_nrow = 2, a.all_s_ncol = 2;
  a.all_tau_nrow = 5, a.all_tau_ncol = 1;
  a.all_x.assign(2, 0.5), a.all_xx.assign(2, 1.5);
  // The y values all differ, so reading a single cell later shows whether rows and columns were
  // laid out as expected.
  a.all_y = {1, 2, 3, 4, 5, 6}, a.all_yy.assign(6, 1.0);
  a.all_r.assign(3, 0.0), a.all_rr.assign(3, 1.0);
  a.all_s.assign(4, 0.0), a.all_ss.assign(4, 1.0);
  a.all_tau.assign(5, 1.0), a.all_alpha.assign(5, 2.0), a.all_beta.assign(5, 3.0), a.all_D.assign(5, 4.0);
  return a;
}

// The twelve lists in the order of the checks.
std::vector<std::vector<double>*> lists_in_order(InferenceArguments& a) {
  // The pointers refer to members of the argument itself, so they must be used before it is moved
  // into outcome_of.
  return {&a.all_x, &a.all_xx, &a.all_y,   &a.all_yy,   &a.all_r,    &a.all_rr,
          &a.all_s, &a.all_ss, &a.all_tau, &a.all_alpha, &a.all_beta, &a.all_D};
}

// Reduces a creation to one comparable text: the error's debug text, or "ok" when a Model was
// built. The arguments are consumed, so every call needs a fresh set.
std::string outcome_of(InferenceArguments&& a) {
  auto made = Model::create(std::move(a));
  if (auto* error = std::get_if<ShapeMismatch>(&made)) return error->debug_text();
  return "ok";
}

const std::string kIncompatible = "ShapeError/IncompatibleShape: incompatible shapes";
const std::string kOutOfBounds = "ShapeError/OutOfBounds: out of bounds indexing";
const std::string kOverflow = "ShapeError/Overflow: arithmetic overflow";

TEST(ModelCreate, FitsWhenEveryListMatchesItsShape) { EXPECT_EQ(outcome_of(sized_arguments()), "ok"); }

TEST(ModelCreate, EachListIsCheckedAgainstItsOwnShape) {
  // The other eleven lists fit, so the error can only come from list i. One value too many must
  // give the incompatible shape, one too few the out of bounds error.
  for (std::size_t i = 0; i < 12; ++i) {
    InferenceArguments longer = sized_arguments();
    lists_in_order(longer)[i]->push_back(0.0);
    EXPECT_EQ(outcome_of(std::move(longer)), kIncompatible) << "list " << i;
    InferenceArguments shorter = sized_arguments();
    lists_in_order(shorter)[i]->pop_back();
    EXPECT_EQ(outcome_of(std::move(shorter)), kOutOfBounds) << "list " << i;
  }
}

TEST(ModelCreate, TheFirstFailingListInOrderIsReported) {
  for (std::size_t i = 0; i < 12; ++i) {
    InferenceArguments a = sized_arguments();
    auto lists = lists_in_order(a);
    lists[i]->pop_back();
    // Later lists fail in the other way, being too long instead of too short. If one of them were
    // checked before list i, the result would be kIncompatible and the test would fail.
    for (std::size_t j = i + 1; j < 12; ++j) lists[j]->push_back(0.0);
    EXPECT_EQ(outcome_of(std::move(a)), kOutOfBounds) << "list " << i;
  }
}

TEST(ModelCreate, ShapeCheckCases) {
  // The changes are plain function pointers, so the lambdas can't capture anything. The expected
  // texts are held by address, so the strings must outlive the case list, which is why "ok" is a
  // named local.
  struct Case {
    const char* name;
    void (*apply)(InferenceArguments&);
    const std::string* expected;
  };
  const std::string ok = "ok";
  const std::vector<Case> cases = {
      {"x of 3 values, length 2", [](InferenceArguments& a) { a.all_x = {1, 2, 3}; }, &kIncompatible},
      {"x of 1 value, length 2", [](InferenceArguments& a) { a.all_x = {1}; }, &kOutOfBounds},
      {"length 2^63, whatever the list", [](InferenceArguments& a) { a.all_x_nrow = k2to63; }, &kOverflow},
      {"length 2^63, empty list",
       [](InferenceArguments& a) {
         // An empty list is far too short for this length, yet overflow is expected: the size
         // itself is judged before the list is compared with it.
         a.all_x_nrow = k2to63;
         a.all_x.clear();
       },
       &kOverflow},
      {"length 2^63 - 1 is no overflow", [](InferenceArguments& a) { a.all_x_nrow = k2to63 - 1; }, &kOutOfBounds},
      {"tau 2^32 x 2^31",
       [](InferenceArguments& a) {
         // The product is exactly 2^63. It still fits an unsigned 64-bit integer, so a check for
         // unsigned wrapping alone would let it through.
         a.all_tau_nrow = 4294967296ULL;
         a.all_tau_ncol = 2147483648ULL;
       },
       &kOverflow},
      {"tau 2^32 x 2^32, a product that wraps to 0, empty lists",
       [](InferenceArguments& a) {
         // The true product is 2^64, which becomes 0 in 64 bits. The four lists are emptied so
         // that they would match that 0, and only a checked multiplication gives the expected
         // error.
         a.all_tau_nrow = 4294967296ULL;
         a.all_tau_ncol = 4294967296ULL;
         a.all_tau.clear(), a.all_alpha.clear(), a.all_beta.clear(), a.all_D.clear();
       },
       &kOverflow},
      {"y 0 rows x 2^63 columns: max(rows, 1) counts",
       [](InferenceArguments& a) {
         // The plain product is 0 and would fit the empty lists. Counting the zero as 1 gives 1 x
         // 2^63, which is over the limit.
         a.all_y_nrow = 0;
         a.all_y_ncol = k2to63;
         a.all_y.clear(), a.all_yy.clear();
       },
       &kOverflow},
      {"y 0 x 5, empty lists",
       [](InferenceArguments& a) {
         // Here the zero counted as 1 gives only 5, so there is no overflow, and the real element
         // count of 0 matches the empty lists.
         a.all_y_nrow = 0;
         a.all_y_ncol = 5;
         a.all_y.clear(), a.all_yy.clear();
       },
       &ok},
      {"y 0 x 5 with two values",
       [](InferenceArguments& a) {
         a.all_y_nrow = 0;
         a.all_y_ncol = 5;
         a.all_y = {1, 2};
         a.all_yy.clear();
       },
       &kIncompatible},
      {"bad x and bad D: x", 
       [](InferenceArguments& a) {
         // The x list is too long and the D list too short, so the two errors differ and the
         // result tells which check came first.
         a.all_x.push_back(1);
         a.all_D.clear();
       },
       &kIncompatible},
      {"empty MAE, index beyond the array, empty hash_td",
       [](InferenceArguments& a) {
         // Creation is expected to look at array shapes only: index 99 lies outside an x of length
         // 2, and the Model is still built.
         a.MAE.clear();
         a.hash_x.insert_or_assign("g", 99);
         a.hash_td.clear();
       },
       &ok},
  };
  for (const Case& c : cases) {
    InferenceArguments a = sized_arguments();
    c.apply(a);
    EXPECT_EQ(outcome_of(std::move(a)), *c.expected) << c.name;
  }
}

TEST(ModelCreate, MovesEveryValueIntoTheModel) {
  InferenceArguments a = sized_arguments();
  a.verbose = true;
  a.debug = false;
  a.force = true;
  // Larger than 2147483647, the signed 32-bit maximum, so a narrowing to a signed type on the way
  // would change it.
  a.MAX_ITERATIONS = 4000000000u;
  a.MAE_THRESHOLD = 0.25;
  a.MAE = {3.5, 2.5};
  a.ncgenes = {"N"};
  a.ncguides = {"n1", "n2"};
  a.sample_names = {"s1"};
  a.unique_guides = {"g1"};
  a.unique_genes = {"G"};
  a.guide_to_gene_map.insert_or_assign("g1", "G");
  a.gene_to_guide_map.insert_or_assign("G", {"g1", "g2"});
  a.hash_x.insert_or_assign("g1", 1);
  a.hash_y.insert_or_assign("G_s1", {1, 0});
  a.hash_r.insert_or_assign("g1_g1_g1", 2);
  a.hash_s.insert_or_assign("G_G_G_s1", {1, 1});
  a.hash_td.insert_or_assign("g1_g1_g1_s1", {4, 0});
  // Each prior gets its own value, from 0.5 up to 15.5, so two swapped fields are noticed. This
  // order must stay the same as in model_priors below. The values are exact in binary, so plain
  // equality is enough.
  double* priors[16] = {&a.prio_mu_x, &a.prio_tau_x, &a.prio_mu_xx, &a.prio_tau_xx, &a.prio_mu_y, &a.prio_tau_y,
                        &a.prio_mu_yy, &a.prio_tau_yy, &a.prio_mu_r, &a.prio_tau_r, &a.prio_mu_rr, &a.prio_tau_rr,
                        &a.prio_mu_s, &a.prio_tau_s, &a.prio_mu_ss, &a.prio_tau_ss};
  for (int i = 0; i < 16; ++i) *priors[i] = 0.5 + i;

  // The addresses are taken before the move, because the arguments can't be relied on afterwards.
  // Finding the same addresses in the Model shows that the storage was handed over and not copied.
  const double* y_storage = a.all_y.data();
  const double* d_storage = a.all_D.data();
  const char* td_key = a.hash_td.begin()->first.data();
  const std::string* guides_storage = a.gene_to_guide_map.begin()->second.data();

  auto model = testing::model_from(std::move(a));
  const Model& m = *model;
  EXPECT_TRUE(m.verbose);
  EXPECT_FALSE(m.debug);
  EXPECT_TRUE(m.force);
  EXPECT_EQ(m.MAX_ITERATIONS, 4000000000u);
  EXPECT_EQ(m.MAE_THRESHOLD, 0.25);
  const double model_priors[16] = {m.prio_mu_x, m.prio_tau_x, m.prio_mu_xx, m.prio_tau_xx, m.prio_mu_y,
                                   m.prio_tau_y, m.prio_mu_yy, m.prio_tau_yy, m.prio_mu_r, m.prio_tau_r,
                                   m.prio_mu_rr, m.prio_tau_rr, m.prio_mu_s, m.prio_tau_s, m.prio_mu_ss,
                                   m.prio_tau_ss};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(model_priors[i], 0.5 + i) << "prior " << i;
  EXPECT_EQ(*m.MAE.read(), (std::vector<double>{3.5, 2.5}));
  EXPECT_EQ(m.ncgenes, std::vector<std::string>{"N"});
  EXPECT_EQ(m.ncguides, (std::vector<std::string>{"n1", "n2"}));
  EXPECT_EQ(m.sample_names, std::vector<std::string>{"s1"});
  EXPECT_EQ(m.unique_guides, std::vector<std::string>{"g1"});
  EXPECT_EQ(m.unique_genes, std::vector<std::string>{"G"});
  EXPECT_EQ(m.hash_x.at("g1"), 1u);
  EXPECT_EQ(m.hash_y.at("G_s1"), (Cell{1, 0}));
  EXPECT_EQ(m.hash_r.at("g1_g1_g1"), 2u);
  EXPECT_EQ(m.hash_s.at("G_G_G_s1"), (Cell{1, 1}));
  EXPECT_EQ(m.guide_to_gene_map.at("g1"), "G");

  // Row-major: (1, 0) of [1..6] in 2 x 3 is 4.
  {
    // The read guard lives until the end of this block, so y is not held locked through the checks
    // that follow.
    auto y = m.all_y.read();
    EXPECT_EQ(y->rows(), 2u);
    EXPECT_EQ(y->columns(), 3u);
    EXPECT_EQ((*y)(1, 0), 4.0);
    EXPECT_EQ(y->data(), y_storage) << "the y list was copied";
  }
  EXPECT_EQ(m.all_x.read()->values(), (std::vector<double>{0.5, 0.5}));
  EXPECT_EQ(m.all_xx.read()->values(), (std::vector<double>{1.5, 1.5}));
  EXPECT_EQ(m.all_alpha.read()->values(), std::vector<double>(5, 2.0));
  EXPECT_EQ(m.all_beta.read()->values(), std::vector<double>(5, 3.0));
  EXPECT_EQ(m.all_D.read()->data(), d_storage) << "the D list was copied";
  // Looks at the shape apart from the element count: 2 x 3 and 3 x 2 both hold six values, so a
  // swap of rows and columns would pass a size check.
  auto expect_shape = [](const PoisoningLock<Array2D>& array, std::uint64_t rows, std::uint64_t columns,
                         const char* name) {
    auto guard = array.read();
    EXPECT_EQ(guard->rows(), rows) << name;
    EXPECT_EQ(guard->columns(), columns) << name;
  };
  expect_shape(m.all_yy, 2, 3, "yy");
  expect_shape(m.all_s, 2, 2, "s");
  expect_shape(m.all_ss, 2, 2, "ss");
  expect_shape(m.all_tau, 5, 1, "tau");
  expect_shape(m.all_alpha, 5, 1, "alpha");
  expect_shape(m.all_beta, 5, 1, "beta");
  expect_shape(m.all_D, 5, 1, "D");
  EXPECT_EQ(m.all_r.read()->len(), 3u);
  EXPECT_EQ(m.all_rr.read()->len(), 3u);
  EXPECT_EQ(m.hash_td.begin()->first.data(), td_key) << "hash_td was copied";
  EXPECT_EQ(m.gene_to_guide_map.begin()->second.data(), guides_storage) << "gene_to_guide_map was copied";

  // references: empty, and neither locked nor poisoned.
  auto table = m.references.read();
  // Reading the table through the lock also shows that a new Model's references can be read at
  // once, before anything has filled them.
  for (const auto& family : table->families) EXPECT_FALSE(family.has_value());
  EXPECT_TRUE(table->records.empty());
}

}  // namespace
}  // namespace kz
