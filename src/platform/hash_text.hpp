// File: hash_text.hpp
// Hashes of key texts and of short tuples of numbers. Abseil seeds its text
// hash at random in every process; tables add a seed of their own, drawn at
// random for every table, so that the order they give their keys differs
// from table to table and from call to call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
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

// A seeded hash of a short text, inline: names of a few bytes are hashed
// hundreds of thousands of times per call, where a library call per text
// costs more than the hash. Eight bytes at a time, the last word read
// overlapping the one before; the length is mixed in, so texts that share
// bytes but differ in length differ. Unknown seeds keep the slots that a
// text takes unpredictable to whoever writes the texts.
inline std::uint64_t hash_short_text(std::string_view text, std::uint64_t seed) {
  const char* p = text.data();
  const std::size_t n = text.size();
  auto load = [](const char* at, std::size_t bytes) {
    std::uint64_t word = 0;
    std::memcpy(&word, at, bytes);
    return word;
  };
  std::uint64_t h = seed ^ (0x9e3779b97f4a7c15ULL * (n + 1));
  if (n >= 8) {
    std::size_t i = 0;
    for (; i + 8 < n; i += 8) h = mix_bits(h ^ load(p + i, 8));
    return mix_bits(h ^ load(p + n - 8, 8));
  }
  std::uint64_t word = 0;
  if (n >= 4)
    word = load(p, 4) | load(p + n - 4, 4) << 32;
  else if (n > 0)
    word = static_cast<std::uint64_t>(static_cast<unsigned char>(p[0])) |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8 |
           static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16;
  return mix_bits(h ^ word);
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
