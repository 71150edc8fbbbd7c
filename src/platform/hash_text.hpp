// File: hash_text.hpp
// Hashes of key texts. Abseil seeds its hash at random in every process;
// tables add a seed of their own, drawn at random for every table, so that
// the order they give their keys differs from table to table and from call
// to call.
#pragma once

#include <cstdint>
#include <string_view>

namespace kz {

std::uint64_t hash_text(std::string_view text);
std::uint64_t hash_text(std::string_view text, std::uint64_t seed);

// A fresh seed for a table: random, and different on every call.
std::uint64_t random_table_seed();

}  // namespace kz
