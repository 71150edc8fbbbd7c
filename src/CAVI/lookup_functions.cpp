#include "CAVI/lookup_functions.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <tuple>

#include "CAVI.hpp"
#include "CAVI/hash_groups.hpp"
#include "CAVI/utility.hpp"
#include "platform/fatal_error.hpp"
#include "platform/output.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

// Why an observation's record cannot be built, in the order of the checks.
enum class RecordStatus : std::uint8_t {
  ok,
  malformed_key,         // not four parts
  unmapped_guide,        // a guide missing from guide_to_gene_map
  s_scan_malformed,      // the s-key search met a key of the wrong part count
  no_s_key,
  r_scan_malformed,      // the r-key search met a key of the wrong part count
  no_r_key,
  no_y_key,              // a guide's gene with the sample is no key of hash_y
};

struct CollectionTexts {
  const char* split;
  const char* no_s;
  const char* no_r;
};

constexpr std::array<CollectionTexts, 4> kTexts = {{
    {"Error collect_all_x_keys", "Error find_s_keys in collect_all_x_keys", "Error find_r_keys in collect_all_x_keys"},
    {"Error collect_all_keys in collect_all_y_keys", "Error find_s_keys in collect_all_y_keys",
     "Error find_r_keys in collect_all_y_keys"},
    {"Error collect_all_keys in collect_all_r_keys", "Error find_s_keys in collect_all_r_keys",
     "Error find_r_keys in collect_all_r_keys"},
    {"Error collect_all_s_keys", "Error find_s_keys in collect_all_s_keys", "Error find_r_keys in collect_all_s_keys"},
}};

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

// The extents of the arrays, fixed once the Model is built.
struct Shapes {
  std::uint64_t x_len, r_len;
  std::uint64_t y_rows, y_cols, s_rows, s_cols, tau_rows, tau_cols;

  explicit Shapes(const Model& m) {
    x_len = m.all_x.read()->len();
    r_len = m.all_r.read()->len();
    auto y = m.all_y.read();
    y_rows = y->rows();
    y_cols = y->columns();
    auto s = m.all_s.read();
    s_rows = s->rows();
    s_cols = s->columns();
    auto tau = m.all_tau.read();
    tau_rows = tau->rows();
    tau_cols = tau->columns();
    // Records address every array with 32-bit positions.
    for (std::uint64_t extent : {x_len, r_len, y_rows * y_cols, s_rows * s_cols, tau_rows * tau_cols})
      if (extent > kMaxRecordArray) throw std::bad_alloc();
  }
};

// Sets pos to the flat index of a 1-D position, or marks the role unreadable.
void place(ReferenceRecord& rec, Role role, const std::uint64_t* position, std::uint64_t length, RecordPosition& pos) {
  if (position != nullptr && *position < length)
    pos = static_cast<RecordPosition>(*position);
  else
    rec.unreadable |= ReferenceRecord::bit(role);
}

void place(ReferenceRecord& rec, Role role, const Cell* cell, std::uint64_t rows, std::uint64_t cols,
           RecordPosition& pos) {
  if (cell != nullptr && cell->first < rows && cell->second < cols)
    pos = static_cast<RecordPosition>(cell->first * cols + cell->second);
  else
    rec.unreadable |= ReferenceRecord::bit(role);
}

// The record of observation key t; find_s and find_r give the stored s and
// r keys as StoredKeyFinder::Result.
template <class FindS, class FindR>
RecordStatus build_record(const Model& m, const Shapes& shapes, std::string_view t, const Cell* t_cell,
                          const FindS& find_s, const FindR& find_r, ReferenceRecord& rec, std::string& scratch) {
  std::array<std::string_view, 4> p;
  if (!split_key(t, p)) return RecordStatus::malformed_key;
  std::array<const std::string*, 3> genes;
  for (int k = 0; k < 3; ++k) {
    genes[k] = m.guide_to_gene_map.find_value(p[k]);
    if (genes[k] == nullptr) return RecordStatus::unmapped_guide;
  }
  const std::array<std::string_view, 4> s_names = {*genes[0], *genes[1], *genes[2], p[3]};
  StoredKeyFinder::Result s = find_s(s_names, scratch);
  if (s.outcome == StoredKeyFinder::Outcome::malformed) return RecordStatus::s_scan_malformed;
  if (s.outcome == StoredKeyFinder::Outcome::none) return RecordStatus::no_s_key;
  StoredKeyFinder::Result r = find_r(std::span<const std::string_view>(p.data(), 3), scratch);
  if (r.outcome == StoredKeyFinder::Outcome::malformed) return RecordStatus::r_scan_malformed;
  if (r.outcome == StoredKeyFinder::Outcome::none) return RecordStatus::no_r_key;

  rec = ReferenceRecord{};
  const std::array<RecordPosition*, 3> y_pos = {&rec.gl_pos, &rec.hl_pos, &rec.fl_pos};
  const std::array<Role, 3> y_role = {Role::gl, Role::hl, Role::fl};
  for (int k = 0; k < 3; ++k) {
    const std::array<std::string_view, 2> names = {*genes[k], p[3]};
    join_key(scratch, names);
    const std::size_t y = m.hash_y.index_of(scratch);
    if (y == KeyTable<Cell>::npos) return RecordStatus::no_y_key;
    place(rec, y_role[k], &m.hash_y.value(y), shapes.y_rows, shapes.y_cols, *y_pos[k]);
  }
  place(rec, Role::t, t_cell, shapes.tau_rows, shapes.tau_cols, rec.t_pos);
  place(rec, Role::gi, m.hash_x.find_value(p[0]), shapes.x_len, rec.gi_pos);
  place(rec, Role::hj, m.hash_x.find_value(p[1]), shapes.x_len, rec.hj_pos);
  place(rec, Role::fk, m.hash_x.find_value(p[2]), shapes.x_len, rec.fk_pos);
  place(rec, Role::r, &m.hash_r.value(r.entry), shapes.r_len, rec.r_pos);
  place(rec, Role::s, &m.hash_s.value(s.entry), shapes.s_rows, shapes.s_cols, rec.s_pos);
  return RecordStatus::ok;
}

// Calls visit(part) for every part but the last of a key, each distinct
// part once.
template <class Visit>
void for_each_guide_part(std::string_view key, const Visit& visit) {
  std::array<std::string_view, 8> seen;
  std::size_t seen_count = 0;
  std::vector<std::string_view> more;  // keys of many parts are rare
  std::size_t start = 0;
  while (true) {
    std::size_t cut = key.find('_', start);
    if (cut == std::string_view::npos) return;  // the last part is not visited
    std::string_view part = key.substr(start, cut - start);
    start = cut + 1;
    bool repeated = std::find(seen.begin(), seen.begin() + seen_count, part) != seen.begin() + seen_count ||
                    std::find(more.begin(), more.end(), part) != more.end();
    if (repeated) continue;
    if (seen_count < seen.size())
      seen[seen_count++] = part;
    else
      more.push_back(part);
    visit(part);
  }
}

using ObsList = std::vector<std::uint32_t>;

// The distinct names of three, sorted; returns how many.
std::size_t distinct_sorted(std::array<std::string_view, 3>& names) {
  std::sort(names.begin(), names.end());
  return static_cast<std::size_t>(std::unique(names.begin(), names.end()) - names.begin());
}

// Calls visit(subset) for every non-empty subset of the first n sorted names.
template <class Visit>
void for_each_subset(const std::array<std::string_view, 3>& names, std::size_t n, const Visit& visit) {
  for (unsigned mask = 1; mask < (1u << n); ++mask) {
    std::array<std::string_view, 3> subset;
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (mask & (1u << i)) subset[k++] = names[i];
    visit(std::span<const std::string_view>(subset.data(), k));
  }
}

// The lists of all keys of a family, key i's list at [offsets[i], offsets[i+1]).
struct KeyLists {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> entries;
  std::span<const std::uint32_t> list(std::size_t i) const {
    return std::span<const std::uint32_t>(entries.data() + offsets[i], offsets[i + 1] - offsets[i]);
  }
};

// The lists of keys 0..n-1, each made by fill(key, list) on the pool.
template <class Fill>
KeyLists gather_lists(std::size_t n, const Fill& fill) {
  const std::size_t piece = 1024;
  const std::size_t pieces = (n + piece - 1) / piece;
  std::vector<std::vector<std::uint32_t>> piece_entries(pieces);
  KeyLists lists;
  lists.offsets.assign(n + 1, 0);
  pool::parallel_for(pieces, 1, [&](std::size_t first_piece, std::size_t last_piece) {
    std::vector<std::uint32_t> list;
    for (std::size_t pc = first_piece; pc < last_piece; ++pc)
      for (std::size_t key = pc * piece; key < std::min(n, (pc + 1) * piece); ++key) {
        list.clear();
        fill(key, list);
        lists.offsets[key + 1] = list.size();
        piece_entries[pc].insert(piece_entries[pc].end(), list.begin(), list.end());
      }
  });
  for (std::size_t key = 0; key < n; ++key) lists.offsets[key + 1] += lists.offsets[key];
  lists.entries.reserve(lists.offsets[n]);
  for (auto& part : piece_entries) {
    lists.entries.insert(lists.entries.end(), part.begin(), part.end());
    std::vector<std::uint32_t>().swap(part);
  }
  return lists;
}

// Whether every key of the family has a position of its own (a key outside
// its array has none).
bool no_shared_positions(std::vector<RecordPosition> positions) {
  if (std::find(positions.begin(), positions.end(), kNoPosition) != positions.end()) return false;
  pool::parallel_sort(positions.begin(), positions.end(), std::less<>());
  return std::adjacent_find(positions.begin(), positions.end()) == positions.end();
}

std::uint32_t checked_count(std::size_t n) {
  // Record numbers and list offsets are 32-bit; more would not fit memory.
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  return static_cast<std::uint32_t>(n);
}

}  // namespace

struct ReferenceBuilder::State {
  const Model& m;
  Shapes shapes;
  std::vector<ReferenceRecord> records;
  std::vector<RecordStatus> status;
  bool any_malformed_observation = false;
  // Every distinct part but the last of every observation key, with its
  // observation, grouped by text: the observations that hold a guide.
  std::vector<std::string_view> part_text;
  std::vector<std::uint32_t> part_obs;
  HashGroups by_guide;

  explicit State(const Model& model) : m(model), shapes(model) {}

  void index_observations();
  void build_records();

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

  void check_records(std::span<const std::uint32_t> obs, Collection collection) const {
    for (std::uint32_t o : obs)
      if (status[o] != RecordStatus::ok) fail_record(status[o], collection);
  }

  // The first observation whose record could not be built, as a list of one
  // (or none), found on the pool.
  std::span<const std::uint32_t> first_unrecorded() const {
    const std::size_t n = m.hash_td.size();
    first_failed = static_cast<std::uint32_t>(pool::parallel_reduce(
        n, 4096, n,
        [&](std::size_t begin, std::size_t end) {
          for (std::size_t o = begin; o < end; ++o)
            if (status[o] != RecordStatus::ok) return o;
          return n;
        },
        [](std::size_t a, std::size_t b) { return std::min(a, b); }));
    if (first_failed == n) return {};
    return std::span<const std::uint32_t>(&first_failed, 1);
  }
  mutable std::uint32_t first_failed = 0;

  // The family of keys with lists, as the walk over its keys gives it:
  // key by key, the key's own failure (key_failure(key): a text, or nothing),
  // with debug its list's line, then its records' failures. Without debug
  // nothing is printed, so the first failing key is found on the pool.
  template <class KeyFailure>
  FamilyReferences assemble(std::vector<RecordPosition> positions, KeyLists lists, const KeyFailure& key_failure,
                            std::string_view label, Collection collection) const {
    const std::size_t n = positions.size();
    if (m.debug) {
      for (std::size_t i = 0; i < n; ++i) {
        if (const char* text = key_failure(i)) fail_with_message(text);
        print_list(label, lists.list(i));
        check_records(lists.list(i), collection);
      }
    } else {
      auto records_ok = [&](std::size_t i) {
        auto list = lists.list(i);
        return std::all_of(list.begin(), list.end(), [&](std::uint32_t o) { return status[o] == RecordStatus::ok; });
      };
      const std::size_t failing = pool::parallel_reduce(
          n, 256, n,
          [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i)
              if (key_failure(i) != nullptr || !records_ok(i)) return i;
            return n;
          },
          [](std::size_t a, std::size_t b) { return std::min(a, b); });
      if (failing < n) {
        if (const char* text = key_failure(failing)) fail_with_message(text);
        check_records(lists.list(failing), collection);
      }
    }
    checked_count(lists.entries.size());
    FamilyReferences family;
    family.shape = FamilyReferences::Shape::lists;
    family.offsets.resize(n + 1);
    for (std::size_t i = 0; i <= n; ++i) family.offsets[i] = static_cast<std::uint32_t>(lists.offsets[i]);
    family.entries = std::move(lists.entries);
    family.unreadable_roles = unreadable_roles_of(family.entries);
    family.positions_distinct = no_shared_positions(positions);
    family.positions = std::move(positions);
    return family;
  }

  std::uint16_t unreadable_roles_of_all() const {
    return pool::parallel_reduce(
        records.size(), 4096, std::uint16_t{0},
        [&](std::size_t begin, std::size_t end) {
          std::uint16_t roles = 0;
          for (std::size_t i = begin; i < end; ++i) roles |= records[i].unreadable;
          return roles;
        },
        [](std::uint16_t a, std::uint16_t b) { return static_cast<std::uint16_t>(a | b); });
  }

  // The roles that some of these records cannot read.
  std::uint16_t unreadable_roles_of(std::span<const std::uint32_t> numbers) const {
    return pool::parallel_reduce(
        numbers.size(), 4096, std::uint16_t{0},
        [&](std::size_t begin, std::size_t end) {
          std::uint16_t roles = 0;
          for (std::size_t i = begin; i < end; ++i) roles |= records[numbers[i]].unreadable;
          return roles;
        },
        [](std::uint16_t a, std::uint16_t b) { return static_cast<std::uint16_t>(a | b); });
  }

  void release_guide_index() {
    std::vector<std::string_view>().swap(part_text);
    std::vector<std::uint32_t>().swap(part_obs);
    by_guide = HashGroups();
  }

  // Appends the observations that hold `guide`, in hash_td order.
  void append_guide_list(std::string_view guide, ObsList& out) const {
    for (std::uint32_t item : by_guide.find(hash_text(guide), [&](std::uint32_t i) { return part_text[i] == guide; }))
      out.push_back(part_obs[item]);
  }

  // Every r key's (s key's) list, in the map's iteration order.
  KeyLists build_r_lists() const;
  KeyLists build_s_lists() const;
};

// A family whose every list is empty.
KeyLists empty_lists(std::size_t n) {
  KeyLists lists;
  lists.offsets.assign(n + 1, 0);
  return lists;
}

// The flat position of every key of an index map, in its iteration order
// (kNoPosition outside the array).
template <class Map, class Place>
std::vector<RecordPosition> positions_of(const Map& map, const Place& place) {
  std::vector<RecordPosition> positions(map.size());
  for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = place(map.value(i));
  return positions;
}

void ReferenceBuilder::State::index_observations() {
  checked_count(m.hash_td.size());
  const std::size_t n = m.hash_td.size();
  std::vector<std::uint64_t> offsets(n + 1, 0);
  std::vector<char> malformed(n, 0);
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      malformed[o] = count_parts(m.hash_td.key(o)) != 4;
      for_each_guide_part(m.hash_td.key(o), [&](std::string_view) { ++offsets[o + 1]; });
    }
  });
  for (std::size_t o = 0; o < n; ++o) offsets[o + 1] += offsets[o];
  any_malformed_observation = std::find(malformed.begin(), malformed.end(), 1) != malformed.end();
  part_text.resize(offsets[n]);
  part_obs.resize(offsets[n]);
  checked_count(offsets[n]);
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      std::uint64_t at = offsets[o];
      for_each_guide_part(m.hash_td.key(o), [&](std::string_view part) {
        part_text[at] = part;
        part_obs[at++] = static_cast<std::uint32_t>(o);
      });
    }
  });
  by_guide.build(
      part_text.size(), [&](std::size_t i) { return hash_text(part_text[i]); },
      [&](std::uint32_t i, std::uint32_t j) { return part_text[i] == part_text[j]; }, [](std::size_t) { return true; });
}

void ReferenceBuilder::State::build_records() {
  std::vector<std::string_view> r_keys(m.hash_r.size()), s_keys(m.hash_s.size());
  for (std::size_t i = 0; i < r_keys.size(); ++i) r_keys[i] = m.hash_r.key(i);
  for (std::size_t i = 0; i < s_keys.size(); ++i) s_keys[i] = m.hash_s.key(i);
  const StoredKeyFinder r_finder(std::move(r_keys), 3);
  const StoredKeyFinder s_finder(std::move(s_keys), 4);
  auto find_s = [&](std::span<const std::string_view> names, std::string& scratch) {
    join_key(scratch, names);
    return s_finder.find(names, m.hash_s.index_of(scratch));
  };
  auto find_r = [&](std::span<const std::string_view> names, std::string& scratch) {
    join_key(scratch, names);
    return r_finder.find(names, m.hash_r.index_of(scratch));
  };
  records.resize(m.hash_td.size());
  status.resize(m.hash_td.size());
  pool::parallel_for(m.hash_td.size(), 512, [&](std::size_t begin, std::size_t end) {
    std::string scratch;
    for (std::size_t o = begin; o < end; ++o)
      status[o] = build_record(m, shapes, m.hash_td.key(o), &m.hash_td.value(o), find_s, find_r, records[o], scratch);
  });
}

// An observation belongs to r key a_b_c when each of its three guides
// equals one of a, b and c, that is when the set of its distinct guides is
// a subset of {a, b, c}. Observations are grouped by that set; an r key's
// list is the union of the groups of its subsets.
KeyLists ReferenceBuilder::State::build_r_lists() const {
  auto guide_set = [&](std::uint32_t o, std::array<std::string_view, 3>& names) {
    std::array<std::string_view, 4> p;
    split_key(m.hash_td.key(o), p);  // every observation key is well-formed here
    names = {p[0], p[1], p[2]};
    return distinct_sorted(names);
  };
  // One table per set size: observations with a repeated guide are few,
  // so the tables that most subsets are looked up in stay small.
  std::vector<std::uint8_t> set_size(m.hash_td.size());
  pool::parallel_for(m.hash_td.size(), 4096, [&](std::size_t begin, std::size_t end) {
    std::array<std::string_view, 3> names;
    for (std::size_t o = begin; o < end; ++o) set_size[o] = static_cast<std::uint8_t>(guide_set(static_cast<std::uint32_t>(o), names));
  });
  std::array<HashGroups, 3> by_set;
  for (std::size_t k = 1; k <= 3; ++k)
    by_set[k - 1].build(
        m.hash_td.size(),
        [&](std::size_t o) {
          std::array<std::string_view, 3> names;
          std::size_t n = guide_set(static_cast<std::uint32_t>(o), names);
          return hash_names({}, std::span<const std::string_view>(names.data(), n));
        },
        [&](std::uint32_t a, std::uint32_t b) {
          std::array<std::string_view, 3> na, nb;
          guide_set(a, na);
          guide_set(b, nb);
          return std::equal(na.begin(), na.begin() + k, nb.begin());
        },
        [&](std::size_t o) { return set_size[o] == k; });

  return gather_lists(m.hash_r.size(), [&](std::size_t ri, ObsList& out) {
    std::array<std::string_view, 3> names;
    if (!split_key(m.hash_r.key(ri), names)) return;  // fails when its turn comes
    std::size_t n = distinct_sorted(names);
    for_each_subset(names, n, [&](std::span<const std::string_view> subset) {
      auto group = by_set[subset.size() - 1].find(hash_names({}, subset), [&](std::uint32_t o) {
        std::array<std::string_view, 3> own;
        std::size_t k = guide_set(o, own);
        return k == subset.size() && std::equal(subset.begin(), subset.end(), own.begin());
      });
      out.insert(out.end(), group.begin(), group.end());
    });
    std::sort(out.begin(), out.end());
  });
}

// An observation belongs to s key g_h_f_l when its sample is l and each of
// its guides is listed under g, h or f. Each guide names the genes that list
// it (its owners); for each choice of one owner per guide, the observation
// is filed under its sample and the set of chosen genes. An s key's list is
// the union of what is filed under its sample and the subsets of its genes.
KeyLists ReferenceBuilder::State::build_s_lists() const {
  // Genes are entries of gene_to_guide_map: one gene, one number.
  using Gene = std::uint32_t;
  constexpr Gene kNoGene = UINT32_MAX;
  const auto& genes_map = m.gene_to_guide_map;
  auto gene_text = [&](Gene g) { return g == kNoGene ? std::string_view() : genes_map.key(g); };
  KeyTable<std::uint32_t> guide_numbers;
  for (std::size_t g = 0; g < genes_map.size(); ++g)
    for (const std::string& guide : genes_map.value(g)) guide_numbers.try_emplace(guide, 0);
  std::vector<std::vector<Gene>> owners(guide_numbers.size());
  for (std::size_t g = 0; g < genes_map.size(); ++g)
    for (const std::string& guide : genes_map.value(g)) {
      auto& list = owners[guide_numbers.index_of(guide)];
      if (std::find(list.begin(), list.end(), g) == list.end()) list.push_back(static_cast<Gene>(g));
    }
  auto owners_of = [&](std::string_view guide) -> const std::vector<Gene>* {
    const std::size_t i = guide_numbers.index_of(guide);
    return i == KeyTable<std::uint32_t>::npos ? nullptr : &owners[i];
  };

  // One filing per observation and choice of owners.
  struct Filing {
    std::uint32_t o;
    std::uint32_t n;                           // distinct genes
    std::array<std::string_view, 3> genes;  // keys of gene_to_guide_map, sorted; the first n count
    std::string_view sample;

    std::array<std::string_view, 3> names() const { return genes; }
  };
  // Guides listed under very many genes would make too many choices; such
  // observations are checked against every s key instead.
  constexpr std::size_t kMaxChoices = 64;
  const std::size_t n_obs = m.hash_td.size();
  std::vector<std::uint64_t> offsets(n_obs + 1, 0);
  auto for_each_choice = [&](std::uint32_t o, const auto& visit) {
    std::array<std::string_view, 4> p;
    split_key(m.hash_td.key(o), p);
    std::array<const std::vector<Gene>*, 3> own;
    std::size_t choices = 1;
    for (int k = 0; k < 3; ++k) {
      own[k] = owners_of(p[k]);
      if (own[k] == nullptr) return std::size_t{0};
      choices *= own[k]->size();
    }
    if (choices > kMaxChoices) return choices;
    for (Gene a : *own[0])
      for (Gene b : *own[1])
        for (Gene c : *own[2]) {
          // One gene is one key of the map, so equal genes are equal numbers.
          std::array<Gene, 3> genes = {a, b, c};
          std::sort(genes.begin(), genes.end(), [&](Gene l, Gene r) { return gene_text(l) < gene_text(r); });
          const auto n = static_cast<std::uint32_t>(std::unique(genes.begin(), genes.end()) - genes.begin());
          for (std::uint32_t k = n; k < 3; ++k) genes[k] = kNoGene;
          visit(Filing{o, n, {gene_text(genes[0]), gene_text(genes[1]), gene_text(genes[2])}, p[3]});
        }
    return choices;
  };
  std::vector<char> many_choices(n_obs, 0);
  pool::parallel_for(n_obs, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      std::size_t choices = for_each_choice(static_cast<std::uint32_t>(o), [](const Filing&) {});
      if (choices > kMaxChoices) many_choices[o] = 1;
      else offsets[o + 1] = choices;
    }
  });
  for (std::size_t o = 0; o < n_obs; ++o) offsets[o + 1] += offsets[o];
  std::vector<Filing> filings(offsets[n_obs]);
  checked_count(filings.size());
  pool::parallel_for(n_obs, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      if (many_choices[o]) continue;
      std::uint64_t at = offsets[o];
      for_each_choice(static_cast<std::uint32_t>(o), [&](const Filing& f) { filings[at++] = f; });
    }
  });
  std::vector<std::uint32_t> hard;  // observations with too many choices
  for (std::size_t o = 0; o < n_obs; ++o)
    if (many_choices[o]) hard.push_back(static_cast<std::uint32_t>(o));

  auto same_filing = [&](const Filing& a, std::string_view sample, std::span<const std::string_view> genes) {
    const auto names = a.names();
    return a.sample == sample && a.n == genes.size() && std::equal(genes.begin(), genes.end(), names.begin());
  };
  // One table per number of distinct genes, as for the r lists.
  std::array<HashGroups, 3> filed;
  for (std::uint32_t k = 1; k <= 3; ++k)
    filed[k - 1].build(
        filings.size(),
        [&](std::size_t i) {
          const auto names = filings[i].names();
          return hash_names(filings[i].sample, std::span<const std::string_view>(names.data(), filings[i].n));
        },
        [&](std::uint32_t i, std::uint32_t j) {
          const Filing& b = filings[j];
          const auto names = b.names();
          return same_filing(filings[i], b.sample, std::span<const std::string_view>(names.data(), b.n));
        },
        [&](std::size_t i) { return filings[i].n == k; });

  return gather_lists(m.hash_s.size(), [&](std::size_t si, ObsList& out) {
    std::array<std::string_view, 4> p;
    if (!split_key(m.hash_s.key(si), p)) return;  // fails when its turn comes
    std::array<std::string_view, 3> genes = {p[0], p[1], p[2]};
    std::size_t n = distinct_sorted(genes);
    for_each_subset(genes, n, [&](std::span<const std::string_view> subset) {
      auto group = filed[subset.size() - 1].find(hash_names(p[3], subset),
                              [&](std::uint32_t i) { return same_filing(filings[i], p[3], subset); });
      for (std::uint32_t i : group) out.push_back(filings[i].o);
    });
    for (std::uint32_t o : hard) {
      std::array<std::string_view, 4> q;
      split_key(m.hash_td.key(o), q);
      bool selected = q[3] == p[3];
      for (int k = 0; k < 3 && selected; ++k) {
        const auto& own = *owners_of(q[k]);
        selected = std::any_of(own.begin(), own.end(), [&](Gene gene) {
          const std::string_view text = gene_text(gene);
          return text == p[0] || text == p[1] || text == p[2];
        });
      }
      if (selected) out.push_back(o);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  });
}

ReferenceBuilder::ReferenceBuilder(const Model& model) : state_(std::make_unique<State>(model)) {
  state_->index_observations();
  state_->build_records();
}

ReferenceBuilder::~ReferenceBuilder() = default;

std::vector<ReferenceRecord> ReferenceBuilder::take_records() { return std::move(state_->records); }

namespace {

// A 1-D position inside an array of `length`, or kNoPosition.
RecordPosition inside(std::uint64_t position, std::uint64_t length) {
  return position < length ? static_cast<RecordPosition>(position) : kNoPosition;
}

// The flat index of a cell inside a rows x cols array, or kNoPosition.
RecordPosition inside(const Cell& c, std::uint64_t rows, std::uint64_t cols) {
  return c.first < rows && c.second < cols ? static_cast<RecordPosition>(c.first * cols + c.second) : kNoPosition;
}

}  // namespace

FamilyReferences ReferenceBuilder::collect_all_x_keys() {
  const State& st = *state_;
  const auto& map = st.m.hash_x;
  auto positions = positions_of(map, [&](std::uint64_t p) { return inside(p, st.shapes.x_len); });
  KeyLists lists = gather_lists(map.size(), [&](std::size_t i, ObsList& out) { st.append_guide_list(map.key(i), out); });
  return st.assemble(std::move(positions), std::move(lists), [](std::size_t) -> const char* { return nullptr; },
                     "update x : ", Collection::x);
}

FamilyReferences ReferenceBuilder::collect_all_y_keys() {
  const State& st = *state_;
  const auto& map = st.m.hash_y;
  auto positions = positions_of(map, [&](const Cell& c) { return inside(c, st.shapes.y_rows, st.shapes.y_cols); });
  // A y key names a gene and a sample; its list gathers the observations of
  // every guide of the gene, guide by guide, of every sample.
  auto guides_of = [&](std::size_t i) -> const std::vector<std::string>* {
    std::array<std::string_view, 2> parts;
    if (!split_key(map.key(i), parts)) return nullptr;
    return st.m.gene_to_guide_map.find_value(parts[0]);
  };
  KeyLists lists = gather_lists(map.size(), [&](std::size_t i, ObsList& out) {
    if (const auto* guides = guides_of(i))
      for (const std::string& guide : *guides) st.append_guide_list(guide, out);
  });
  auto key_failure = [&](std::size_t i) -> const char* {
    std::array<std::string_view, 2> parts;
    if (!split_key(map.key(i), parts)) return "Error collect_all_y_keys.";
    if (st.m.gene_to_guide_map.find_value(parts[0]) == nullptr) return "Failed to map gene to guides";
    return nullptr;
  };
  FamilyReferences family =
      st.assemble(std::move(positions), std::move(lists), key_failure, "update y : ", Collection::y);
  state_->release_guide_index();  // only the x and y lists use it
  return family;
}

FamilyReferences ReferenceBuilder::collect_all_r_keys() {
  const State& st = *state_;
  const auto& map = st.m.hash_r;
  auto positions = positions_of(map, [&](std::uint64_t p) { return inside(p, st.shapes.r_len); });
  // The filter splits every observation key for every r key, so one
  // malformed observation fails the first r key.
  KeyLists lists = st.any_malformed_observation ? empty_lists(map.size()) : st.build_r_lists();
  auto key_failure = [&](std::size_t i) -> const char* {
    std::array<std::string_view, 3> names;
    if (!split_key(map.key(i), names) || st.any_malformed_observation) return "Error collect_all_r_keys";
    return nullptr;
  };
  return st.assemble(std::move(positions), std::move(lists), key_failure, "update r : ", Collection::r);
}

FamilyReferences ReferenceBuilder::collect_all_s_keys() {
  const State& st = *state_;
  const auto& map = st.m.hash_s;
  auto positions = positions_of(map, [&](const Cell& c) { return inside(c, st.shapes.s_rows, st.shapes.s_cols); });
  // The selection splits every observation key for every s key.
  KeyLists lists = st.any_malformed_observation ? empty_lists(map.size()) : st.build_s_lists();
  auto key_failure = [&](std::size_t i) -> const char* {
    std::array<std::string_view, 4> parts;
    if (!split_key(map.key(i), parts)) return "Error collect_all_s_keys";
    for (int k = 0; k < 3; ++k)
      if (st.m.gene_to_guide_map.find_value(parts[k]) == nullptr) return "Failed to map gene to guides";
    if (st.any_malformed_observation) return "Error collect_all_s_keys";
    return nullptr;
  };
  return st.assemble(std::move(positions), std::move(lists), key_failure, "update s : ", Collection::s);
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
    st.check_records(st.first_unrecorded(), Collection::s);
  }
  FamilyReferences family;
  family.shape = FamilyReferences::Shape::own_record;
  family.record_count = n;
  std::vector<RecordPosition> positions(n);
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      const ReferenceRecord& rec = st.records[o];
      positions[o] = rec.readable(ReferenceRecord::bit(Role::t)) ? rec.t_pos : kNoPosition;
    }
  });
  family.positions_distinct = no_shared_positions(std::move(positions));
  family.unreadable_roles = st.unreadable_roles_of_all();
  return family;
}

FamilyReferences ReferenceBuilder::collect_all_mae_keys() {
  const State& st = *state_;
  const auto n = static_cast<std::uint32_t>(st.m.hash_td.size());
  if (st.m.debug) {
    ObsList all(n);
    for (std::uint32_t o = 0; o < n; ++o) all[o] = o;
    st.print_list("update s : ", all);
  }
  st.check_records(st.first_unrecorded(), Collection::s);
  FamilyReferences family;
  family.shape = FamilyReferences::Shape::all_records;
  family.record_count = n;
  family.unreadable_roles = st.unreadable_roles_of_all();
  return family;
}

ReferenceRecord collect_all_keys(const Model& model, std::string_view observation_key, Collection collection) {
  Shapes shapes(model);
  auto result_of = [](const std::optional<StoredKey>& key) {
    return key ? StoredKeyFinder::Result{StoredKeyFinder::Outcome::found, key->entry}
               : StoredKeyFinder::Result{StoredKeyFinder::Outcome::none, 0};
  };
  auto find_s = [&](std::span<const std::string_view> n, std::string&) {
    return result_of(find_s_key(model, n[0], n[1], n[2], n[3]));
  };
  auto find_r = [&](std::span<const std::string_view> n, std::string&) {
    return result_of(find_r_key(model, n[0], n[1], n[2]));
  };
  ReferenceRecord record;
  std::string scratch;
  RecordStatus status = build_record(model, shapes, observation_key, model.hash_td.find_value(observation_key),
                                     find_s, find_r, record, scratch);
  if (status != RecordStatus::ok) fail_record(status, collection);
  return record;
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

namespace {

std::vector<std::string_view> keys_in_order(const auto& map) {
  std::vector<std::string_view> keys(map.size());
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = map.key(i);
  return keys;
}

}  // namespace

RecordTexts::RecordTexts(const Model& model)
    : model_(model),
      r_finder_(std::make_unique<StoredKeyFinder>(keys_in_order(model.hash_r), 3)),
      s_finder_(std::make_unique<StoredKeyFinder>(keys_in_order(model.hash_s), 4)) {}

RecordTexts::~RecordTexts() = default;

std::optional<std::string_view> RecordTexts::role(std::uint32_t record, std::string_view code) const {
  const Model& m = model_;
  const std::string_view t = m.hash_td.key(record);
  std::array<std::string_view, 4> p;
  if (code == "t") return t;
  if (!split_key(t, p)) return std::nullopt;
  for (int k = 0; k < 4; ++k)
    if (code == kRoleCodes[1 + k]) return p[k];
  std::array<std::string_view, 4> genes;
  for (int k = 0; k < 3; ++k) {
    const std::string* gene = m.guide_to_gene_map.find_value(p[k]);
    if (gene == nullptr) return std::nullopt;
    genes[k] = *gene;
  }
  genes[3] = p[3];
  std::string joined;
  for (int k = 0; k < 3; ++k)
    if (code == kRoleCodes[5 + k]) {
      const std::array<std::string_view, 2> names = {genes[k], p[3]};
      join_key(joined, names);
      const std::size_t y = m.hash_y.index_of(joined);
      if (y == KeyTable<Cell>::npos) return std::nullopt;
      return m.hash_y.key(y);
    }
  auto found = [](const auto& map, const StoredKeyFinder::Result& result) -> std::optional<std::string_view> {
    if (result.outcome != StoredKeyFinder::Outcome::found) return std::nullopt;
    return map.key(result.entry);
  };
  if (code == "r") {
    const std::span<const std::string_view> names(p.data(), 3);
    join_key(joined, names);
    return found(m.hash_r, r_finder_->find(names, m.hash_r.index_of(joined)));
  }
  if (code == "s") {
    join_key(joined, genes);
    return found(m.hash_s, s_finder_->find(genes, m.hash_s.index_of(joined)));
  }
  return std::nullopt;
}

std::optional<std::string_view> record_role_text(const Model& model, std::uint32_t record, std::string_view code) {
  return RecordTexts(model).role(record, code);
}

std::vector<std::string_view> observation_keys_containing(const Model& model, std::string_view name) {
  std::vector<std::string_view> out;
  for (const auto& entry : model.hash_td) {
    bool holds = false;
    for_each_guide_part(entry.first, [&](std::string_view part) { holds = holds || part == name; });
    if (holds) out.push_back(entry.first);
  }
  return out;
}

}  // namespace kz
