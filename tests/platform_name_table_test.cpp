#include "platform/name_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/hash_text.hpp"

namespace kz {
namespace {

// Every byte of a short text, at every length around the word sizes the
// hash reads, changes its hash; so does the length alone.
TEST(HashShortText, EveryByteAndTheLengthCount) {
  for (std::size_t length = 0; length <= 33; ++length) {
    std::string text(length, 'a');
    for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>('a' + i % 26);
    const std::uint64_t hash = hash_short_text(text, 7);
    for (std::size_t i = 0; i < length; ++i) {
      std::string changed = text;
      changed[i] = '#';
      EXPECT_NE(hash_short_text(changed, 7), hash) << "length " << length << " byte " << i;
    }
    EXPECT_NE(hash_short_text(text + '\0', 7), hash) << "length " << length;
    EXPECT_NE(hash_short_text(text, 8), hash) << "length " << length;
  }
}

// Items spread over many pieces name a few texts over and over: each text
// gets one number, the same wherever it is met, and renumbering gives
// every item the table's numbers.
TEST(NameTable, OneNumberPerTextAcrossPieces) {
  const std::size_t n = 50000;
  auto text_of = [](std::size_t i) { return "name" + std::to_string(i * 7919 % 613); };
  std::vector<std::string> texts(n);
  for (std::size_t i = 0; i < n; ++i) texts[i] = text_of(i);
  std::vector<NameTable::Id> local(n), renumbered(n);
  NameTable table;
  table.add_all(
      n, [&](std::size_t i, const auto& add) { local[i] = add(texts[i]); },
      [&](std::size_t i, const auto& number_of) { renumbered[i] = number_of(local[i]); });
  ASSERT_EQ(table.size(), 613u);
  std::set<NameTable::Id> ids;
  for (std::size_t i = 0; i < n; ++i) {
    const NameTable::Id id = table.find(texts[i]);
    ASSERT_EQ(renumbered[i], id) << i;
    ASSERT_EQ(table.text(id), texts[i]);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 613u);
  EXPECT_EQ(table.find("name613"), NameTable::npos);
  EXPECT_EQ(table.find(""), NameTable::npos);
}

}  // namespace
}  // namespace kz
