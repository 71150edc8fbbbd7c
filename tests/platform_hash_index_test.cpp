#include "platform/hash_index.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/hash_text.hpp"

namespace kz {
namespace {

// Every lookup visits exactly the items filed under its hash's top 32 bits,
// in rising item order, with their payloads, however the hashes fall:
// spread, crowded into one bucket, all equal, or falling while the items rise.
TEST(HashIndex, VisitsEveryItemOfAHashInItemOrder) {
  struct Case {
    const char* name;
    std::size_t n;
    std::uint64_t (*hash_of)(std::size_t);
  };
  const Case cases[] = {
      {"spread", 200000, [](std::size_t i) { return mix_bits(i); }},
      {"few", 5, [](std::size_t i) { return mix_bits(i % 3); }},
      {"one bucket", 30000, [](std::size_t i) { return (std::uint64_t{0xabc} << 52) | (mix_bits(i) >> 12); }},
      {"falling in one bucket", 30000,
       [](std::size_t i) { return (std::uint64_t{0x5} << 60) | (std::uint64_t{30000 - i} << 32); }},
      {"all equal", 20000, [](std::size_t) { return std::uint64_t{0x1234567800000000}; }},
      {"few values", 100000, [](std::size_t i) { return std::uint64_t{mix_bits(i % 97) & 0xfff0000000000000ULL}; }},
  };
  for (const Case& c : cases) {
    HashIndex<std::uint64_t> index;
    index.build(
        c.n, [](std::size_t i) { return i % 5 != 3; },
        [&](std::size_t i) {
          return HashIndex<std::uint64_t>::entry(c.hash_of(i), static_cast<std::uint32_t>(i), i * 3);
        });
    std::map<std::uint32_t, std::vector<std::uint32_t>> expected;
    for (std::size_t i = 0; i < c.n; ++i)
      if (i % 5 != 3) expected[static_cast<std::uint32_t>(c.hash_of(i) >> 32)].push_back(static_cast<std::uint32_t>(i));
    for (const auto& [fragment, items] : expected) {
      std::vector<std::uint32_t> seen;
      index.for_each_candidate(std::uint64_t{fragment} << 32, [&](std::uint32_t item, std::uint64_t payload) {
        EXPECT_EQ(payload, std::uint64_t{item} * 3);
        seen.push_back(item);
      });
      ASSERT_EQ(seen, items) << c.name << " fragment " << fragment;
    }
    // A hash that no kept item has finds nothing (item 3 is left out).
    const auto fragment = static_cast<std::uint32_t>(c.hash_of(3) >> 32);
    if (expected.count(fragment) == 0) {
      std::size_t visits = 0;
      index.for_each_candidate(c.hash_of(3), [&](std::uint32_t, std::uint64_t) { ++visits; });
      EXPECT_EQ(visits, 0u) << c.name;
    }
  }
}

}  // namespace
}  // namespace kz
