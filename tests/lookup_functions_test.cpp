// Which observations each variable key's list holds, the records built for
// them, and the collections' failure texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/lookup_functions.hpp"
#include "capture_stdout.hpp"
#include "model_builder.hpp"
#include "platform/fatal_error.hpp"
#include "record_view.hpp"
#include "reference_step_oracle.hpp"

namespace kz {
namespace {

using testing::CaptureStdout;
using testing::ModelKeys;

// An empty return means the step succeeded, since the text is set only when a FatalError is
// caught. An exception of another type is not caught here and reaches the test framework.
std::string step_failure(const Model& model, std::string* output = nullptr) {
  CaptureStdout capture;
  std::string failure;
  try {
    extract_references(model);
  } catch (const FatalError& error) {
    failure = error.what();
  }
  // The capture is finished after the catch, so the caller also gets whatever was printed before a
  // failure. The debug tests depend on this, because the steps they run end in an error.
  std::string text = capture.finish();
  if (output != nullptr) *output = text;
  return failure;
}

// The observation keys of one key's list after a successful step.
std::vector<std::string> list_of(const Model& model, Family family, std::string_view key) {
  // The read guard lives to the end of the function, and the result is made of string copies, so
  // nothing returned points into the table once the guard is released.
  auto table = model.references.read();
  const FamilyReferences* f = table->family(family);
  // A missing family or key gives a marker string instead of an empty list. An empty list is a
  // valid expected result in several tests, so the two must stay distinguishable.
  if (f == nullptr) return {"<no family>"};
  const std::size_t k = testing::key_index(model, *f, family, key);
  if (k == static_cast<std::size_t>(-1)) return {"<no key>"};
  std::vector<std::string> out;
  const RecordList list = f->list(k);
  // A list holds observation numbers, not keys. The same number addresses the key in hash_td and,
  // in record_in, the record in the table.
  for (std::size_t i = 0; i < list.size(); ++i) out.emplace_back(model.hash_td.key(list[i]));
  return out;
}

// The index i is a position in the key's list and is turned into the observation's number before
// the record is fetched. Neither the family, the key nor i is checked, so call this only after
// list_of has shown the key present and i below its size. The view keeps a pointer to the model,
// which must outlive it.
testing::RecordView record_in(const Model& model, Family family, std::string_view key, std::size_t i) {
  auto table = model.references.read();
  const FamilyReferences* f = table->family(family);
  const std::uint32_t number = f->list(testing::key_index(model, *f, family, key))[i];
  return {&model, number, table->records[number]};
}

// The given observation keys in hash_td iteration order.
std::vector<std::string> in_map_order(const Model& model, const std::vector<std::string>& keys) {
  // The outer loop runs over hash_td, so the order comes from the map and the argument order is
  // irrelevant. A key named twice appears once, and a key the model does not hold is dropped
  // silently, so a misspelt name makes the expected list shorter.
  std::vector<std::string> out;
  for (const auto& entry : model.hash_td)
    if (std::find(keys.begin(), keys.end(), entry.first) != keys.end()) out.emplace_back(entry.first);
  return out;
}

std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

// ---------------------------------------------------------------------------
// The selection of x and y lists: a guide name is matched against the key's
// parts other than the last, never as a substring.

TEST(ObservationKeysContaining, MatchesWholeGuidePartsOnly) {
  ModelKeys k;
  // For g1 the misses matter as much as the hits: g12_g4_g5_s1 has it only as a prefix,
  // g4_g5_g6_g1s and g4_g5_g6_g1 have it only in the last part, and the key g1 consists of nothing
  // but a last part. g1_g1_g1_s3 matches three times yet is listed once. The three-part and
  // five-part keys are selected too, so this function does not demand four parts.
  k.observations = {"g1_g2_g3_s1", "g12_g4_g5_s1", "g4_g1_g5_s1", "g4_g5_g6_g1s", "g4_g5_g6_s1",
                    "g4_g5_g1_s2", "g1_g1_g1_s3", "g1_g2_s1", "g1", "x_g1_y_z_s1", "g4_g5_g6_g1"};
  auto model = testing::model_from(k);
  EXPECT_EQ(strings(observation_keys_containing(*model, "g1")),
            in_map_order(*model, {"g1_g2_g3_s1", "g4_g1_g5_s1", "g4_g5_g1_s2", "g1_g1_g1_s3", "g1_g2_s1",
                                  "x_g1_y_z_s1"}));
  EXPECT_EQ(strings(observation_keys_containing(*model, "g12")), in_map_order(*model, {"g12_g4_g5_s1"}));
  EXPECT_TRUE(observation_keys_containing(*model, "s1").empty());  // a sample is no guide
  EXPECT_TRUE(observation_keys_containing(*model, "g").empty());
  EXPECT_TRUE(observation_keys_containing(*model, "").empty());
  // A name that contains the separator can never equal a single part, although g1_g2 is a textual
  // prefix of two of the keys.
  EXPECT_TRUE(observation_keys_containing(*model, "g1_g2").empty());
}

TEST(ObservationKeysContaining, AgreesWithTheLiteralSelectionOnRandomKeys) {
  // The fixed seed makes each run draw the same keys, so a failure can be repeated.
  std::mt19937_64 rng(5);
  // Names that contain one another (a, ab, ba, a1) would expose a substring match, and the empty
  // name produces keys with empty parts, which must be matched like other parts.
  const std::vector<std::string> names = {"a", "b", "ab", "ba", "", "a1"};
  for (int round = 0; round < 300; ++round) {
    ModelKeys k;
    for (int n = std::uniform_int_distribution<int>(0, 8)(rng); n > 0; --n) {
      std::vector<std::string> parts;
      for (int p = std::uniform_int_distribution<int>(1, 6)(rng); p > 0; --p)
        parts.push_back(names[std::uniform_int_distribution<std::size_t>(0, names.size() - 1)(rng)]);
      k.observations.push_back(testing::joined(parts));
    }
    auto model = testing::model_from(k);
    for (const std::string& name : names) {
      std::vector<std::string> expected;
      // The vectors are compared element by element, so the selection has to agree with the oracle
      // in order as well as in content.
      for (std::string_view key : oracle::selected_for(*model, name)) expected.emplace_back(key);
      EXPECT_EQ(strings(observation_keys_containing(*model, name)), expected) << "name '" << name << "'";
    }
  }
}

TEST(Collections, XListHoldsTheObservationsOfTheGuideAtAnyPosition) {
  ModelKeys k;
  k.observations = {"g1_g2_g3_s1", "g12_g4_g5_s1", "g4_g1_g5_s1", "g4_g5_g6_g1s", "g4_g5_g6_s1", "g1_g1_g6_s1"};
  for (const char* guide : {"g1", "g2", "g3", "g4", "g5", "g6", "g12"}) k.guide_to_gene.push_back({guide, "G"});
  // G must be present, because a gene absent from this map ends the step with "Failed to map gene
  // to guides". Its empty guide list leaves the y lists empty, which keeps the test on the x
  // lists.
  k.gene_to_guides = {{"G", {}}};
  testing::add_needed_keys(k);
  k.x.push_back("s1");  // a sample name: selects nothing
  auto model = testing::model_from(k);
  ASSERT_EQ(step_failure(*model), "");
  EXPECT_EQ(list_of(*model, Family::x, "g1"), in_map_order(*model, {"g1_g2_g3_s1", "g4_g1_g5_s1", "g1_g1_g6_s1"}));
  EXPECT_EQ(list_of(*model, Family::x, "g12"), std::vector<std::string>{"g12_g4_g5_s1"});
  EXPECT_EQ(list_of(*model, Family::x, "s1"), std::vector<std::string>{});
  // Every record describes its own observation, whichever position matched.
  const auto list = list_of(*model, Family::x, "g1");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const testing::RecordView record = record_in(*model, Family::x, "g1", i);
    EXPECT_EQ(*record.role("t"), list[i]);
    // The expected value is the text before the first separator, not the guide that was looked up.
    // For g4_g1_g5_s1, found through g1 in second place, the role must be g4.
    EXPECT_EQ(*record.role("gi"), list[i].substr(0, list[i].find('_')));
  }
}

TEST(Collections, YListIsTheConcatenationOverTheGenesGuidesInStoredOrder) {
  ModelKeys k;
  // Gene G lists b before a; ab is a guide of G as well, whose name holds a.
  k.observations = {"a_c_c_s1", "b_c_c_s1", "a_b_c_s2", "c_c_a_s2", "ab_c_c_s1", "c_c_c_s1"};
  k.guide_to_gene = {{"a", "G"}, {"b", "G"}, {"ab", "G"}, {"c", "H"}};
  k.gene_to_guides = {{"G", {"b", "a", "ab"}}, {"H", {"c"}}, {"E", {}}};
  testing::add_needed_keys(k);
  // No observation uses gene E, so its key is added by hand to cover a gene that is mapped but has
  // no guides.
  k.y.push_back("E_s1");
  auto model = testing::model_from(k);
  ASSERT_EQ(step_failure(*model), "");
  // The list is built guide by guide: b gives b_c_c_s1 and a_b_c_s2, a gives a_c_c_s1, a_b_c_s2
  // and c_c_a_s2, and ab gives ab_c_c_s1, six entries in all. Map order holds only within one
  // guide's share, so one in_map_order call over all the keys would not give the right
  // expectation.
  std::vector<std::string> expected = in_map_order(*model, {"b_c_c_s1", "a_b_c_s2"});
  for (const auto& key : in_map_order(*model, {"a_c_c_s1", "a_b_c_s2", "c_c_a_s2"})) expected.push_back(key);
  expected.push_back("ab_c_c_s1");
  // Observations of every sample, not only the key's own.
  EXPECT_EQ(list_of(*model, Family::y, "G_s1"), expected);
  EXPECT_EQ(list_of(*model, Family::y, "G_s2"), expected);
  EXPECT_EQ(list_of(*model, Family::y, "E_s1"), std::vector<std::string>{});  // a gene without guides

  // a_b_c_s2 stands in the list twice, with equal records.
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < expected.size(); ++i)
    if (expected[i] == "a_b_c_s2") at.push_back(i);
  ASSERT_EQ(at.size(), 2u);
  const testing::RecordView first = record_in(*model, Family::y, "G_s1", at[0]);
  const testing::RecordView second = record_in(*model, Family::y, "G_s1", at[1]);
  EXPECT_EQ(oracle::dump(*model, first.number, first.record), oracle::dump(*model, second.number, second.record));
}

TEST(Collections, RKeySelectsByMembershipAndRecordsTakeTheObservationsOwnRKey) {
  ModelKeys k;
  k.observations = {"a_a_b_s1", "a_a_a_s2", "c_b_a_s3", "a_b_d_s1"};
  k.guide_to_gene = {{"a", "A"}, {"b", "A"}, {"c", "A"}, {"d", "A"}};
  // With no guides under A the y lists select nothing and build no records. Together with the
  // cleared x keys this leaves the r collection to build them first, which is why the failure text
  // at the end names collect_all_r_keys.
  k.gene_to_guides = {{"A", {}}};
  testing::add_needed_keys(k);
  k.x.clear();  // the r collection is the first to build these records
  k.r = {"a_b_c", "b_a_a", "a_a_a", "a_b_d"};
  auto model = testing::model_from(k);
  ASSERT_EQ(step_failure(*model), "");
  // Membership is tested guide by guide, so a_a_b_s1 and a_a_a_s2 qualify although they do not use
  // all of a, b and c. a_b_d_s1 is out because d is not in the key.
  EXPECT_EQ(list_of(*model, Family::r, "a_b_c"), in_map_order(*model, {"a_a_b_s1", "a_a_a_s2", "c_b_a_s3"}));
  const auto list = list_of(*model, Family::r, "a_b_c");
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto r = *record_in(*model, Family::r, "a_b_c", i).role("r");
    if (list[i] == "a_a_b_s1") {
      EXPECT_EQ(r, "b_a_a");  // the stored arrangement of a, a, b
    }
    if (list[i] == "a_a_a_s2") {
      EXPECT_EQ(r, "a_a_a");
    }
    if (list[i] == "c_b_a_s3") {
      EXPECT_EQ(r, "a_b_c");
    }
  }

  // Without a stored arrangement of a, a, b that record cannot be built.
  k.r = {"a_b_c", "a_a_a", "a_b_d"};
  auto without = testing::model_from(k);
  EXPECT_EQ(step_failure(*without), "Error find_r_keys in collect_all_r_keys");
}

TEST(Collections, SKeySelectsObservationsWhoseGuidesAllBelongToItsGenes) {
  ModelKeys k;
  k.observations = {"a1_b1_c1_s1", "a2_a1_a1_s1", "a1_b1_x9_s1", "a1_b1_c1_s2"};
  k.guide_to_gene = {{"a1", "A"}, {"a2", "A"}, {"b1", "B"}, {"c1", "C"}, {"x9", "X"}};
  k.gene_to_guides = {{"A", {"a1", "a2"}}, {"B", {"b1"}}, {"C", {"c1"}}, {"X", {"x9"}}};
  testing::add_needed_keys(k);
  k.s.push_back("A_A_B_s1");
  auto model = testing::model_from(k);
  ASSERT_EQ(step_failure(*model), "");
  // a1_b1_x9_s1 is left out because x9 belongs to X, and a1_b1_c1_s2 because its sample differs.
  // a2_a1_a1_s1 stays in even though it has no guide of B or C.
  EXPECT_EQ(list_of(*model, Family::s, "A_B_C_s1"), in_map_order(*model, {"a1_b1_c1_s1", "a2_a1_a1_s1"}));
  // A repeated gene changes nothing: guides of A or B, sample s1.
  EXPECT_EQ(list_of(*model, Family::s, "A_A_B_s1"), std::vector<std::string>{"a2_a1_a1_s1"});
  const auto list = list_of(*model, Family::s, "A_B_C_s1");
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == "a2_a1_a1_s1") {
      // The record carries the key made from the observation's own genes, not the key whose list
      // it was found through.
      EXPECT_EQ(*record_in(*model, Family::s, "A_B_C_s1", i).role("s"), "A_A_A_s1");
    }
  }

  // The record of a2_a1_a1_s1 needs a key of A, A, A and s1. Without x
  // keys, the y list of A_s1 is the first to build it.
  k.s.erase(std::find(k.s.begin(), k.s.end(), "A_A_A_s1"));
  k.x.clear();
  auto without = testing::model_from(k);
  EXPECT_EQ(step_failure(*without), "Error find_s_keys in collect_all_y_keys");
  EXPECT_THROW(
      {
        try {
          // The inner handler checks the text and throws again, so the outer macro still sees the
          // exception. Without that second throw a correct failure would be reported as a missing
          // one.
          collect_all_keys(*without, without->hash_td.find("a2_a1_a1_s1")->first, Collection::s);
        } catch (const FatalError& e) {
          EXPECT_STREQ(e.what(), "Error find_s_keys in collect_all_s_keys");
          throw;
        }
      },
      FatalError);
}

TEST(Collections, DebugListsQuoteAndEscapeTheKeys) {
  ModelKeys k;
  k.observations = {"q\"t_b\\c_t\tx_s\x01"};
  k.x = {"q\"t", "none"};
  k.debug = true;
  auto model = testing::model_from(k);
  std::string output;
  // The record fails (no guide map), after the debug lines of x keys.
  EXPECT_EQ(step_failure(*model, &output), "Failed to map guide to gene");
  const std::string none_line = "update x : []\n";
  const std::string quoted_line = "update x : [\"q\\\"t_b\\\\c_t\\tx_s\\u{1}\"]\n";
  // The map decides which x key is visited first. If "none" comes first, its empty list is printed
  // before the quoted line; otherwise the failing key ends the step before "none" is reached.
  EXPECT_TRUE(output == none_line + quoted_line || output == quoted_line) << output;
}

// ---------------------------------------------------------------------------
// collect_all_keys: the record of one observation, and the texts of each
// collection's failures.

ModelKeys one_observation() {
  ModelKeys k;
  k.observations = {"a_b_c_s1"};
  k.guide_to_gene = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  k.gene_to_guides = {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}};
  k.x = {"a", "b", "c"};
  k.y = {"A_s1", "B_s1", "C_s1"};
  // The r and s keys are stored in another arrangement than the observation's a, b, c, so they are
  // found by scanning the stored keys and not by an exact hit. The malformed-key faults below need
  // that scan.
  k.r = {"c_a_b"};
  k.s = {"B_C_A_s1"};
  return k;
}

TEST(CollectAllKeys, RecordHoldsTheTenRolesAsViewsOfTheModelsKeys) {
  auto model = testing::model_from(one_observation());
  const std::string_view t = model->hash_td.begin()->first;
  const testing::RecordView record = testing::view_of(*model, t, collect_all_keys(*model, t, Collection::x));
  const std::vector<std::pair<const char*, const char*>> roles = {
      {"t", "a_b_c_s1"}, {"gi", "a"},    {"hj", "b"},    {"fk", "c"},     {"l", "s1"},
      {"gl", "A_s1"},    {"hl", "B_s1"}, {"fl", "C_s1"}, {"r", "c_a_b"}, {"s", "B_C_A_s1"}};
  for (const auto& [code, value] : roles) EXPECT_EQ(record.role(code), std::optional<std::string_view>(value)) << code;
  EXPECT_FALSE(record.role("u").has_value());
  // Views of the Model's own keys, not copies.
  EXPECT_EQ(record.role("t")->data(), t.data());
  EXPECT_EQ(record.role("r")->data(), model->hash_r.begin()->first.data());
  EXPECT_EQ(record.role("s")->data(), model->hash_s.begin()->first.data());
  EXPECT_EQ(record.role("gl")->data(), model->hash_y.find("A_s1")->first.data());
}

TEST(CollectAllKeys, FailureTextsOfEachCollection) {
  struct Fault {
    const char* name;
    void (*apply)(ModelKeys&);
    std::array<const char*, 4> texts;  // x, y, r, s
  };
  // The texts are compared whole, and their wording differs between collections: for a badly
  // shaped key, x and s name only themselves, while y and r also name collect_all_keys. A trailing
  // separator counts as a badly shaped key because it adds an empty fifth part.
  const std::vector<Fault> faults = {
      {"three parts",
       [](ModelKeys& k) { k.observations = {"a_b_s1"}; },
       {"Error collect_all_x_keys", "Error collect_all_keys in collect_all_y_keys",
        "Error collect_all_keys in collect_all_r_keys", "Error collect_all_s_keys"}},
      {"trailing separator",
       [](ModelKeys& k) { k.observations = {"a_b_c_s1_"}; },
       {"Error collect_all_x_keys", "Error collect_all_keys in collect_all_y_keys",
        "Error collect_all_keys in collect_all_r_keys", "Error collect_all_s_keys"}},
      {"no s key",
       [](ModelKeys& k) { k.s = {"B_C_A_s2"}; },
       {"Error find_s_keys in collect_all_x_keys", "Error find_s_keys in collect_all_y_keys",
        "Error find_s_keys in collect_all_r_keys", "Error find_s_keys in collect_all_s_keys"}},
      {"no s key and no r key: s first",
       [](ModelKeys& k) {
         k.s = {};
         k.r = {};
       },
       {"Error find_s_keys in collect_all_x_keys", "Error find_s_keys in collect_all_y_keys",
        "Error find_s_keys in collect_all_r_keys", "Error find_s_keys in collect_all_s_keys"}},
      {"no r key",
       [](ModelKeys& k) { k.r = {"a_b_b"}; },
       {"Error find_r_keys in collect_all_x_keys", "Error find_r_keys in collect_all_y_keys",
        "Error find_r_keys in collect_all_r_keys", "Error find_r_keys in collect_all_s_keys"}},
      {"unmapped guide",
       [](ModelKeys& k) { k.guide_to_gene.pop_back(); },
       {"Failed to map guide to gene", "Failed to map guide to gene", "Failed to map guide to gene",
        "Failed to map guide to gene"}},
      {"no y key of the second guide",
       [](ModelKeys& k) { k.y = {"A_s1", "C_s1", "B_s2"}; },
       {"called `Option::unwrap()` on a `None` value", "called `Option::unwrap()` on a `None` value",
        "called `Option::unwrap()` on a `None` value", "called `Option::unwrap()` on a `None` value"}},
      {"malformed s key met by the scan",
       [](ModelKeys& k) { k.s = {"B_C_A"}; },
       {"Error find_s_key in utility", "Error find_s_key in utility", "Error find_s_key in utility",
        "Error find_s_key in utility"}},
      {"malformed r key met by the scan",
       [](ModelKeys& k) { k.r = {"c_a_b_"}; },
       {"Error find_r_key in utility", "Error find_r_key in utility", "Error find_r_key in utility",
        "Error find_r_key in utility"}},
  };
  // This order must match the order of the texts in each Fault, since one index c addresses both.
  const std::array<Collection, 4> collections = {Collection::x, Collection::y, Collection::r, Collection::s};
  for (const Fault& fault : faults) {
    // Each fault is applied to a fresh set of keys, so changes do not add up from one case to the
    // next.
    ModelKeys k = one_observation();
    fault.apply(k);
    auto model = testing::model_from(k);
    const std::string_view t = model->hash_td.begin()->first;
    for (std::size_t c = 0; c < collections.size(); ++c) {
      // The placeholder makes a call that unexpectedly succeeds fail the comparison with a
      // readable message.
      std::string text = "(no failure)";
      try {
        collect_all_keys(*model, t, collections[c]);
      } catch (const FatalError& e) {
        text = e.what();
      }
      EXPECT_EQ(text, fault.texts[c]) << fault.name << ", collection " << c;
      // The literal oracle agrees.
      auto expected = oracle::record_of(*model, t, collections[c]);
      // This has to be an assertion that stops the test, because std::get on the next line would
      // throw if the oracle had returned a record.
      ASSERT_TRUE(std::holds_alternative<std::string>(expected)) << fault.name;
      EXPECT_EQ(text, std::get<std::string>(expected)) << fault.name;
    }
  }
}

TEST(CollectAllKeys, AMalformedStoredKeyGoesUnnoticedAfterAnExactHit) {
  ModelKeys k = one_observation();
  k.r = {"a_b_c", "x_y", "c_a_b_"};
  k.s = {"A_B_C_s1", "A_B", "B_C_A_s1_"};
  auto model = testing::model_from(k);
  const std::string_view t = model->hash_td.begin()->first;
  // The record is built directly and not through the whole step, because the r and s collections
  // reject malformed keys of their own, as the next test shows for a_b.
  const testing::RecordView record = testing::view_of(*model, t, collect_all_keys(*model, t, Collection::x));
  EXPECT_EQ(*record.role("r"), "a_b_c");
  EXPECT_EQ(*record.role("s"), "A_B_C_s1");
}

// ---------------------------------------------------------------------------
// The collections' own failures, in the order the step meets them.

TEST(Collections, KeyShapeAndGeneFailures) {
  struct Case {
    const char* name;
    void (*apply)(ModelKeys&);
    const char* text;
  };
  const std::vector<Case> cases = {
      {"y key of one part", [](ModelKeys& k) { k.y.push_back("A"); }, "Error collect_all_y_keys."},
      {"y key of three parts", [](ModelKeys& k) { k.y.push_back("A_s1_x"); }, "Error collect_all_y_keys."},
      {"y key of an unknown gene", [](ModelKeys& k) { k.y.push_back("Q_s1"); }, "Failed to map gene to guides"},
      {"r key of two parts", [](ModelKeys& k) { k.r.push_back("a_b"); }, "Error collect_all_r_keys"},
      {"r key with a trailing separator", [](ModelKeys& k) { k.r.push_back("a_b_c_"); }, "Error collect_all_r_keys"},
      {"s key of three parts", [](ModelKeys& k) { k.s.push_back("A_B_s1"); }, "Error collect_all_s_keys"},
      {"s key of five parts", [](ModelKeys& k) { k.s.push_back("A_B_C_s1_"); }, "Error collect_all_s_keys"},
      {"s key of an unknown first gene", [](ModelKeys& k) { k.s.push_back("Q_B_C_s1"); }, "Failed to map gene to guides"},
      {"s key of an unknown second gene", [](ModelKeys& k) { k.s.push_back("A_Q_C_s1"); }, "Failed to map gene to guides"},
      {"s key of an unknown third gene", [](ModelKeys& k) { k.s.push_back("A_B_Q_s1"); }, "Failed to map gene to guides"},
  };
  for (const Case& c : cases) {
    ModelKeys k = one_observation();
    // Keys in the observation's own order give exact hits while records are built. With the
    // rearranged keys, the scan could meet the malformed key added by a case and fail with a
    // find_r_key or find_s_key text before the collection itself checks its shape.
    k.r = {"a_b_c"};
    k.s = {"A_B_C_s1"};
    c.apply(k);
    auto model = testing::model_from(k);
    EXPECT_EQ(step_failure(*model), c.text) << c.name;
  }
}

TEST(Collections, DebugLineOfAKeyIsPrintedBeforeItsRecordsFail) {
  ModelKeys k = one_observation();
  k.s = {};
  // A single x key makes the expected output exact: one debug line for its list, then the failure
  // while the record is built, so no later key prints anything.
  k.x = {"a"};
  k.debug = true;
  auto model = testing::model_from(k);
  std::string output;
  EXPECT_EQ(step_failure(*model, &output), "Error find_s_keys in collect_all_x_keys");
  EXPECT_EQ(output, "update x : [\"a_b_c_s1\"]\n");
}

}  // namespace
}  // namespace kz
