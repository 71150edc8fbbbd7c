// File: hash_text.hpp
// Hashes of key texts and of short tuples of numbers. Abseil seeds its text
// hash at random in every process; tables add a seed of their own, drawn at
// random for every table, so that the order they give their keys differs
// from table to table and from call to call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace kz {

std::uint64_t hash_text(std::string_view text);
std::uint64_t hash_text(std::string_view text, std::uint64_t seed);

// A fresh seed for a table: random, and different on every call.
std::uint64_t random_table_seed();

// SplitMix64's finaliser: spreads the bits of z over all 64 bits.
inline std::uint64_t mix_bits(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// A hash of a few numbers in their order, all 64 bits well spread (the
// indexes of the reference step cut buckets from the top bits): the numbers
// two by two as 64-bit words, each word mixed into the hash.
inline std::uint64_t hash_numbers(std::initializer_list<std::uint32_t> numbers) {
  const std::uint32_t* n = numbers.begin();
  const std::size_t count = numbers.size();
  std::uint64_t h = 0x9e3779b97f4a7c15ULL * (count + 1);
  for (std::size_t i = 0; i < count; i += 2) {
    const std::uint64_t word = n[i] | (i + 1 < count ? static_cast<std::uint64_t>(n[i + 1]) << 32 : 0);
    h = mix_bits(h ^ word);
  }
  return h;
}

}  // namespace kz
