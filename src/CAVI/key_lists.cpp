#include "CAVI/key_lists.hpp"

#include <algorithm>
#include <array>
#include <new>

#include "CAVI.hpp"
#include "platform/grouping.hpp"
#include "platform/hash_index.hpp"
#include "platform/hash_text.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

namespace {

// List offsets and record numbers are 32-bit; more would not fit memory.
std::uint32_t checked_count(std::uint64_t n) {
  if (n > UINT32_MAX) throw std::bad_alloc();
  return static_cast<std::uint32_t>(n);
}

// Lists whose sizes are known before they are filled: size_of(k), then
// fill(k, out) writes key k's list at out. Both run on the pool.
template <class Size, class Fill>
FamilyLists lists_of_sizes(std::size_t n, const Size& size_of, const Fill& fill) {
  FamilyLists lists;
  lists.offsets.assign(n + 1, 0);
  pool::parallel_for(n, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) lists.offsets[k + 1] = checked_count(size_of(k));
  });
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < n; ++k) {
    total += lists.offsets[k + 1];
    lists.offsets[k + 1] = checked_count(total);
  }
  lists.entries.resize(total);
  pool::parallel_for(n, 256, [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = begin; k < end; ++k) fill(k, lists.entries.data() + lists.offsets[k]);
  });
  return lists;
}

// Lists made by fill(k, out) on the pool, which appends key k's list to
// `out` (and may reorder what it appended, never what was there before);
// ahead(k) asks for what fill(k) will read, a few keys before its turn;
// release() runs once every list is made, before the lists are joined into
// one vector, to free what fill read.
template <class Ahead, class Fill, class Release>
FamilyLists gather_lists(std::size_t n, const Ahead& ahead, const Fill& fill, const Release& release) {
  constexpr std::size_t kAhead = 8;
  constexpr std::size_t kPiece = 1024;
  const std::size_t pieces = (n + kPiece - 1) / kPiece;
  std::vector<std::vector<std::uint32_t>> piece_entries(pieces);
  FamilyLists lists;
  lists.offsets.assign(n + 1, 0);
  pool::parallel_for(pieces, 1, [&](std::size_t first_piece, std::size_t last_piece) {
    // A piece is made in a buffer of the task and kept at its exact size.
    std::vector<std::uint32_t> piece;
    for (std::size_t pc = first_piece; pc < last_piece; ++pc) {
      piece.clear();
      for (std::size_t k = pc * kPiece; k < std::min(n, (pc + 1) * kPiece); ++k) {
        if (k + kAhead < n) ahead(k + kAhead);
        const std::size_t before = piece.size();
        fill(k, piece);
        lists.offsets[k + 1] = checked_count(piece.size() - before);
      }
      piece_entries[pc].assign(piece.begin(), piece.end());
    }
  });
  release();
  std::uint64_t total = 0;
  for (std::size_t k = 0; k < n; ++k) {
    total += lists.offsets[k + 1];
    lists.offsets[k + 1] = checked_count(total);
  }
  lists.entries.reserve(total);
  for (auto& part : piece_entries) {
    lists.entries.insert(lists.entries.end(), part.begin(), part.end());
    std::vector<std::uint32_t>().swap(part);
  }
  return lists;
}

// Calls visit(subset, size) for every non-empty subset of the first n
// names: the names of the subset in their order, the rest kNoName.
template <class Visit>
void for_each_subset(const std::array<std::uint32_t, 3>& names, std::size_t n, const Visit& visit) {
  for (unsigned mask = 1; mask < (1u << n); ++mask) {
    std::array<std::uint32_t, 3> subset = {kNoName, kNoName, kNoName};
    std::size_t k = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (mask & (1u << i)) subset[k++] = names[i];
    visit(subset, k);
  }
}

// Sorts three numbers and drops repeats; the first `count` stay, the rest
// become kNoName. Returns count.
std::size_t distinct_sorted(std::array<std::uint32_t, 3>& v) {
  sort_three(v);
  std::size_t count = 1;
  for (std::size_t i = 1; i < 3; ++i)
    if (v[i] != v[count - 1]) v[count++] = v[i];
  for (std::size_t i = count; i < 3; ++i) v[i] = kNoName;
  return count;
}

// The observations o < n with selected(o), rising, found on the pool.
template <class Selected>
std::vector<std::uint32_t> observations_where(std::size_t n, const Selected& selected) {
  std::vector<std::uint8_t> flags(n);
  pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t o = begin; o < end; ++o) flags[o] = selected(o) ? 1 : 0;
  });
  std::vector<std::uint32_t> found;
  for (std::size_t o = 0; o < n; ++o)
    if (flags[o]) found.push_back(static_cast<std::uint32_t>(o));
  return found;
}

}  // namespace

FamilyLists empty_lists(std::size_t n) {
  FamilyLists lists;
  lists.offsets.assign(n + 1, 0);
  return lists;
}

GuideIndex::GuideIndex(const Model& m, const KeyIndex& index, const ObservationNames& observations) {
  const std::size_t n = observations.parts.size();
  const std::size_t names = index.names.size();
  const auto& parts = observations.parts;

  // The names in the parts of malformed keys, each once per key. Such keys
  // are rare, and are cut here on the calling thread; a name's mark holds
  // the last observation it was seen in, so a key of many parts costs time
  // in its length only.
  std::vector<std::uint32_t> bad;  // the malformed observations, rising
  std::vector<std::uint32_t> bad_offsets(1, 0);
  std::vector<NameId> bad_names;
  if (observations.any_malformed) {
    std::vector<std::uint32_t> seen_in(names, kNoEntry);
    for (std::size_t o = 0; o < n; ++o) {
      if (well_formed(parts[o])) continue;
      const std::string_view key = m.hash_td.key(o);
      for (std::size_t start = 0, cut; (cut = key.find('_', start)) != std::string_view::npos; start = cut + 1) {
        const NameId name = index.names.find(key.substr(start, cut - start));  // the last part is no guide
        if (name == kNoName || seen_in[name] == o) continue;
        seen_in[name] = static_cast<std::uint32_t>(o);
        bad_names.push_back(name);
      }
      bad.push_back(static_cast<std::uint32_t>(o));
      bad_offsets.push_back(checked_count(bad_names.size()));
    }
  }
  // visit(name) for the distinct guide names of observation o; `cursor` is
  // the number of malformed observations before o.
  auto for_each_guide = [&](std::size_t o, std::size_t& cursor, const auto& visit) {
    const KeyParts& p = parts[o];
    if (!well_formed(p)) {
      for (std::uint32_t i = bad_offsets[cursor]; i < bad_offsets[cursor + 1]; ++i) visit(bad_names[i]);
      ++cursor;
      return;
    }
    if (p[0] != kNoName) visit(p[0]);
    if (p[1] != kNoName && p[1] != p[0]) visit(p[1]);
    if (p[2] != kNoName && p[2] != p[0] && p[2] != p[1]) visit(p[2]);
  };

  // A counting sort by name, stable in observation order: each piece of
  // observations counts its names, the counts give every piece its place
  // in each name's run, and the pieces fill their places. Fewer pieces
  // when there are very many names, so that the counts stay small.
  std::size_t pieces = std::clamp<std::size_t>(n / 8192, 1, 4 * static_cast<std::size_t>(pool::thread_count()));
  while (pieces > 1 && pieces * names > 2 * n + 65536) pieces /= 2;
  auto piece_begin = [&](std::size_t p) { return n * p / pieces; };
  std::vector<std::uint32_t> counts(pieces * names, 0);
  auto for_each_in_piece = [&](std::size_t p, const auto& visit) {
    std::size_t cursor = static_cast<std::size_t>(std::lower_bound(bad.begin(), bad.end(), piece_begin(p)) - bad.begin());
    for (std::size_t o = piece_begin(p); o < piece_begin(p + 1); ++o)
      for_each_guide(o, cursor, [&](NameId name) { visit(o, name); });
  };
  pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      std::uint32_t* piece_counts = counts.data() + p * names;
      for_each_in_piece(p, [&](std::size_t, NameId name) { ++piece_counts[name]; });
    }
  });
  offsets_.assign(names + 1, 0);
  std::uint64_t total = 0;
  for (std::size_t name = 0; name < names; ++name) {
    for (std::size_t p = 0; p < pieces; ++p) {
      std::uint32_t& count = counts[p * names + name];
      const std::uint32_t start = checked_count(total);
      total += count;
      count = start;
    }
    offsets_[name + 1] = checked_count(total);
  }
  observations_.resize(total);
  pool::parallel_for(pieces, 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t p = first; p < last; ++p) {
      std::uint32_t* next = counts.data() + p * names;
      for_each_in_piece(p, [&](std::size_t o, NameId name) { observations_[next[name]++] = static_cast<std::uint32_t>(o); });
    }
  });
}

std::span<const std::uint32_t> GuideIndex::observations_of(NameId name) const {
  if (name + std::size_t{1} >= offsets_.size()) return {};
  return std::span<const std::uint32_t>(observations_.data() + offsets_[name], offsets_[name + 1] - offsets_[name]);
}

FamilyLists x_lists(const Model& m, const KeyIndex& index, const GuideIndex& guides) {
  // An x key is never cut: one that holds "_" equals no guide part.
  auto list_of = [&](std::size_t k) { return guides.observations_of(index.names.find(m.hash_x.key(k))); };
  return lists_of_sizes(
      m.hash_x.size(), [&](std::size_t k) { return list_of(k).size(); },
      [&](std::size_t k, std::uint32_t* out) {
        const auto list = list_of(k);
        std::copy(list.begin(), list.end(), out);
      });
}

FamilyLists y_lists(const Model& m, const KeyIndex& index, const GuideIndex& guides) {
  // The guides of the key's gene; none for a key that fails at its turn.
  auto guides_of = [&](std::size_t k) -> std::span<const NameId> {
    const KeyParts& parts = index.y_keys[k];
    if (!well_formed(parts)) return {};
    const std::uint32_t gene = index.gene_entry_of(parts[0]);
    if (gene == kNoEntry) return {};
    return std::span<const NameId>(index.guides.data() + index.guide_offsets[gene],
                                   index.guide_offsets[gene + 1] - index.guide_offsets[gene]);
  };
  return lists_of_sizes(
      m.hash_y.size(),
      [&](std::size_t k) {
        std::uint64_t size = 0;
        for (NameId guide : guides_of(k)) size += guides.observations_of(guide).size();
        return size;
      },
      [&](std::size_t k, std::uint32_t* out) {
        for (NameId guide : guides_of(k)) {
          const auto list = guides.observations_of(guide);
          out = std::copy(list.begin(), list.end(), out);
        }
      });
}

namespace {

// Which hashes some entry of a small index is filed under, as a bit per
// top 16 bits of the hash: a key skips, without touching the index, most
// lookups of subsets that nothing is filed under.
class HashFilter {
 public:
  void add(std::uint64_t hash) { bits_[hash >> 54] |= std::uint64_t{1} << (hash >> 48 & 63); }
  bool may_hold(std::uint64_t hash) const { return (bits_[hash >> 54] >> (hash >> 48 & 63) & 1) != 0; }

 private:
  std::array<std::uint64_t, 1024> bits_{};
};

// Lists filed by the observations themselves (see group_by_key).
FamilyLists lists_of_groups(KeyGroups groups) {
  FamilyLists lists;
  lists.offsets = std::move(groups.offsets);
  lists.entries = std::move(groups.items);
  return lists;
}

}  // namespace

// An observation belongs to r key a_b_c when each of its three guides
// equals one of a, b and c, that is when the set of its distinct guides is
// a subset of {a, b, c}. An observation of three distinct guides belongs to
// exactly the r keys of the same three names: it finds them itself, in the
// index of the stored keys. The few observations with a repeated guide are
// filed by their set, and an r key looks up the smaller subsets of its names.
FamilyLists r_lists(const Model& m, const KeyIndex& index, const ObservationNames& observations) {
  const auto& parts = observations.parts;
  const std::size_t n = parts.size();
  // The distinct guides, sorted; 0 for an observation that holds a name no
  // r key holds.
  auto guide_set = [&](std::size_t o, std::array<std::uint32_t, 3>& set) -> std::size_t {
    const KeyParts& p = parts[o];
    set = {p[0], p[1], p[2]};
    if (!well_formed(p) || p[0] == kNoName || p[1] == kNoName || p[2] == kNoName) return 0;
    return distinct_sorted(set);
  };
  constexpr std::size_t kAhead = 8;
  KeyGroups same = group_by_key(n, m.hash_r.size(), [&](std::size_t o, const auto& emit) {
    std::array<std::uint32_t, 3> set;
    if (o + kAhead < n && guide_set(o + kAhead, set) == 3) index.r_keys.prefetch({set[0], set[1], set[2], kNoName});
    if (guide_set(o, set) == 3) index.r_keys.for_each_arrangement({set[0], set[1], set[2], kNoName}, emit);
  });
  const std::vector<std::uint32_t> repeated = observations_where(n, [&](std::size_t o) {
    std::array<std::uint32_t, 3> set;
    const std::size_t size = guide_set(o, set);
    return size == 1 || size == 2;
  });
  if (repeated.empty()) return lists_of_groups(std::move(same));

  auto hash_of = [](const std::array<std::uint32_t, 3>& set) { return hash_numbers({set[0], set[1], set[2]}); };
  HashFilter filter;
  // Sets of one guide are rare: a mark per name spares most keys the
  // hashes of their one-name subsets.
  std::vector<std::uint8_t> filed_alone(index.names.size(), 0);
  for (std::uint32_t o : repeated) {
    std::array<std::uint32_t, 3> set;
    if (guide_set(o, set) == 1) filed_alone[set[0]] = 1;
    filter.add(hash_of(set));
  }
  using SetIndex = HashIndex<std::array<std::uint32_t, 3>>;
  std::array<SetIndex, 2> by_set;  // by set size, 1 and 2
  for (std::size_t k = 1; k <= 2; ++k)
    by_set[k - 1].build(
        repeated.size(),
        [&](std::size_t i) {
          std::array<std::uint32_t, 3> set;
          return guide_set(repeated[i], set) == k;
        },
        [&](std::size_t i) {
          std::array<std::uint32_t, 3> set;
          guide_set(repeated[i], set);
          return SetIndex::entry(hash_of(set), repeated[i], set);
        });
  return gather_lists(m.hash_r.size(), [](std::size_t) {}, [&](std::size_t e, std::vector<std::uint32_t>& out) {
    const KeyParts& key = index.r_keys.parts(static_cast<std::uint32_t>(e));
    if (!well_formed(key)) return;  // fails when its turn comes
    const std::size_t start = out.size();
    out.insert(out.end(), same.items.begin() + same.offsets[e], same.items.begin() + same.offsets[e + 1]);
    const std::size_t same_size = out.size();
    std::array<std::uint32_t, 3> names = {key[0], key[1], key[2]};
    const std::size_t count = distinct_sorted(names);
    for_each_subset(names, count, [&](const std::array<std::uint32_t, 3>& subset, std::size_t size) {
      if (size == 3 || (size == 1 && !filed_alone[subset[0]])) return;  // in `same`, or filed nowhere
      const std::uint64_t hash = hash_of(subset);
      if (!filter.may_hold(hash)) return;
      by_set[size - 1].for_each_candidate(hash, [&](std::uint32_t o, const std::array<std::uint32_t, 3>& set) {
        if (set == subset) out.push_back(o);
      });
    });
    // `same` is sorted and distinct
    if (out.size() > same_size) std::sort(out.begin() + static_cast<std::ptrdiff_t>(start), out.end());
  }, [&] { by_set = {}; });
}

// An observation belongs to s key g_h_f_l when its sample is l and each of
// its guides is listed under g, h or f. Each guide names the genes that list
// it (its owners); for each choice of one owner per guide, the observation
// is filed under its sample and the set of chosen genes. An s key's list is
// the union of what is filed under its sample and the subsets of its genes.
// A filing of three genes belongs to exactly the s keys of those genes and
// that sample, which the observation finds itself, in the index of the
// stored keys; the few filings of fewer genes are looked up by the keys.
FamilyLists s_lists(const Model& m, const KeyIndex& index, const ObservationNames& observations,
                    ReturnedBuffer<std::uint32_t>& found) {
  // Genes are entries of gene_to_guide_map: one gene, one number.
  const std::size_t names = index.names.size();
  const std::size_t genes = m.gene_to_guide_map.size();
  std::vector<std::uint32_t> owner_offsets(names + 1, 0);
  std::vector<std::uint32_t> owners;
  {
    // A gene that lists a guide twice owns it once: the mark holds the last
    // gene counted for each guide.
    std::vector<std::uint32_t> last(names, kNoEntry);
    auto for_each_owner = [&](const auto& visit) {
      std::fill(last.begin(), last.end(), kNoEntry);
      for (std::uint32_t g = 0; g < genes; ++g)
        for (std::uint32_t i = index.guide_offsets[g]; i < index.guide_offsets[g + 1]; ++i) {
          const NameId guide = index.guides[i];
          if (last[guide] == g) continue;
          last[guide] = g;
          visit(guide, g);
        }
    };
    for_each_owner([&](NameId guide, std::uint32_t) { ++owner_offsets[guide + 1]; });
    for (std::size_t i = 0; i < names; ++i) owner_offsets[i + 1] += owner_offsets[i];
    owners.resize(owner_offsets[names]);
    std::vector<std::uint32_t> next(owner_offsets.begin(), owner_offsets.end() - 1);
    for_each_owner([&](NameId guide, std::uint32_t g) { owners[next[guide]++] = g; });
  }
  auto owners_of = [&](NameId guide) -> std::span<const std::uint32_t> {
    if (guide == kNoName) return {};
    return std::span<const std::uint32_t>(owners.data() + owner_offsets[guide],
                                          owner_offsets[guide + 1] - owner_offsets[guide]);
  };
  // The name of each gene entry, as the stored s keys hold it.
  std::vector<NameId> gene_name(genes);
  pool::parallel_for(genes, 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t g = begin; g < end; ++g) gene_name[g] = index.names.find(m.gene_to_guide_map.key(g));
  });

  // One filing per observation and choice of owners: the observation,
  // under its sample and the set of chosen genes (sorted, distinct, then
  // kNoName).
  using Filed = std::array<std::uint32_t, 4>;
  using FilingIndex = HashIndex<Filed>;
  auto hash_of = [](const Filed& key) { return hash_numbers({key[0], key[1], key[2], key[3]}); };
  // Guides listed under very many genes would make too many choices; such
  // observations are checked against every s key instead.
  constexpr std::size_t kMaxChoices = 64;
  const auto& parts = observations.parts;
  const std::size_t n_obs = parts.size();
  // The number of choices of observation o (more than kMaxChoices: "many").
  auto choices_of = [&](std::size_t o) -> std::size_t {
    const KeyParts& p = parts[o];
    if (!well_formed(p) || p[3] == kNoName) return 0;  // a sample that no s key holds
    std::size_t choices = 1;
    for (int k = 0; k < 3; ++k) {
      choices *= owners_of(p[k]).size();
      if (choices == 0) return 0;
      if (choices > kMaxChoices) choices = kMaxChoices + 1;
    }
    return choices;
  };
  // visit(filing) for every filing of observation o with `genes` distinct genes.
  auto for_each_filing = [&](std::size_t o, std::size_t genes, const auto& visit) {
    const std::size_t choices = choices_of(o);
    if (choices == 0 || choices > kMaxChoices) return;
    const KeyParts& p = parts[o];
    for (std::uint32_t a : owners_of(p[0]))
      for (std::uint32_t b : owners_of(p[1]))
        for (std::uint32_t c : owners_of(p[2])) {
          std::array<std::uint32_t, 3> chosen = {a, b, c};
          if (distinct_sorted(chosen) != genes) continue;
          visit(Filed{p[3], chosen[0], chosen[1], chosen[2]});
        }
  };

  // The filings of three genes, from the observations' side. Two choices
  // may give the same genes: each key takes the observation once.
  constexpr std::size_t kAhead = 8;
  auto three_genes = [&](const Filed& f) -> KeyParts { return {gene_name[f[1]], gene_name[f[2]], gene_name[f[3]], f[0]}; };
  // Whether each name is a guide with one owner, the gene guide_to_gene_map
  // gives it: an observation of such guides and three distinct genes has one
  // filing, of its record's genes.
  std::vector<std::uint8_t> owned_as_mapped(found.empty() ? 0 : names);
  pool::parallel_for(owned_as_mapped.size(), 4096, [&](std::size_t begin, std::size_t end) {
    for (std::size_t name = begin; name < end; ++name) {
      const auto own = owners_of(static_cast<NameId>(name));
      owned_as_mapped[name] = own.size() == 1 && gene_name[own[0]] == index.gene_of_guide(static_cast<NameId>(name));
    }
  });
  // The record's key, when the observation's one filing of three genes is
  // its record's and the key is the only arrangement of them (a found key
  // holds only known names).
  auto found_key = [&](std::size_t o) {
    if (found.empty() || found[o] == kNoEntry) return kNoEntry;
    const KeyParts& p = parts[o];
    if (!owned_as_mapped[p[0]] || !owned_as_mapped[p[1]] || !owned_as_mapped[p[2]]) return kNoEntry;
    const NameId a = index.gene_of[p[0]], b = index.gene_of[p[1]], c = index.gene_of[p[2]];
    return a != b && a != c && b != c ? found[o] : kNoEntry;
  };
  KeyGroups same = group_by_key(n_obs, m.hash_s.size(), [&](std::size_t o, const auto& emit) {
    if (const std::uint32_t e = found_key(o); e != kNoEntry) {
      emit(e);
      return;
    }
    if (o + kAhead < n_obs) {
      const KeyParts& p = parts[o + kAhead];
      if (found_key(o + kAhead) == kNoEntry && choices_of(o + kAhead) == 1)
        index.s_keys.prefetch({gene_name[owners_of(p[0])[0]], gene_name[owners_of(p[1])[0]],
                               gene_name[owners_of(p[2])[0]], p[3]});
    }
    const std::size_t choices = choices_of(o);
    if (choices == 1) {
      for_each_filing(o, 3, [&](const Filed& f) { index.s_keys.for_each_arrangement(three_genes(f), emit); });
      return;
    }
    std::vector<std::uint32_t> keys;
    for_each_filing(o, 3, [&](const Filed& f) {
      index.s_keys.for_each_arrangement(three_genes(f), [&](std::uint32_t e) { keys.push_back(e); });
    });
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    for (std::uint32_t e : keys) emit(e);
  }, [&] { found.release(); });

  struct Hard {
    std::uint32_t o;
    KeyParts parts;
  };
  std::vector<Hard> hard;  // observations with too many choices
  for (std::uint32_t o : observations_where(n_obs, [&](std::size_t o) { return choices_of(o) > kMaxChoices; }))
    hard.push_back({o, parts[o]});
  // One index per number of distinct genes, 1 and 2, as for the r lists.
  const std::vector<std::uint32_t> fewer = observations_where(n_obs, [&](std::size_t o) {
    bool some = false;
    for (std::size_t k = 1; k <= 2 && !some; ++k) for_each_filing(o, k, [&](const Filed&) { some = true; });
    return some;
  });
  if (fewer.empty() && hard.empty()) return lists_of_groups(std::move(same));
  HashFilter filter;
  for (std::uint32_t o : fewer)
    for (std::size_t k = 1; k <= 2; ++k) for_each_filing(o, k, [&](const Filed& f) { filter.add(hash_of(f)); });
  // Filings of one gene are rare: a mark per gene spares most keys the
  // hashes of their one-gene subsets.
  std::vector<std::uint8_t> filed_alone(genes, 0);
  for (std::uint32_t o : fewer) for_each_filing(o, 1, [&](const Filed& f) { filed_alone[f[1]] = 1; });
  std::array<FilingIndex, 2> filed;
  for (std::size_t k = 1; k <= 2; ++k)
    filed[k - 1].build_all(fewer.size(), [&](std::size_t i, const auto& emit) {
      for_each_filing(fewer[i], k, [&](const Filed& f) { emit(FilingIndex::entry(hash_of(f), fewer[i], f)); });
    });

  // The genes of an s key as gene entries; false for a key that fails when
  // its turn comes.
  auto genes_of = [&](const KeyParts& key, std::array<std::uint32_t, 3>& genes) {
    if (!well_formed(key)) return false;
    for (int k = 0; k < 3; ++k) {
      genes[k] = index.gene_entry_of(key[k]);
      if (genes[k] == kNoEntry) return false;
    }
    return true;
  };
  return gather_lists(m.hash_s.size(), [](std::size_t) {}, [&](std::size_t e, std::vector<std::uint32_t>& out) {
    const KeyParts& key = index.s_keys.parts(static_cast<std::uint32_t>(e));
    std::array<std::uint32_t, 3> gene_set;
    if (!genes_of(key, gene_set)) return;
    const std::size_t start = out.size();
    out.insert(out.end(), same.items.begin() + same.offsets[e], same.items.begin() + same.offsets[e + 1]);
    const std::size_t same_size = out.size();
    const std::array<std::uint32_t, 3> key_genes = gene_set;
    const NameId sample = key[3];
    const std::size_t count = distinct_sorted(gene_set);
    for_each_subset(gene_set, count, [&](const std::array<std::uint32_t, 3>& subset, std::size_t size) {
      if (size == 3 || (size == 1 && !filed_alone[subset[0]])) return;  // in `same`, or filed nowhere
      const Filed wanted = {sample, subset[0], subset[1], subset[2]};
      const std::uint64_t hash = hash_of(wanted);
      if (!filter.may_hold(hash)) return;
      filed[size - 1].for_each_candidate(hash, [&](std::uint32_t o, const Filed& key) {
        if (key == wanted) out.push_back(o);
      });
    });
    for (const Hard& h : hard) {
      const KeyParts& p = h.parts;
      bool selected = p[3] == sample;
      for (int k = 0; k < 3 && selected; ++k) {
        const auto own = owners_of(p[k]);
        selected = std::any_of(own.begin(), own.end(), [&](std::uint32_t gene) {
          return gene == key_genes[0] || gene == key_genes[1] || gene == key_genes[2];
        });
      }
      if (selected) out.push_back(h.o);
    }
    if (out.size() == same_size) return;  // `same` is sorted and distinct
    const auto list = out.begin() + static_cast<std::ptrdiff_t>(start);
    std::sort(list, out.end());
    out.erase(std::unique(list, out.end()), out.end());
  }, [&] { filed = {}; });
}

}  // namespace kz
