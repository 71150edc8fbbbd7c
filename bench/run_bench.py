"""Benchmark of kzNEBU.start_inference on three standard screens, each phase
of a call beside its lower bound measured in the same run: the arithmetic
floor of a sweep (bench/floor.cpp) on the same data, and the bare C-API loops
of bench/bounds_module.cpp for the Python boundary.

  python3 bench/run_bench.py [--screens S,M,L] [--build build] [--sweeps 10]
                             [--no-long-key] [--long-key-timeout 120]

Screens (stored r and s keys in shuffled guide order):
  S:  50 genes x 4 guides, 2 samples,   5,000 guide triples (10^4 observations)
  M: 100 genes x 4 guides, 2 samples,  50,000 guide triples (10^5 observations)
  L: 200 genes x 5 guides, 2 samples, 500,000 guide triples (10^6 observations)
Each call runs ten sweeps: force set, a negative MAE_THRESHOLD, MAX_ITERATIONS 9.
The phases of a call are read off the times at which its lines leave the
child process's file descriptor 1: the verbose lines of the module, and the
"PHASE <name>" marks of its timed build (build/bench/timed, the same sources
with KZNEBU_PHASE_MARKS), which split the conversion of the arguments and
the result (copying the lists out, releasing the Model, building the Python
lists) off the run. Every call is made in a child process of its own, the
sweep at each pool size in a call of its own (KZNEBU_NUM_THREADS).

Then the long-key figure: a small screen with one malformed hash_td key of
many distinct parts, timed until the call fails, beside a key of the same
length with four parts (each child capped at --long-key-timeout seconds).
"""

import argparse
import os
import pickle
import re
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import synthetic_screen  # noqa: E402

SCREENS = {
    "S": (50, 4, 2, 5_000),
    "M": (100, 4, 2, 50_000),
    "L": (200, 5, 2, 500_000),
}

DUMP_KINDS = {
    "verbose": "flag", "debug": "flag", "force": "flag", "MAX_ITERATIONS": "int", "MAE_THRESHOLD": "float",
    "ncgenes": "strings", "ncguides": "strings", "sample_names": "strings", "MAE": "floats",
    "unique_guides": "strings", "unique_genes": "strings", "guide_to_gene_map": "str_map",
    "gene_to_guide_map": "strlist_map", "hash_x": "pos_map", "hash_y": "cell_map", "hash_r": "pos_map",
    "hash_s": "cell_map", "hash_td": "cell_map",
}


def dump_kind(name):
    if name in DUMP_KINDS:
        return DUMP_KINDS[name]
    if name.startswith("prio_"):
        return "float"
    if name.endswith("_nrow") or name.endswith("_ncol"):
        return "int"
    return "floats"


def write_dump(arguments, path):
    """The text form that bench/screen_dump.cpp reads."""
    with open(path, "w") as out:
        for name, value in arguments.items():
            kind = dump_kind(name)
            if kind in ("flag", "int", "float"):
                text = str(int(value)) if kind != "float" else repr(float(value))
                out.write(f"{name} {kind} 1 {text}\n")
            elif kind == "strings":
                out.write(f"{name} {kind} {len(value)}\n")
                out.writelines(v + "\n" for v in value)
            elif kind == "floats":
                out.write(f"{name} {kind} {len(value)}\n")
                out.writelines(repr(float(v)) + "\n" for v in value)
            elif kind == "str_map":
                out.write(f"{name} {kind} {len(value)}\n")
                out.writelines(f"{k}\t{v}\n" for k, v in value.items())
            elif kind == "strlist_map":
                out.write(f"{name} {kind} {len(value)}\n")
                out.writelines("\t".join([k, *v]) + "\n" for k, v in value.items())
            elif kind == "pos_map":
                out.write(f"{name} {kind} {len(value)}\n")
                out.writelines(f"{k}\t{v}\n" for k, v in value.items())
            else:  # cell_map
                out.write(f"{name} {kind} {len(value)}\n")
                out.writelines(f"{k}\t{r}\t{c}\n" for k, (r, c) in value.items())


def list_entries(arguments):
    """How many records the reference step lists, all families together:
    the x, y, r and s lists by their selection rules (an observation under
    every key whose guides or genes take in its own), tau and mae one per
    observation."""
    observations = [key.split("_") for key in arguments["hash_td"]]
    guide_to_gene = arguments["guide_to_gene_map"]
    holding = {}  # guide -> observations that hold it
    by_guides, by_genes = {}, {}
    for parts in observations:
        for guide in set(parts[:-1]):
            holding[guide] = holding.get(guide, 0) + 1
        if len(parts) == 4:
            guides = frozenset(parts[:3])
            by_guides[guides] = by_guides.get(guides, 0) + 1
            genes = frozenset(guide_to_gene.get(g) for g in parts[:3])
            by_genes[(parts[3], genes)] = by_genes.get((parts[3], genes), 0) + 1

    def subsets(names):
        names = sorted(set(names))
        return [frozenset(n for i, n in enumerate(names) if mask >> i & 1) for mask in range(1, 1 << len(names))]

    x = sum(holding.get(guide, 0) for guide in arguments["hash_x"])
    y = sum(holding.get(guide, 0)
            for key in arguments["hash_y"]
            for guide in arguments["gene_to_guide_map"].get(key.split("_")[0], []))
    r = sum(by_guides.get(subset, 0) for key in arguments["hash_r"] for subset in subsets(key.split("_")))
    s = 0
    for key in arguments["hash_s"]:
        parts = key.split("_")
        s += sum(by_genes.get((parts[3], subset), 0) for subset in subsets(parts[:3]))
    return x + y + r + s + 2 * len(observations)


def child_command(directory, screen_path, mode, *extra):
    return [sys.executable, os.path.join(HERE, "bench_child.py"), directory, screen_path, mode, *map(str, extra)]


def run_child(directory, screen_path, mode, *extra, threads=None):
    """Runs one child; returns its lines with their arrival times."""
    env = dict(os.environ)
    if threads is not None:
        env["KZNEBU_NUM_THREADS"] = str(threads)
    child = subprocess.Popen(child_command(directory, screen_path, mode, *extra),
                             stdout=subprocess.PIPE, env=env, bufsize=0)
    lines = []
    while True:
        line = child.stdout.readline()
        if not line:
            break
        lines.append((time.perf_counter(), line.decode(errors="replace").rstrip("\n")))
    if child.wait() != 0:
        raise RuntimeError(f"benchmark child failed ({mode}, threads={threads})")
    return lines


def values_of(lines):
    """The "BENCH <name> <value...>" lines of a child."""
    values = {}
    for _, text in lines:
        words = text.split(" ", 2)
        if words[0] == "BENCH" and len(words) == 3:
            values[words[1]] = words[2]
    return values


def phases(lines):
    """Times of the phases of one call, from its timestamped lines."""
    def first(prefix):
        return next(t for t, text in lines if text.startswith(prefix))

    extract = first("Extracting references for speed up.")
    sweep_starts = [t for t, text in lines if text == "Updating x values"]
    sweep_ends = [t for t, text in lines if re.fullmatch(r"Iteration \d+ complete\.", text)]
    marks = {text.split()[1]: t for t, text in lines if text.startswith("PHASE ")}
    values = values_of(lines)
    found = {
        "reference": sweep_starts[0] - extract,
        "sweep": sum(e - s for s, e in zip(sweep_starts, sweep_ends)) / len(sweep_ends),
        "sweeps": len(sweep_ends),
        "result": first("BENCH returned") - sweep_ends[-1],
        "elapsed": float(values["elapsed"]),
        "lengths": values["lengths"],
        "peak": int(values.get("peak", 0)),
        "final_mae": values.get("final_mae", "?"),
    }
    if marks:
        found.update({
            "conversion": marks["converted"] - marks["entry"],
            "create": marks["created"] - marks["converted"],
            "copy": marks["copied"] - marks["swept"],
            "release": marks["released"] - marks["copied"],
            "build": marks["built"] - marks["released"],
        })
    return found


def floor_times(floor, dump_path, sweeps):
    out = subprocess.run([floor, dump_path, str(sweeps)], check=True, capture_output=True, text=True).stdout
    times = {}
    for line in out.splitlines():
        m = re.fullmatch(r"floor threads=(\d+) sweep=([0-9.e+-]+)", line)
        if m:
            times[int(m.group(1))] = float(m.group(2))
    return times


class Targets:
    """The figures with a target, printed as one table at the end of a screen."""

    def __init__(self):
        self.rows = []

    def add(self, figure, value, limit, unit=""):
        self.rows.append((figure, value, limit, unit))

    def print(self, binding):
        print(f"  targets{'' if binding else ' (they bind at screens M and L; here for reference)'}:")
        for figure, value, limit, unit in self.rows:
            verdict = "ok" if value <= limit else "NOT MET"
            shown = f"{value:.0f}{unit}" if unit else f"{value:.2f}"
            target = f"{limit:g}{unit}"
            print(f"    {figure:<46} {shown:>9}  target <= {target:<6} {verdict}")


def measure_screen(name, options, dirs, cores, thread_counts, previous):
    """Runs every child of one screen and prints its figures; `previous` is
    (name, reference step per list entry) of the screen before, or None."""
    genes, guides, samples, triples = SCREENS[name]
    arguments = synthetic_screen.make_arguments(
        genes, guides, samples, triples, seed=1, shuffle=True,
        verbose=True, force=True, max_iterations=options.sweeps - 1, mae_threshold=-1.0)
    observations = len(arguments["hash_td"])
    entries = list_entries(arguments)
    with tempfile.TemporaryDirectory() as tmp:
        screen_path = os.path.join(tmp, "screen.pickle")
        with open(screen_path, "wb") as f:
            pickle.dump(arguments, f, protocol=pickle.HIGHEST_PROTOCOL)
        dump_path = os.path.join(tmp, "screen.dump")
        write_dump(arguments, dump_path)
        del arguments

        main_run = phases(run_child(dirs["module"], screen_path, "run"))
        timed = phases(run_child(dirs["timed"], screen_path, "run"))
        if "conversion" not in timed:
            raise RuntimeError(f"the module in {dirs['timed']} printed no PHASE marks: is it the timed build?")
        bound = values_of(run_child(dirs["bounds"], screen_path, "bounds", main_run["lengths"], 3))
        runs = {n: phases(run_child(dirs["module"], screen_path, "run", threads=n)) for n in thread_counts}
        floor_by_threads = floor_times(dirs["floor"], dump_path, options.sweeps)

    copy_bound, iterate_bound = float(bound["copy_bound"]), float(bound["iterate_bound"])
    float_bound = float(bound["float_bound"])
    per_threads = {n: run["sweep"] for n, run in runs.items()}
    sweep_all, sweep_one = main_run["sweep"], per_threads[1]
    reference_all, reference_one = main_run["reference"], runs[1]["reference"]
    targets = Targets()

    print(f"screen {name}: {genes} genes x {guides} guides, {samples} samples, {triples} triples, "
          f"{observations} observations, {cores} cores")
    print("  phases of one call (timed build, all cores):")
    conversion = timed["conversion"]
    print(f"    argument conversion     {conversion:9.3f} s   bound {copy_bound:8.4f} s  ratio {conversion / copy_bound:6.2f}"
          f"   (iterating alone {iterate_bound:.4f} s)")
    targets.add("argument conversion / its bound", conversion / copy_bound, 2)
    print(f"    Model::create           {timed['create']:9.3f} s")
    print(f"    reference step          {timed['reference']:9.3f} s")
    print(f"    mean time per sweep     {timed['sweep']:9.4f} s  ({timed['sweeps']} sweeps)")
    print(f"    copy-out of the lists   {timed['copy']:9.3f} s")
    print(f"    release of the Model    {timed['release']:9.3f} s")
    print(f"    building Python lists   {timed['build']:9.3f} s   bound {float_bound:8.4f} s  ratio "
          f"{timed['build'] / float_bound:6.2f}   ({sum(map(int, main_run['lengths'].split(',')))} floats)")
    release_build = timed["release"] + timed["build"]
    print(f"    release + build         {release_build:9.3f} s   bound {float_bound:8.4f} s  ratio "
          f"{release_build / float_bound:6.2f}")
    targets.add("(release + build) / float bound", release_build / float_bound, 1.5)
    print(f"    whole call              {timed['elapsed']:9.3f} s")

    print("  the call (regular module, all cores):")
    ten = main_run["sweeps"] * sweep_all
    print(f"    whole call              {main_run['elapsed']:9.3f} s   {main_run['sweeps']} sweeps {ten:8.3f} s  "
          f"ratio {main_run['elapsed'] / ten:6.2f}")
    targets.add(f"whole call / {main_run['sweeps']} all-core sweeps", main_run["elapsed"] / ten, 1.5)
    print(f"    reference step          {reference_all:9.3f} s")
    print(f"    mean time per sweep     {sweep_all:9.4f} s  ({main_run['sweeps']} sweeps)")
    print(f"    result conversion       {main_run['result']:9.3f} s  (last sweep to return)")
    peak = main_run["peak"] / observations
    print(f"    peak memory             {peak:9.0f} bytes per observation")
    targets.add("peak memory per observation", peak, 350, " B")
    print(f"    final MAE               {main_run['final_mae']}")

    for n in thread_counts:
        print(f"  sweep, {n:2d} threads       {per_threads[n]:9.4f} s  speed-up {per_threads[1] / per_threads[n]:5.2f}x")
    for n, t in sorted(floor_by_threads.items()):
        module = sweep_one if n == 1 else sweep_all
        print(f"  floor, {n:2d} threads       {t:9.4f} s  module / floor {module / t:5.2f}")
        if n == 1:
            targets.add("sweep / floor, 1 thread", module / t, 1.05)
        else:
            targets.add(f"sweep / floor, {n} threads", module / t, 1.0)
    for label, reference in ((f"{cores} threads", reference_all), ("1 thread", reference_one)):
        print(f"  reference step, {label:<10}{reference:9.3f} s   / all-core sweep {reference / sweep_all:7.2f}"
              f"   / one-thread sweep {reference / sweep_one:6.2f}")
    targets.add("reference step / sweep, all cores", reference_all / sweep_all, 1)
    targets.add("reference step / sweep, 1 thread", reference_one / sweep_one, 1)
    print(f"  reference step / one-thread sweep {reference_all / sweep_one:5.2f}  (all-core reference step)")
    per_entry = reference_all / entries
    print(f"  reference step          {per_entry * 1e9:9.1f} ns per list entry ({entries} entries)")
    if previous is not None:
        print(f"  growth of the reference step per list entry from screen {previous[0]}: "
              f"{per_entry / previous[1]:5.2f}x")
    targets.print(name != "S")
    return per_entry


def long_key_arguments(parts, four_parts):
    """A 5-gene screen with one malformed hash_td key: `parts` distinct
    parts of six digits, or the same length in four parts."""
    arguments = synthetic_screen.make_arguments(5, 4, 2, 50, seed=1)
    length = 7 * parts - 1
    if four_parts:
        width = (length - 3) // 4
        key = "_".join(["a" * width, "b" * width, "c" * width, "d" * (length - 3 - 3 * width)])
    else:
        key = "_".join(f"{i:06d}" for i in range(parts))
    hash_td = dict(arguments["hash_td"])
    hash_td[key] = (0, 0)
    arguments["hash_td"] = hash_td
    return arguments, len(key)


def measure_long_keys(dirs, timeout):
    print("long hash_td key: a 5-gene screen with one malformed key, timed until the call fails")
    times = {}
    with tempfile.TemporaryDirectory() as tmp:
        for parts, four in ((80_000, False), (160_000, False), (80_000, True), (160_000, True)):
            arguments, length = long_key_arguments(parts, four)
            screen_path = os.path.join(tmp, "screen.pickle")
            with open(screen_path, "wb") as f:
                pickle.dump(arguments, f, protocol=pickle.HIGHEST_PROTOCOL)
            label = f"{4 if four else parts} parts, {length} bytes"
            try:
                done = subprocess.run(child_command(dirs["module"], screen_path, "fail"),
                                      capture_output=True, text=True, timeout=timeout)
            except subprocess.TimeoutExpired:
                print(f"  {label:<28}   timeout (> {timeout:g} s)")
                continue
            words = next((line.split(" ", 3) for line in done.stdout.splitlines() if line.startswith("BENCH failed")),
                         None)
            if words is None:
                print(f"  {label:<28}   child failed (status {done.returncode})")
                continue
            times[(parts, four)] = float(words[2])
            print(f"  {label:<28} {float(words[2]):9.3f} s  {words[3]}")
    if (80_000, False) in times and (160_000, False) in times:
        growth = times[(160_000, False)] / times[(80_000, False)]
        print(f"  growth from 80000 to 160000 parts {growth:6.2f}x  (linear in the key's length: about 2x)")
    else:
        print("  growth from 80000 to 160000 parts    n/a (a call timed out or failed)")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--screens", default="S,M,L")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--sweeps", type=int, default=10)
    parser.add_argument("--no-long-key", action="store_true", help="skip the long-key figure")
    parser.add_argument("--long-key-timeout", type=float, default=120.0, help="seconds per long-key call")
    options = parser.parse_args()
    build = os.path.abspath(options.build)
    dirs = {
        "module": os.path.join(build, "python"),
        "timed": os.path.join(build, "bench", "timed"),
        "bounds": os.path.join(build, "bench"),
        "floor": os.path.join(build, "bench", "kznebu_floor"),
    }
    cores = len(os.sched_getaffinity(0))  # the pool's default size
    thread_counts = sorted({1, 2, 4, 8, cores})

    names = [n for n in options.screens.split(",") if n]
    for name in names:
        if name not in SCREENS:
            parser.error(f"unknown screen {name} (choose from {', '.join(SCREENS)})")
    previous = None
    for name in names:
        previous = (name, measure_screen(name, options, dirs, cores, thread_counts, previous))
        sys.stdout.flush()
    if not options.no_long_key:
        measure_long_keys(dirs, options.long_key_timeout)


if __name__ == "__main__":
    main()
