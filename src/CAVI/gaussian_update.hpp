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
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/sweep_reads.hpp"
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

struct KeySums {
  double numerator = 0.0;
  double precision = 0.0;
  bool unreadable = false;  // some record lacks a value that a term reads
};

// Records per piece of a key's sums; shorter lists stay on the caller.
inline constexpr std::size_t kTermGrain = 256;

template <class Terms>
KeySums key_sums(RecordList list, const std::vector<ReferenceRecord>& records, const ArrayViews& a) {
  return pool::parallel_reduce(
      list.size(), kTermGrain, KeySums{},
      [&](std::size_t begin, std::size_t end) {
        KeySums sums;
        for (std::size_t i = begin; i < end; ++i) {
          const ReferenceRecord& rec = records[list[i]];
          if (!rec.readable(Terms::roles)) {
            sums.unreadable = true;
            continue;
          }
          sums.numerator += Terms::numerator(a, rec);
          sums.precision += Terms::precision(a, rec);
        }
        return sums;
      },
      [](const KeySums& l, const KeySums& r) {
        return KeySums{l.numerator + r.numerator, l.precision + r.precision, l.unreadable || r.unreadable};
      });
}

// The old-value line, the store and the new-value line of keys [first,
// last) of the family, in order, under one exclusive guard of the target.
// A key whose terms could not be read, or whose position lies outside the
// array, ends the update there, before its own lines: the keys before it
// are stored, then the failure is raised where a key-by-key update would
// raise it (a position outside the array at the store, with the target's
// exclusive guard held, unless the old-value line reads it first).
template <class Array>
void store_keys(const Model& m, const PoisoningLock<Array>& target, const FamilyReferences& family,
                std::size_t first, std::size_t last, const KeySums* sums, const UpdateRow& row) {
  auto line = [&](std::string_view label, double value) {
    std::string text(label);
    append_float(text, value);
    text += ".\n";
    print_stdout(text);
  };
  std::size_t failing = first;
  while (failing < last && !sums[failing - first].unreadable && family.positions[failing] != kNoPosition) ++failing;
  {
    auto guard = target.write();
    double* data = guard->data();
    for (std::size_t k = first; k < failing; ++k) {
      const RecordPosition position = family.positions[k];
      const KeySums& key_sums = sums[k - first];
      if (m.debug) line(row.old_label, data[position]);
      double value = row.prio_tau * row.prio_mu;
      value = value + key_sums.numerator;
      value = value / (row.prio_tau + key_sums.precision);
      data[position] = value;
      if (m.debug) line(row.new_label, data[position]);
    }
  }
  if (failing == last) return;
  if (sums[failing - first].unreadable || m.debug) fail_if_none();
  auto guard = target.write();
  fail_if_none();
}

// For x and y, whose terms read the array being updated: each key's sums
// see the values stored for the keys before it.
template <class Terms, class Array>
void sequential_update(const Model& m, const PoisoningLock<Array>& target, const UpdateRow& row) {
  if (m.verbose) print_stdout(row.progress_line);
  auto outer = m.references.read();
  const FamilyReferences* family = outer->family(row.family);
  if (family == nullptr) fail_if_none();
  for (std::size_t k = 0; k < family->key_count(); ++k) {
    KeySums sums;
    {
      auto nested = m.references.read();
      SweepReads reads(m);
      sums = key_sums<Terms>(family->list(k), nested->records, reads.views());
    }
    store_keys(m, target, *family, k, k + 1, &sums, row);
  }
}

// For the families whose terms never read the array being updated: every
// key's sums are taken at once, then the values are stored (and printed)
// key by key in the same order as above, so a failing key still stops the
// update after the lines of the keys before it.
template <class Terms, class Array>
void independent_update(const Model& m, const PoisoningLock<Array>& target, const UpdateRow& row) {
  if (m.verbose) print_stdout(row.progress_line);
  auto outer = m.references.read();
  const FamilyReferences* family = outer->family(row.family);
  if (family == nullptr) fail_if_none();
  const std::size_t n = family->key_count();
  std::vector<KeySums> sums(n);
  std::atomic<bool> any_unreadable{false};
  {
    auto nested = m.references.read();
    SweepReads reads(m);
    pool::parallel_for(n, 1, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        sums[k] = key_sums<Terms>(family->list(k), nested->records, reads.views());
        if (sums[k].unreadable) any_unreadable.store(true, std::memory_order_relaxed);
      }
    });
  }
  // With nothing to print, no failure and no two keys on one position, the
  // order of the stores cannot show: store them on the pool.
  if (!m.debug && family->positions_distinct && !any_unreadable.load()) {
    auto guard = target.write();
    double* data = guard->data();
    pool::parallel_for(n, 4096, [&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) {
        double value = row.prio_tau * row.prio_mu;
        value = value + sums[k].numerator;
        value = value / (row.prio_tau + sums[k].precision);
        data[family->positions[k]] = value;
      }
    });
    return;
  }
  store_keys(m, target, *family, 0, n, sums.data(), row);
}

}  // namespace kz
