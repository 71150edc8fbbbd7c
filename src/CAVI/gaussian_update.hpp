// File: gaussian_update.hpp
// The coordinate update that the eight families share: for every key of a
// family, new value = (prior precision * prior mean + numerator sum) /
// (prior precision + precision sum), the sums running over the key's
// records on the pool.
//
// Terms is a struct with
//   static constexpr std::uint16_t roles;   // what both terms read
//   static double numerator(const ArrayViews&, const ReferenceRecord&);
//   static double precision(const ArrayViews&, const ReferenceRecord&);
// Target is the Model member that the update writes (&Model::all_x, ...).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"
#include "platform/fatal_error.hpp"
#include "platform/output.hpp"
#include "platform/thread_pool.hpp"

namespace kz {

struct UpdateRow {
  Family family;
  std::string_view progress_line;
  std::string_view old_label;
  std::string_view new_label;
  double prio_mu;
  double prio_tau;
};

// The stored value of a key, each operation rounded on its own.
inline double gaussian_mean(const UpdateRow& row, double numerator, double precision) {
  double value = row.prio_tau * row.prio_mu;
  value = value + numerator;
  return value / (row.prio_tau + precision);
}

struct KeySums {
  double numerator = 0.0;
  double precision = 0.0;
};

// A key's list is halved until its pieces hold at most this many records,
// whatever the pool's size, so its sums come out the same bits at every
// pool size.
inline constexpr std::size_t kTermGrain = 256;

// One piece of a key's sums: the terms of records entries[0, n), added left
// to right from +0. Every record must be readable (first_failing_key). The
// caller passes its own copy of the views, so that the array bases stay in
// registers across the keys it sums.
template <class Terms>
inline KeySums piece_sums(const ArrayViews& a, const ReferenceRecord* records, const std::uint32_t* entries,
                          std::size_t n) {
  double numerator = 0.0;
  double precision = 0.0;
  for (const std::uint32_t *entry = entries, *end = entries + n; entry != end; ++entry) {
    const ReferenceRecord& rec = records[*entry];
    numerator += Terms::numerator(a, rec);
    precision += Terms::precision(a, rec);
  }
  return {numerator, precision};
}

// The sums of a list longer than one piece, on the pool.
template <class Terms>
KeySums pooled_sums(const ArrayViews& views, const ReferenceRecord* records, const std::uint32_t* entries,
                    std::size_t n) {
  return pool::parallel_reduce(
      n, kTermGrain, KeySums{},
      [&](std::size_t begin, std::size_t end) {
        const ArrayViews a = views;
        return piece_sums<Terms>(a, records, entries + begin, end - begin);
      },
      [](const KeySums& l, const KeySums& r) { return KeySums{l.numerator + r.numerator, l.precision + r.precision}; });
}

// The sums of keys [begin, end), each handed to done(k, sums) in key order
// and grouped as the pool's deterministic piece tree. A list of one piece is
// summed right here: the pool would add the piece's sums to +0, which
// changes no bit, since sums that start from +0 are never -0 and a NaN
// comes back as it is.
template <class Terms, class Done>
void key_sums(const FamilyReferences& family, std::size_t begin, std::size_t end, const ReferenceRecord* records,
              const ArrayViews& views, const Done& done) {
  const ArrayViews a = views;
  const std::uint32_t* offsets = family.offsets.data();
  const std::uint32_t* entries = family.entries.data();
  for (std::size_t k = begin; k < end; ++k) {
    const std::uint32_t first = offsets[k];
    const std::size_t n = offsets[k + 1] - first;
    done(k, n <= kTermGrain ? piece_sums<Terms>(a, records, entries + first, n)
                            : pooled_sums<Terms>(a, records, entries + first, n));
  }
}

// Whether some record of key k's list cannot be read by the terms.
template <class Terms>
bool has_unreadable_record(const FamilyReferences& family, std::size_t k, const ReferenceRecord* records) {
  for (std::uint32_t i = family.offsets[k]; i < family.offsets[k + 1]; ++i)
    if (!records[family.entries[i]].readable(Terms::roles)) return true;
  return false;
}

// The first key whose update cannot complete (a record its terms cannot
// read, or no place in the target array), or the key count. A family whose
// records all read what the terms need and whose keys all have distinct
// places has none, and needs no look.
template <class Terms>
std::size_t first_failing_key(const FamilyReferences& family, const ReferenceRecord* records) {
  const std::size_t n = family.key_count();
  const bool check_records = (family.unreadable_roles & Terms::roles) != 0;
  if (!check_records && family.positions_distinct) return n;
  return pool::first_index_where(n, 64, [&](std::size_t k) {
    return family.positions[k] == kNoPosition || (check_records && has_unreadable_record<Terms>(family, k, records));
  });
}

// Key k's failure, raised as a key-by-key update meets it: a record that
// cannot be read fails in the key's sums, before its lines; a key without
// a place fails at its old-value line (debug), else at the store, under
// the target's exclusive guard, which it leaves poisoned.
template <class Terms, class Array>
[[noreturn]] void raise_key_failure(const Model& m, const PoisoningLock<Array>& target, const FamilyReferences& family,
                                    std::size_t k, const ReferenceRecord* records) {
  if (has_unreadable_record<Terms>(family, k, records) || m.debug) fail_if_none();
  auto guard = target.write();
  fail_if_none();
}

// The old-value line, the store and the new-value line of one key.
inline void store_key(const Model& m, double* data, RecordPosition position, double value, const UpdateRow& row) {
  if (m.debug) print_value(row.old_label, data[position]);
  data[position] = value;
  if (m.debug) print_value(row.new_label, data[position]);
}

// For x and y, whose terms read the array being updated: each key's sums
// see the values stored for the keys before it.
template <class Terms, auto Target>
void sequential_update(const Model& m, const UpdateRow& row) {
  if (m.verbose) print_stdout(row.progress_line);
  auto refs = m.references.read();
  const FamilyReferences* family = refs->family(row.family);
  if (family == nullptr) fail_if_none();
  const ReferenceRecord* records = refs->records.data();
  // Check on the pool, then replay in order (see Model): the keys before the failing one, then that one.
  const std::size_t failing = first_failing_key<Terms>(*family, records);
  {
    // The terms read the target between its stores: the loop holds it
    // exclusively and the other arrays shared, and the pool reads it only
    // while the calling thread waits for a key's sums.
    SweepAccess<Target> access(m);
    double* data = access.template written<Target>();
    key_sums<Terms>(*family, 0, failing, records, access.views(), [&](std::size_t k, const KeySums& sums) {
      store_key(m, data, family->positions[k], gaussian_mean(row, sums.numerator, sums.precision), row);
    });
  }
  if (failing < family->key_count()) raise_key_failure<Terms>(m, m.*Target, *family, failing, records);
}

// For the families whose terms never read the array being updated, so that
// every key's sums can be taken at once.
template <class Terms, auto Target>
void independent_update(const Model& m, const UpdateRow& row) {
  if (m.verbose) print_stdout(row.progress_line);
  auto refs = m.references.read();
  const FamilyReferences* family = refs->family(row.family);
  if (family == nullptr) fail_if_none();
  const ReferenceRecord* records = refs->records.data();
  const RecordPosition* positions = family->positions.data();
  // Check on the pool, then replay in order (see Model): the keys before the failing one, then that one.
  const std::size_t failing = first_failing_key<Terms>(*family, records);
  if (!m.debug && family->positions_distinct) {
    SweepAccess<Target> access(m);
    double* data = access.template written<Target>();
    pool::parallel_for(failing, 1, [&](std::size_t begin, std::size_t end) {
      key_sums<Terms>(*family, begin, end, records, access.views(), [&](std::size_t k, const KeySums& sums) {
        data[positions[k]] = gaussian_mean(row, sums.numerator, sums.precision);
      });
    });
  } else {
    std::vector<KeySums> sums(failing);
    {
      SweepReads reads(m);
      pool::parallel_for(failing, 1, [&](std::size_t begin, std::size_t end) {
        key_sums<Terms>(*family, begin, end, records, reads.views(),
                        [&](std::size_t k, const KeySums& key) { sums[k] = key; });
      });
    }
    auto guard = (m.*Target).write();
    for (std::size_t k = 0; k < failing; ++k)
      store_key(m, guard->data(), positions[k], gaussian_mean(row, sums[k].numerator, sums[k].precision), row);
  }
  if (failing < family->key_count()) raise_key_failure<Terms>(m, m.*Target, *family, failing, records);
}

}  // namespace kz
