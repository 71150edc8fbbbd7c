// Times the reference step alone, many times over, on a screen written by
// bench/run_bench.py: the figure to watch (and to profile) while working on
// the step, without the sweeps or the Python boundary around it. Usage:
//   kznebu_reference_bench FILE [repeats]
// Prints every repeat's time and page faults, then the fastest and the
// median. The first repeat is the one a call pays: its memory is fresh.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <sys/resource.h>

#include "CAVI.hpp"
#include "platform/output.hpp"
#include "platform/thread_pool.hpp"
#include "screen_dump.hpp"

namespace {

// Page faults of the process so far: a run that takes fresh memory from the
// kernel pays one for every page it touches first.
long page_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE [repeats]\n", argv[0]);
    return 2;
  }
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 10;
  kz::InferenceArguments args = kz::bench::read_screen_dump(argv[1]);
  auto model = std::get<std::unique_ptr<kz::Model>>(kz::Model::create(std::move(args)));
  model->verbose = false;  // the step's own lines would time the terminal
  std::vector<double> times;
  for (int i = 0; i < repeats; ++i) {
    const long faults = page_faults();
    const auto start = std::chrono::steady_clock::now();
    kz::extract_references(*model);
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    std::printf("reference step %.4f s  %ld page faults\n", times.back(), page_faults() - faults);
  }
  std::sort(times.begin(), times.end());
  std::printf("threads %d  fastest %.4f s  median %.4f s\n", kz::pool::thread_count(), times.front(),
              times[times.size() / 2]);
  return 0;
}
