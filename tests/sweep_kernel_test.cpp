// The sweep kernel: a key's sums come out in the grouping of the pool's
// piece tree whether the calling thread adds them up alone or the pool does;
// the family flags that let the kernel skip its checks cover every record;
// and a key that fails anywhere in a family stops the step where a
// key-by-key walk would stop it.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/gaussian_update.hpp"
#include "CAVI/update_MAE.hpp"
#include "CAVI/update_r.hpp"
#include "CAVI/update_s.hpp"
#include "CAVI/update_tau.hpp"
#include "CAVI/update_x.hpp"
#include "CAVI/update_y.hpp"
#include "screen_fixture.hpp"
#include "sweep_test_support.hpp"

namespace kz {
namespace {

using testing::kNone;
using testing::run_captured;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// ---------------------------------------------------------------------------
// Grouping of a key's sums

// Terms that hand back one stored value each: the numerator D[t], the
// precision tau[t].
struct StoredTerms {
  static constexpr std::uint16_t roles = roles_of({Role::t});
  static double numerator(const ArrayViews& a, const ReferenceRecord& rec) { return a.D[rec.t_pos]; }
  static double precision(const ArrayViews& a, const ReferenceRecord& rec) { return a.tau[rec.t_pos]; }
};

// The pool's tree, written out: a range of at most kTermGrain values is
// added left to right from +0, and that sum is added to +0; a longer range
// is halved and its halves' sums added.
double tree_sum(const std::vector<double>& v, std::size_t begin, std::size_t end) {
  if (end - begin <= kTermGrain) {
    double piece = 0.0;
    for (std::size_t i = begin; i < end; ++i) piece += v[i];
    return 0.0 + piece;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  return tree_sum(v, begin, middle) + tree_sum(v, middle, end);
}

// The sums of one key whose records come in a scrambled order, each term
// read through the record's position.
KeySums sums_of(const std::vector<double>& numerators, const std::vector<double>& precisions) {
  const std::size_t n = numerators.size();
  std::vector<ReferenceRecord> records(n);
  FamilyReferences family;
  family.offsets = {0, static_cast<std::uint32_t>(n)};
  family.positions = {0};
  std::vector<double> D(n), tau(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto record = static_cast<std::uint32_t>((i * 7919) % n);  // entry i reads record `record`
    const auto position = static_cast<RecordPosition>(n - 1 - record);
    records[record].t_pos = position;
    family.entries.push_back(record);
    D[position] = numerators[i];
    tau[position] = precisions[i];
  }
  ArrayViews views{};
  views.D = D.data();
  views.tau = tau.data();
  KeySums sums;
  key_sums<StoredTerms>(family, 0, 1, records.data(), views, [&](std::size_t, const KeySums& key) { sums = key; });
  return sums;
}

// Lengths around the grain, where the calling thread stops summing alone.
TEST(KeySums, EveryLengthGivesThePoolTreesBits) {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-40, 40);
  for (std::size_t n : {0u, 1u, 2u, 3u, 255u, 256u, 257u, 511u, 512u, 513u, 1000u, 4099u}) {
    if (n % 7919 == 0 && n > 0) continue;  // the scramble needs n prime to 7919
    std::vector<double> numerators(n), precisions(n);
    for (std::size_t i = 0; i < n; ++i) {
      numerators[i] = std::ldexp(mantissa(random), exponent(random));
      precisions[i] = std::ldexp(mantissa(random), exponent(random) / 2);
    }
    const KeySums sums = sums_of(numerators, precisions);
    EXPECT_EQ(bits(sums.numerator), bits(tree_sum(numerators, 0, n))) << n;
    EXPECT_EQ(bits(sums.precision), bits(tree_sum(precisions, 0, n))) << n;
  }
}

// Sums start from +0: negative zeros add up to +0, a NaN keeps its payload,
// and the order within a piece shows in the rounding.
TEST(KeySums, SignedZerosNansAndRoundingOfShortLists) {
  const double nan_with_payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000abcULL});
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    std::vector<double> terms;
    double expected;
  };
  const std::vector<Case> cases = {
      {"no terms", {}, 0.0},
      {"one negative zero", {-0.0}, 0.0},
      {"negative zeros", {-0.0, -0.0, -0.0}, 0.0},
      {"cancelling to zero", {-2.5, 2.5}, 0.0},
      {"a NaN alone", {nan_with_payload}, nan_with_payload},
      {"a NaN among values", {1.0, nan_with_payload, -3.0}, nan_with_payload},
      {"infinities", {inf, 1.0}, inf},
      {"left to right", {1e16, 1.0, 1.0, -1e16}, 0.0},  // each 1 is lost against 1e16
  };
  for (const Case& c : cases) {
    const std::vector<double> zeros(c.terms.size(), 0.0);
    const KeySums sums = sums_of(c.terms, c.terms);
    EXPECT_EQ(bits(sums.numerator), bits(c.expected)) << c.name;
    EXPECT_EQ(bits(sums.precision), bits(c.expected)) << c.name;
    EXPECT_EQ(bits(sums_of(zeros, zeros).numerator), bits(0.0)) << c.name;
  }
  // The same terms beyond the grain: the pool's tree groups them, with the
  // same results.
  std::vector<double> long_list(3 * kTermGrain, -0.0);
  EXPECT_EQ(bits(sums_of(long_list, long_list).numerator), bits(0.0));
  long_list[kTermGrain + 5] = nan_with_payload;
  EXPECT_EQ(bits(sums_of(long_list, long_list).numerator), bits(nan_with_payload));
}

// ---------------------------------------------------------------------------
// The flags the kernel trusts

// A screen whose reference step succeeds although some records cannot be
// read: guides without an x key, and x and y places outside their arrays.
InferenceArguments screen_with_unreadable_records(std::uint64_t seed) {
  testing::ScreenSpec spec;
  spec.genes = 30;
  spec.guides_per_gene = 4;
  spec.triples = 400;
  spec.seed = seed;
  InferenceArguments a = testing::make_screen(spec);
  std::mt19937_64 random(seed);
  std::vector<std::string> x_keys;
  for (std::size_t i = 0; i < a.hash_x.size(); ++i) x_keys.emplace_back(a.hash_x.key(i));
  a.hash_x.erase(x_keys[random() % x_keys.size()]);
  a.hash_x.at(x_keys[random() % x_keys.size()]) = a.all_x_nrow;
  return a;
}

// Every family's unreadable_roles holds the unreadable roles of every
// record that it lists, and positions_distinct promises a place for every
// key: the kernel reads unchecked where these flags say it may.
TEST(FamilyFlags, CoverEveryListedRecord) {
  int checked = 0;
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE(seed);
    auto model = testing::model_from(screen_with_unreadable_records(seed));
    auto outcome = run_captured([&] { extract_references(*model); });
    if (outcome.error) continue;  // some faults end the reference step itself
    ++checked;
    auto refs = model->references.read();
    std::uint16_t seen = 0;
    for (Family f : {Family::x, Family::y, Family::r, Family::s, Family::tau, Family::mae}) {
      const FamilyReferences* family = refs->family(f);
      ASSERT_NE(family, nullptr);
      std::uint16_t listed = 0;
      std::set<RecordPosition> places;
      for (std::size_t k = 0; k < family->key_count(); ++k) {
        const RecordList list = family->list(k);
        for (std::size_t i = 0; i < list.size(); ++i) listed |= refs->records[list[i]].unreadable;
        if (family->shape == FamilyReferences::Shape::lists) {
          if (family->positions_distinct) {
            EXPECT_NE(family->positions[k], kNoPosition);
            EXPECT_TRUE(places.insert(family->positions[k]).second) << "two keys on one place";
          }
        } else if (family->shape == FamilyReferences::Shape::own_record && family->positions_distinct) {
          EXPECT_TRUE(refs->records[list[0]].readable(ReferenceRecord::bit(Role::t)));
          EXPECT_TRUE(places.insert(refs->records[list[0]].t_pos).second) << "two observations in one cell";
        }
      }
      EXPECT_EQ(listed & ~family->unreadable_roles, 0) << kFamilyNames[static_cast<std::size_t>(f)];
      seen |= listed;
    }
    EXPECT_NE(seen, 0) << "the screen should hold unreadable records";
  }
  EXPECT_GT(checked, 0);
}

// ---------------------------------------------------------------------------
// A failing key among many

struct FaultCase {
  const char* name;
  void (*update)(const Model&);
  Family family;
  std::vector<double> (*values)(const Model&);
  bool (*poisoned)(const Model&);
  const char* old_label;
};

const FaultCase kFaultCases[] = {
    {"x", update_x, Family::x, [](const Model& m) { return m.all_x.read()->values(); },
     [](const Model& m) { return m.all_x.is_poisoned(); }, "Old xgi "},
    {"xx", update_xx, Family::x, [](const Model& m) { return m.all_xx.read()->values(); },
     [](const Model& m) { return m.all_xx.is_poisoned(); }, "Old xxgi "},
    {"y", update_y, Family::y, [](const Model& m) { return m.all_y.read()->values(); },
     [](const Model& m) { return m.all_y.is_poisoned(); }, "Old ygl "},
    {"r", update_r, Family::r, [](const Model& m) { return m.all_r.read()->values(); },
     [](const Model& m) { return m.all_r.is_poisoned(); }, "Old r "},
    {"ss", update_ss, Family::s, [](const Model& m) { return m.all_ss.read()->values(); },
     [](const Model& m) { return m.all_ss.is_poisoned(); }, "Old ss "},
};

enum class Fault { no_place, unreadable_record };

// Two Models of one screen, visited in one order: one is edited to fail,
// the other runs the same update without the fault.
struct Twins {
  std::unique_ptr<Model> faulty, clean;
};

Twins twins(int triples) {
  testing::ScreenSpec spec;
  spec.genes = 40;
  spec.guides_per_gene = 4;  // 160 x keys, 80 y keys: several pieces of keys for the pool's search
  spec.triples = triples;
  InferenceArguments a = testing::make_screen(spec);
  testing::set_all_priors(a, 0.5, 10.0);
  InferenceArguments copy = a;
  Twins t{testing::model_from(std::move(a)), testing::model_from(std::move(copy))};
  extract_references(*t.faulty);
  extract_references(*t.clean);
  return t;
}

// Makes key k of the family fail; returns the first key that then fails
// and, for a key without a place, the place it had.
std::pair<std::size_t, RecordPosition> make_fail(const Model& m, Family family_id, std::size_t k, Fault fault) {
  auto refs = m.references.write();
  FamilyReferences& family = *refs->families[static_cast<std::size_t>(family_id)];
  if (fault == Fault::no_place) {
    const RecordPosition place = family.positions[k];
    family.positions[k] = kNoPosition;
    family.positions_distinct = false;
    return {k, place};
  }
  // Every term reads t; the record may be listed under earlier keys too.
  const std::uint32_t record = family.entries[family.offsets[k]];
  refs->records[record].unreadable |= ReferenceRecord::bit(Role::t);
  family.unreadable_roles |= ReferenceRecord::bit(Role::t);
  for (std::size_t j = 0; j < k; ++j)
    for (std::uint32_t i = family.offsets[j]; i < family.offsets[j + 1]; ++i)
      if (family.entries[i] == record) return {j, kNoPosition};
  return {k, kNoPosition};
}

class FailingKey : public ::testing::TestWithParam<std::tuple<FaultCase, Fault, bool>> {};

// The keys before the failing one are stored (and printed) as without the
// fault, nothing from it on; the failure poisons the target only when it
// strikes at the store.
TEST_P(FailingKey, StopsTheUpdateWhereAKeyByKeyWalkStops) {
  const auto& [c, fault, debug] = GetParam();
  for (const char* where : {"first", "middle", "last"}) {
    SCOPED_TRACE(where);
    Twins t = twins(300);
    std::vector<RecordPosition> places = t.faulty->references.read()->family(c.family)->positions;
    ASSERT_EQ(places, t.clean->references.read()->family(c.family)->positions) << "the twins differ";
    const std::size_t n = places.size();
    const std::size_t k = where[0] == 'f' ? 0 : where[0] == 'm' ? n / 2 : n - 1;
    const std::vector<double> before = c.values(*t.faulty);
    c.update(*t.clean);
    const std::vector<double> clean = c.values(*t.clean);
    const auto [failing, lost_place] = make_fail(*t.faulty, c.family, k, fault);
    t.faulty->debug = debug;
    auto outcome = run_captured([&] { c.update(*t.faulty); });
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, kNone);
    const auto lines = testing::lines_of(outcome.out);
    EXPECT_EQ(lines.size(), debug ? 2 * failing : 0u);
    for (std::size_t i = 0; i < lines.size(); i += 2) EXPECT_EQ(lines[i].rfind(c.old_label, 0), 0u) << lines[i];
    const bool at_store = fault == Fault::no_place && !debug;
    EXPECT_EQ(c.poisoned(*t.faulty), at_store);
    if (at_store) continue;
    const std::vector<double> after = c.values(*t.faulty);
    for (std::size_t j = 0; j < n; ++j) {
      const RecordPosition place = j == k && fault == Fault::no_place ? lost_place : places[j];
      EXPECT_EQ(bits(after[place]), bits(j < failing ? clean[place] : before[place])) << "key " << j;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Families, FailingKey,
                         ::testing::Combine(::testing::ValuesIn(kFaultCases),
                                            ::testing::Values(Fault::no_place, Fault::unreadable_record),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) == Fault::no_place ? "_no_place" : "_unreadable") +
                                  (std::get<2>(info.param) ? "_debug" : "_quiet");
                         });

// The tau step over thousands of observations, one of them unreadable in a
// role of beta: the observations before it print their lines, and the step
// fails at it, found on the pool or walked to.
TEST(FailingKey, TauStepStopsAtTheFirstUnreadableObservation) {
  for (bool debug : {false, true}) {
    Twins t = twins(1500);
    std::size_t n = 0;
    {
      auto refs = t.faulty->references.write();
      FamilyReferences& tau = *refs->families[static_cast<std::size_t>(Family::tau)];
      n = tau.key_count();
      ASSERT_GT(n, 2048u);
      refs->records[tau.list(n - 3)[0]].unreadable |= ReferenceRecord::bit(Role::fk);
      tau.unreadable_roles |= ReferenceRecord::bit(Role::fk);
    }
    t.faulty->debug = debug;
    auto outcome = run_captured([&] { update_tau(*t.faulty); });
    ASSERT_TRUE(outcome.error);
    EXPECT_EQ(*outcome.error, kNone);
    EXPECT_EQ(testing::lines_of(outcome.out).size(), debug ? 2 * (n - 3) : 0u);
  }
}

// The MAE step with one unreadable record fails before the append.
TEST(FailingKey, MaeStepFailsBeforeTheAppend) {
  Twins t = twins(1500);
  {
    auto refs = t.faulty->references.write();
    refs->records[refs->records.size() / 2].unreadable |= ReferenceRecord::bit(Role::s);
    refs->families[static_cast<std::size_t>(Family::mae)]->unreadable_roles |= ReferenceRecord::bit(Role::s);
  }
  const std::size_t history = t.faulty->MAE.read()->size();
  t.faulty->debug = true;
  auto outcome = run_captured([&] { update_MAE(*t.faulty); });
  ASSERT_TRUE(outcome.error);
  EXPECT_EQ(*outcome.error, kNone);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(t.faulty->MAE.read()->size(), history);
  EXPECT_FALSE(t.faulty->MAE.is_poisoned());
}

}  // namespace
}  // namespace kz
