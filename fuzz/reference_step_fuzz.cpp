// File: reference_step_fuzz.cpp
// Fuzz target for the key lookups, Model::create and the reference step.
//
// The input bytes are decoded into a small InferenceArguments: a few guides,
// genes and samples named from a tiny alphabet, maps whose keys are joined
// from those names with "_" (with parts added, dropped or left empty when
// the bytes say so), positions and cells inside or just outside the
// arrays, lists that fit their shapes or miss by one, and values among them
// NaN and infinities. Then:
//   - Model::create, then extract_references or a whole run of one sweep
//     (MAX_ITERATIONS 0); a FatalError is an expected outcome, anything
//     else (another exception, a crash, a sanitizer report) is a finding;
//   - on a finished reference step: every role a record calls readable lies
//     inside its array, and tau and mae list every observation once;
//   - the indexed lookups of KeyIndex (StoredKeyFinder) against
//     find_r_key/find_s_key (the scan they stand in for), for name triples
//     drawn from the input.
//
// Built with libFuzzer (scripts/fuzz.sh), or with -DKZ_FUZZ_RANDOM_DRIVER
// into a plain program that feeds it random inputs.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/key_index.hpp"
#include "CAVI/lookup_functions.hpp"
#include "CAVI/utility.hpp"
#include "platform/fatal_error.hpp"

namespace {

using kz::Cell;
using kz::InferenceArguments;

[[noreturn]] void finding(const char* what) {
  std::fprintf(stderr, "reference_step_fuzz: %s\n", what);
  std::abort();
}

// Reads the input front to back; past the end every byte is 0.
class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t next() { return pos_ < size_ ? data_[pos_++] : 0; }
  // 0 .. n-1
  std::size_t below(std::size_t n) { return n == 0 ? 0 : next() % n; }
  bool chance(unsigned in_256) { return next() < in_256; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// The tiny alphabet of names. Guides, genes and samples are drawn from
// their own rows most of the time, from the odd names now and then: empty,
// one holding the separator, a stray UTF-8 lead byte, quotes, a name of
// another kind.
constexpr std::array<std::string_view, 4> kGuides = {"a", "b", "c", "ab"};
constexpr std::array<std::string_view, 3> kGenes = {"A", "B", "AB"};
constexpr std::array<std::string_view, 2> kSamples = {"s", "t"};
constexpr std::array<std::string_view, 8> kOdd = {"", "a_b", "_", "\xc3", "\"\\", "A", "s", "\xe2\x82"};

std::string_view name(Bytes& in, std::span<const std::string_view> usual, std::size_t used) {
  if (in.chance(24)) return kOdd[in.below(kOdd.size())];
  return usual[in.below(std::min(used, usual.size()))];
}

// Parts joined with "_"; now and then a part more, a part less, or an empty
// part in between.
std::string key(Bytes& in, std::vector<std::string_view> parts) {
  const std::uint8_t shape = in.next();
  if (shape < 12 && !parts.empty()) parts.pop_back();
  else if (shape < 24) parts.push_back(kOdd[in.below(kOdd.size())]);
  else if (shape < 32) parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(in.below(parts.size() + 1)), "");
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '_';
    out.append(parts[i]);
  }
  return out;
}

double value(Bytes& in) {
  static constexpr std::array<double, 12> kValues = {
      0.0, 1.0, -1.0, 0.5, 2.0, 1e300, -1e-300, -0.0, 3.25,
      std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity()};
  return kValues[in.below(kValues.size())];
}

// A list for a shape: its exact length, or one more or one less.
std::vector<double> values_for(Bytes& in, std::uint64_t length) {
  std::uint64_t n = length;
  const std::uint8_t off = in.next();
  if (off < 6) n = length + 1;
  else if (off < 12 && length > 0) n = length - 1;
  std::vector<double> out(n);
  for (double& v : out) v = value(in);
  return out;
}

// A position of an array of `length` elements: mostly inside, sometimes
// just past the end, rarely at the far end of the range.
std::uint64_t position(Bytes& in, std::uint64_t length) {
  const std::uint8_t where = in.next();
  if (where < 4) return std::numeric_limits<std::uint64_t>::max() - in.below(2);
  if (where < 24) return length + in.below(2);
  return length == 0 ? 0 : in.below(length);
}

InferenceArguments decode(Bytes& in, bool& whole_run) {
  InferenceArguments a;
  const std::uint8_t flags = in.next();
  a.verbose = flags & 1;
  a.debug = flags & 2;
  a.force = flags & 4;
  whole_run = flags & 8;
  a.MAX_ITERATIONS = 0;
  a.MAE_THRESHOLD = value(in);
  const std::size_t guides = 1 + in.below(kGuides.size());
  const std::size_t genes = 1 + in.below(kGenes.size());
  const std::size_t samples = 1 + in.below(kSamples.size());

  for (std::size_t i = in.below(3); i > 0; --i) a.MAE.push_back(value(in));
  if (in.chance(240) && a.MAE.empty()) a.MAE.push_back(1.0);  // an empty MAE list only now and then
  double* priors[] = {&a.prio_mu_x, &a.prio_tau_x, &a.prio_mu_xx, &a.prio_tau_xx, &a.prio_mu_y, &a.prio_tau_y,
                      &a.prio_mu_yy, &a.prio_tau_yy, &a.prio_mu_r, &a.prio_tau_r, &a.prio_mu_rr, &a.prio_tau_rr,
                      &a.prio_mu_s, &a.prio_tau_s, &a.prio_mu_ss, &a.prio_tau_ss};
  for (double* p : priors) *p = in.chance(200) ? 1.0 : value(in);

  // Which guide belongs to which gene, and the reverse, with gaps.
  for (std::size_t g = 0; g < guides; ++g)
    if (in.chance(240)) a.guide_to_gene_map.insert_or_assign(std::string(name(in, kGuides, guides)), std::string(name(in, kGenes, genes)));
  for (std::size_t g = 0; g < genes; ++g) {
    if (!in.chance(240)) continue;
    std::vector<std::string> list;
    for (std::size_t i = in.below(guides + 1); i > 0; --i) list.emplace_back(name(in, kGuides, guides));
    a.gene_to_guide_map.insert_or_assign(std::string(name(in, kGenes, genes)), std::move(list));
  }

  a.all_x_nrow = in.below(guides + 2);
  a.all_y_nrow = in.below(genes + 2);
  a.all_y_ncol = in.below(samples + 2);
  a.all_r_nrow = in.below(6);
  a.all_s_nrow = in.below(4);
  a.all_s_ncol = in.below(samples + 2);
  a.all_tau_nrow = in.below(5);
  a.all_tau_ncol = in.below(samples + 2);

  for (std::size_t g = 0; g < guides; ++g)
    a.hash_x.insert_or_assign(std::string(name(in, kGuides, guides)), position(in, a.all_x_nrow));
  for (std::size_t g = 0; g < genes; ++g)
    for (std::size_t l = 0; l < samples; ++l)
      a.hash_y.insert_or_assign(key(in, {name(in, kGenes, genes), name(in, kSamples, samples)}), Cell{position(in, a.all_y_nrow), position(in, a.all_y_ncol)});
  for (std::size_t i = in.below(6); i > 0; --i)
    a.hash_r.insert_or_assign(key(in, {name(in, kGuides, guides), name(in, kGuides, guides), name(in, kGuides, guides)}), position(in, a.all_r_nrow));
  for (std::size_t i = in.below(6); i > 0; --i)
    a.hash_s.insert_or_assign(key(in, {name(in, kGenes, genes), name(in, kGenes, genes), name(in, kGenes, genes),
                      name(in, kSamples, samples)}), Cell{position(in, a.all_s_nrow), position(in, a.all_s_ncol)});
  for (std::size_t i = in.below(7); i > 0; --i)
    a.hash_td.insert_or_assign(key(in, {name(in, kGuides, guides), name(in, kGuides, guides), name(in, kGuides, guides),
                       name(in, kSamples, samples)}), Cell{position(in, a.all_tau_nrow), position(in, a.all_tau_ncol)});

  a.all_x = values_for(in, a.all_x_nrow);
  a.all_xx = values_for(in, a.all_x_nrow);
  a.all_y = values_for(in, a.all_y_nrow * a.all_y_ncol);
  a.all_yy = values_for(in, a.all_y_nrow * a.all_y_ncol);
  a.all_r = values_for(in, a.all_r_nrow);
  a.all_rr = values_for(in, a.all_r_nrow);
  a.all_s = values_for(in, a.all_s_nrow * a.all_s_ncol);
  a.all_ss = values_for(in, a.all_s_nrow * a.all_s_ncol);
  const std::uint64_t cells = a.all_tau_nrow * a.all_tau_ncol;
  a.all_tau = values_for(in, cells);
  a.all_alpha = values_for(in, cells);
  a.all_beta = values_for(in, cells);
  a.all_D = values_for(in, cells);
  return a;
}

// The indexed lookup must give what the scan gives: the same stored key,
// nothing, or the malformed-key failure.
template <class Scan>
void compare_lookups(const kz::StoredKeyFinder::Result& indexed, std::string_view failure_text, Scan scan) {
  std::optional<kz::StoredKey> scanned;
  bool malformed = false;
  try {
    scanned = scan();
  } catch (const kz::FatalError& error) {
    if (std::string_view(error.what()) != failure_text) finding("the key scan failed with an unexpected text");
    malformed = true;
  }
  using Outcome = kz::StoredKeyFinder::Outcome;
  if (malformed != (indexed.outcome == Outcome::malformed)) finding("indexed lookup and scan disagree on a malformed key");
  if (!malformed && (scanned.has_value() != (indexed.outcome == Outcome::found) ||
                     (scanned && scanned->entry != indexed.entry)))
    finding("indexed lookup and scan found different keys");
}

void check_lookups(Bytes& in, const kz::Model& model) {
  const kz::KeyIndex index(model);
  for (int round = 0; round < 3; ++round) {
    const std::array<std::string_view, 4> names = {name(in, kGuides, kGuides.size()), name(in, kGuides, kGuides.size()),
                                                   name(in, kGuides, kGuides.size()), name(in, kSamples, 2)};
    compare_lookups(index.find_r_key(model, std::span(names.data(), 3)), "Error find_r_key in utility",
                    [&] { return kz::find_r_key(model, names[0], names[1], names[2]); });
    const std::array<std::string_view, 4> genes = {name(in, kGenes, kGenes.size()), name(in, kGenes, kGenes.size()),
                                                   name(in, kGenes, kGenes.size()), name(in, kSamples, 2)};
    compare_lookups(index.find_s_key(model, std::span(genes.data(), 4)), "Error find_s_key in utility",
                    [&] { return kz::find_s_key(model, genes[0], genes[1], genes[2], genes[3]); });
  }
}

// What a finished reference step must hold.
void check_table(const kz::Model& model) {
  auto table = model.references.read();
  const std::size_t observations = model.hash_td.size();
  if (table->records.size() != observations) finding("not one record per observation");
  const kz::FamilyReferences* tau = table->family(kz::Family::tau);
  const kz::FamilyReferences* mae = table->family(kz::Family::mae);
  if (tau == nullptr || mae == nullptr) finding("a family is missing after the reference step");
  if (tau->key_count() != observations) finding("tau does not list every observation");
  for (std::size_t k = 0; k < tau->key_count(); ++k)
    if (tau->list(k).size() != 1 || tau->list(k)[0] != k) finding("a tau list without exactly its own record");
  if (mae->key_count() != 1 || kz::family_key_text(model, kz::Family::mae, 0) != "all" ||
      mae->list(0).size() != observations)
    finding("mae does not list every observation under \"all\"");

  const std::uint64_t x = model.all_x.read()->len();
  const auto y = model.all_y.read();
  const std::uint64_t y_len = y->rows() * y->columns();
  const std::uint64_t r = model.all_r.read()->len();
  const auto s = model.all_s.read();
  const std::uint64_t s_len = s->rows() * s->columns();
  const auto t = model.all_tau.read();
  const std::uint64_t t_len = t->rows() * t->columns();
  using kz::ReferenceRecord;
  using kz::Role;
  auto inside = [](const ReferenceRecord& rec, Role role, std::uint64_t pos, std::uint64_t length) {
    if (rec.readable(ReferenceRecord::bit(role)) && pos >= length) finding("a readable role points outside its array");
  };
  for (const ReferenceRecord& rec : table->records) {
    inside(rec, Role::t, rec.t_pos, t_len);
    inside(rec, Role::gi, rec.gi_pos, x);
    inside(rec, Role::hj, rec.hj_pos, x);
    inside(rec, Role::fk, rec.fk_pos, x);
    inside(rec, Role::gl, rec.gl_pos, y_len);
    inside(rec, Role::hl, rec.hl_pos, y_len);
    inside(rec, Role::fl, rec.fl_pos, y_len);
    inside(rec, Role::r, rec.r_pos, r);
    inside(rec, Role::s, rec.s_pos, s_len);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The program's messages go to file descriptor 1; keep them out of the
  // fuzzer's report. Two pool threads, so that the parallel paths run too.
  int null = ::open("/dev/null", O_WRONLY);
  if (null >= 0) {
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ::setenv("KZNEBU_NUM_THREADS", "2", 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  bool whole_run = false;
  InferenceArguments args = decode(in, whole_run);
  auto built = kz::Model::create(std::move(args));
  if (std::holds_alternative<kz::ShapeMismatch>(built)) {
    if (std::get<kz::ShapeMismatch>(built).debug_text().rfind("ShapeError/", 0) != 0)
      finding("a shape mismatch without its text");
    return 0;
  }
  const kz::Model& model = *std::get<std::unique_ptr<kz::Model>>(built);
  check_lookups(in, model);
  try {
    if (whole_run) {
      kz::run_cavi(model);
    } else {
      kz::extract_references(model);
      check_table(model);
    }
  } catch (const kz::FatalError& error) {
    if (std::string_view(error.what()).empty()) finding("a fatal error without text");
  }
  return 0;
}

#ifdef KZ_FUZZ_RANDOM_DRIVER
// Without libFuzzer: random inputs for a number of seconds (argv[1], default
// 60), from a seed (argv[2]).
#include <chrono>
#include <random>

int main(int argc, char** argv) {
  LLVMFuzzerInitialize(&argc, &argv);
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  std::mt19937_64 rng(argc > 2 ? std::strtoull(argv[2], nullptr, 10) : std::random_device{}());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  std::vector<std::uint8_t> input;
  while (std::chrono::steady_clock::now() < end) {
    input.resize(rng() % 512);
    for (auto& b : input) b = static_cast<std::uint8_t>(rng());
    LLVMFuzzerTestOneInput(input.data(), input.size());
    ++runs;
  }
  std::fprintf(stderr, "reference_step_fuzz: %llu random inputs, no finding\n", static_cast<unsigned long long>(runs));
  return 0;
}
#endif
