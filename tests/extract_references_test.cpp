// The reference step as a whole: extract_references against the literal
// oracle on many small generated datasets and on two larger screens, and
// the step's own messages, stores and edge cases.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "capture_stdout.hpp"
#include "model_builder.hpp"
#include "platform/fatal_error.hpp"
#include "reference_step_oracle.hpp"
#include "screen_fixture.hpp"

namespace kz {
namespace {

using testing::CaptureStdout;
using testing::ModelKeys;

// What one run of the program's reference step left behind.
struct StepRun {
  // Everything printed up to the step's end, including the lines written before a failure.
  std::string output;
  // Holds no value when the step returned normally, otherwise the FatalError's text. Comparing two
  // of these as optionals therefore checks both whether the runs failed and with which words.
  std::optional<std::string> failure;
};

// The capture is made outside the try block, so lines printed before a FatalError survive the
// catch and can still be compared. An exception of another type leaves this function; the
// capture's destructor then puts fd 1 back.
StepRun run_step(const Model& model) {
  StepRun run;
  CaptureStdout capture;
  try {
    extract_references(model);
  } catch (const FatalError& error) {
    run.failure = error.what();
  }
  run.output = capture.finish();
  return run;
}

// A failed step must leave the table in this state. A family that is present but has no keys
// counts as stored and gives false.
bool all_families_absent(const ReferenceTable& table) {
  for (const auto& family : table.families)
    if (family.has_value()) return false;
  return true;
}

// Each line keeps its newline, so "a\nb" gives "a\n" and "b", and a missing newline at the very
// end shows as a difference. The views point into the argument, whose characters must outlive the
// result.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return lines;
}

// Equal texts, or a report of the first line where they part, with a few
// lines of context (a whole-text diff of large dumps would not fit memory).
void expect_same_text(const std::string& got, const std::string& expected, const std::string& what,
                      const std::string& label) {
  // The common case ends here, before either text is cut into lines.
  if (got == expected) return;
  const auto a = lines_of(got), b = lines_of(expected);
  // After the loop i is the first line that differs, or the length of the shorter text when that
  // one is a prefix of the other.
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  std::string report;
  for (std::size_t k = i >= 3 ? i - 3 : 0; k < i; ++k) report += "    " + std::string(a[k]);
  report += "got line " + std::to_string(i + 1) + ":\n";
  // When the program's text ended early, i equals a.size() and nothing is listed here; only the
  // expected side then shows lines.
  for (std::size_t k = i; k < std::min(a.size(), i + 3); ++k) report += "  > " + std::string(a[k]);
  report += "expected:\n";
  for (std::size_t k = i; k < std::min(b.size(), i + 3); ++k) report += "  > " + std::string(b[k]);
  ADD_FAILURE() << what << " differs (" << label << ")\n" << report;
}

// Runs both steps on the model; returns the oracle's outcome ("" for success).
std::string expect_same_as_oracle(const Model& model, const std::string& label) {
  const oracle::StepResult expected = oracle::reference_step(model);
  const StepRun got = run_step(model);
  // These are EXPECT checks rather than ASSERT, so one run reports a wrong failure text together
  // with any difference in the output.
  EXPECT_EQ(got.failure, expected.failure) << label;
  expect_same_text(got.output, expected.output, "standard output", label);
  auto table = model.references.read();
  // After a failure there are no families to compare, only the rule that none was stored, so the
  // function leaves before the dumps.
  if (expected.failure) {
    EXPECT_TRUE(all_families_absent(*table)) << label << ": a family was stored although the step failed";
    return *expected.failure;
  }
  expect_same_text(oracle::dump(model, *table), oracle::dump(expected.families), "reference table", label);
  // A family that claims its keys' positions distinct must have them so
  // (the sweeps then update its keys independently).
  for (std::size_t f = 0; f < 5; ++f) {
    // The claim works in one direction only: a family that does not claim distinct positions is
    // skipped even if its positions happen to be distinct. An absent family gives a null pointer.
    const FamilyReferences* family = table->family(static_cast<Family>(f));
    if (family == nullptr || !family->positions_distinct) continue;
    std::set<std::uint64_t> seen;
    // The positions come from the oracle's families, not from the table under test, so a wrong
    // claim cannot be backed by equally wrong positions. Keys without a position are passed over.
    for (const auto& key : expected.families[f])
      if (key.position) {
        EXPECT_TRUE(seen.insert(*key.position).second)
            << label << ": family " << kFamilyNames[f] << " claims distinct positions, but " << key.key
            << " shares " << *key.position;
      }
  }
  // The empty text says only that the oracle succeeded. Mismatches are recorded as test failures,
  // so loops over many datasets must ask HasFailure() as well.
  return "";
}

// ---------------------------------------------------------------------------
// Small random datasets: a few genes, guides and samples, with the faults
// that the step must report in the right order.

class DatasetGenerator {
 public:
  // Every choice is drawn from this one generator, so a seed gives the same dataset again within
  // one build. Adding, removing or moving a single draw changes everything drawn after it, and
  // with it what each seed covers.
  explicit DatasetGenerator(std::uint64_t seed) : rng_(seed) {}

  // Works in three stages: a mostly consistent set of keys, then faults in those keys, then
  // positions. Key faults must come before arguments_from, which turns the keys into the maps;
  // position faults need the finished maps and their dimensions. The text for a failure report
  // goes to `summary`.
  InferenceArguments make(std::string& summary) {
    ModelKeys keys;
    keys.verbose = chance(0.5);
    keys.debug = chance(0.7);
    const bool faulty = chance(0.6);

    // Usually one to four genes, sometimes six. Several names are prefixes of others (A and AB, G1
    // and G12), so code that compared prefixes or substrings instead of whole parts would pick
    // wrong keys.
    std::vector<std::string> genes = pick_distinct(
        {"A", "B", "C", "AB", "G1", "G12", "Bx"}, chance(0.15) ? 6 : 1 + below(4));
    // The rarer pool has a quote, a backslash, a tab and a control character in its names, which
    // tests how the debug lines write keys inside quotes. The usual pool contains s1, which is
    // also a sample name, so a part's place in the key matters and not just its text.
    std::vector<std::string> guides =
        pick_distinct(chance(0.1) ? std::vector<std::string>{"a", "b", "ab", "q\"t", "b\\c", "t\tx", "u\x01"}
                                  : std::vector<std::string>{"a", "b", "c", "ab", "a1", "a12", "g1", "s1", "ba"},
                      1 + below(7));
    std::vector<std::string> samples = pick_distinct({"s1", "s2", "a1s", "x"}, 1 + below(3));

    // Knobs that let records first be needed by the later collections: few
    // x keys, guides that no gene lists, guides whose gene lists them not,
    // sparse r keys, genes without y keys.
    const bool sparse_x = chance(0.3);
    const bool orphans = chance(0.3);
    const bool remap = chance(0.2);
    const bool sparse_r = chance(0.3);
    const bool gene_without_y = chance(0.15);

    // An ordered map, so that the loop that fills guide_to_gene visits the guides in the same
    // order for a given seed. A gene that no guide draws simply ends up with an empty list.
    std::map<std::string, std::string> gene_of;
    for (const auto& guide : guides) gene_of[guide] = genes[below(genes.size())];
    std::set<std::string> orphaned;
    if (orphans)
      for (const auto& guide : guides)
        if (chance(0.5)) orphaned.insert(guide);
    for (const auto& gene : genes) {
      std::vector<std::string> list;
      for (const auto& guide : guides)
        if (gene_of[guide] == gene && !orphaned.contains(guide)) list.push_back(guide);
      if (chance(0.2)) list.push_back(guides[below(guides.size())]);  // shared with another gene, or repeated
      std::shuffle(list.begin(), list.end(), rng_);
      keys.gene_to_guides.push_back({gene, list});
    }
    if (chance(0.1)) {  // one guide listed under every gene
      const std::string everywhere = pick(guides);
      for (auto& [gene, list] : keys.gene_to_guides) list.push_back(everywhere);
    }
    // Must follow the building of the lists: the guide stays listed under its old gene while its
    // own entry names the new one. Drawing the same gene again changes nothing.
    if (remap) gene_of[guides[below(guides.size())]] = genes[below(genes.size())];
    for (const auto& [guide, gene] : gene_of) keys.guide_to_gene.push_back({guide, gene});

    // Zero to twelve observations, so datasets without any are covered too.
    const int n_obs = below(13);
    for (int i = 0; i < n_obs; ++i) {
      // The guides are drawn with replacement, so one key may name a guide two or three times.
      std::vector<std::string> t = {guides[below(guides.size())], guides[below(guides.size())],
                                    guides[below(guides.size())], samples[below(samples.size())]};
      keys.observations.push_back(testing::joined(t));
    }

    for (const auto& guide : guides)
      if (chance(sparse_x ? 0.2 : 0.9)) keys.x.push_back(guide);
    if (chance(0.3)) keys.x.push_back(pick({"s1", "A", "a_b", "", "zz", "a1s"}));
    // "-" is not in the pool of gene names, so without this knob no gene is skipped below. Each y
    // key is still left out with a chance of 3 in 100, so even a dataset without injected faults
    // can lack one.
    const std::string no_y_gene = gene_without_y ? pick(genes) : std::string("-");
    for (const auto& gene : genes)
      for (const auto& sample : samples)
        if (gene != no_y_gene && chance(0.97)) keys.y.push_back(gene + "_" + sample);

    // Stored r and s keys in shuffled orders, sometimes two arrangements.
    std::set<std::vector<std::string>> r_done, s_done;
    // Indexing p[3] relies on every observation having four parts here. That holds because the
    // malformed ones are added only by inject_fault, further down.
    for (const auto& t : keys.observations) {
      std::vector<std::string> p = split(t);
      std::vector<std::string> triple(p.begin(), p.begin() + 3);
      if (!sparse_r || chance(0.5)) store_arrangements(triple, {}, r_done, keys.r);
      // Reads gene_of after the remapping, so the s keys agree with guide_to_gene and not with the
      // guide lists.
      std::vector<std::string> gene_triple = {gene_of[p[0]], gene_of[p[1]], gene_of[p[2]]};
      store_arrangements(gene_triple, p[3], s_done, keys.s);
    }
    // An extra r key that often matches no observation, and may also repeat a key that is already
    // stored.
    if (chance(0.3))
      keys.r.push_back(testing::joined(
          {guides[below(guides.size())], guides[below(guides.size())], guides[below(guides.size())]}));
    if (chance(0.3))
      keys.s.push_back(testing::joined({genes[below(genes.size())], genes[below(genes.size())],
                                        genes[below(genes.size())], samples[below(samples.size())]}));

    // One to three faults. A name in this list means that the fault was tried: erasing from an
    // empty list, for example, changes nothing but is still named.
    std::string faults;
    if (faulty)
      for (int k = 1 + below(3); k > 0; --k) faults += inject_fault(keys, genes, guides, samples) + " ";

    InferenceArguments args = testing::arguments_from(keys);
    // Positions outside the arrays need a faulty dataset and a further chance, 0.6 * 0.4 = 24 in
    // 100 datasets. The summary does not mention them.
    reshape(args, faulty && chance(0.4));

    summary = "faults: " + faults + "| observations:";
    for (const auto& t : keys.observations) summary += " " + oracle::quoted(t);
    summary += " | r:";
    for (const auto& r : keys.r) summary += " " + oracle::quoted(r);
    summary += " | s:";
    for (const auto& s : keys.s) summary += " " + oracle::quoted(s);
    return args;
  }

 private:
  // Uniform over 0 to n - 1. n must be at least 1: for 0 the unsigned n - 1 wraps to the largest
  // value, so callers check for empty lists first.
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  std::string pick(const std::vector<std::string>& from) { return from[below(from.size())]; }

  // Takes the pool by value because it shuffles it. Capping n at the pool's size matters: resize()
  // would otherwise pad the result with empty names.
  std::vector<std::string> pick_distinct(std::vector<std::string> from, std::size_t n) {
    std::shuffle(from.begin(), from.end(), rng_);
    from.resize(std::min(n, from.size()));
    return from;
  }

  static std::vector<std::string> split(const std::string& key) {
    std::vector<std::string> out;
    for (std::string_view part : oracle::split(key)) out.emplace_back(part);
    return out;
  }

  // Stores one key, or now and then two, for a set of names, whatever order the observations had
  // them in. With sample s1, the names b, a, c are recorded as a, b, c, s1, so a later call with
  // c, b, a adds nothing. The r keys pass an empty sample, which is left out of the stored key.
  void store_arrangements(std::vector<std::string> names, const std::string& sample,
                          std::set<std::vector<std::string>>& done, std::vector<std::string>& out) {
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    sorted.push_back(sample);
    if (!done.insert(sorted).second) return;
    // The two copies are shuffled separately, so they may come out equal; for three equal names
    // they always do.
    for (int copies = chance(0.2) ? 2 : 1; copies > 0; --copies) {
      std::shuffle(names.begin(), names.end(), rng_);
      std::vector<std::string> key = names;
      if (!sample.empty()) key.push_back(sample);
      out.push_back(testing::joined(key));
    }
  }

  template <class T>
  void erase_one(std::vector<T>& list) {
    if (!list.empty()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(below(list.size())));
  }

  // Damages the keys in one random way and returns a short name for the summary. All seven names
  // are drawn first, used or not. Case 14 is the default branch.
  std::string inject_fault(ModelKeys& keys, const std::vector<std::string>& genes,
                           const std::vector<std::string>& guides, const std::vector<std::string>& samples) {
    const std::string g = pick(guides), h = pick(guides), f = pick(guides);
    const std::string G = pick(genes), H = pick(genes), F = pick(genes);
    const std::string l = pick(samples);
    switch (below(15)) {
      case 0: erase_one(keys.guide_to_gene); return "unmapped-guide";
      case 1: erase_one(keys.gene_to_guides); return "unmapped-gene";
      case 2: erase_one(keys.y); return "no-y";
      case 3: erase_one(keys.r); return "no-r";
      case 4: erase_one(keys.s); return "no-s";
      case 5:
        // The bad key is too short, too long, or has nothing after its last or before its first
        // separator. The + 1 lets it go at the end of the list as well as before any stored key.
        keys.r.insert(keys.r.begin() + static_cast<std::ptrdiff_t>(below(keys.r.size() + 1)),
                      pick({g + "_" + h, g + "_" + h + "_" + f + "_" + g, g + "_" + h + "_" + f + "_", "_" + g + "_" + h}));
        return "bad-r";
      case 6:
        keys.s.push_back(pick({G + "_" + H + "_" + l, G + "_" + H + "_" + F + "_" + G + "_" + l,
                               G + "_" + H + "_" + F + "_" + l + "_"}));
        return "bad-s";
      case 7: keys.y.push_back(pick({G, G + "_" + l + "_x"})); return "bad-y";
      case 8:
        // The first three choices have a wrong number of separators. The last has the right number
        // but nothing where the sample belongs.
        keys.observations.push_back(pick({g + "_" + h + "_" + l, g + "_" + h + "_" + f + "_" + g + "_" + l,
                                          g + "_" + h + "_" + f + "_" + l + "_", g + "_" + h + "_" + f + "_"}));
        return "bad-observation";
      case 9:
        if (!keys.gene_to_guides.empty()) keys.gene_to_guides[below(keys.gene_to_guides.size())].second.clear();
        return "empty-gene";
      case 10:
        // The gene's own name now contains the separator, so any key joined from it has one part
        // more than its form allows.
        if (!keys.guide_to_gene.empty()) keys.guide_to_gene[below(keys.guide_to_gene.size())].second = G + "_x";
        return "gene-with-separator";
      case 11:
        if (!keys.gene_to_guides.empty()) keys.gene_to_guides[below(keys.gene_to_guides.size())].second.push_back(g + "_" + h);
        return "guide-with-separator";
      case 12: keys.x.push_back(g + "_" + h); return "x-with-separator";
      case 13: {
        std::vector<std::string> names = {G, H, "Q"};  // Q: a gene that no map knows
        std::shuffle(names.begin(), names.end(), rng_);
        names.push_back(l);
        keys.s.push_back(testing::joined(names));
        return "s-unknown-gene";
      }
      default:
        // s key of another sample only
        if (!keys.s.empty()) {
          // Replaces what follows the last separator, so A_B_C_s1 becomes A_B_C_zz. No generated
          // sample is called zz, so the key's genes still match but its sample never does. Other
          // arrangements of the same genes may remain in the list.
          std::string& key = keys.s[below(keys.s.size())];
          key = key.substr(0, key.rfind('_') + 1) + "zz";
        }
        return "s-other-sample";
    }
  }

  // Cells in rows of several columns; now and then positions outside the
  // arrays and two observations on one cell.
  void reshape(InferenceArguments& a, bool outside) {
    // Lays n keys over a grid of one to three columns in random order and resizes the value arrays
    // to the new shape. The row and column counts are references into the arguments, so they
    // change together with the arrays.
    auto spread = [&](KeyTable<Cell>& map, std::uint64_t& rows, std::uint64_t& cols, std::vector<std::vector<double>*> lists) {
      const std::uint64_t n = map.size();
      cols = 1 + below(3);
      // Rounds up: 7 keys in 3 columns need 3 rows, which leaves 2 of the 9 cells without a key.
      rows = (n + cols - 1) / cols;
      std::vector<std::uint64_t> order(n);
      for (std::uint64_t i = 0; i < n; ++i) order[i] = i;
      std::shuffle(order.begin(), order.end(), rng_);
      std::uint64_t i = 0;
      for (auto [key, cell] : map) {
        // Row and column come from one number of a permutation, so no two keys share a cell: with
        // 3 columns, 7 becomes row 2, column 1.
        cell = {order[i] / cols, order[i] % cols};
        ++i;
      }
      for (auto* list : lists) list->assign(rows * cols, 1.0);
    };
    spread(a.hash_y, a.all_y_nrow, a.all_y_ncol, {&a.all_y, &a.all_yy});
    spread(a.hash_s, a.all_s_nrow, a.all_s_ncol, {&a.all_s, &a.all_ss});
    spread(a.hash_td, a.all_tau_nrow, a.all_tau_ncol, {&a.all_tau, &a.all_alpha, &a.all_beta, &a.all_D});
    if (!outside) return;
    // Gives a random entry's iterator, or end() for an empty map, which also keeps below() from
    // being called with 0.
    auto some = [&](auto& map) { return map.empty() ? map.end() : std::next(map.begin(), static_cast<std::ptrdiff_t>(below(map.size()))); };
    // Valid rows are 0 to nrow - 1, so this is the first or second row past the end. The lines
    // below use the dimensions that spread() has just set, and so must come after it.
    if (auto it = some(a.hash_x); it != a.hash_x.end()) it->second = a.all_x_nrow + below(2);
    if (auto it = some(a.hash_r); it != a.hash_r.end()) it->second = a.all_r_nrow;
    if (auto it = some(a.hash_y); it != a.hash_y.end()) it->second = {a.all_y_nrow, 0};
    // Here the row is valid and only the column is one too far, so a check of rows alone would
    // miss it.
    if (auto it = some(a.hash_s); it != a.hash_s.end()) it->second = {0, a.all_s_ncol};
    if (auto it = some(a.hash_td); it != a.hash_td.end()) it->second = {a.all_tau_nrow + 5, 0};
    // Two keys on one position.
    auto share = [](auto& map) {
      // With fewer than two keys there is nothing to share. Otherwise the second key takes the
      // first one's position, which may itself lie outside the arrays.
      if (map.size() < 2) return;
      auto first = map.begin();
      std::next(first)->second = first->second;
    };
    // The tau map always gets a shared position in this branch, the others half of the time. Such
    // datasets are what puts the positions_distinct claim to the test.
    share(a.hash_td);
    if (chance(0.5)) share(a.hash_x);
    if (chance(0.5)) share(a.hash_y);
    if (chance(0.5)) share(a.hash_r);
    if (chance(0.5)) share(a.hash_s);
  }

  std::mt19937_64 rng_;
};

TEST(ExtractReferencesOracle, MatchesLiteralStepOnRandomSmallDatasets) {
  std::map<std::string, int> outcomes;
  constexpr int kDatasets = 8000;
  for (int seed = 0; seed < kDatasets; ++seed) {
    DatasetGenerator generator(static_cast<std::uint64_t>(seed));
    std::string summary;
    // Must be a statement of its own: make() fills `summary`, which the label in the next
    // statement reads.
    auto model = testing::model_from(generator.make(summary));
    const std::string outcome = expect_same_as_oracle(*model, "seed " + std::to_string(seed) + ": " + summary);
    ++outcomes[outcome.empty() ? "(success)" : outcome];
    if (::testing::Test::HasFailure()) break;  // one dataset's report is enough
  }
  // The generator must reach both the lists and the failures.
  EXPECT_GE(outcomes["(success)"], kDatasets / 5);
  // The success entry counts as one of the twelve, so at least eleven different failure texts must
  // turn up. Without this bound, a generator that reached only a few of them would go unnoticed.
  EXPECT_GE(outcomes.size(), 12u);
  for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << "  " << outcome << "\n";
}

// Large enough that every parallel piece of the fast step runs: more than
// a thousand r keys and several thousand observations.
TEST(ExtractReferencesOracle, MatchesLiteralStepOnLargerScreens) {
  struct Case {
    const char* name;
    testing::ScreenSpec spec;
  };
  testing::ScreenSpec in_order;
  in_order.genes = 12;
  in_order.guides_per_gene = 5;
  in_order.samples = 4;
  in_order.triples = 1100;
  in_order.shuffle_stored_keys = false;
  in_order.seed = 7;
  // With both flags on, this case compares the printed lists as well as the table.
  testing::ScreenSpec shuffled;
  shuffled.genes = 8;
  shuffled.guides_per_gene = 3;
  shuffled.samples = 3;
  shuffled.triples = 300;
  shuffled.shuffle_stored_keys = true;
  shuffled.debug = true;
  shuffled.verbose = true;
  shuffled.seed = 11;
  for (const Case& c : {Case{"stored keys in observation order", in_order}, Case{"stored keys shuffled", shuffled}}) {
    auto model = testing::model_from(testing::make_screen(c.spec));
    // Matching failures would satisfy the comparison too, so the empty result is demanded: it
    // shows that the screen is valid and that the tables were really compared.
    EXPECT_EQ(expect_same_as_oracle(*model, c.name), "") << c.name;
  }
}

// Families of several hundred keys with faults in a few of them, without
// debug lines: the first failure in walk order must be the one reported,
// however the step looks for it.
TEST(ExtractReferencesOracle, MatchesLiteralStepOnLargerScreensWithFaults) {
  std::map<std::string, int> outcomes;
  for (std::uint64_t trial = 0; trial < 16; ++trial) {
    // 45 genes with 8 guides each make the 360 x keys, and 45 genes with 6 samples the 270 y keys.
    testing::ScreenSpec spec;  // 360 x keys, 270 y keys
    spec.genes = 45;
    spec.guides_per_gene = 8;
    spec.samples = 6;
    spec.triples = 300;
    spec.seed = 100 + trial;
    InferenceArguments a = testing::make_screen(spec);
    std::mt19937_64 rng(trial);
    auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
    auto erase_some = [&](auto& map) {
      if (!map.empty()) map.erase(std::next(map.begin(), static_cast<std::ptrdiff_t>(below(map.size())))->first);
    };
    std::string faults;
    // Two to four faults per trial, so that several failures can compete to be the first one in
    // the walk.
    for (std::size_t k = 2 + below(3); k > 0; --k) {
      switch (below(8)) {
        case 0: erase_some(a.hash_s); faults += "no-s "; break;
        case 1: erase_some(a.hash_r); faults += "no-r "; break;
        // A y key without a separator, while the next case has a well-formed key whose gene no map
        // knows. try_emplace leaves the map as it is when the key is already there, so drawing the
        // same fault twice is harmless.
        case 2: a.hash_y.try_emplace("G" + std::to_string(below(45)), Cell{0, 0}); faults += "bad-y "; break;
        case 3: a.hash_y.try_emplace("Q_S" + std::to_string(below(6)), Cell{0, 0}); faults += "unknown-gene "; break;
        case 4: erase_some(a.hash_y); faults += "no-y "; break;
        case 5: a.hash_r.try_emplace("G0g0_G1g1", 0); faults += "bad-r "; break;
        case 6: a.hash_s.try_emplace("G0_G1_S0_", Cell{0, 0}); faults += "bad-s "; break;
        default: erase_some(a.guide_to_gene_map); faults += "unmapped-guide "; break;
      }
    }
    auto model = testing::model_from(std::move(a));
    const std::string outcome = expect_same_as_oracle(*model, "trial " + std::to_string(trial) + ": " + faults);
    ++outcomes[outcome.empty() ? "(success)" : outcome];
    if (::testing::Test::HasFailure()) break;
  }
  // If nearly all trials ended with the same text, the order of the failures would hardly be
  // tested.
  EXPECT_GE(outcomes.size(), 4u);
  for (const auto& [outcome, count] : outcomes) std::cout << "  " << count << "  " << outcome << "\n";
}

// Observations that no x, y, r or s list holds are first recorded by the tau
// collection. Thousands of them fail, half for an unmapped guide, half for a
// missing r key: the first in hash_td order decides the text.
TEST(ExtractReferencesOracle, TauCollectionReportsTheFirstObservationThatCannotBeRecorded) {
  std::map<std::string, int> outcomes;
  for (int trial = 0; trial < 20; ++trial) {
    ModelKeys k;
    const int n = 5000 + trial;
    for (int i = 0; i < n; ++i) {
      const std::string guide = std::string("g").append(std::to_string(i));
      k.observations.push_back(testing::joined({guide, guide, guide, "s1"}));
      // Even numbers have a gene and go on to fail for their r key; odd ones fail already at the
      // guide.
      if (i % 2 == 0) k.guide_to_gene.push_back({guide, "G"});
    }
    // The gene lists no guides, so the y and s lists select no observation. Its y and s keys do
    // exist, which leaves the r key as the one thing the even observations lack.
    k.gene_to_guides = {{"G", {}}};
    k.y = {"G_s1"};
    k.s = {"G_G_G_s1"};
    // Trials 4, 9, 14 and 19 run with debug lines, the rest without, so both ways through the step
    // are compared.
    k.debug = trial % 5 == 4;
    auto model = testing::model_from(k);
    ++outcomes[expect_same_as_oracle(*model, "trial " + std::to_string(trial))];
  }
  // An empty key would mean that a trial succeeded, which these datasets must never do.
  EXPECT_EQ(outcomes.count(""), 0u);
}

// A guide that many genes list gives its observations more gene choices
// than the s index files; those are checked against every s key.
TEST(ExtractReferencesOracle, MatchesLiteralStepWhenAGuideBelongsToManyGenes) {
  ModelKeys k;
  const std::vector<std::string> genes = {"A", "B", "C", "D", "E"};
  for (const auto& gene : genes) {
    k.guide_to_gene.push_back({"g" + gene, gene});
    k.gene_to_guides.push_back({gene, {"g" + gene, "shared"}});
  }
  // The guide map names a single gene for it although all five genes list it, so the two maps
  // deliberately disagree. With five candidates for each guide, shared_shared_shared_s1 has 5 * 5
  // * 5 = 125 ordered gene choices.
  k.guide_to_gene.push_back({"shared", "A"});
  // shared3 is listed under A, B and C only.
  k.guide_to_gene.push_back({"shared3", "B"});
  for (std::size_t i = 0; i < 3; ++i) k.gene_to_guides[i].second.push_back("shared3");
  k.observations = {"shared_shared_shared_s1", "shared_gB_shared_s1", "gA_gB_gC_s1",     "shared_gE_gD_s2",
                    "shared_shared_shared_s2", "gA_gA_shared_s1",     "shared_shared_shared3_s1",
                    "shared3_shared_shared_s1", "shared3_shared3_shared_s2", "shared_shared3_gE_s1"};
  testing::add_needed_keys(k);
  // 25 keys that include both A_B_E_s1 and B_A_E_s1: the same genes stored in two orders.
  for (const auto& a : genes)
    for (const auto& b : genes) k.s.push_back(a + "_" + b + "_E_s1");
  for (const char* key : {"D_E_A_s1", "E_D_B_s1", "E_C_D_s2", "D_E_C_s1", "C_D_E_s1"}) k.s.push_back(key);
  k.debug = true;
  auto model = testing::model_from(k);
  EXPECT_EQ(expect_same_as_oracle(*model, "shared guide"), "");
}

// ---------------------------------------------------------------------------
// The step's own messages and stores.

ModelKeys small_screen() {
  // Three genes with one guide each and two observations, the second naming guide a twice. The
  // needed keys are added here, so whatever a test appends to the result gets none unless the test
  // adds them.
  ModelKeys k;
  k.observations = {"a_b_c_s1", "c_a_a_s2"};
  k.guide_to_gene = {{"a", "A"}, {"b", "B"}, {"c", "C"}};
  k.gene_to_guides = {{"A", {"a"}}, {"B", {"b"}}, {"C", {"c"}}};
  testing::add_needed_keys(k);
  return k;
}

TEST(ExtractReferences, PrintsNothingWithoutFlags) {
  auto model = testing::model_from(small_screen());
  StepRun run = run_step(*model);
  EXPECT_FALSE(run.failure);
  EXPECT_EQ(run.output, "");
}

TEST(ExtractReferences, VerboseAlonePrintsExactlySevenLines) {
  ModelKeys k = small_screen();
  k.verbose = true;
  auto model = testing::model_from(k);
  StepRun run = run_step(*model);
  EXPECT_FALSE(run.failure);
  EXPECT_EQ(run.output,
            "Extracting references for speed up.\n"
            "Extracting x values.\n"
            "Extracting y values.\n"
            "Extracting r values.\n"
            "Extracting s values.\n"
            "Extracting tau values.\n"
            "Extracting mae values.\n");
}

TEST(ExtractReferences, DebugLinesFollowTheirFamilysExtractionLine) {
  ModelKeys k;
  k.observations = {"a_a_a_s1"};
  k.guide_to_gene = {{"a", "A"}};
  k.gene_to_guides = {{"A", {"a"}}};
  testing::add_needed_keys(k);
  k.verbose = true;
  k.debug = true;
  auto model = testing::model_from(k);
  StepRun run = run_step(*model);
  EXPECT_FALSE(run.failure);
  // The lines under tau and mae also begin with "update s". That is the text the step prints for
  // them, so the label alone does not tell these three collections apart.
  EXPECT_EQ(run.output,
            "Extracting references for speed up.\n"
            "Extracting x values.\n"
            "update x : [\"a_a_a_s1\"]\n"
            "Extracting y values.\n"
            "update y : [\"a_a_a_s1\"]\n"
            "Extracting r values.\n"
            "update r : [\"a_a_a_s1\"]\n"
            "Extracting s values.\n"
            "update s : [\"a_a_a_s1\"]\n"
            "Extracting tau values.\n"
            "update s : [\"a_a_a_s1\"]\n"
            "Extracting mae values.\n"
            "update s : [\"a_a_a_s1\"]\n");
}

TEST(ExtractReferences, EmptyObservationsGiveAnEmptyMaeListUnderAll) {
  ModelKeys k;
  k.x = {"a"};
  k.y = {"A_s1"};
  k.r = {"a_a_a"};
  k.s = {"A_A_A_s1"};
  k.guide_to_gene = {{"a", "A"}};
  k.gene_to_guides = {{"A", {"a"}}};
  k.debug = true;
  auto model = testing::model_from(k);
  StepRun run = run_step(*model);
  // An ASSERT, because the checks below dereference families that a failed step does not store.
  ASSERT_FALSE(run.failure) << *run.failure;
  EXPECT_EQ(run.output,
            "update x : []\n"
            "update y : []\n"
            "update r : []\n"
            "update s : []\n"
            "update s : []\n");  // no tau lines; the mae line lists nothing
  auto table = model->references.read();
  const FamilyReferences* mae = table->family(Family::mae);
  ASSERT_NE(mae, nullptr);
  // mae has its one key "all" even with nothing to list, whereas tau has a key per observation and
  // so none here.
  ASSERT_EQ(mae->key_count(), 1u);
  EXPECT_EQ(family_key_text(*model, Family::mae, 0), "all");
  EXPECT_EQ(mae->list(0).size(), 0u);
  // Present with no keys is different from absent: a null family is what a failed step leaves.
  ASSERT_NE(table->family(Family::tau), nullptr);
  EXPECT_EQ(table->family(Family::tau)->key_count(), 0u);
  for (Family f : {Family::x, Family::y, Family::r, Family::s}) {
    const FamilyReferences* family = table->family(f);
    ASSERT_NE(family, nullptr);
    ASSERT_EQ(family->key_count(), 1u);
    EXPECT_EQ(family->list(0).size(), 0u);
  }
}

TEST(ExtractReferences, EveryKeyOfEveryMapHasAnEntryAndTauHoldsItsOwnRecord) {
  testing::ScreenSpec spec;
  spec.genes = 4;
  spec.triples = 30;
  auto model = testing::model_from(testing::make_screen(spec));
  ASSERT_FALSE(run_step(*model).failure);
  auto table = model->references.read();
  // The insert check matters because a set would hide a key that the family lists twice.
  auto keys_of = [&](Family f) {
    std::set<std::string> keys;
    for (std::size_t k = 0; k < table->family(f)->key_count(); ++k) {
      const std::string key(family_key_text(*model, f, k));
      EXPECT_TRUE(keys.insert(key).second) << key;
    }
    return keys;
  };
  auto map_keys = [](const auto& map) {
    std::set<std::string> keys;
    for (const auto& entry : map) keys.emplace(entry.first);
    return keys;
  };
  EXPECT_EQ(keys_of(Family::x), map_keys(model->hash_x));
  EXPECT_EQ(keys_of(Family::y), map_keys(model->hash_y));
  EXPECT_EQ(keys_of(Family::r), map_keys(model->hash_r));
  EXPECT_EQ(keys_of(Family::s), map_keys(model->hash_s));
  EXPECT_EQ(keys_of(Family::tau), map_keys(model->hash_td));
  EXPECT_EQ(keys_of(Family::mae), std::set<std::string>{"all"});
  const FamilyReferences* tau = table->family(Family::tau);
  for (std::size_t k = 0; k < tau->key_count(); ++k) {
    ASSERT_EQ(tau->list(k).size(), 1u);
    EXPECT_EQ(record_role_text(*model, tau->list(k)[0], "t"), family_key_text(*model, Family::tau, k));
  }
  // Keys view the map's own strings, records the map's own keys.
  for (std::size_t k = 0; k < table->family(Family::x)->key_count(); ++k) {
    const std::string_view key = family_key_text(*model, Family::x, k);
    // Compares addresses, not characters: the view must point into the string held by the map, and
    // a copy with equal text would fail.
    EXPECT_EQ(key.data(), model->hash_x.find(key)->first.data());
  }
  for (std::uint32_t number = 0; number < table->records.size(); ++number) {
    // Looks the text up in the map it should come from and again compares addresses. If the
    // record's text were not a key there, find() would return end() and the dereference would be
    // invalid.
    auto stored = [&](const auto& map, std::string_view code) {
      const std::string_view text = *record_role_text(*model, number, code);
      EXPECT_EQ(text.data(), map.find(text)->first.data()) << code;
    };
    stored(model->hash_td, "t");
    stored(model->hash_r, "r");
    stored(model->hash_s, "s");
    for (const char* y : {"gl", "hl", "fl"}) stored(model->hash_y, y);
  }
}

TEST(ExtractReferences, FailureInTheLastCollectionsStoresNoFamily) {
  // d_d_d_s1 stands in no x, y, r or s list, and its gene triple has no s
  // key: the tau collection is the first to build its record.
  ModelKeys k = small_screen();
  // Added after small_screen() has made the needed keys, so it gets neither an r key nor an s key.
  // The expected text shows that the missing s key is the one reported.
  k.observations.push_back("d_d_d_s1");
  k.guide_to_gene.push_back({"d", "D"});
  k.gene_to_guides.push_back({"D", {}});
  // With this key present, the y lookup cannot be what fails.
  k.y.push_back("D_s1");
  k.debug = true;
  auto model = testing::model_from(k);
  StepRun run = run_step(*model);
  ASSERT_TRUE(run.failure);
  EXPECT_EQ(*run.failure, "Error find_s_keys in collect_all_s_keys");
  // The debug line for the observation comes out before its record fails, which shows that the
  // walk got as far as collecting it.
  EXPECT_NE(run.output.find("update s : [\"d_d_d_s1\"]\n"), std::string::npos) << run.output;
  // The table is read through a temporary that is gone at the end of the statement, so it cannot
  // stand in the way of write() below.
  EXPECT_TRUE(all_families_absent(*model->references.read()));
  // The lock was never held exclusively during the collections.
  EXPECT_NO_THROW(model->references.write());
}

TEST(ExtractReferences, MalformedObservationEndsTheStepInTheFirstCollectionThatSplitsIt) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_x, r, s;
    // The s selection and the tau collection fail with the same text, so the last two cases differ
    // only in the lists that are left empty.
    const char* text;
  };
  // g1_g2_s1 holds g1 and g2 as parts other than its last.
  const std::vector<Case> cases = {
      {"an x list holds it", {"g1"}, {"g1_g1_g1"}, {"G_G_G_s1"}, "Error collect_all_x_keys"},
      {"only the r filter splits it", {}, {"g1_g1_g1"}, {"G_G_G_s1"}, "Error collect_all_r_keys"},
      {"no r keys: the s selection", {}, {}, {"G_G_G_s1"}, "Error collect_all_s_keys"},
      {"no r or s keys: the tau collection", {}, {}, {}, "Error collect_all_s_keys"},
  };
  for (const Case& c : cases) {
    ModelKeys k;
    k.observations = {"g1_g2_s1"};
    k.x = c.extra_x;
    k.r = c.r;
    k.s = c.s;
    k.guide_to_gene = {{"g1", "G"}, {"g2", "G"}};
    k.gene_to_guides = {{"G", {}}};  // y lists select nothing
    k.y = {"G_s1"};
    auto model = testing::model_from(k);
    StepRun run = run_step(*model);
    // An ASSERT, since the next line dereferences the optional.
    ASSERT_TRUE(run.failure) << c.name;
    EXPECT_EQ(*run.failure, c.text) << c.name;
  }
}

// One observation key of 80,000 distinct parts (0.55 MB): every step stays
// linear in the length of the keys, and the key fails where the walk first
// cuts it, as the literal step says.
TEST(ExtractReferences, AKeyOfManyPartsFailsWhereTheWalkFirstCutsIt) {
  std::string long_key;
  // Gives p0_p1_ and so on up to p79999: 388,890 digits, 80,000 letters and 79,999 separators,
  // 548,889 bytes in all.
  for (int i = 0; i < 80000; ++i) long_key += (i > 0 ? "_p" : "p") + std::to_string(i);
  struct Case {
    const char* name;
    std::vector<std::string> extra_x;
    std::vector<std::string> extra_guides;  // listed under gene A
    bool debug;
    const char* text;
  };
  // The cases with p79999 and p40000 belong together: an x key equal to the last part does not
  // select the observation, so the walk reaches the r filter, while one equal to an earlier part
  // makes the x collection cut the key and fail.
  const std::vector<Case> cases = {
      {"no list holds it: the r filter", {}, {}, false, "Error collect_all_r_keys"},
      {"the last part is no guide", {"p79999"}, {"p79999"}, true, "Error collect_all_r_keys"},
      {"an x key equal to a part", {"p40000"}, {}, true, "Error collect_all_x_keys"},
      {"a guide of a y key's gene, listed twice", {}, {"p7", "p7"}, false,
       "Error collect_all_keys in collect_all_y_keys"},
  };
  for (const Case& c : cases) {
    ModelKeys k = small_screen();
    // Appended after the needed keys were made, so no r or s key exists for it.
    k.observations.push_back(long_key);
    k.x.insert(k.x.end(), c.extra_x.begin(), c.extra_x.end());
    for (auto& [gene, guides] : k.gene_to_guides)
      if (gene == "A") guides.insert(guides.end(), c.extra_guides.begin(), c.extra_guides.end());
    k.debug = c.debug;
    auto model = testing::model_from(k);
    // Comparing with a fixed text as well pins down where the walk fails, which agreement between
    // the step and the oracle alone would not.
    EXPECT_EQ(expect_same_as_oracle(*model, c.name), c.text) << c.name;
  }
}

}  // namespace
}  // namespace kz
