// Times the native parts of one call on a synthetic screen: Model::create,
// the reference step and the sweeps. Usage:
//   kznebu_core_bench [genes guides_per_gene samples triples sweeps]
//   kznebu_core_bench --dump FILE sweeps   (a screen written by run_bench.py)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CAVI.hpp"
#include "CAVI/lookup_functions.hpp"
#include "CAVI/update_MAE.hpp"
#include "CAVI/update_r.hpp"
#include "CAVI/update_s.hpp"
#include "CAVI/update_tau.hpp"
#include "CAVI/update_x.hpp"
#include "CAVI/update_y.hpp"
#include "platform/thread_pool.hpp"
#include "screen_dump.hpp"
#include "screen_fixture.hpp"

namespace {

// Resident and peak resident size in MiB, from /proc/self/status.
std::string memory() {
  // Linux exposes this file. Where it cannot be opened the function returns "?", so the benchmark
  // still runs and only the memory figures are lost.
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return "?";
  char line[256];
  std::string out;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, "VmRSS:", 6) == 0 || std::strncmp(line, "VmHWM:", 6) == 0) {
      // The label with its colon is six characters long, so line + 6 starts at the padding, which
      // atol skips, and the number ends before the unit. The integer division rounds down: 2047 kB
      // prints as 1 MiB.
      long kb = std::atol(line + 6);
      out += std::string(line, 5) + " " + std::to_string(kb / 1024) + " MiB ";
    }
  std::fclose(f);
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  // The file name must follow the option, so argv[2] exists whenever from_dump is true.
  const bool from_dump = argc > 2 && std::string(argv[1]) == "--dump";
  kz::testing::ScreenSpec spec;
  int sweeps = 3;
  if (from_dump) {
    sweeps = argc > 3 ? std::atoi(argv[3]) : 3;
  } else {
    spec.genes = argc > 1 ? std::atoi(argv[1]) : 200;
    spec.guides_per_gene = argc > 2 ? std::atoi(argv[2]) : 5;
    spec.samples = argc > 3 ? std::atoi(argv[3]) : 2;
    spec.triples = argc > 4 ? std::atoi(argv[4]) : 500000;
    sweeps = argc > 5 ? std::atoi(argv[5]) : 3;
  }

  auto start = std::chrono::steady_clock::now();
  kz::InferenceArguments args = from_dump ? kz::bench::read_screen_dump(argv[2]) : kz::testing::make_screen(spec);
  const double generate = seconds_since(start);
  // Taken now because args is moved into Model::create below and must not be read after that.
  const std::size_t observations = args.hash_td.size();

  std::printf("memory with the arguments: %s\n", memory().c_str());
  start = std::chrono::steady_clock::now();
  auto built = kz::Model::create(std::move(args));
  // std::get throws std::bad_variant_access if create returned its other alternative, so a screen
  // with mismatched shapes ends the benchmark here.
  auto model = std::get<std::unique_ptr<kz::Model>>(std::move(built));
  const double create = seconds_since(start);

  // The reference step's phases one by one, then the whole step as run_cavi runs it.
  {
    auto phase = std::chrono::steady_clock::now();
    // Prints the time since the last lap and then restarts the clock, so the printing itself is
    // not charged to the next phase.
    auto lap = [&](const char* name) {
      std::printf("  %-8s %.3f s\n", name, seconds_since(phase));
      phase = std::chrono::steady_clock::now();
    };
    // The constructor is timed as a phase of its own, "records". The builder lives only in this
    // block and is destroyed before the whole step is timed below.
    kz::ReferenceBuilder builder(*model);
    lap("records");
    builder.collect_all_x_keys();
    lap("x");
    builder.collect_all_y_keys();
    lap("y");
    builder.collect_all_r_keys();
    lap("r");
    builder.collect_all_s_keys();
    lap("s");
    builder.collect_all_tau_keys();
    lap("tau");
    builder.collect_all_mae_keys();
    lap("mae");
  }
  // VmHWM is a high-water mark, so the peak printed here already includes what the phase-by-phase
  // builder used.
  std::printf("memory before the reference step: %s\n", memory().c_str());
  start = std::chrono::steady_clock::now();
  kz::extract_references(*model);
  const double extract = seconds_since(start);
  std::printf("memory after the reference step: %s\n", memory().c_str());

  std::size_t entries = 0;
  {
    // The inner block ends the life of refs before the sweeps start.
    auto refs = model->references.read();
    for (auto family : {kz::Family::x, kz::Family::y, kz::Family::r, kz::Family::s})
      entries += refs->family(family)->entries.size();
  }

  // Each step of the sweep timed on its own, over all sweeps.
  using Step = void (*)(const kz::Model&);
  // The order matters, since the steps run one after another on the same model. The table has ten
  // rows, and step_time and both loops over k rely on that number.
  const std::pair<const char*, Step> steps[] = {
      {"x", kz::update_x},   {"xx", kz::update_xx}, {"y", kz::update_y},     {"yy", kz::update_yy},
      {"r", kz::update_r},   {"rr", kz::update_rr}, {"s", kz::update_s},     {"ss", kz::update_ss},
      {"tau", kz::update_tau}, {"MAE", kz::update_MAE}};
  double step_time[10] = {};
  for (int i = 0; i < sweeps; ++i)
    for (int k = 0; k < 10; ++k) {
      auto step_start = std::chrono::steady_clock::now();
      steps[k].second(*model);
      step_time[k] += seconds_since(step_start);
    }
  double sweep = 0;
  std::printf("  per sweep:");
  for (int k = 0; k < 10; ++k) {
    std::printf(" %s %.4f", steps[k].first, step_time[k] / sweeps);
    // The sweep time is the sum of the per-step means. With 3 sweeps, a step that took 0.6 s in
    // total adds 0.2 s.
    sweep += step_time[k] / sweeps;
  }
  std::printf("\n");

  std::printf("threads %d  observations %zu  list entries (x,y,r,s) %zu\n", kz::pool::thread_count(), observations,
              entries);
  std::printf("generate %.3f s  Model::create %.3f s  extract_references %.3f s  sweep %.4f s\n", generate, create,
              extract, sweep);
  std::printf("final MAE %g\n", model->MAE.read()->back());
  return 0;
}
