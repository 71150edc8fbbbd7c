#include "CAVI/lookup_functions.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>

#include "CAVI.hpp"
#include "CAVI/key_index.hpp"
#include "CAVI/key_lists.hpp"
#include "CAVI/utility.hpp"
#include "platform/fatal_error.hpp"
#include "platform/output.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

// Whether every key of a family has a position of its own (a key outside
// its array has none).
bool positions_distinct(const std::vector<RecordPosition>& positions) {
  if (std::find(positions.begin(), positions.end(), kNoPosition) != positions.end()) return false;
  const RecordPosition largest = positions.empty() ? 0 : *std::max_element(positions.begin(), positions.end());
  if (largest / 64 <= 2 * positions.size()) {
    std::vector<std::uint64_t> taken(largest / 64 + 1, 0);
    for (RecordPosition p : positions) {
      const std::uint64_t bit = std::uint64_t{1} << (p % 64);
      if (taken[p / 64] & bit) return false;
      taken[p / 64] |= bit;
    }
    return true;
  }
  std::vector<RecordPosition> sorted = positions;  // few keys spread over a long array
  pool::parallel_sort(sorted.begin(), sorted.end(), std::less<>());
  return std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end();
}

// Why a key of a family fails on its own, before its list: the key's split
// and its genes' lookups, as the walk over the family's keys meets them.
enum class KeyFailure : std::uint8_t { none, split, unmapped_gene };

// The text of a key's own failure: the collection's split text, or the
// gene lookup's; nothing for none.
const char* key_failure_text(KeyFailure failure, const char* split_text) {
  switch (failure) {
    case KeyFailure::split: return split_text;
    case KeyFailure::unmapped_gene: return "Failed to map gene to guides";
    case KeyFailure::none: break;
  }
  return nullptr;
}

// The failure of every key of a family, on the pool.
template <class FailureOf>
std::vector<KeyFailure> key_failures(std::size_t n, const FailureOf& failure_of) {
  std::vector<KeyFailure> failures(n);
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) failures[k] = failure_of(k);
  });
  return failures;
}

}  // namespace

struct ReferenceBuilder::State {
  const Model& m;
  EntryPositions positions;  // each family takes its own when it is made
  std::uint16_t unreadable_roles = 0;  // of all records
  bool tau_positions_distinct = false;
  bool malformed_observation = false;  // some observation key is not four parts
  // The lists of the families with lists, and their keys' own failures.
  FamilyLists x_lists, y_lists, r_lists, s_lists;
  std::vector<KeyFailure> y_failures, r_failures, s_failures;
  // Last: build() fills the members above.
  ObservationRecords built;

  explicit State(const Model& model) : m(model), positions(model), built(build(model)) {}

  // Builds the records, then every list. The lists are made in the order
  // that keeps the least memory in use at once: s and r first, when the
  // records are the only results yet, then x and y from the guide index,
  // which takes the last look at the observations.
  ObservationRecords build(const Model& model) {
    KeyIndex index(model);
    std::optional<ObservationNames> observations(std::in_place, model, index);
    ReturnedBuffer<std::uint32_t> sole_s_keys;  // freed by the s lists once read
    ObservationRecords records(model, index, *observations, positions, &sole_s_keys);
    tau_positions_distinct = positions_distinct(positions.t);
    std::vector<RecordPosition>().swap(positions.t);  // the records hold them now
    unreadable_roles = pool::parallel_reduce(
        records.records.size(), 4096, std::uint16_t{0},
        [&](std::size_t begin, std::size_t end) {
          std::uint16_t roles = 0;
          for (std::size_t i = begin; i < end; ++i) roles |= records.records[i].unreadable;
          return roles;
        },
        [](std::uint16_t a, std::uint16_t b) { return static_cast<std::uint16_t>(a | b); });

    // The r and s selections cut every observation key for every key, so
    // one malformed observation fails their first key and they list nothing.
    malformed_observation = observations->any_malformed;
    // Each finder's index goes as soon as its lists are made.
    s_lists = malformed_observation ? empty_lists(model.hash_s.size()) : kz::s_lists(model, index, *observations, sole_s_keys);
    sole_s_keys.release();
    index.s_keys.release_index();
    r_lists = malformed_observation ? empty_lists(model.hash_r.size()) : kz::r_lists(model, index, *observations);
    index.r_keys.release_index();
    y_failures = key_failures(model.hash_y.size(), [&](std::size_t k) {
      const KeyParts& parts = index.y_keys[k];
      if (!well_formed(parts)) return KeyFailure::split;
      return index.gene_entry_of(parts[0]) == kNoEntry ? KeyFailure::unmapped_gene : KeyFailure::none;
    });
    r_failures = key_failures(model.hash_r.size(), [&](std::size_t k) {
      return well_formed(index.r_keys.parts(static_cast<std::uint32_t>(k))) ? KeyFailure::none : KeyFailure::split;
    });
    s_failures = key_failures(model.hash_s.size(), [&](std::size_t k) {
      const KeyParts& parts = index.s_keys.parts(static_cast<std::uint32_t>(k));
      if (!well_formed(parts)) return KeyFailure::split;
      for (int g = 0; g < 3; ++g)
        if (index.gene_entry_of(parts[g]) == kNoEntry) return KeyFailure::unmapped_gene;
      return KeyFailure::none;
    });
    index.release_finders();
    index.r_keys = StoredKeyFinder();
    index.s_keys = StoredKeyFinder();

    GuideIndex guides(model, index, *observations);
    observations.reset();
    x_lists = kz::x_lists(model, index, guides);
    y_lists = kz::y_lists(model, index, guides);
    return records;
  }

  void print_list(std::string_view label, std::span<const std::uint32_t> obs) const {
    std::string line(label);
    line += '[';
    for (std::size_t i = 0; i < obs.size(); ++i) {
      if (i > 0) line += ", ";
      append_quoted(line, m.hash_td.key(obs[i]));
    }
    line += "]\n";
    print_stdout(line);
  }

  bool recorded(std::uint32_t o) const { return built.status[o] == RecordStatus::ok; }

  void check_records(std::span<const std::uint32_t> obs, Collection collection) const {
    for (std::uint32_t o : obs)
      if (!recorded(o)) fail_record(built.status[o], collection);
  }

  // The roles that some of these records cannot read.
  std::uint16_t unreadable_roles_of(std::span<const std::uint32_t> numbers) const {
    if (unreadable_roles == 0) return 0;
    return pool::parallel_reduce(
        numbers.size(), 4096, std::uint16_t{0},
        [&](std::size_t begin, std::size_t end) {
          std::uint16_t roles = 0;
          for (std::size_t i = begin; i < end; ++i) roles |= built.records[numbers[i]].unreadable;
          return roles;
        },
        [](std::uint16_t a, std::uint16_t b) { return static_cast<std::uint16_t>(a | b); });
  }

  // The family of keys with lists, as the walk over its keys gives it:
  // key by key, the key's own failure (key_failure(key): a text, or nothing),
  // with debug its list's line, then its records' failures.
  template <class KeyFailureText>
  FamilyReferences assemble(std::vector<RecordPosition> key_positions, FamilyLists lists,
                            const KeyFailureText& key_failure, std::string_view label, Collection collection) const {
    const std::size_t n = key_positions.size();
    if (m.debug) {
      for (std::size_t i = 0; i < n; ++i) {
        if (const char* text = key_failure(i)) fail_with_message(text);
        print_list(label, lists.list(i));
        check_records(lists.list(i), collection);
      }
    } else {
      // Nothing is printed: find the first failing key on the pool, then fail as the walk would there.
      const std::size_t failing = pool::first_index_where(n, 256, [&](std::size_t i) {
        const auto list = lists.list(i);
        return key_failure(i) != nullptr ||
               !std::all_of(list.begin(), list.end(), [&](std::uint32_t o) { return recorded(o); });
      });
      if (failing < n) {
        if (const char* text = key_failure(failing)) fail_with_message(text);
        check_records(lists.list(failing), collection);
      }
    }
    FamilyReferences family;
    family.shape = FamilyReferences::Shape::lists;
    family.offsets = std::move(lists.offsets);
    family.entries = std::move(lists.entries);
    family.unreadable_roles = unreadable_roles_of(family.entries);
    family.positions_distinct = positions_distinct(key_positions);
    family.positions = std::move(key_positions);
    return family;
  }

  // Fails as the walk over every observation's own record would, at the
  // first that could not be built.
  void check_every_record() const {
    const std::size_t n = built.status.size();
    // Checked on the pool: the first observation that fails is the one the walk meets first.
    const std::size_t first = pool::first_index_where(n, 4096, [&](std::size_t o) { return !recorded(static_cast<std::uint32_t>(o)); });
    if (first < n) fail_record(built.status[first], Collection::s);
  }
};

ReferenceBuilder::ReferenceBuilder(const Model& model) : state_(std::make_unique<State>(model)) {}

ReferenceBuilder::~ReferenceBuilder() = default;

RecordVector ReferenceBuilder::take_records() { return std::move(state_->built.records); }

FamilyReferences ReferenceBuilder::collect_all_x_keys() {
  State& st = *state_;
  return st.assemble(std::move(st.positions.x), std::move(st.x_lists), [](std::size_t) -> const char* { return nullptr; },
                     "update x : ", Collection::x);
}

FamilyReferences ReferenceBuilder::collect_all_y_keys() {
  State& st = *state_;
  // A y key names a gene and a sample; its list gathers the observations of
  // every guide of the gene, guide by guide, of every sample.
  auto key_failure = [&](std::size_t k) { return key_failure_text(st.y_failures[k], "Error collect_all_y_keys."); };
  return st.assemble(std::move(st.positions.y), std::move(st.y_lists), key_failure, "update y : ", Collection::y);
}

FamilyReferences ReferenceBuilder::collect_all_r_keys() {
  State& st = *state_;
  // The filter cuts every observation key for every r key: one malformed
  // observation fails the first r key.
  auto key_failure = [&](std::size_t k) -> const char* {
    if (const char* text = key_failure_text(st.r_failures[k], "Error collect_all_r_keys")) return text;
    return st.malformed_observation ? "Error collect_all_r_keys" : nullptr;
  };
  return st.assemble(std::move(st.positions.r), std::move(st.r_lists), key_failure, "update r : ", Collection::r);
}

FamilyReferences ReferenceBuilder::collect_all_s_keys() {
  State& st = *state_;
  // The selection cuts every observation key for every s key, after the
  // key's own split and gene lookups.
  auto key_failure = [&](std::size_t k) -> const char* {
    if (const char* text = key_failure_text(st.s_failures[k], "Error collect_all_s_keys")) return text;
    return st.malformed_observation ? "Error collect_all_s_keys" : nullptr;
  };
  return st.assemble(std::move(st.positions.s), std::move(st.s_lists), key_failure, "update s : ", Collection::s);
}

// Every observation under its own key, with its own record only.
FamilyReferences ReferenceBuilder::collect_all_tau_keys() {
  const State& st = *state_;
  const auto n = static_cast<std::uint32_t>(st.m.hash_td.size());
  if (st.m.debug) {
    for (std::uint32_t o = 0; o < n; ++o) {
      st.print_list("update s : ", std::span<const std::uint32_t>(&o, 1));
      st.check_records(std::span<const std::uint32_t>(&o, 1), Collection::s);
    }
  } else {
    st.check_every_record();
  }
  FamilyReferences family;
  family.shape = FamilyReferences::Shape::own_record;
  family.record_count = n;
  family.positions_distinct = st.tau_positions_distinct;
  family.unreadable_roles = st.unreadable_roles;
  return family;
}

FamilyReferences ReferenceBuilder::collect_all_mae_keys() {
  const State& st = *state_;
  const auto n = static_cast<std::uint32_t>(st.m.hash_td.size());
  if (st.m.debug) {
    std::vector<std::uint32_t> all(n);
    for (std::uint32_t o = 0; o < n; ++o) all[o] = o;
    st.print_list("update s : ", all);
  }
  st.check_every_record();
  FamilyReferences family;
  family.shape = FamilyReferences::Shape::all_records;
  family.record_count = n;
  family.unreadable_roles = st.unreadable_roles;
  return family;
}

ReferenceRecord collect_all_keys(const Model& model, std::string_view observation_key, Collection collection) {
  const KeyIndex index(model);
  const KeyParts parts = index.parse_observation(observation_key);
  RecordKeys keys;
  const RecordStatus status = find_record_keys(model, index, observation_key, parts, keys);
  if (status != RecordStatus::ok) fail_record(status, collection);
  const EntryPositions positions(model);
  const std::size_t o = model.hash_td.index_of(observation_key);
  return place_record(positions, index, o == KeyTable<Cell>::npos ? kNoPosition : positions.t[o], parts, keys);
}

std::string_view family_key_text(const Model& model, Family family, std::size_t k) {
  switch (family) {
    case Family::x: return model.hash_x.key(k);
    case Family::y: return model.hash_y.key(k);
    case Family::r: return model.hash_r.key(k);
    case Family::s: return model.hash_s.key(k);
    case Family::tau: return model.hash_td.key(k);
    case Family::mae: break;
  }
  return "all";
}

RecordTexts::RecordTexts(const Model& model) : model_(model), index_(std::make_unique<KeyIndex>(model)) {}

RecordTexts::~RecordTexts() = default;

std::optional<std::string_view> RecordTexts::role(std::uint32_t record, std::string_view code) const {
  const Model& m = model_;
  if (record >= m.hash_td.size()) return std::nullopt;
  const std::string_view t = m.hash_td.key(record);
  if (code == "t") return t;
  std::array<std::string_view, 4> p;
  if (!split_key(t, p)) return std::nullopt;
  for (int k = 0; k < 4; ++k)
    if (code == kRoleCodes[1 + k]) return p[k];
  const KeyIndex& index = *index_;
  const KeyParts parts = index.parse_observation(t);
  std::array<NameId, 3> genes;
  for (int k = 0; k < 3; ++k) {
    genes[k] = index.gene_of_guide(parts[k]);
    if (genes[k] == kNoName) return std::nullopt;
  }
  for (int k = 0; k < 3; ++k)
    if (code == kRoleCodes[5 + k]) {
      const std::uint32_t y = index.find_y_key(m, genes[k], parts[3], p[3]);
      if (y == kNoEntry) return std::nullopt;
      return m.hash_y.key(y);
    }
  auto found = [](const auto& map, const StoredKeyFinder::Result& result) -> std::optional<std::string_view> {
    if (result.outcome != StoredKeyFinder::Outcome::found) return std::nullopt;
    return map.key(result.entry);
  };
  if (code == "r") return found(m.hash_r, index.find_r_key({parts[0], parts[1], parts[2]}));
  if (code == "s") return found(m.hash_s, index.find_s_key(m, genes, parts[3], p[3]));
  return std::nullopt;
}

std::optional<std::string_view> record_role_text(const Model& model, std::uint32_t record, std::string_view code) {
  return RecordTexts(model).role(record, code);
}

std::vector<std::string_view> observation_keys_containing(const Model& model, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& entry : model.hash_td) {
    const std::string_view key = entry.first;
    // Every part but the last, each compared once: linear in the key.
    for (std::size_t start = 0, cut; (cut = key.find('_', start)) != std::string_view::npos; start = cut + 1)
      if (key.substr(start, cut - start) == name) {
        out.push_back(key);
        break;
      }
  }
  return out;
}

}  // namespace kz
