// File: reference_step_oracle.hpp
// A slow, literal reference step for the tests to hold the program's fast
// one against. Every collection walks every observation of hash_td for every
// key, every list entry gets a record of its own with scanning r and s key
// lookups, and the printed text and the failure come in processing order.
// It iterates the Model's own maps, so it meets keys and observations in the
// same order as the program.
//
// Observations are selected for a guide name X when X equals one of the
// key's "_"-separated parts other than the last (not a substring match).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/lookup_functions.hpp"

namespace kz::oracle {

struct Record {
  std::array<std::string, 10> roles;  // in the order of kRoleCodes
  // The flat array index of each role's value; nothing when its key is
  // missing from its index map or lies outside the array, and for "l".
  std::array<std::optional<std::uint64_t>, 10> positions;
};

struct KeyList {
  std::string key;
  std::optional<std::uint64_t> position;  // of the key's own value
  std::vector<Record> records;            // records[i].roles[0]: the observation
};

using FamilyLists = std::vector<KeyList>;

struct StepResult {
  std::string output;                  // everything printed, in order
  std::optional<std::string> failure;  // the text that ended the step
  std::array<FamilyLists, 6> families;      // x, y, r, s, tau, mae; empty on failure
};

// The whole reference step, with the Model's verbose and debug flags.
StepResult reference_step(const Model& model);

// Cut at every "_".
std::vector<std::string_view> split(std::string_view key);

// The literal lookups: the joined names first, then a scan of the map in
// its iteration order that stops at the first match or malformed key.
enum class Scan { found, none, malformed };
struct ScanResult {
  Scan outcome;
  std::string_view key;  // a view of the stored key, when found
};
ScanResult scan_r_key(const Model& model, std::string_view a, std::string_view b, std::string_view c);
ScanResult scan_s_key(const Model& model, std::string_view a, std::string_view b, std::string_view c,
                      std::string_view d);

// The observations selected for a guide name, in hash_td order.
std::vector<std::string_view> selected_for(const Model& model, std::string_view name);

// One observation's record as the given collection builds it, or the
// failure text.
std::variant<Record, std::string> record_of(const Model& model, std::string_view observation,
                                            Collection collection);

// ["a", "b"] with the escapes of the debug form (ASCII).
std::string debug_list(const std::vector<std::string_view>& keys);
std::string quoted(std::string_view text);

// Text forms to compare the oracle's result with the program's, one line per
// key and per record: roles quoted, then the positions ("-" for none).
std::string dump(const Record& record);
// The program's record `number` of a Model, its role texts read back from the maps.
std::string dump(const Model& model, std::uint32_t number, const ReferenceRecord& record);
std::string dump(const RecordTexts& texts, std::uint32_t number, const ReferenceRecord& record);
std::string dump(const std::array<FamilyLists, 6>& families);
std::string dump(const Model& model, const ReferenceTable& table);  // "absent" for a family not stored

}  // namespace kz::oracle
