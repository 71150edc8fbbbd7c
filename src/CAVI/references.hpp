// File: references.hpp
// What the reference step leaves for the sweeps: one record per observation,
// saying where the value of each of its roles lives in the arrays, and for
// every variable key of a family the list of records whose terms its update
// sums over.
//
// Nothing here holds key text: a family's key k is entry k of the family's
// index map (the map's iteration order), record o is observation o (entry o
// of hash_td), and the texts that debug lines and tests want are read back
// from the maps (lookup_functions.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/prefaulted_pages.hpp"
#include "platform/uninitialized_vector.hpp"

namespace kz {

// The roles of an observation's record.
enum class Role : std::uint8_t { t, gi, hj, fk, l, gl, hl, fl, r, s };
inline constexpr std::array<std::string_view, 10> kRoleCodes = {"t", "gi", "hj", "fk", "l", "gl", "hl", "fl", "r", "s"};

// Array positions are 32-bit: records and key lists stay small, and the
// reference step refuses arrays of more than 2^32 - 1 elements, so the
// largest value is free to mean "no position".
using RecordPosition = std::uint32_t;
inline constexpr std::uint64_t kMaxRecordArray = UINT32_MAX;
inline constexpr RecordPosition kNoPosition = UINT32_MAX;

// One observation: the flat index of each role's value in the arrays of the
// role's family (t: tau, alpha, beta and D; gi/hj/fk: x and xx; gl/hl/fl: y
// and yy; r: r and rr; s: s and ss), resolved once by the reference step. A
// role whose key is missing from its index map, or whose index lies outside
// the array, has its bit set in `unreadable`; reading it is the "None"
// failure.
struct ReferenceRecord {
  RecordPosition t_pos = 0;
  RecordPosition gi_pos = 0, hj_pos = 0, fk_pos = 0;
  RecordPosition gl_pos = 0, hl_pos = 0, fl_pos = 0;
  RecordPosition r_pos = 0;
  RecordPosition s_pos = 0;
  std::uint16_t unreadable = 0;

  static constexpr std::uint16_t bit(Role role) { return static_cast<std::uint16_t>(1u << static_cast<int>(role)); }
  bool readable(std::uint16_t roles) const { return (unreadable & roles) == 0; }
};

// Every observation's record, in hash_td order: the largest block the
// reference step makes, filled at once, and read at random by the sweeps.
using RecordVector = std::vector<ReferenceRecord, PrefaultedAllocator<ReferenceRecord>>;

// The records of one key: numbers from the family's entry list, or, where
// `numbers` is null, the run of records first .. first + count - 1.
struct RecordList {
  const std::uint32_t* numbers = nullptr;
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  std::size_t size() const { return count; }
  std::uint32_t operator[](std::size_t i) const {
    return numbers != nullptr ? numbers[i] : first + static_cast<std::uint32_t>(i);
  }
};

enum class Family : std::uint8_t { x, y, r, s, tau, mae };
inline constexpr std::array<std::string_view, 6> kFamilyNames = {"x", "y", "r", "s", "tau", "mae"};

// One family's table, its keys in the order the reference step visited them.
//   lists:       x, y, r and s: key k is entry k of the family's index map;
//                its records are entries[offsets[k] .. offsets[k + 1]) and
//                its value lives at positions[k] (kNoPosition outside the
//                array).
//   own_record:  tau: key k is observation k, with record k alone; its value
//                lives at the record's t position.
//   all_records: mae: the one key "all", with every record in order.
struct FamilyReferences {
  enum class Shape : std::uint8_t { lists, own_record, all_records };
  Shape shape = Shape::lists;
  std::uint32_t record_count = 0;          // own_record and all_records
  std::vector<std::uint32_t> offsets;      // lists: one more than keys
  UninitializedVector<std::uint32_t> entries;  // lists: record numbers
  std::vector<RecordPosition> positions;   // lists: one per key
  // No two keys have the same position, and every key has one: storing the
  // keys' values in any order gives the same array.
  bool positions_distinct = false;
  // The roles that some record of some list cannot read; a family whose
  // terms read none of these needs no check per record.
  std::uint16_t unreadable_roles = 0;

  std::size_t key_count() const {
    switch (shape) {
      case Shape::lists: return positions.size();
      case Shape::own_record: return record_count;
      case Shape::all_records: return 1;
    }
    return 0;
  }
  RecordList list(std::size_t k) const {
    switch (shape) {
      case Shape::lists:
        return {entries.data() + offsets[k], 0, offsets[k + 1] - offsets[k]};
      case Shape::own_record: return {nullptr, static_cast<std::uint32_t>(k), 1};
      case Shape::all_records: return {nullptr, 0, record_count};
    }
    return {};
  }
};

// All families of a run, and the records their lists point into.
struct ReferenceTable {
  RecordVector records;  // one per observation, in hash_td order
  std::array<std::optional<FamilyReferences>, 6> families;

  const FamilyReferences* family(Family f) const {
    const auto& slot = families[static_cast<std::size_t>(f)];
    return slot ? &*slot : nullptr;
  }
};

}  // namespace kz
