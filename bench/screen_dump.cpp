/*
 * Rebuilds an InferenceArguments from a text dump by reading it once, front to back.
 * read_screen_dump asks a Reader for each section by name, and the Reader checks that name and
 * kind against the next header before it consumes the rows. Nothing is searched for or skipped, so
 * the calls must follow the order of the sections in the file. A missing, misplaced or shortened
 * section raises an exception instead of leaving a default. Whether list lengths fit the stated
 * shapes is not checked here.
 */
#include "screen_dump.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace kz::bench {

namespace {

// Splits at every tab and keeps empty fields, so a row with n tabs gives n + 1 fields. An empty
// line gives one empty field, which is why at(0) on a row cannot fail.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

// A forward-only cursor over the dump. Every reader method must consume its whole section, since
// the next header call takes whatever line follows.
class Reader {
 public:
  explicit Reader(const std::string& path) : in_(path) {
    if (!in_) throw std::runtime_error("cannot open " + path);
  }

  // The next section header, checked against the expected name.
  std::size_t header(const char* name, const char* kind, std::string* value = nullptr) {
    std::string line;
    if (!std::getline(in_, line)) throw std::runtime_error(std::string("dump ends before ") + name);
    std::istringstream words(line);
    std::string got_name, got_kind;
    std::size_t count = 0;
    // Splits on whitespace, so "prio_mu_x float 1 0.5" gives the count 1 and leaves "0.5" for
    // value. A missing count stays 0.
    words >> got_name >> got_kind >> count;
    if (got_name != name || got_kind != kind) throw std::runtime_error("dump: expected " + std::string(name));
    if (value) words >> *value;
    return count;
  }

  std::vector<std::string> line() {
    std::string text;
    if (!std::getline(in_, text)) throw std::runtime_error("dump ends early");
    return fields(text);
  }

  // Only the exact text "1" is true; any other value reads as false.
  bool flag(const char* name) {
    std::string v;
    header(name, "flag", &v);
    return v == "1";
  }
  std::uint64_t integer(const char* name) {
    std::string v;
    header(name, "int", &v);
    return std::strtoull(v.c_str(), nullptr, 10);
  }
  // strtod also accepts nan and inf, so such values survive the dump.
  double number(const char* name) {
    std::string v;
    header(name, "float", &v);
    return std::strtod(v.c_str(), nullptr);
  }
  // The header's count fixes the size first, then one row is read per element. A count of 0 reads
  // no rows, and only the first field of a row is kept.
  std::vector<std::string> strings(const char* name) {
    std::vector<std::string> out(header(name, "strings"));
    for (auto& s : out) s = line().at(0);
    return out;
  }
  std::vector<double> floats(const char* name) {
    std::vector<double> out(header(name, "floats"));
    for (auto& v : out) v = std::strtod(line().at(0).c_str(), nullptr);
    return out;
  }
  KeyTable<std::string> str_map(const char* name) {
    return map<std::string>(name, "str_map", [](const auto& f) { return f.at(1); });
  }
  KeyTable<std::vector<std::string>> strlist_map(const char* name) {
    // The list is everything after the key: a row with A, a and b gives A the list {a, b}, and a
    // row with A alone gives it an empty list.
    return map<std::vector<std::string>>(name, "strlist_map",
                                         [](const auto& f) { return std::vector<std::string>(f.begin() + 1, f.end()); });
  }
  KeyTable<std::uint64_t> pos_map(const char* name) {
    return map<std::uint64_t>(name, "pos_map", [](const auto& f) { return whole(f.at(1)); });
  }
  KeyTable<Cell> cell_map(const char* name) {
    // The row index comes first, then the column: fields A_s, 1 and 0 give Cell{1, 0}. A row with
    // too few fields throws std::out_of_range.
    return map<Cell>(name, "cell_map", [](const auto& f) { return Cell{whole(f.at(1)), whole(f.at(2))}; });
  }

 private:
  static std::uint64_t whole(const std::string& text) { return std::strtoull(text.c_str(), nullptr, 10); }

  // A map section: one line per key, its first field the key and the rest
  // read by value_of.
  template <class V, class ValueOf>
  KeyTable<V> map(const char* name, const char* kind, const ValueOf& value_of) {
    KeyTable<V> out;
    std::size_t n = header(name, kind);
    out.reserve(n, 24 * n);
    for (std::size_t i = 0; i < n; ++i) {
      auto f = line();
      out.insert_or_assign(f.at(0), value_of(f));
    }
    return out;
  }

  std::ifstream in_;
};

}  // namespace

InferenceArguments read_screen_dump(const std::string& path) {
  Reader r(path);
  InferenceArguments a;
  a.verbose = r.flag("verbose");
  a.debug = r.flag("debug");
  a.force = r.flag("force");
  a.MAX_ITERATIONS = static_cast<std::uint32_t>(r.integer("MAX_ITERATIONS"));
  a.MAE_THRESHOLD = r.number("MAE_THRESHOLD");
  a.ncgenes = r.strings("ncgenes");
  a.ncguides = r.strings("ncguides");
  a.sample_names = r.strings("sample_names");
  a.MAE = r.floats("MAE");
  a.unique_guides = r.strings("unique_guides");
  a.unique_genes = r.strings("unique_genes");
  a.guide_to_gene_map = r.str_map("guide_to_gene_map");
  a.gene_to_guide_map = r.strlist_map("gene_to_guide_map");
  // Targets and names are paired by index, so both lists must keep the same order and length, and
  // the loop bound must match. The names also have to follow the order of the sections in the
  // dump.
  double* priors[] = {&a.prio_mu_x, &a.prio_tau_x, &a.prio_mu_xx, &a.prio_tau_xx, &a.prio_mu_y, &a.prio_tau_y,
                      &a.prio_mu_yy, &a.prio_tau_yy, &a.prio_mu_r, &a.prio_tau_r, &a.prio_mu_rr, &a.prio_tau_rr,
                      &a.prio_mu_s, &a.prio_tau_s, &a.prio_mu_ss, &a.prio_tau_ss};
  const char* prior_names[] = {"prio_mu_x",  "prio_tau_x",  "prio_mu_xx", "prio_tau_xx", "prio_mu_y",  "prio_tau_y",
                               "prio_mu_yy", "prio_tau_yy", "prio_mu_r",  "prio_tau_r",  "prio_mu_rr", "prio_tau_rr",
                               "prio_mu_s",  "prio_tau_s",  "prio_mu_ss", "prio_tau_ss"};
  for (int i = 0; i < 16; ++i) *priors[i] = r.number(prior_names[i]);
  a.hash_x = r.pos_map("hash_x");
  a.all_x = r.floats("all_x");
  // all_xx has no row count of its own; it shares all_x_nrow with all_x, as all_rr shares
  // all_r_nrow.
  a.all_xx = r.floats("all_xx");
  a.all_x_nrow = r.integer("all_x_nrow");
  a.hash_y = r.cell_map("hash_y");
  a.all_y = r.floats("all_y");
  a.all_yy = r.floats("all_yy");
  a.all_y_nrow = r.integer("all_y_nrow");
  a.all_y_ncol = r.integer("all_y_ncol");
  a.hash_r = r.pos_map("hash_r");
  a.all_r = r.floats("all_r");
  a.all_rr = r.floats("all_rr");
  a.all_r_nrow = r.integer("all_r_nrow");
  a.hash_s = r.cell_map("hash_s");
  a.all_s = r.floats("all_s");
  a.all_ss = r.floats("all_ss");
  a.all_s_nrow = r.integer("all_s_nrow");
  a.all_s_ncol = r.integer("all_s_ncol");
  a.hash_td = r.cell_map("hash_td");
  a.all_tau = r.floats("all_tau");
  a.all_tau_nrow = r.integer("all_tau_nrow");
  a.all_tau_ncol = r.integer("all_tau_ncol");
  // alpha, beta and D have one element per cell of tau and rely on the tau shape read just above.
  a.all_alpha = r.floats("all_alpha");
  a.all_beta = r.floats("all_beta");
  a.all_D = r.floats("all_D");
  return a;
}

}  // namespace kz::bench
