// Key splitting and the four lookups between key formats; the indexed
// lookups of KeyIndex (StoredKeyFinder) against the scanning find_r_key and
// find_s_key.
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/key_index.hpp"
#include "CAVI/utility.hpp"
#include "model_builder.hpp"
#include "fatal_text.hpp"
#include "platform/fatal_error.hpp"
#include "reference_step_oracle.hpp"

namespace kz {
namespace {

using testing::ModelKeys;

// A split succeeds when the number of pieces equals the size of the span exactly. Empty pieces
// count, so "a_b_" fills three parts, the last one empty, and the empty key is one empty part
// rather than none.
TEST(SplitKey, CutsAtEverySeparator) {
  struct Case {
    const char* key;
    std::size_t parts;
    bool ok;
    std::vector<std::string_view> expected;
  };
  const std::vector<Case> cases = {
      {"a_b_c", 3, true, {"a", "b", "c"}},
      {"a__b", 3, true, {"a", "", "b"}},
      {"_a_b", 3, true, {"", "a", "b"}},
      {"a_b_", 3, true, {"a", "b", ""}},
      {"a_b", 3, false, {}},
      {"a_b_c_d", 3, false, {}},
      {"a_b_c_", 4, true, {"a", "b", "c", ""}},
      {"", 1, true, {""}},
      {"", 2, false, {}},
      {"ab", 2, false, {}},
      {"G_s1", 2, true, {"G", "s1"}},
  };
  for (const Case& c : cases) {
    // Sized for the largest row, which asks for 4 parts. The span passes c.parts as the wanted
    // count, so a row asking for more than 4 needs a larger array.
    std::array<std::string_view, 4> parts;
    EXPECT_EQ(split_key(c.key, std::span(parts.data(), c.parts)), c.ok) << c.key << " into " << c.parts;
    // On a failed split the contents of parts are left unchecked, so callers get no promise about
    // them from this test.
    if (c.ok) {
      EXPECT_EQ(std::vector<std::string_view>(parts.begin(), parts.begin() + c.parts), c.expected) << c.key;
    }
    // Runs for the failing rows too, since the count depends on the key alone and not on the
    // number of parts asked for.
    EXPECT_EQ(count_parts(c.key), oracle::split(c.key).size()) << c.key;
  }
}

// Names must match character for character: "G1" and "g1 " both miss "g1". The guide list keeps
// its stored order, g2 before g1, with no sorting.
TEST(GeneGuideMaps, ExactLookupsAndTheirFailures) {
  ModelKeys k;
  k.guide_to_gene = {{"g1", "G"}};
  k.gene_to_guides = {{"G", {"g2", "g1"}}};
  auto model = testing::model_from(k);
  EXPECT_EQ(guide_to_gene(*model, "g1"), "G");
  // Compares addresses, so guide_to_gene has to return a reference to the value inside the map; an
  // equal copy would fail. begin() is the right entry because the model holds a single guide.
  EXPECT_EQ(&guide_to_gene(*model, "g1"), &model->guide_to_gene_map.begin()->second);
  EXPECT_EQ(gene_to_guides(*model, "G"), (std::vector<std::string>{"g2", "g1"}));
  EXPECT_EQ(testing::fatal_text([&] { guide_to_gene(*model, "G1"); }), "Failed to map guide to gene");
  EXPECT_EQ(testing::fatal_text([&] { guide_to_gene(*model, "g1 "); }), "Failed to map guide to gene");
  EXPECT_EQ(testing::fatal_text([&] { gene_to_guides(*model, "g"); }), "Failed to map gene to guides");

  auto empty = testing::model_from(ModelKeys{});
  EXPECT_EQ(testing::fatal_text([&] { guide_to_gene(*empty, "g1"); }), "Failed to map guide to gene");
  EXPECT_EQ(testing::fatal_text([&] { gene_to_guides(*empty, "G"); }), "Failed to map gene to guides");
}

// The result of a lookup as text: the stored key, "none", or the failure.
std::string r_lookup(const Model& model, std::string_view a, std::string_view b, std::string_view c) {
  // Stays "none" when the lookup returns an empty optional. If the lookup fails, the failure text
  // takes precedence at the return.
  std::string text = "none";
  std::string failure = testing::fatal_text([&] {
    const std::optional<StoredKey> key = find_r_key(model, a, b, c);
    if (key) {
      // Equal text is not enough here: the view must point at the characters of the key held in
      // hash_r, not at the query or a temporary.
      EXPECT_EQ(key->text.data(), model.hash_r.find(key->text)->first.data()) << "not a view of the stored key";
      // The entry number must lead back to the same key, because callers may use it in place of
      // the text.
      EXPECT_EQ(key->text, model.hash_r.key(key->entry));
      text = std::string(key->text);
    }
  });
  return failure.empty() ? text : failure;
}

// Same contract as r_lookup, but against hash_s and with the sample as the fourth name.
std::string s_lookup(const Model& model, std::string_view a, std::string_view b, std::string_view c,
                     std::string_view d) {
  std::string text = "none";
  std::string failure = testing::fatal_text([&] {
    const std::optional<StoredKey> key = find_s_key(model, a, b, c, d);
    if (key) {
      EXPECT_EQ(key->text.data(), model.hash_s.find(key->text)->first.data()) << "not a view of the stored key";
      EXPECT_EQ(key->text, model.hash_s.key(key->entry));
      text = std::string(key->text);
    }
  });
  return failure.empty() ? text : failure;
}

std::unique_ptr<Model> with_r_keys(std::vector<std::string> keys) {
  ModelKeys k;
  k.r = std::move(keys);
  return testing::model_from(k);
}

std::unique_ptr<Model> with_s_keys(std::vector<std::string> keys) {
  ModelKeys k;
  k.s = std::move(keys);
  return testing::model_from(k);
}

// Parts are compared as a multiset, so repeats matter: the query a, b, b does not match "a_a_b"
// although both use the same two names. Parts are also compared whole, so "ab_c_d" does not match
// a, bc, d.
TEST(FindRKey, ExactHitScanAndMultisetRule) {
  struct Case {
    std::vector<std::string> stored;
    std::array<const char*, 3> query;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{"c_a_b"}, {"a", "b", "c"}, "c_a_b"},
      {{"a_a_b"}, {"a", "b", "b"}, "none"},
      {{"b_a_a"}, {"a", "a", "b"}, "b_a_a"},
      {{"a_b_c"}, {"a", "b", "a"}, "none"},
      {{"a_a_a"}, {"a", "a", "a"}, "a_a_a"},
      {{"ab_c_d"}, {"a", "bc", "d"}, "none"},
      {{}, {"a", "b", "c"}, "none"},
      // a key holding a name with "_" is returned on an exact hit only
      {{"a_b_c_d"}, {"a", "b_c", "d"}, "a_b_c_d"},
      {{"a_b_c_d"}, {"a", "b", "c"}, "Error find_r_key in utility"},
      {{"a_b_c_"}, {"b", "a", "c"}, "Error find_r_key in utility"},
      {{"a_b"}, {"a", "b", "c"}, "Error find_r_key in utility"},
      // an exact hit scans nothing, so a malformed key goes unnoticed
      {{"a_b_c", "x_y", "x_y_z_w", "c_a_b_"}, {"a", "b", "c"}, "a_b_c"},
      {{"A_b_c"}, {"a", "b", "c"}, "none"},
  };
  for (const Case& c : cases) {
    auto model = with_r_keys(c.stored);
    EXPECT_EQ(r_lookup(*model, c.query[0], c.query[1], c.query[2]), c.expected)
        << c.query[0] << "," << c.query[1] << "," << c.query[2] << " stored " << testing::joined(c.stored);
  }
}

// The query c, b, a equals neither stored key but is a reordering of both, so the one met first in
// hash_r wins. The growing number of filler keys varies the table; they have three parts, so they
// are well formed, and they never match.
TEST(FindRKey, TieBreakExactOrderFirstThenIterationOrder) {
  for (int filler = 0; filler < 40; ++filler) {
    std::vector<std::string> stored = {"a_b_c", "b_a_c"};
    for (int i = 0; i < filler; ++i) stored.push_back(std::string("f").append(std::to_string(i)).append("_x_y"));
    auto model = with_r_keys(stored);
    EXPECT_EQ(r_lookup(*model, "a", "b", "c"), "a_b_c");
    EXPECT_EQ(r_lookup(*model, "b", "a", "c"), "b_a_c");
    // Read from the table itself, since which key comes first is not fixed by the order in which
    // they were added.
    std::string first;
    for (const auto& entry : model->hash_r)
      if (entry.first == "a_b_c" || entry.first == "b_a_c") {
        first = entry.first;
        break;
      }
    EXPECT_EQ(r_lookup(*model, "c", "b", "a"), first);
  }
}

TEST(FindRKey, MalformedKeyFailsOnlyWhenTheScanReachesItBeforeAMatch) {
  for (int filler = 0; filler < 40; ++filler) {
    std::vector<std::string> stored = {"c_a_b", "x_y"};
    for (int i = 0; i < filler; ++i) stored.push_back(std::string("f").append(std::to_string(i)).append("_x_y"));
    auto model = with_r_keys(stored);
    std::string expected;
    // Replays the scan for the query a, b, c: whichever of "x_y" (two parts, malformed) and
    // "c_a_b" (a match) comes first decides the result.
    for (const auto& entry : model->hash_r) {
      if (entry.first == "x_y") {
        expected = "Error find_r_key in utility";
        break;
      }
      if (entry.first == "c_a_b") {
        expected = "c_a_b";
        break;
      }
    }
    EXPECT_EQ(r_lookup(*model, "a", "b", "c"), expected);
    // This query is an exact hit, so the position of "x_y" has no effect.
    EXPECT_EQ(r_lookup(*model, "c", "a", "b"), "c_a_b");
  }
}

// The first three names form a multiset and the fourth must equal the stored sample. With s1 asked
// for, "g2_g1_g3_s2" gives no match even though its genes fit.
TEST(FindSKey, SampleMustMatchAndGenesMayComeInAnyOrder) {
  struct Case {
    std::vector<std::string> stored;
    std::array<const char*, 4> query;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {{"g2_g1_g3_s2"}, {"g1", "g2", "g3", "s1"}, "none"},
      {{"g2_g1_g3_s1"}, {"g1", "g2", "g3", "s1"}, "g2_g1_g3_s1"},
      {{"g1_g1_g2_s1", "g1_g2_g1_s1"}, {"g1", "g1", "g1", "s1"}, "none"},
      {{"g1_g1_g2_s1", "g1_g1_g1_s1"}, {"g1", "g1", "g1", "s1"}, "g1_g1_g1_s1"},
      {{"s1_g1_g2_g3"}, {"g1", "g2", "g3", "s1"}, "none"},  // the sample is always last
      {{"x_y_z"}, {"A", "B", "C", "s1"}, "Error find_s_key in utility"},
      {{"A_B_C_s1_"}, {"C", "B", "A", "s1"}, "Error find_s_key in utility"},
      {{"A_B_C_s1", "x_y_z"}, {"A", "B", "C", "s1"}, "A_B_C_s1"},
      {{}, {"A", "B", "C", "s1"}, "none"},
      {{"A_B_x_C_s1"}, {"A", "B_x", "C", "s1"}, "A_B_x_C_s1"},
  };
  for (const Case& c : cases) {
    auto model = with_s_keys(c.stored);
    EXPECT_EQ(s_lookup(*model, c.query[0], c.query[1], c.query[2], c.query[3]), c.expected)
        << testing::joined({c.query[0], c.query[1], c.query[2], c.query[3]}) << " stored "
        << testing::joined(c.stored);
  }
}

// The indexed finder gives what the scan gives, malformed keys included.
TEST(StoredKeyFinder, AgreesWithTheScanningLookupsOnRandomKeys) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937_64 rng(17);
  // So few names make repeats, reorderings and exact hits frequent. The empty name produces empty
  // parts.
  const std::vector<std::string> names = {"a", "b", "c", "ab", ""};
  const std::vector<std::string> samples = {"s1", "s2"};
  // The distribution includes both ends, hence n - 1; n must be at least 1, or the subtraction
  // wraps around.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  // About one name in twelve contains the separator, so it adds two parts to a key and can make it
  // malformed for the scan while an exact query still finds it.
  auto name = [&] { return below(12) == 0 ? std::string("a_b") : names[below(names.size())]; };
  for (int round = 0; round < 400; ++round) {
    const bool s_keys = round % 2 == 1;
    const std::size_t name_parts = s_keys ? 4 : 3;
    std::vector<std::string> stored;
    for (std::size_t n = below(9); n > 0; --n) {
      std::vector<std::string> parts = {name(), name(), name()};
      if (s_keys) parts.push_back(samples[below(2)]);
      // This step and the next are independent. When both apply, the count is right again but the
      // last part has been replaced, so an s key may end in "c" instead of a sample.
      if (below(8) == 0) parts.pop_back();
      if (below(10) == 0) parts.push_back(below(2) ? "" : "c");
      stored.push_back(testing::joined(parts));
    }
    auto model = s_keys ? with_s_keys(stored) : with_r_keys(stored);
    const KeyIndex index(*model);
    auto stored_at = [&](std::size_t entry) { return s_keys ? model->hash_s.key(entry) : model->hash_r.key(entry); };

    for (int q = 0; q < 12; ++q) {
      // Always four entries; in r rounds name_parts is 3, so the sample is left out of the lookup.
      // The views below point into this array and must not outlive it.
      std::array<std::string, 4> query = {name(), name(), name(), samples[below(2)]};
      std::array<std::string_view, 4> views = {query[0], query[1], query[2], query[3]};
      std::span<const std::string_view> names_of_query(views.data(), name_parts);
      std::string joined;
      join_key(joined, names_of_query);
      const StoredKeyFinder::Result indexed =
          s_keys ? index.find_s_key(*model, names_of_query) : index.find_r_key(*model, names_of_query);
      const std::string scanned = s_keys ? s_lookup(*model, query[0], query[1], query[2], query[3])
                                         : r_lookup(*model, query[0], query[1], query[2]);
      const oracle::ScanResult literal = s_keys ? oracle::scan_s_key(*model, query[0], query[1], query[2], query[3])
                                                : oracle::scan_r_key(*model, query[0], query[1], query[2]);
      // Gives an outcome the same wording that r_lookup and s_lookup return, so the three answers
      // can be compared as strings.
      auto text_of = [&](StoredKeyFinder::Outcome outcome, std::string_view key) -> std::string {
        switch (outcome) {
          case StoredKeyFinder::Outcome::found: return std::string(key);
          case StoredKeyFinder::Outcome::none: return "none";
          case StoredKeyFinder::Outcome::malformed: break;
        }
        return s_keys ? "Error find_s_key in utility" : "Error find_r_key in utility";
      };
      const std::string literal_text =
          literal.outcome == oracle::Scan::found
              ? std::string(literal.key)
              : text_of(literal.outcome == oracle::Scan::none ? StoredKeyFinder::Outcome::none
                                                              : StoredKeyFinder::Outcome::malformed,
                        {});
      const std::string context = "query " + joined + " stored " + testing::joined(stored);
      EXPECT_EQ(scanned, literal_text) << context;
      // The entry is read just for a found result; other outcomes carry no key to look up.
      const std::string_view indexed_key =
          indexed.outcome == StoredKeyFinder::Outcome::found ? stored_at(indexed.entry) : std::string_view();
      EXPECT_EQ(text_of(indexed.outcome, indexed_key), literal_text) << context;
      // Two different entries could not be told apart by a text comparison alone, so the address
      // confirms that both searches chose the same stored key.
      if (indexed.outcome == StoredKeyFinder::Outcome::found && literal.outcome == oracle::Scan::found) {
        EXPECT_EQ(indexed_key.data(), literal.key.data()) << context;
      }
    }
    // Ends after the first failing round, which keeps the output to its twelve queries at most.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace kz
