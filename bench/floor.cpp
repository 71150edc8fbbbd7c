// The arithmetic floor of one sweep: the same terms, sums and stores as the
// module's sweep (the eight updates, the tau step, the MAE step) on the same
// records, from positions resolved beforehand, with no locks, no messages and
// no checks. x and y stay sequential over their keys, as in the module.
//
// Usage: kznebu_floor DUMP SWEEPS   (DUMP as written by bench/run_bench.py)
// Prints "floor threads=1 sweep=<s>" and "floor threads=<n> sweep=<s>".
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "CAVI.hpp"
#include "CAVI/update_MAE.hpp"
#include "CAVI/update_r.hpp"
#include "CAVI/update_s.hpp"
#include "CAVI/update_tau.hpp"
#include "CAVI/update_x.hpp"
#include "CAVI/update_y.hpp"
#include "oneapi/tbb/blocked_range.h"
#include "oneapi/tbb/info.h"
#include "oneapi/tbb/parallel_for.h"
#include "oneapi/tbb/parallel_reduce.h"
#include "oneapi/tbb/task_arena.h"
#include "screen_dump.hpp"

namespace {

using kz::ArrayViews;
using kz::FamilyReferences;
using kz::ReferenceRecord;

// Owns the working copy of every array that a sweep reads or writes. Apart from mae, no vector may
// change length while views are in use, because views() hands out raw pointers into them.
struct Arrays {
  std::vector<double> tau, D, alpha, beta, x, xx, y, yy, r, rr, s, ss, mae;
  // The initializers are matched by position, so their order must follow the members of
  // ArrayViews. mae is left out, which lets sweep append to it without invalidating a view.
  ArrayViews views() const {
    return {tau.data(), D.data(), alpha.data(), beta.data(), x.data(), xx.data(),
            y.data(),   yy.data(), r.data(),    rr.data(),   s.data(), ss.data()};
  }
};

struct Sums {
  double numerator = 0, precision = 0;
};

// Adds up one key's terms. The list holds indices into records, and Terms picks the family's
// formulas, so one loop serves x, y, r and s.
template <class Terms>
Sums key_sums(kz::RecordList list, const kz::RecordVector& records, const ArrayViews& a, bool parallel) {
  // Continues from the sums passed in instead of starting at zero, since parallel_reduce may hand
  // the partial result of one range on to the next.
  auto chunk = [&](std::size_t b, std::size_t e, Sums s) {
    for (std::size_t i = b; i < e; ++i) {
      const ReferenceRecord& rec = records[list[i]];
      s.numerator += Terms::numerator(a, rec);
      s.precision += Terms::precision(a, rec);
    }
    return s;
  };
  const std::size_t n = list.size();
  // Short lists stay on the calling thread: 511 records run as one chunk, while 512 may be split
  // into two ranges of 256.
  if (!parallel || n < 512) return chunk(0, n, Sums{});
  // The grouping of the additions depends on how the ranges are split, so the last bits may differ
  // from the sequential sum.
  return oneapi::tbb::parallel_reduce(
      oneapi::tbb::blocked_range<std::size_t>(0, n, 256), Sums{},
      [&](const oneapi::tbb::blocked_range<std::size_t>& r, Sums s) { return chunk(r.begin(), r.end(), s); },
      [](Sums l, Sums r) { return Sums{l.numerator + r.numerator, l.precision + r.precision}; });
}

// Combines the prior with the summed terms. With mu 0, tau 1, numerator 6 and precision 2 the
// result is 6 / 3 = 2. A key without records falls back to the prior mean mu, which needs a
// nonzero tau.
double value(double mu, double tau, Sums s) {
  double v = tau * mu;
  v = v + s.numerator;
  return v / (tau + s.precision);
}

// Updates the keys strictly in list order. The views point at the same storage as target, so each
// stored value is visible to the sums of the keys after it; running keys side by side would change
// the results. Only the sum within one key may run in parallel.
template <class Terms>
void sequential_family(const FamilyReferences& f, const kz::RecordVector& records, Arrays& arrays,
                       std::vector<double>& target, double mu, double tau, bool parallel) {
  const ArrayViews a = arrays.views();
  for (std::size_t k = 0; k < f.key_count(); ++k)
    target[f.positions[k]] = value(mu, tau, key_sums<Terms>(f.list(k), records, a, parallel));
}

// Updates keys in no fixed order. This needs distinct positions and terms that read no other key's
// slot in target; otherwise threads would race. A long list can still split its own sum inside the
// outer loop.
template <class Terms>
void independent_family(const FamilyReferences& f, const kz::RecordVector& records, Arrays& arrays,
                        std::vector<double>& target, double mu, double tau, bool parallel) {
  const ArrayViews a = arrays.views();
  auto run = [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      target[f.positions[k]] = value(mu, tau, key_sums<Terms>(f.list(k), records, a, parallel));
    }
  };
  if (!parallel) return run(0, f.key_count());
  oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, f.key_count()),
                            [&](const auto& r) { run(r.begin(), r.end()); });
}

// Runs one full pass in place. Each step reads what the steps before it stored, so their order is
// part of the result. Paired calls such as x and xx share their terms and differ only in prior and
// target.
void sweep(const kz::Model& m, const kz::ReferenceTable& t, Arrays& arrays, bool parallel) {
  const auto& rec = t.records;
  // The family lookups are dereferenced directly, so extract_references must have filled the table
  // before the first sweep.
  const auto& fx = *t.family(kz::Family::x);
  const auto& fy = *t.family(kz::Family::y);
  const auto& fr = *t.family(kz::Family::r);
  const auto& fs = *t.family(kz::Family::s);
  sequential_family<kz::XTerms>(fx, rec, arrays, arrays.x, m.prio_mu_x, m.prio_tau_x, parallel);
  independent_family<kz::XTerms>(fx, rec, arrays, arrays.xx, m.prio_mu_xx, m.prio_tau_xx, parallel);
  sequential_family<kz::YTerms>(fy, rec, arrays, arrays.y, m.prio_mu_y, m.prio_tau_y, parallel);
  independent_family<kz::YTerms>(fy, rec, arrays, arrays.yy, m.prio_mu_yy, m.prio_tau_yy, parallel);
  independent_family<kz::RTerms>(fr, rec, arrays, arrays.r, m.prio_mu_r, m.prio_tau_r, parallel);
  independent_family<kz::RTerms>(fr, rec, arrays, arrays.rr, m.prio_mu_rr, m.prio_tau_rr, parallel);
  independent_family<kz::STerms>(fs, rec, arrays, arrays.s, m.prio_mu_s, m.prio_tau_s, parallel);
  independent_family<kz::STerms>(fs, rec, arrays, arrays.ss, m.prio_mu_ss, m.prio_tau_ss, parallel);

  const auto& ftau = *t.family(kz::Family::tau);
  const ArrayViews a = arrays.views();
  auto tau_step = [&](std::size_t b, std::size_t e) {
    for (std::size_t k = b; k < e; ++k) {
      // A tau list holds exactly one record, its own observation, so the first entry is all there
      // is to read.
      const ReferenceRecord& r = rec[ftau.list(k)[0]];
      const std::uint64_t p = r.t_pos;
      // p is the same position as r.t_pos, so alpha grows by 0.5 with every sweep: 1.0 becomes 2.5
      // after three.
      arrays.alpha[p] = arrays.alpha[r.t_pos] + 0.5;
      arrays.beta[p] = kz::beta_value(a, r);
      // Must come last, as it divides the alpha and beta stored just above.
      arrays.tau[p] = arrays.alpha[p] / arrays.beta[p];
    }
  };
  if (parallel)
    oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, ftau.key_count(), 2048),
                              [&](const auto& r) { tau_step(r.begin(), r.end()); });
  else
    tau_step(0, ftau.key_count());

  // The mae family has a single key, whose list names every observation.
  const auto& fmae = *t.family(kz::Family::mae);
  const kz::RecordList all = fmae.list(0);
  auto residuals = [&](std::size_t b, std::size_t e, double s) {
    for (std::size_t i = b; i < e; ++i) s += std::fabs(kz::residual_value(a, rec[all[i]]));
    return s;
  };
  const std::size_t n = all.size();
  double total = parallel ? oneapi::tbb::parallel_reduce(
                                oneapi::tbb::blocked_range<std::size_t>(0, n, 4096), 0.0,
                                [&](const auto& r, double s) { return residuals(r.begin(), r.end(), s); },
                                [](double l, double r) { return l + r; })
                          : residuals(0, n, 0.0);
  // Appends the mean absolute residual of this sweep: residuals 0.5 and -1.5 give 1.0. It uses the
  // tau step's results as well as the eight updates.
  arrays.mae.push_back(total / static_cast<double>(n));
}

// The mean time of consecutive sweeps from the caller's values, as a call runs them.
double time_sweeps(const kz::Model& m, const kz::ReferenceTable& t, const Arrays& start, int sweeps, bool parallel) {
  // Copied before the clock starts, so the copy is not timed and the sequential and parallel runs
  // begin from identical values.
  Arrays arrays = start;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < sweeps; ++i) sweep(m, t, arrays, parallel);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() / sweeps;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: kznebu_floor DUMP [SWEEPS]\n");
    return 2;
  }
  const int sweeps = argc > 2 ? std::atoi(argv[2]) : 3;
  auto built = kz::Model::create(kz::bench::read_screen_dump(argv[1]));
  // Throws std::bad_variant_access if create reported a shape mismatch, so a dump with
  // inconsistent shapes ends the program here.
  auto model = std::get<std::unique_ptr<kz::Model>>(std::move(built));
  // Has to run before the table is read below; its cost stays outside the timed sweeps.
  kz::extract_references(*model);
  auto table = model->references.read();
  // Filled by position: the order must match the members of Arrays, or values would silently land
  // in the wrong array.
  Arrays start{model->all_tau.read()->values(), model->all_D.read()->values(),  model->all_alpha.read()->values(),
               model->all_beta.read()->values(), model->all_x.read()->values(),  model->all_xx.read()->values(),
               model->all_y.read()->values(),   model->all_yy.read()->values(), model->all_r.read()->values(),
               model->all_rr.read()->values(),  model->all_s.read()->values(),  model->all_ss.read()->values(),
               *model->MAE.read()};
  std::printf("floor threads=1 sweep=%.6f\n", time_sweeps(*model, *table, start, sweeps, false));
  oneapi::tbb::task_arena all(oneapi::tbb::info::default_concurrency());
  double parallel = 0;
  // Running inside the arena makes the nested parallel loops use its threads.
  all.execute([&] { parallel = time_sweeps(*model, *table, start, sweeps, true); });
  std::printf("floor threads=%d sweep=%.6f\n", oneapi::tbb::info::default_concurrency(), parallel);
  return 0;
}
