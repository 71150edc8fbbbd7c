/*
 * Turns observation keys into records of flat array positions, in stages that build on each other.
 * EntryPositions works out where each index-map entry lives in its array, find_record_keys
 * resolves a key's parts to map entries or to the first step that fails, and place_record
 * exchanges those entries for positions. ObservationRecords runs the last two over a whole table
 * on the pool and stores a status instead of raising, which leaves fail_record to whoever needs
 * the broken record. Entry numbers found through KeyIndex index the EntryPositions vectors
 * unchecked, so both must come from the same Model.
 */
#include "CAVI/reference_records.hpp"

#include <algorithm>
#include <new>

#include "CAVI.hpp"
#include "CAVI/key_index.hpp"
#include "platform/fatal_error.hpp"
#include "platform/prefetch.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

// Only the failures worded differently per collection; fail_record holds the shared texts itself.
struct CollectionTexts {
  const char* split;
  const char* no_s;
  const char* no_r;
};

// Indexed by the numeric value of Collection, so the rows must stay in the order x, y, r, s.
constexpr std::array<CollectionTexts, 4> kTexts = {{
    {"Error collect_all_x_keys", "Error find_s_keys in collect_all_x_keys", "Error find_r_keys in collect_all_x_keys"},
    {"Error collect_all_keys in collect_all_y_keys", "Error find_s_keys in collect_all_y_keys",
     "Error find_r_keys in collect_all_y_keys"},
    {"Error collect_all_keys in collect_all_r_keys", "Error find_s_keys in collect_all_r_keys",
     "Error find_r_keys in collect_all_r_keys"},
    {"Error collect_all_s_keys", "Error find_s_keys in collect_all_s_keys", "Error find_r_keys in collect_all_s_keys"},
}};

// The position of every key of a table, on the pool.
template <class Table, class Place>
std::vector<RecordPosition> positions_of(const Table& table, const Place& place) {
  // Sized before the parallel loop: each block then writes only its own elements and needs no
  // lock.
  std::vector<RecordPosition> positions(table.size());
  pool::parallel_for(positions.size(), 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) positions[i] = place(table.value(i));
  });
  return positions;
}

// The range test comes before the narrowing: cut to 32 bits first, position 2^32 + 5 would pass as
// element 5.
RecordPosition inside(const Array1D& array, std::uint64_t position) {
  return array.contains(position) ? static_cast<RecordPosition>(position) : kNoPosition;
}

// Row and column are tested, not the flat index: with rows of 3 stored one after another, cell (0,
// 3) would land on (1, 0).
RecordPosition inside(const Array2D& array, const Cell& cell) {
  return array.contains(cell.first, cell.second) ? static_cast<RecordPosition>(array.flat_index(cell.first, cell.second))
                                                 : kNoPosition;
}

}  // namespace

// no_y_key has no text of its own: it leaves the switch and ends in the "None" failure.
[[noreturn]] void fail_record(RecordStatus status, Collection collection) {
  const CollectionTexts& texts = kTexts[static_cast<std::size_t>(collection)];
  switch (status) {
    case RecordStatus::malformed_key: fail_with_message(texts.split);
    case RecordStatus::unmapped_guide: fail_with_message("Failed to map guide to gene");
    case RecordStatus::s_scan_malformed: fail_with_message("Error find_s_key in utility");
    case RecordStatus::no_s_key: fail_with_message(texts.no_s);
    case RecordStatus::r_scan_malformed: fail_with_message("Error find_r_key in utility");
    case RecordStatus::no_r_key: fail_with_message(texts.no_r);
    case RecordStatus::no_y_key:
    case RecordStatus::ok: break;
  }
  fail_if_none();
}

EntryPositions::EntryPositions(const Model& m) {
  // The shapes are fixed once the Model is built; the guards are held while
  // the pool reads them.
  const auto x_array = m.all_x.read();
  const auto r_array = m.all_r.read();
  const auto y_array = m.all_y.read();
  const auto s_array = m.all_s.read();
  const auto t_array = m.all_tau.read();
  // Records address every array with 32-bit positions.
  for (std::uint64_t extent : {x_array->len(), r_array->len(), y_array->rows() * y_array->columns(),
                               s_array->rows() * s_array->columns(), t_array->rows() * t_array->columns()})
    if (extent > kMaxRecordArray) throw std::bad_alloc();
  // Must follow the extent check: with at most 4294967295 elements the last valid position is
  // 4294967294, so no real position equals kNoPosition.
  x = positions_of(m.hash_x, [&](std::uint64_t p) { return inside(*x_array, p); });
  r = positions_of(m.hash_r, [&](std::uint64_t p) { return inside(*r_array, p); });
  y = positions_of(m.hash_y, [&](const Cell& c) { return inside(*y_array, c); });
  s = positions_of(m.hash_s, [&](const Cell& c) { return inside(*s_array, c); });
  // Tested against all_tau alone; alpha, beta and D are read at the same position and so must
  // share its shape.
  t = positions_of(m.hash_td, [&](const Cell& c) { return inside(*t_array, c); });
}

// The order of the returns decides which failure is reported, so the steps cannot be swapped. On
// any status but ok, `keys` may be partly filled or still hold an earlier key's entries.
RecordStatus find_record_keys(const Model& m, const KeyIndex& index, std::string_view key, const KeyParts& parts,
                              RecordKeys& keys) {
  if (!well_formed(parts)) return RecordStatus::malformed_key;
  for (int k = 0; k < 3; ++k) {
    keys.genes[k] = index.gene_of_guide(parts[k]);
    if (keys.genes[k] == kNoName) return RecordStatus::unmapped_guide;
  }
  // The sample's text, only read for the keys joined by text (a gene
  // holding "_"): the key's text is left alone otherwise.
  const bool by_text = index.holds_separator(keys.genes[0]) || index.holds_separator(keys.genes[1]) ||
                       index.holds_separator(keys.genes[2]);
  // For "A_B_C_S1" the last separator is at 5, which gives "S1".
  const std::string_view sample = by_text ? key.substr(key.rfind('_') + 1) : std::string_view();
  const StoredKeyFinder::Result s = index.find_s_key(m, keys.genes, parts[3], sample);
  if (s.outcome == StoredKeyFinder::Outcome::malformed) return RecordStatus::s_scan_malformed;
  if (s.outcome == StoredKeyFinder::Outcome::none) return RecordStatus::no_s_key;
  // The r key is searched by the guides themselves, the s and y keys by their genes.
  const StoredKeyFinder::Result r = index.find_r_key({parts[0], parts[1], parts[2]});
  if (r.outcome == StoredKeyFinder::Outcome::malformed) return RecordStatus::r_scan_malformed;
  if (r.outcome == StoredKeyFinder::Outcome::none) return RecordStatus::no_r_key;
  keys.s = s.entry;
  keys.r = r.entry;
  keys.s_sole = s.sole;
  for (int k = 0; k < 3; ++k) {
    keys.y[k] = index.find_y_key(m, keys.genes[k], parts[3], sample);
    if (keys.y[k] == kNoEntry) return RecordStatus::no_y_key;
  }
  return RecordStatus::ok;
}

// Needs keys from a find_record_keys that returned ok, since the y, r and s entries are used as
// indexes without a test.
ReferenceRecord place_record(const EntryPositions& positions, const KeyIndex& index, RecordPosition t_position,
                             const KeyParts& parts, const RecordKeys& keys) {
  ReferenceRecord rec;
  auto place = [&](Role role, RecordPosition position, RecordPosition& pos) {
    // A missing position leaves the field at 0, which is also a real position, so readers must
    // consult the mask. With gi and hj missing, bits 1 and 2 give 6.
    if (position == kNoPosition)
      rec.unreadable |= ReferenceRecord::bit(role);
    else
      pos = position;
  };
  place(Role::t, t_position, rec.t_pos);
  const std::array<Role, 3> x_roles = {Role::gi, Role::hj, Role::fk};
  const std::array<RecordPosition*, 3> x_pos = {&rec.gi_pos, &rec.hj_pos, &rec.fk_pos};
  for (int k = 0; k < 3; ++k) {
    // A guide without an x entry does not fail the record; it only makes that role unreadable.
    const std::uint32_t x = index.x_entry_of(parts[k]);
    place(x_roles[k], x == kNoEntry ? kNoPosition : positions.x[x], *x_pos[k]);
  }
  const std::array<Role, 3> y_roles = {Role::gl, Role::hl, Role::fl};
  const std::array<RecordPosition*, 3> y_pos = {&rec.gl_pos, &rec.hl_pos, &rec.fl_pos};
  for (int k = 0; k < 3; ++k) place(y_roles[k], positions.y[keys.y[k]], *y_pos[k]);
  place(Role::r, positions.r[keys.r], rec.r_pos);
  place(Role::s, positions.s[keys.s], rec.s_pos);
  return rec;
}

ObservationRecords::ObservationRecords(const Model& m, const KeyIndex& index, const ObservationNames& observations,
                                       const EntryPositions& positions, ReturnedBuffer<std::uint32_t>* sole_s_keys) {
  const std::size_t n = observations.parts.size();
  records.resize(n);
  status.resize(n);
  if (sole_s_keys != nullptr) *sole_s_keys = ReturnedBuffer<std::uint32_t>(n);
  pool::parallel_for(n, 1024, [&](std::size_t begin, std::size_t end) {
    // A batch at a time: the lookups of all its records are asked for
    // first, so that their waits on memory overlap.
    constexpr std::size_t kBatch = 8;
    // Local to the block, so threads share no keys; slots are reused by the next batch.
    std::array<RecordKeys, kBatch> keys;
    for (std::size_t first = begin; first < end; first += kBatch) {
      const std::size_t last = std::min(end, first + kBatch);
      for (std::size_t o = first; o < last; ++o) index.prefetch_record_keys(observations.parts[o]);
      for (std::size_t o = first; o < last; ++o) {
        RecordKeys& k = keys[o - first];
        status[o] = find_record_keys(m, index, m.hash_td.key(o), observations.parts[o], k);
        const bool ok = status[o] == RecordStatus::ok;
        // Assigned before the `continue`, so failed records get kNoEntry too.
        if (sole_s_keys != nullptr) (*sole_s_keys)[o] = ok && k.s_sole ? k.s : kNoEntry;
        if (!ok) continue;
        // Only after the ok test: kNoEntry is no valid index.
        prefetch(&positions.r[k.r]);
        prefetch(&positions.s[k.s]);
      }
      // A failed record is skipped and gets no unreadable bit, so its status must be checked
      // before the record is used.
      for (std::size_t o = first; o < last; ++o)
        if (status[o] == RecordStatus::ok)
          records[o] = place_record(positions, index, positions.t[o], observations.parts[o], keys[o - first]);
    }
  });
}

}  // namespace kz
