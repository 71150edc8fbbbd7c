/*
 * Builds the six families of reference records by brute force from a Model's maps, and renders
 * both them and the program's own table as text in one shared format. reference_step reads the
 * array sizes once and then runs x, y, r, s, tau and mae in that order. Each family picks
 * observations from hash_td, adds its debug line and hands the selection to add_records, which
 * calls make_record for each observation. A failed check at any depth throws a Failure, which
 * reference_step and record_of turn back into plain text.
 */
#include "reference_step_oracle.hpp"

#include <cstdio>

namespace kz::oracle {

namespace {

// Carries a failure text up to reference_step or record_of, which catch this type alone; anything
// else thrown on the way passes through them.
struct Failure {
  std::string text;
};

// Because of [[noreturn]], callers can use an iterator or a part right after the check that guards
// it, with no else branch.
[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

// The failure text when hash_y has no key for one of an observation's genes; unlike the texts
// below, it is the same for every collection.
constexpr const char* kNone = "called `Option::unwrap()` on a `None` value";

// The messages of make_record that depend on the collection: a wrong number of parts, no s key, no
// r key.
struct Texts {
  const char* split;
  const char* no_s;
  const char* no_r;
};

// The s texts stand after the switch, so every path returns. The tau and mae families pass
// Collection::s and so share them.
Texts texts_of(Collection collection) {
  switch (collection) {
    case Collection::x:
      return {"Error collect_all_x_keys", "Error find_s_keys in collect_all_x_keys",
              "Error find_r_keys in collect_all_x_keys"};
    case Collection::y:
      return {"Error collect_all_keys in collect_all_y_keys", "Error find_s_keys in collect_all_y_keys",
              "Error find_r_keys in collect_all_y_keys"};
    case Collection::r:
      return {"Error collect_all_keys in collect_all_r_keys", "Error find_s_keys in collect_all_r_keys",
              "Error find_r_keys in collect_all_r_keys"};
    case Collection::s:
      break;
  }
  return {"Error collect_all_s_keys", "Error find_s_keys in collect_all_s_keys",
          "Error find_r_keys in collect_all_s_keys"};
}

// Array sizes copied once, so that the bounds checks need not read the arrays again. They hold
// only while the arrays keep their shapes, hence one Shapes per step.
struct Shapes {
  std::uint64_t x_len, r_len, y_rows, y_cols, s_rows, s_cols, tau_rows, tau_cols;
  explicit Shapes(const Model& m) {
    x_len = m.all_x.read()->len();
    r_len = m.all_r.read()->len();
    y_rows = m.all_y.read()->rows();
    y_cols = m.all_y.read()->columns();
    s_rows = m.all_s.read()->rows();
    s_cols = m.all_s.read()->columns();
    tau_rows = m.all_tau.read()->rows();
    tau_cols = m.all_tau.read()->columns();
  }
};

// A position equal to the length is already outside: 5 in an array of 5 gives nothing.
std::optional<std::uint64_t> inside(std::uint64_t position, std::uint64_t length) {
  if (position < length) return position;
  return std::nullopt;
}

// Gives the row-major flat index. Row and column are checked separately because a bad column can
// still give an index within the array: with 2 rows and 3 columns, cell (0, 4) would yield 4, the
// place of cell (1, 1).
std::optional<std::uint64_t> inside(const Cell& cell, std::uint64_t rows, std::uint64_t cols) {
  if (cell.first < rows && cell.second < cols) return cell.first * cols + cell.second;
  return std::nullopt;
}

bool is_in(std::string_view name, const std::vector<std::string_view>& names) {
  for (std::string_view n : names)
    if (n == name) return true;
  return false;
}

// A vector of strings does not convert to a vector of views, so this overload lets s_family pass
// its guide names as they are.
bool is_in(std::string_view name, const std::vector<std::string>& names) {
  for (const std::string& n : names)
    if (n == name) return true;
  return false;
}

// split() into a vector the caller keeps, so that the walks over every
// observation do not allocate for each key.
void split_into(std::string_view key, std::vector<std::string_view>& parts) {
  // The parts are views into key, so they must not outlive its storage, and a later call with the
  // same vector replaces them.
  parts.clear();
  std::size_t start = 0;
  // Empty parts are kept: "a__b" gives "a", "" and "b", and an empty key gives one empty part. The
  // result therefore has at least one part.
  while (true) {
    std::size_t cut = key.find('_', start);
    if (cut == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return;
    }
    parts.push_back(key.substr(start, cut - start));
    start = cut + 1;
  }
}

// The six orders of three names. Entry o says which stored part each argument must equal: for a,
// b, c against the key c_a_b, {1, 2, 0} matches, as part 1 is a, part 2 is b and part 0 is c.
constexpr int kOrders[6][3] = {{0, 1, 2}, {1, 0, 2}, {0, 2, 1}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// The checks run in a fixed order: part count, genes, s key, r key, y keys. When an observation
// breaks several, the first decides the failure text, so moving a check changes the result.
Record make_record(const Model& m, const Shapes& shapes, std::string_view t, Texts texts) {
  std::vector<std::string_view> p = split(t);
  if (p.size() != 4) fail(texts.split);
  std::string genes[3];
  for (int k = 0; k < 3; ++k) {
    auto it = m.guide_to_gene_map.find(p[k]);
    if (it == m.guide_to_gene_map.end()) fail("Failed to map guide to gene");
    genes[k] = it->second;
  }
  // The s key is sought by the three genes and the fourth part, the r key by the three guides
  // themselves.
  ScanResult s = scan_s_key(m, genes[0], genes[1], genes[2], p[3]);
  if (s.outcome == Scan::malformed) fail("Error find_s_key in utility");
  if (s.outcome == Scan::none) fail(texts.no_s);
  ScanResult r = scan_r_key(m, p[0], p[1], p[2]);
  if (r.outcome == Scan::malformed) fail("Error find_r_key in utility");
  if (r.outcome == Scan::none) fail(texts.no_r);

  Record rec;
  rec.roles[0] = std::string(t);
  // Four parts become roles 1 to 4, but only the three guides get positions below; positions[4]
  // stays empty.
  for (int k = 0; k < 4; ++k) rec.roles[1 + k] = std::string(p[k]);
  rec.positions[0] = inside(m.hash_td.at(t), shapes.tau_rows, shapes.tau_cols);
  for (int k = 0; k < 3; ++k) {
    auto x = m.hash_x.find(std::string(p[k]));
    // A guide missing from hash_x only leaves its position empty, whereas a missing y key further
    // down ends the record.
    if (x != m.hash_x.end()) rec.positions[1 + k] = inside(x->second, shapes.x_len);
  }
  for (int k = 0; k < 3; ++k) {
    std::string y_key = genes[k] + "_" + std::string(p[3]);
    auto y = m.hash_y.find(y_key);
    if (y == m.hash_y.end()) fail(kNone);
    rec.roles[5 + k] = std::string(y->first);
    rec.positions[5 + k] = inside(y->second, shapes.y_rows, shapes.y_cols);
  }
  // This is the spelling stored in the map, which can differ from the observation's order:
  // a_b_c_s1 with only c_a_b in hash_r gets the role "c_a_b".
  rec.roles[8] = std::string(r.key);
  rec.positions[8] = inside(m.hash_r.at(r.key), shapes.r_len);
  rec.roles[9] = std::string(s.key);
  rec.positions[9] = inside(m.hash_s.at(s.key), shapes.s_rows, shapes.s_cols);
  return rec;
}

// The collection affects only the failure texts, not the records. The first observation that fails
// ends the whole step.
void add_records(const Model& m, const Shapes& shapes, KeyList& list, const std::vector<std::string_view>& keys,
                 Collection collection) {
  for (std::string_view t : keys) list.records.push_back(make_record(m, shapes, t, texts_of(collection)));
}

FamilyLists x_family(const Model& m, const Shapes& shapes, std::string& out) {
  FamilyLists family;
  for (const auto& [x, position] : m.hash_x) {
    std::vector<std::string_view> selected = selected_for(m, x);
    // The debug line is added before the records are built, so the output still shows the key
    // whose record then fails.
    if (m.debug) out += "update x : " + debug_list(selected) + "\n";
    KeyList list{std::string(x), inside(position, shapes.x_len), {}};
    add_records(m, shapes, list, selected, Collection::x);
    family.push_back(std::move(list));
  }
  return family;
}

FamilyLists y_family(const Model& m, const Shapes& shapes, std::string& out) {
  FamilyLists family;
  for (const auto& [y, cell] : m.hash_y) {
    std::vector<std::string_view> parts = split(y);
    if (parts.size() != 2) fail("Error collect_all_y_keys.");
    auto guides = m.gene_to_guide_map.find(parts[0]);
    if (guides == m.gene_to_guide_map.end()) fail("Failed to map gene to guides");
    std::vector<std::string_view> selected;
    // The selections are joined guide by guide, without merging duplicates. If a gene has guides a
    // and b, the observation a_b_c_s1 is listed twice, and observations follow guide order first,
    // hash_td order second.
    for (const std::string& guide : guides->second) {
      std::vector<std::string_view> part = selected_for(m, guide);
      selected.insert(selected.end(), part.begin(), part.end());
    }
    if (m.debug) out += "update y : " + debug_list(selected) + "\n";
    KeyList list{std::string(y), inside(cell, shapes.y_rows, shapes.y_cols), {}};
    add_records(m, shapes, list, selected, Collection::y);
    family.push_back(std::move(list));
  }
  return family;
}

// For each r key, walks all observations and keeps those whose three guides all occur among the
// key's names.
FamilyLists r_family(const Model& m, const Shapes& shapes, std::string& out) {
  FamilyLists family;
  for (const auto& [r, position] : m.hash_r) {
    std::vector<std::string_view> names = split(r);
    if (names.size() != 3) fail("Error collect_all_r_keys");
    std::vector<std::string_view> selected;
    std::vector<std::string_view> p;
    for (const auto& [t, cell] : m.hash_td) {
      split_into(t, p);
      if (p.size() != 4) fail("Error collect_all_r_keys");
      // This tests membership, not equality of the triples: the key a_b_c selects b_a_c_s1 and
      // also a_a_b_s1. A record's r role can therefore differ from the key of its list.
      if (is_in(p[0], names) && is_in(p[1], names) && is_in(p[2], names)) selected.push_back(t);
    }
    if (m.debug) out += "update r : " + debug_list(selected) + "\n";
    KeyList list{std::string(r), inside(position, shapes.r_len), {}};
    add_records(m, shapes, list, selected, Collection::r);
    family.push_back(std::move(list));
  }
  return family;
}

FamilyLists s_family(const Model& m, const Shapes& shapes, std::string& out) {
  FamilyLists family;
  for (const auto& [s, cell] : m.hash_s) {
    std::vector<std::string_view> parts = split(s);
    if (parts.size() != 4) fail("Error collect_all_s_keys");
    // The guides of all three genes go into one pool, so an observation's guides may match the
    // genes in any order.
    std::vector<std::string> guides;
    for (int k = 0; k < 3; ++k) {
      auto it = m.gene_to_guide_map.find(parts[k]);
      if (it == m.gene_to_guide_map.end()) fail("Failed to map gene to guides");
      guides.insert(guides.end(), it->second.begin(), it->second.end());
    }
    std::vector<std::string_view> selected;
    std::vector<std::string_view> p;
    for (const auto& [t, t_cell] : m.hash_td) {
      split_into(t, p);
      if (p.size() != 4) fail("Error collect_all_s_keys");
      // The fourth part has to be equal as well; the size check above makes p[3] valid here.
      if (is_in(p[0], guides) && is_in(p[1], guides) && is_in(p[2], guides) && p[3] == parts[3])
        selected.push_back(t);
    }
    if (m.debug) out += "update s : " + debug_list(selected) + "\n";
    KeyList list{std::string(s), inside(cell, shapes.s_rows, shapes.s_cols), {}};
    add_records(m, shapes, list, selected, Collection::s);
    family.push_back(std::move(list));
  }
  return family;
}

// Each observation is a key with exactly one record, its own. The debug label and the failure
// texts are those of the s family.
FamilyLists tau_family(const Model& m, const Shapes& shapes, std::string& out) {
  FamilyLists family;
  for (const auto& [t, cell] : m.hash_td) {
    std::vector<std::string_view> one = {t};
    if (m.debug) out += "update s : " + debug_list(one) + "\n";
    KeyList list{std::string(t), inside(cell, shapes.tau_rows, shapes.tau_cols), {}};
    add_records(m, shapes, list, one, Collection::s);
    family.push_back(std::move(list));
  }
  return family;
}

// Makes a single list named "all", without a position. It exists even when hash_td is empty; it
// then has no records, and the debug line ends in "[]".
FamilyLists mae_family(const Model& m, const Shapes& shapes, std::string& out) {
  std::vector<std::string_view> all;
  for (const auto& [t, cell] : m.hash_td) all.push_back(t);
  if (m.debug) out += "update s : " + debug_list(all) + "\n";
  KeyList list{"all", std::nullopt, {}};
  add_records(m, shapes, list, all, Collection::s);
  return FamilyLists{std::move(list)};
}

}  // namespace

std::vector<std::string_view> split(std::string_view key) {
  std::vector<std::string_view> parts;
  split_into(key, parts);
  return parts;
}

ScanResult scan_r_key(const Model& m, std::string_view a, std::string_view b, std::string_view c) {
  std::string candidate = std::string(a) + "_" + std::string(b) + "_" + std::string(c);
  auto exact = m.hash_r.find(candidate);
  // An exact hit returns before any other key is looked at, so it wins over a reordered key that
  // comes earlier in the map, and malformed keys go unnoticed. The stored key is returned because
  // a view of candidate would dangle.
  if (exact != m.hash_r.end()) return {Scan::found, exact->first};
  std::vector<std::string_view> p;
  for (const auto& [key, position] : m.hash_r) {
    split_into(key, p);
    if (p.size() != 3) return {Scan::malformed, {}};
    for (const auto& o : kOrders)
      if (a == p[o[0]] && b == p[o[1]] && c == p[o[2]]) return {Scan::found, key};
  }
  return {Scan::none, {}};
}

ScanResult scan_s_key(const Model& m, std::string_view a, std::string_view b, std::string_view c,
                      std::string_view d) {
  std::string candidate = std::string(a) + "_" + std::string(b) + "_" + std::string(c) + "_" + std::string(d);
  auto exact = m.hash_s.find(candidate);
  if (exact != m.hash_s.end()) return {Scan::found, exact->first};
  std::vector<std::string_view> p;
  for (const auto& [key, cell] : m.hash_s) {
    split_into(key, p);
    // The part count must be checked before p[3] is read.
    if (p.size() != 4) return {Scan::malformed, {}};
    // Only the first three names may change places: a, b, c, d matches c_a_b_d but not d_a_b_c.
    if (p[3] != d) continue;
    for (const auto& o : kOrders)
      if (a == p[o[0]] && b == p[o[1]] && c == p[o[2]]) return {Scan::found, key};
  }
  return {Scan::none, {}};
}

std::vector<std::string_view> selected_for(const Model& m, std::string_view name) {
  std::vector<std::string_view> selected;
  std::vector<std::string_view> p;
  for (const auto& [t, cell] : m.hash_td) {
    split_into(t, p);
    bool holds = false;
    // Writing i + 1 < size leaves out the last part without subtracting from an unsigned size. The
    // flag lists an observation once even if the name occurs twice in it, as in a_a_b_s1. The part
    // count is not checked here; make_record does that.
    for (std::size_t i = 0; i + 1 < p.size(); ++i) holds = holds || p[i] == name;
    if (holds) selected.push_back(t);
  }
  return selected;
}

// Reads the array sizes anew on each call, so a test may change the Model between calls.
std::variant<Record, std::string> record_of(const Model& model, std::string_view observation,
                                            Collection collection) {
  try {
    return make_record(model, Shapes(model), observation, texts_of(collection));
  } catch (const Failure& failure) {
    return failure.text;
  }
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the c < 0x20 test; as
    // unsigned values they reach the last branch and are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 0: out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[16];
          std::snprintf(hex, sizeof hex, "\\u{%x}", c);
          out += hex;
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string_view>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(keys[i]);
  }
  return out + "]";
}

namespace {

std::string position_text(const std::optional<std::uint64_t>& position) {
  return position ? std::to_string(*position) : std::string("-");
}

}  // namespace

// The layout, down to the space before "@", must stay equal to that of the ReferenceRecord form
// below, or equal records would compare as different.
std::string dump(const Record& record) {
  std::string out;
  for (const std::string& role : record.roles) out += quoted(role) + " ";
  out += "@";
  for (const auto& position : record.positions) {
    out += ' ';
    out += position_text(position);
  }
  return out;
}

// Builds a RecordTexts for this one call; the dump of a whole table makes one and reuses it for
// all its records.
std::string dump(const Model& model, std::uint32_t number, const ReferenceRecord& record) {
  return dump(RecordTexts(model), number, record);
}

std::string dump(const RecordTexts& texts, std::uint32_t number, const ReferenceRecord& record) {
  std::string out;
  for (std::string_view code : kRoleCodes) {
    std::optional<std::string_view> value = texts.role(number, code);
    out += (value ? quoted(*value) : std::string("<none>")) + " ";
  }
  out += "@";
  // The order must follow Record::positions: observation, three guides, l, three y values, r, s.
  // The 0 beside l is a filler that is never printed.
  const std::array<std::pair<Role, std::uint64_t>, 10> positions = {{{Role::t, record.t_pos},
                                                                     {Role::gi, record.gi_pos},
                                                                     {Role::hj, record.hj_pos},
                                                                     {Role::fk, record.fk_pos},
                                                                     {Role::l, 0},
                                                                     {Role::gl, record.gl_pos},
                                                                     {Role::hl, record.hl_pos},
                                                                     {Role::fl, record.fl_pos},
                                                                     {Role::r, record.r_pos},
                                                                     {Role::s, record.s_pos}}};
  for (const auto& [role, position] : positions) {
    // The record's readable bits decide whether a position is shown; otherwise "-" is printed,
    // whatever number is stored. The test for l comes first, so no bit is asked for it.
    const bool readable = role != Role::l && record.readable(ReferenceRecord::bit(role));
    out += ' ';
    out += position_text(readable ? std::optional<std::uint64_t>(position) : std::nullopt);
  }
  return out;
}

std::string dump(const std::array<FamilyLists, 6>& families) {
  std::string out;
  for (std::size_t f = 0; f < families.size(); ++f) {
    out += "family " + std::string(kFamilyNames[f]) + "\n";
    for (const KeyList& key : families[f]) {
      out += " key " + quoted(key.key) + " @ " + position_text(key.position) + "\n";
      for (const Record& record : key.records) out += "  " + dump(record) + "\n";
    }
  }
  return out;
}

// Produces the same lines as the dump of the oracle's families, as long as every family is stored
// and every record number is valid.
std::string dump(const Model& model, const ReferenceTable& table) {
  const RecordTexts texts(model);
  std::string out;
  for (std::size_t f = 0; f < kFamilyNames.size(); ++f) {
    const auto family_id = static_cast<kz::Family>(f);
    out += "family " + std::string(kFamilyNames[f]);
    const FamilyReferences* family = table.family(family_id);
    if (family == nullptr) {
      out += " absent\n";
      continue;
    }
    out += "\n";
    for (std::size_t k = 0; k < family->key_count(); ++k) {
      const RecordList list = family->list(k);
      std::optional<std::uint64_t> position;
      // Only the lists shape reads a position per key from the family; kNoPosition prints as "-".
      if (family->shape == FamilyReferences::Shape::lists && family->positions[k] != kNoPosition)
        position = family->positions[k];
      // With own_record, the key's position is that of its first record's observation. The record
      // number is checked against the table before it is used as an index.
      if (family->shape == FamilyReferences::Shape::own_record && list[0] < table.records.size() &&
          table.records[list[0]].readable(ReferenceRecord::bit(Role::t)))
        position = table.records[list[0]].t_pos;
      out += " key " + quoted(family_key_text(model, family_id, k)) + " @ " + position_text(position) + "\n";
      for (std::size_t i = 0; i < list.size(); ++i) {
        const std::uint32_t number = list[i];
        // A number beyond the table becomes visible text, so the comparison shows a difference
        // instead of reading out of range.
        out += "  " +
               (number < table.records.size() ? dump(texts, number, table.records[number])
                                              : std::string("<bad record>")) +
               "\n";
      }
    }
  }
  return out;
}

StepResult reference_step(const Model& m) {
  StepResult result;
  // Every family appends through this reference, so the text printed before a failure stays in the
  // result.
  std::string& out = result.output;
  try {
    const Shapes shapes(m);
    // Filled locally and moved into the result only after the last family succeeds; a failure
    // halfway thus leaves no partial families behind.
    std::array<FamilyLists, 6> families;
    // Each heading is added before its family is built, so after a failure the last heading names
    // the family that failed.
    if (m.verbose) out += "Extracting references for speed up.\n";
    if (m.verbose) out += "Extracting x values.\n";
    families[0] = x_family(m, shapes, out);
    if (m.verbose) out += "Extracting y values.\n";
    families[1] = y_family(m, shapes, out);
    if (m.verbose) out += "Extracting r values.\n";
    families[2] = r_family(m, shapes, out);
    if (m.verbose) out += "Extracting s values.\n";
    families[3] = s_family(m, shapes, out);
    if (m.verbose) out += "Extracting tau values.\n";
    families[4] = tau_family(m, shapes, out);
    if (m.verbose) out += "Extracting mae values.\n";
    families[5] = mae_family(m, shapes, out);
    result.families = std::move(families);
  } catch (const Failure& failure) {
    result.failure = failure.text;
  }
  return result;
}

}  // namespace kz::oracle
