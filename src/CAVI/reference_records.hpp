// File: reference_records.hpp
// The record of one observation: the stored keys of its roles, looked up in
// the order collect_all_keys takes them, and where each key's value lives
// in its array. A record that cannot be built keeps the first step that
// failed (its status); the text of the failure depends on the collection
// that first needs the record.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "CAVI/key_parts.hpp"
#include "CAVI/references.hpp"
#include "platform/returned_buffer.hpp"

namespace kz {

struct Model;
class KeyIndex;
struct ObservationNames;

// Which collection needs a record: fixes the texts of the record's split,
// s-key and r-key failures. tau and mae use the texts of s.
enum class Collection : std::uint8_t { x, y, r, s };

// Why an observation's record cannot be built, in the order of the checks.
enum class RecordStatus : std::uint8_t {
  ok,
  malformed_key,     // not four parts
  unmapped_guide,    // a guide missing from guide_to_gene_map
  s_scan_malformed,  // the s-key search met a key of the wrong part count
  no_s_key,
  r_scan_malformed,  // the r-key search met a key of the wrong part count
  no_r_key,
  no_y_key,          // a guide's gene with the sample is no key of hash_y
};

// Raises the failure of a status (not ok) with the collection's texts.
[[noreturn]] void fail_record(RecordStatus status, Collection collection);

// The flat position of every entry of the index maps inside its array
// (kNoPosition outside it), worked out once for every reader.
struct EntryPositions {
  explicit EntryPositions(const Model& model);

  std::vector<RecordPosition> x, y, r, s;
  std::vector<RecordPosition> t;  // of hash_td: tau, alpha, beta and D
};

// The stored keys in the roles of one observation, as entries of their maps.
struct RecordKeys {
  std::array<NameId, 3> genes;     // of the three guides
  std::array<std::uint32_t, 3> y;  // gl, hl, fl: entries of hash_y
  std::uint32_t r = kNoEntry;      // hash_r
  std::uint32_t s = kNoEntry;      // hash_s
  bool s_sole = false;             // s is the only stored arrangement of its names
};

// collect_all_keys's lookups for one observation key, cut into `parts`,
// in its order: ok with every key found, or the first step that fails.
RecordStatus find_record_keys(const Model& model, const KeyIndex& index, std::string_view key,
                              const KeyParts& parts, RecordKeys& keys);

// The record of an observation from its keys; t_position is the
// observation's own (kNoPosition: unreadable).
ReferenceRecord place_record(const EntryPositions& positions, const KeyIndex& index, RecordPosition t_position,
                             const KeyParts& parts, const RecordKeys& keys);

// Every observation's record, built once, and why it could not be built.
struct ObservationRecords {
  RecordVector records;  // one per observation, in hash_td order
  std::vector<RecordStatus> status;

  // Built on the pool. If `sole_s_keys` is not null, it is filled with
  // the s key of every record where that key is the only stored
  // arrangement of its names (else, and without a record, kNoEntry): the s
  // lists take it instead of looking the names up again.
  ObservationRecords(const Model& model, const KeyIndex& index, const ObservationNames& observations,
                     const EntryPositions& positions, ReturnedBuffer<std::uint32_t>* sole_s_keys = nullptr);
};

}  // namespace kz
