// File: references.hpp
// What the reference step leaves for the sweeps: one record per observation,
// naming the variable in each of its roles, and for every variable key of a
// family the list of records whose terms its update sums over.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kz {

// The roles of an observation's record.
enum class Role : std::uint8_t { t, gi, hj, fk, l, gl, hl, fl, r, s };

// A record's array positions are 32-bit: a record stays small, and the
// reference step refuses arrays of more than 2^32 - 1 elements.
using RecordPosition = std::uint32_t;
inline constexpr std::uint64_t kMaxRecordArray = UINT32_MAX;

// One observation: the key of the variable in each role, as views of strings
// that the Model owns, and where each role's value lives in its arrays.
//
// Positions are flat indexes into the arrays of the role's family (t: tau,
// alpha, beta and D; gi/hj/fk: x and xx; gl/hl/fl: y and yy; r: r and rr;
// s: s and ss), resolved once by the reference step. A role whose key is
// missing from its index map, or whose index lies outside the array, has its
// bit set in `unreadable`; reading it is the "None" failure.
struct ReferenceRecord {
  const std::string* t = nullptr;   // a key of hash_td
  const std::string* gl = nullptr;  // keys of hash_y
  const std::string* hl = nullptr;
  const std::string* fl = nullptr;
  const std::string* r = nullptr;   // a key of hash_r
  const std::string* s = nullptr;   // a key of hash_s
  RecordPosition t_pos = 0;
  RecordPosition gi_pos = 0, hj_pos = 0, fk_pos = 0;
  RecordPosition gl_pos = 0, hl_pos = 0, fl_pos = 0;
  RecordPosition r_pos = 0;
  RecordPosition s_pos = 0;
  std::uint16_t unreadable = 0;

  static constexpr std::uint16_t bit(Role role) { return static_cast<std::uint16_t>(1u << static_cast<int>(role)); }
  bool readable(std::uint16_t roles) const { return (unreadable & roles) == 0; }

  // The key in a role, by its code ("t", "gi", ... "s"); nothing for an
  // unknown code. gi, hj, fk and l are the four parts of the t key.
  std::optional<std::string_view> role(std::string_view code) const;
};

// The position of a key whose index lies outside its array.
inline constexpr std::uint64_t kNoPosition = UINT64_MAX;

// One variable key of a family and its span of the family's record list.
struct KeyReferences {
  std::string_view key;                  // a key of the family's index map
  std::uint64_t position = kNoPosition;  // flat index of the key's value in its arrays
  std::uint32_t begin = 0;
  std::uint32_t end = 0;

  bool has_position() const { return position != kNoPosition; }
};

enum class Family : std::uint8_t { x, y, r, s, tau, mae };
inline constexpr std::array<std::string_view, 6> kFamilyNames = {"x", "y", "r", "s", "tau", "mae"};

// One family's table: its keys in the order the reference step visited them
// (the iteration order of the family's index map), each with its records.
struct FamilyReferences {
  std::vector<KeyReferences> keys;
  // Record numbers of all keys, each key's span contiguous. Empty when
  // every key's span is itself the range of record numbers (tau and mae).
  std::vector<std::uint32_t> entries;
  bool spans_are_records = false;
  // No two keys have the same position, and every key has one: storing
  // the keys' values in any order gives the same array.
  bool positions_distinct = false;

  std::size_t size(const KeyReferences& key) const { return key.end - key.begin; }
  std::uint32_t record_at(const KeyReferences& key, std::size_t i) const {
    return spans_are_records ? static_cast<std::uint32_t>(key.begin + i) : entries[key.begin + i];
  }
  const KeyReferences* find(std::string_view key) const;
};

// All families of a run, and the records their lists point into.
struct ReferenceTable {
  std::vector<ReferenceRecord> records;  // one per observation, in hash_td order
  std::array<std::optional<FamilyReferences>, 6> families;

  const FamilyReferences* family(Family f) const {
    const auto& slot = families[static_cast<std::size_t>(f)];
    return slot ? &*slot : nullptr;
  }
};

}  // namespace kz
