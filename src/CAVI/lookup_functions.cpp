#include "CAVI/lookup_functions.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <tuple>

#include "CAVI.hpp"
#include "CAVI/utility.hpp"
#include "absl/hash/hash.h"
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
  }
};

// Sets pos to the flat index of a 1-D position, or marks the role unreadable.
void place(ReferenceRecord& rec, Role role, const std::uint64_t* position, std::uint64_t length, std::uint64_t& pos) {
  if (position != nullptr && *position < length)
    pos = *position;
  else
    rec.unreadable |= ReferenceRecord::bit(role);
}

void place(ReferenceRecord& rec, Role role, const Cell* cell, std::uint64_t rows, std::uint64_t cols,
           std::uint64_t& pos) {
  if (cell != nullptr && cell->first < rows && cell->second < cols)
    pos = cell->first * cols + cell->second;
  else
    rec.unreadable |= ReferenceRecord::bit(role);
}

// The record of observation key t; find_s and find_r give the stored s and
// r keys as StoredKeyFinder::Result.
template <class FindS, class FindR>
RecordStatus build_record(const Model& m, const Shapes& shapes, const std::string& t, const Cell* t_cell,
                          const FindS& find_s, const FindR& find_r, ReferenceRecord& rec, std::string& scratch) {
  std::array<std::string_view, 4> p;
  if (!split_key(t, p)) return RecordStatus::malformed_key;
  std::array<const std::string*, 3> genes;
  for (int k = 0; k < 3; ++k) {
    genes[k] = find_value(m.guide_to_gene_map, p[k]);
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
  rec.t = &t;
  rec.r = r.key;
  rec.s = s.key;
  const std::array<const std::string**, 3> y_roles = {&rec.gl, &rec.hl, &rec.fl};
  const std::array<std::uint64_t*, 3> y_pos = {&rec.gl_pos, &rec.hl_pos, &rec.fl_pos};
  const std::array<Role, 3> y_role = {Role::gl, Role::hl, Role::fl};
  for (int k = 0; k < 3; ++k) {
    const std::array<std::string_view, 2> names = {*genes[k], p[3]};
    join_key(scratch, names);
    auto it = m.hash_y.find(as_key(scratch));
    if (it == m.hash_y.end()) return RecordStatus::no_y_key;
    *y_roles[k] = &it->first;
    place(rec, y_role[k], &it->second, shapes.y_rows, shapes.y_cols, *y_pos[k]);
  }
  place(rec, Role::t, t_cell, shapes.tau_rows, shapes.tau_cols, rec.t_pos);
  place(rec, Role::gi, find_value(m.hash_x, p[0]), shapes.x_len, rec.gi_pos);
  place(rec, Role::hj, find_value(m.hash_x, p[1]), shapes.x_len, rec.hj_pos);
  place(rec, Role::fk, find_value(m.hash_x, p[2]), shapes.x_len, rec.fk_pos);
  place(rec, Role::r, find_value(m.hash_r, *r.key), shapes.r_len, rec.r_pos);
  place(rec, Role::s, find_value(m.hash_s, *s.key), shapes.s_rows, shapes.s_cols, rec.s_pos);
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

// A hash of a sorted set of one to three names, with an optional sample.
std::uint64_t set_hash(std::string_view sample, std::span<const std::string_view> sorted_names) {
  absl::string_view n[3] = {};
  for (std::size_t i = 0; i < sorted_names.size(); ++i) n[i] = as_key(sorted_names[i]);
  return absl::Hash<std::tuple<std::size_t, absl::string_view, absl::string_view, absl::string_view,
                               absl::string_view>>{}(
      std::make_tuple(sorted_names.size(), as_key(sample), n[0], n[1], n[2]));
}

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

// Entries (hash, item) sorted; the items of one hash come in rising order.
using HashIndex = std::vector<std::pair<std::uint64_t, std::uint32_t>>;

// Hash -> the range of a sorted HashIndex that holds it.
using HashRanges = absl::flat_hash_map<std::uint64_t, std::pair<std::uint32_t, std::uint32_t>>;

HashRanges ranges_of(const HashIndex& index) {
  HashRanges ranges;
  for (std::size_t i = 0; i < index.size();) {
    std::size_t j = i;
    while (j < index.size() && index[j].first == index[i].first) ++j;
    ranges.emplace(index[i].first, std::make_pair(static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)));
    i = j;
  }
  return ranges;
}

template <class Visit>
void for_each_in_range(const HashIndex& index, const HashRanges& ranges, std::uint64_t hash, const Visit& visit) {
  auto it = ranges.find(hash);
  if (it == ranges.end()) return;
  for (std::uint32_t i = it->second.first; i < it->second.second; ++i) visit(index[i].second);
}

// The lists of all keys of a family, key i's list at [offsets[i], offsets[i+1]).
struct KeyLists {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> entries;
  std::span<const std::uint32_t> list(std::size_t i) const {
    return std::span<const std::uint32_t>(entries.data() + offsets[i], offsets[i + 1] - offsets[i]);
  }
};

std::uint32_t checked_count(std::size_t n) {
  // Record numbers and list offsets are 32-bit; more would not fit memory.
  if (n > std::numeric_limits<std::uint32_t>::max()) throw std::bad_alloc();
  return static_cast<std::uint32_t>(n);
}

}  // namespace

struct ReferenceBuilder::State {
  const Model& m;
  Shapes shapes;
  std::vector<const std::string*> td_keys;  // hash_td in iteration order
  std::vector<const Cell*> td_cells;
  std::vector<ReferenceRecord> records;
  std::vector<RecordStatus> status;
  bool any_malformed_observation = false;
  // guide part -> observations holding it (as a part other than the last)
  absl::flat_hash_map<absl::string_view, ObsList> by_guide;

  explicit State(const Model& model) : m(model), shapes(model) {}

  void index_observations();
  void build_records();

  void print_list(std::string_view label, std::span<const std::uint32_t> obs) const {
    std::string line(label);
    line += '[';
    for (std::size_t i = 0; i < obs.size(); ++i) {
      if (i > 0) line += ", ";
      append_quoted(line, *td_keys[obs[i]]);
    }
    line += "]\n";
    print_stdout(line);
  }

  void check_records(std::span<const std::uint32_t> obs, Collection collection) const {
    for (std::uint32_t o : obs)
      if (status[o] != RecordStatus::ok) fail_record(status[o], collection);
  }

  // Appends a key's list to the family and prints and checks it.
  void add_key(FamilyReferences& family, KeyReferences key, std::span<const std::uint32_t> obs,
               std::string_view label, Collection collection) const {
    if (m.debug) print_list(label, obs);
    check_records(obs, collection);
    key.begin = checked_count(family.entries.size());
    family.entries.insert(family.entries.end(), obs.begin(), obs.end());
    key.end = checked_count(family.entries.size());
    family.keys.push_back(key);
  }

  std::span<const std::uint32_t> guide_list(std::string_view guide) const {
    auto it = by_guide.find(as_key(guide));
    if (it == by_guide.end()) return {};
    return it->second;
  }

  // r and s families: every key's list, made at the first key that needs one.
  KeyLists r_lists;
  bool r_lists_built = false;
  void build_r_lists();
  KeyLists s_lists;
  bool s_lists_built = false;
  void build_s_lists();
};

void ReferenceBuilder::State::index_observations() {
  td_keys.reserve(m.hash_td.size());
  td_cells.reserve(m.hash_td.size());
  checked_count(m.hash_td.size());
  for (const auto& [key, cell] : m.hash_td) {
    const auto o = static_cast<std::uint32_t>(td_keys.size());
    td_keys.push_back(&key);
    td_cells.push_back(&cell);
    if (count_parts(key) != 4) any_malformed_observation = true;
    for_each_guide_part(key, [&](std::string_view part) { by_guide[as_key(part)].push_back(o); });
  }
}

void ReferenceBuilder::State::build_records() {
  std::vector<const std::string*> r_keys, s_keys;
  r_keys.reserve(m.hash_r.size());
  s_keys.reserve(m.hash_s.size());
  for (const auto& entry : m.hash_r) r_keys.push_back(&entry.first);
  for (const auto& entry : m.hash_s) s_keys.push_back(&entry.first);
  const StoredKeyFinder r_finder(r_keys, 3);
  const StoredKeyFinder s_finder(s_keys, 4);
  auto find_s = [&](std::span<const std::string_view> names, std::string& scratch) {
    join_key(scratch, names);
    auto exact = m.hash_s.find(as_key(scratch));
    return s_finder.find(names, exact == m.hash_s.end() ? nullptr : &exact->first);
  };
  auto find_r = [&](std::span<const std::string_view> names, std::string& scratch) {
    join_key(scratch, names);
    auto exact = m.hash_r.find(as_key(scratch));
    return r_finder.find(names, exact == m.hash_r.end() ? nullptr : &exact->first);
  };
  records.resize(td_keys.size());
  status.resize(td_keys.size());
  pool::parallel_for(td_keys.size(), 512, [&](std::size_t begin, std::size_t end) {
    std::string scratch;
    for (std::size_t o = begin; o < end; ++o)
      status[o] = build_record(m, shapes, *td_keys[o], td_cells[o], find_s, find_r, records[o], scratch);
  });
}

// An observation belongs to r key a_b_c when each of its three guides
// equals one of a, b and c. Observations are indexed by the set of their
// distinct guides; an r key's candidates are those of the subsets of its
// own names, checked exactly.
void ReferenceBuilder::State::build_r_lists() {
  HashIndex guide_sets(td_keys.size());
  pool::parallel_for(td_keys.size(), 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) {
      std::array<std::string_view, 4> p;
      split_key(*td_keys[o], p);  // every observation key is well-formed here
      std::array<std::string_view, 3> names = {p[0], p[1], p[2]};
      std::size_t n = distinct_sorted(names);
      guide_sets[o] = {set_hash({}, std::span<const std::string_view>(names.data(), n)), static_cast<std::uint32_t>(o)};
    }
  });
  pool::parallel_sort(guide_sets.begin(), guide_sets.end(), std::less<>());
  const HashRanges ranges = ranges_of(guide_sets);

  std::vector<const std::string*> r_keys;
  r_keys.reserve(m.hash_r.size());
  for (const auto& entry : m.hash_r) r_keys.push_back(&entry.first);
  const std::size_t nr = r_keys.size();
  const std::size_t piece = 1024;
  const std::size_t pieces = (nr + piece - 1) / piece;
  std::vector<ObsList> piece_entries(pieces);
  std::vector<std::uint64_t> lengths(nr, 0);
  pool::parallel_for(pieces, 1, [&](std::size_t first_piece, std::size_t last_piece) {
    ObsList candidates;
    for (std::size_t pc = first_piece; pc < last_piece; ++pc) {
      for (std::size_t ri = pc * piece; ri < std::min(nr, (pc + 1) * piece); ++ri) {
        std::array<std::string_view, 3> names;
        if (!split_key(*r_keys[ri], names)) continue;  // fails when its turn comes
        std::size_t n = distinct_sorted(names);
        candidates.clear();
        for_each_subset(names, n, [&](std::span<const std::string_view> subset) {
          for_each_in_range(guide_sets, ranges, set_hash({}, subset), [&](std::uint32_t o) { candidates.push_back(o); });
        });
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        auto is_name = [&](std::string_view part) {
          return std::find(names.begin(), names.begin() + n, part) != names.begin() + n;
        };
        for (std::uint32_t o : candidates) {
          std::array<std::string_view, 4> p;
          split_key(*td_keys[o], p);
          if (is_name(p[0]) && is_name(p[1]) && is_name(p[2])) {
            piece_entries[pc].push_back(o);
            ++lengths[ri];
          }
        }
      }
    }
  });
  r_lists.offsets.assign(nr + 1, 0);
  for (std::size_t ri = 0; ri < nr; ++ri) r_lists.offsets[ri + 1] = r_lists.offsets[ri] + lengths[ri];
  r_lists.entries.reserve(r_lists.offsets[nr]);
  for (const ObsList& part : piece_entries) r_lists.entries.insert(r_lists.entries.end(), part.begin(), part.end());
  r_lists_built = true;
}

// An observation belongs to s key g_h_f_l when its sample is l and each of
// its guides is listed under g, h or f. From the observation's side: each
// guide names the genes that list it (its owners); for each choice of one
// owner per guide, the s keys of sample l whose genes include the chosen
// ones are candidates, checked exactly.
void ReferenceBuilder::State::build_s_lists() {
  const std::size_t ns = m.hash_s.size();
  std::vector<std::array<std::string_view, 4>> s_parts(ns);
  std::vector<char> s_valid(ns, 0);
  HashIndex s_index;
  {
    std::size_t si = 0;
    for (const auto& entry : m.hash_s) {
      auto& p = s_parts[si];
      if (split_key(entry.first, p) && find_value(m.gene_to_guide_map, p[0]) &&
          find_value(m.gene_to_guide_map, p[1]) && find_value(m.gene_to_guide_map, p[2])) {
        s_valid[si] = 1;
        std::array<std::string_view, 3> genes = {p[0], p[1], p[2]};
        std::size_t n = distinct_sorted(genes);
        for_each_subset(genes, n, [&](std::span<const std::string_view> subset) {
          s_index.emplace_back(set_hash(p[3], subset), static_cast<std::uint32_t>(si));
        });
      }
      ++si;
    }
  }
  pool::parallel_sort(s_index.begin(), s_index.end(), std::less<>());
  const HashRanges s_ranges = ranges_of(s_index);

  absl::flat_hash_map<absl::string_view, std::vector<std::string_view>> owners;
  for (const auto& [gene, guides] : m.gene_to_guide_map)
    for (const std::string& guide : guides) {
      auto& list = owners[as_key(guide)];
      if (std::find(list.begin(), list.end(), gene) == list.end()) list.push_back(gene);
    }
  auto owners_of = [&](std::string_view guide) -> const std::vector<std::string_view>* {
    auto it = owners.find(as_key(guide));
    return it == owners.end() ? nullptr : &it->second;
  };

  // (s key, observation) pairs, made in observation order piece by piece.
  const std::size_t n_obs = td_keys.size();
  const std::size_t piece = 8192;
  const std::size_t pieces = (n_obs + piece - 1) / piece;
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> found(pieces);
  pool::parallel_for(pieces, 1, [&](std::size_t first_piece, std::size_t last_piece) {
    std::vector<std::uint32_t> candidates;
    for (std::size_t pc = first_piece; pc < last_piece; ++pc) {
      auto& out = found[pc];
      for (std::size_t o = pc * piece; o < std::min(n_obs, (pc + 1) * piece); ++o) {
        std::array<std::string_view, 4> p;
        split_key(*td_keys[o], p);
        std::array<const std::vector<std::string_view>*, 3> own;
        bool owned = true;
        std::size_t combos = 1;
        for (int k = 0; k < 3; ++k) {
          own[k] = owners_of(p[k]);
          if (own[k] == nullptr) owned = false;
          else combos *= own[k]->size();
        }
        if (!owned) continue;
        candidates.clear();
        if (combos <= 64) {
          for (std::string_view a : *own[0])
            for (std::string_view b : *own[1])
              for (std::string_view c : *own[2]) {
                std::array<std::string_view, 3> genes = {a, b, c};
                std::size_t n = distinct_sorted(genes);
                for_each_in_range(s_index, s_ranges,
                                  set_hash(p[3], std::span<const std::string_view>(genes.data(), n)),
                                  [&](std::uint32_t si) { candidates.push_back(si); });
              }
          std::sort(candidates.begin(), candidates.end());
          candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        } else {
          for (std::uint32_t si = 0; si < ns; ++si)
            if (s_valid[si]) candidates.push_back(si);
        }
        for (std::uint32_t si : candidates) {
          const auto& sp = s_parts[si];
          if (sp[3] != p[3]) continue;
          bool selected = true;
          for (int k = 0; k < 3 && selected; ++k) {
            const auto& o_k = *own[k];
            selected = std::find(o_k.begin(), o_k.end(), sp[0]) != o_k.end() ||
                       std::find(o_k.begin(), o_k.end(), sp[1]) != o_k.end() ||
                       std::find(o_k.begin(), o_k.end(), sp[2]) != o_k.end();
          }
          if (selected) out.emplace_back(si, static_cast<std::uint32_t>(o));
        }
      }
    }
  });

  // Gather by s key; the observations of each key stay in hash_td order.
  auto& offsets = s_lists.offsets;
  offsets.assign(ns + 1, 0);
  for (const auto& out : found)
    for (const auto& [si, o] : out) ++offsets[si + 1];
  for (std::size_t si = 0; si < ns; ++si) offsets[si + 1] += offsets[si];
  s_lists.entries.resize(offsets[ns]);
  std::vector<std::uint64_t> fill(offsets.begin(), offsets.end() - 1);
  for (const auto& out : found)
    for (const auto& [si, o] : out) s_lists.entries[fill[si]++] = o;
  s_lists_built = true;
}

ReferenceBuilder::ReferenceBuilder(const Model& model) : state_(std::make_unique<State>(model)) {
  state_->index_observations();
  state_->build_records();
}

ReferenceBuilder::~ReferenceBuilder() = default;

std::vector<ReferenceRecord> ReferenceBuilder::take_records() { return std::move(state_->records); }

FamilyReferences ReferenceBuilder::collect_all_x_keys() {
  State& st = *state_;
  FamilyReferences family;
  family.keys.reserve(st.m.hash_x.size());
  for (const auto& [key, position] : st.m.hash_x) {
    KeyReferences entry{key, position, position < st.shapes.x_len};
    st.add_key(family, entry, st.guide_list(key), "update x : ", Collection::x);
  }
  return family;
}

FamilyReferences ReferenceBuilder::collect_all_y_keys() {
  State& st = *state_;
  FamilyReferences family;
  family.keys.reserve(st.m.hash_y.size());
  ObsList list;
  for (const auto& [key, cell] : st.m.hash_y) {
    std::array<std::string_view, 2> parts;
    if (!split_key(key, parts)) fail_with_message("Error collect_all_y_keys.");
    list.clear();
    for (const std::string& guide : gene_to_guides(st.m, parts[0])) {
      auto obs = st.guide_list(guide);
      list.insert(list.end(), obs.begin(), obs.end());
    }
    const bool inside = cell.first < st.shapes.y_rows && cell.second < st.shapes.y_cols;
    KeyReferences entry{key, inside ? cell.first * st.shapes.y_cols + cell.second : 0, inside};
    st.add_key(family, entry, list, "update y : ", Collection::y);
  }
  return family;
}

FamilyReferences ReferenceBuilder::collect_all_r_keys() {
  State& st = *state_;
  FamilyReferences family;
  family.keys.reserve(st.m.hash_r.size());
  std::size_t ri = 0;
  for (const auto& [key, position] : st.m.hash_r) {
    std::array<std::string_view, 3> names;
    if (!split_key(key, names)) fail_with_message("Error collect_all_r_keys");
    // The filter splits every observation key for every r key.
    if (st.any_malformed_observation) fail_with_message("Error collect_all_r_keys");
    if (!st.r_lists_built) st.build_r_lists();
    KeyReferences entry{key, position, position < st.shapes.r_len};
    st.add_key(family, entry, st.r_lists.list(ri), "update r : ", Collection::r);
    ++ri;
  }
  return family;
}

FamilyReferences ReferenceBuilder::collect_all_s_keys() {
  State& st = *state_;
  FamilyReferences family;
  family.keys.reserve(st.m.hash_s.size());
  std::size_t si = 0;
  for (const auto& [key, cell] : st.m.hash_s) {
    std::array<std::string_view, 4> parts;
    if (!split_key(key, parts)) fail_with_message("Error collect_all_s_keys");
    for (int k = 0; k < 3; ++k) gene_to_guides(st.m, parts[k]);
    // The selection splits every observation key for every s key.
    if (st.any_malformed_observation) fail_with_message("Error collect_all_s_keys");
    if (!st.s_lists_built) st.build_s_lists();
    const bool inside = cell.first < st.shapes.s_rows && cell.second < st.shapes.s_cols;
    KeyReferences entry{key, inside ? cell.first * st.shapes.s_cols + cell.second : 0, inside};
    st.add_key(family, entry, st.s_lists.list(si), "update s : ", Collection::s);
    ++si;
  }
  return family;
}

FamilyReferences ReferenceBuilder::collect_all_tau_keys() {
  State& st = *state_;
  FamilyReferences family;
  family.spans_are_records = true;
  family.keys.reserve(st.td_keys.size());
  for (std::uint32_t o = 0; o < st.td_keys.size(); ++o) {
    if (st.m.debug) st.print_list("update s : ", std::span<const std::uint32_t>(&o, 1));
    if (st.status[o] != RecordStatus::ok) fail_record(st.status[o], Collection::s);
    const Cell& cell = *st.td_cells[o];
    const bool inside = cell.first < st.shapes.tau_rows && cell.second < st.shapes.tau_cols;
    family.keys.push_back({*st.td_keys[o], inside ? cell.first * st.shapes.tau_cols + cell.second : 0, inside, o, o + 1});
  }
  std::vector<std::uint64_t> positions;
  positions.reserve(family.keys.size());
  for (const KeyReferences& key : family.keys)
    if (key.has_position) positions.push_back(key.position);
  pool::parallel_sort(positions.begin(), positions.end(), std::less<>());
  family.positions_distinct = std::adjacent_find(positions.begin(), positions.end()) == positions.end();
  return family;
}

FamilyReferences ReferenceBuilder::collect_all_mae_keys() {
  State& st = *state_;
  FamilyReferences family;
  family.spans_are_records = true;
  const auto n = static_cast<std::uint32_t>(st.td_keys.size());
  if (st.m.debug) {
    ObsList all(n);
    for (std::uint32_t o = 0; o < n; ++o) all[o] = o;
    st.print_list("update s : ", all);
  }
  for (std::uint32_t o = 0; o < n; ++o)
    if (st.status[o] != RecordStatus::ok) fail_record(st.status[o], Collection::s);
  family.keys.push_back({"all", 0, false, 0, n});
  return family;
}

ReferenceRecord collect_all_keys(const Model& model, const std::string& observation_key, Collection collection) {
  Shapes shapes(model);
  auto find_s = [&](std::span<const std::string_view> n, std::string&) {
    const std::string* key = find_s_key(model, n[0], n[1], n[2], n[3]);
    return StoredKeyFinder::Result{key ? StoredKeyFinder::Outcome::found : StoredKeyFinder::Outcome::none, key};
  };
  auto find_r = [&](std::span<const std::string_view> n, std::string&) {
    const std::string* key = find_r_key(model, n[0], n[1], n[2]);
    return StoredKeyFinder::Result{key ? StoredKeyFinder::Outcome::found : StoredKeyFinder::Outcome::none, key};
  };
  ReferenceRecord record;
  std::string scratch;
  RecordStatus status = build_record(model, shapes, observation_key, find_value(model.hash_td, observation_key),
                                     find_s, find_r, record, scratch);
  if (status != RecordStatus::ok) fail_record(status, collection);
  return record;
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
