/*
 * Checks KeyTable as a map from text to int: inserts with both policies, lookups, erasing, walking
 * and moving. Most tests insert first and then compare size and lookups with values worked out
 * from the order of the calls. The recurring rule is that insert_or_assign replaces an earlier
 * value while try_emplace keeps it, with one entry left per key. Order of iteration is tested only
 * for what callers may rely on.
 */
#include "platform/key_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace kz {
namespace {

// Copies the key texts, so the result can still be compared after its table is gone.
std::vector<std::string> keys_in_order(const KeyTable<int>& table) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : table) keys.emplace_back(key);
  return keys;
}

TEST(KeyTable, FindsEveryKeyAndNothingElse) {
  KeyTable<int> table;
  for (int i = 0; i < 5000; ++i) table.insert_or_assign(std::string("key") + std::to_string(i), i);
  table.insert_or_assign("", -1);
  ASSERT_EQ(table.size(), 5001u);
  for (int i = 0; i < 5000; ++i) {
    const int* v = table.find_value(std::string("key") + std::to_string(i));
    // The assertion ends the test on a null result, before the next line would dereference it.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(*v, i);
  }
  EXPECT_EQ(*table.find_value(""), -1);
  // Near misses of real keys: a shared prefix, the first unused number, a shorter text, a trailing
  // space and a different case.
  for (const char* absent : {"key", "key5000", "ke", "key1 ", "Key1"}) EXPECT_EQ(table.find_value(absent), nullptr) << absent;
  // Entry i is the i-th key of the iteration, and index_of finds it there.
  for (std::size_t i = 0; i < table.size(); ++i) EXPECT_EQ(table.index_of(table.key(i)), i);
}

TEST(KeyTable, RepeatedKeyKeepsOneEntryWithTheRightValue) {
  KeyTable<int> assigned;
  assigned.insert_or_assign("a", 1);
  assigned.insert_or_assign("b", 2);
  assigned.insert_or_assign("a", 3);
  assigned.insert_or_assign("a", 4);
  EXPECT_EQ(assigned.size(), 2u);
  EXPECT_EQ(*assigned.find_value("a"), 4);

  KeyTable<int> emplaced;
  emplaced.try_emplace("a", 1);
  emplaced.try_emplace("a", 2);
  emplaced.insert_or_assign("a", 3);
  // The value goes 1, stays 1, becomes 3, and stays 3: the last try_emplace finds the key present
  // and changes nothing.
  emplaced.try_emplace("a", 5);
  EXPECT_EQ(emplaced.size(), 1u);
  EXPECT_EQ(*emplaced.find_value("a"), 3);
}

TEST(KeyTable, ManyRepeatedKeysAcrossThePoolsPieces) {
  // Three appearances of every key, far apart: the last insert_or_assign
  // wins, a later try_emplace does not.
  KeyTable<int> table;
  const int n = 20000;
  for (int round = 0; round < 3; ++round)
    for (int i = 0; i < n; ++i) {
      std::string key = std::to_string(i);
      if (round == 2 && i % 2 == 1)
        table.try_emplace(key, -1);
      else
        table.insert_or_assign(key, round * n + i);
    }
  ASSERT_EQ(table.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const int* v = table.find_value(std::to_string(i));
    ASSERT_NE(v, nullptr) << i;
    // Key 4 is assigned in all three rounds and ends at 2 * 20000 + 4 = 40004. Key 3 gets 20003 in
    // round 1, and the try_emplace of -1 in round 2 leaves it.
    EXPECT_EQ(*v, (i % 2 == 1 ? 1 : 2) * n + i) << i;
  }
  EXPECT_EQ(table.find_value(std::to_string(n)), nullptr);
}

TEST(KeyTable, EmptyKeysAlone) {
  // No text at all in the arena: empty keys are still compared, and merged.
  KeyTable<int> table;
  table.insert_or_assign("", 1);
  table.insert_or_assign("", 2);
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(*table.find_value(""), 2);
  EXPECT_EQ(table.find_value("a"), nullptr);
}

TEST(KeyTable, EmptyTable) {
  KeyTable<int> table;
  EXPECT_TRUE(table.empty());
  // The empty text is a valid key, so an empty table must report it as absent and not as entry 0.
  EXPECT_EQ(table.index_of(""), KeyTable<int>::npos);
  EXPECT_EQ(table.begin(), table.end());
}

TEST(KeyTable, AppendAfterReadingAndEraseRebuild) {
  KeyTable<int> table;
  table.try_emplace("a", 1);
  EXPECT_EQ(table.size(), 1u);
  table.try_emplace("a", 9);  // kept: the entry read before counts as earlier
  table.try_emplace("b", 2);
  EXPECT_EQ(*table.find_value("a"), 1);
  table.erase("a");
  EXPECT_EQ(table.find_value("a"), nullptr);
  // Erasing one key must leave the others reachable with their values.
  EXPECT_EQ(*table.find_value("b"), 2);
  table.clear();
  EXPECT_TRUE(table.empty());
}

TEST(KeyTable, IterationOrderIsFixedPerTableAndDiffersBetweenTables) {
  std::vector<std::string> keys;
  for (int i = 0; i < 64; ++i) {
    std::string key = std::to_string(i);
    key.insert(key.begin(), 'k');
    keys.push_back(key);
  }
  std::set<std::vector<std::string>> orders;
  for (int t = 0; t < 8; ++t) {
    KeyTable<int> table;
    for (const auto& k : keys) table.insert_or_assign(k, 0);
    auto first = keys_in_order(table);
    EXPECT_EQ(keys_in_order(table), first);  // every walk of one table
    auto sorted = first;
    std::sort(sorted.begin(), sorted.end());
    auto expected = keys;
    std::sort(expected.begin(), expected.end());
    // Sorting both sides takes the order out of the comparison, so this shows that the walk gives
    // every key exactly once.
    EXPECT_EQ(sorted, expected);
    orders.insert(first);
  }
  // Two of the eight tables may share an order; the test fails only if all eight do.
  EXPECT_GT(orders.size(), 1u);
}

TEST(KeyTable, MovingKeepsTheKeyTexts) {
  KeyTable<int> table;
  table.insert_or_assign("alpha", 1);
  // The address is read before the move. Views of key texts may therefore be kept while the table
  // changes hands, which the hash_td check in the Model test also relies on.
  const char* text = table.key(0).data();
  KeyTable<int> moved = std::move(table);
  EXPECT_EQ(moved.key(0).data(), text);
  EXPECT_EQ(*moved.find_value("alpha"), 1);
}

}  // namespace
}  // namespace kz
