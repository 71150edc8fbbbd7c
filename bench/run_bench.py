"""Benchmark of kzNEBU.start_inference on three standard screens, beside the
arithmetic floor of a sweep (bench/floor.cpp) on the same data.

  python3 bench/run_bench.py [--screens S,M,L] [--build build] [--sweeps 10]

Screens (stored r and s keys in shuffled guide order):
  S:  50 genes x 4 guides, 2 samples,   5,000 guide triples (10^4 observations)
  M: 100 genes x 4 guides, 2 samples,  50,000 guide triples (10^5 observations)
  L: 200 genes x 5 guides, 2 samples, 500,000 guide triples (10^6 observations)
Each call runs ten sweeps: force set, a negative MAE_THRESHOLD, MAX_ITERATIONS 9.
The phases of a call are read off the times at which its verbose lines leave
the child process's file descriptor 1.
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


def run_child(module_dir, screen_path, mode, threads=None):
    """Runs one call in a child; returns its lines with their arrival times."""
    env = dict(os.environ)
    if threads is not None:
        env["KZNEBU_NUM_THREADS"] = str(threads)
    child = subprocess.Popen(
        [sys.executable, os.path.join(HERE, "bench_child.py"), module_dir, screen_path, mode],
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


def phases(lines):
    """Times of the phases of one call, from its timestamped lines."""
    def first(prefix, after=0.0):
        return next(t for t, text in lines if text.startswith(prefix) and t >= after)

    call = first("BENCH call")
    extract = first("Extracting references for speed up.")
    sweep_starts = [t for t, text in lines if text == "Updating x values"]
    sweep_ends = [t for t, text in lines if re.fullmatch(r"Iteration \d+ complete\.", text)]
    returned = first("BENCH returned")
    values = {text.split()[1]: text.split()[2] for _, text in lines if text.startswith("BENCH ") and len(text.split()) == 3}
    return {
        "to_extract": extract - call,
        "reference": sweep_starts[0] - extract,
        "sweep": sum(e - s for s, e in zip(sweep_starts, sweep_ends)) / len(sweep_ends),
        "sweeps": len(sweep_ends),
        "result": returned - sweep_ends[-1],
        "peak": int(values.get("peak", 0)),
        "final_mae": values.get("final_mae", "?"),
    }


def floor_times(floor, dump_path, sweeps):
    out = subprocess.run([floor, dump_path, str(sweeps)], check=True, capture_output=True, text=True).stdout
    times = {}
    for line in out.splitlines():
        m = re.fullmatch(r"floor threads=(\d+) sweep=([0-9.e+-]+)", line)
        if m:
            times[int(m.group(1))] = float(m.group(2))
    return times


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--screens", default="S,M,L")
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--sweeps", type=int, default=10)
    options = parser.parse_args()
    module_dir = os.path.abspath(os.path.join(options.build, "python"))
    floor = os.path.abspath(os.path.join(options.build, "bench", "kznebu_floor"))
    cores = os.cpu_count()
    thread_counts = sorted({1, 2, 4, 8, cores})

    previous_name, previous_per_entry = None, None
    for name in options.screens.split(","):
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

            convert = float(run_child(module_dir, screen_path, "convert")[-1][1].split()[2])
            main_run = phases(run_child(module_dir, screen_path, "run"))
            per_threads = {n: phases(run_child(module_dir, screen_path, "run", n))["sweep"] for n in thread_counts}
            floor_by_threads = floor_times(floor, dump_path, options.sweeps)

        print(f"screen {name}: {genes} genes x {guides} guides, {samples} samples, {triples} triples, "
              f"{observations} observations, {cores} cores")
        print(f"  argument conversion   {convert:9.3f} s")
        print(f"  Model::create         {max(main_run['to_extract'] - convert, 0.0):9.3f} s")
        print(f"  reference step        {main_run['reference']:9.3f} s")
        print(f"  mean time per sweep   {main_run['sweep']:9.4f} s  ({main_run['sweeps']} sweeps)")
        print(f"  result conversion     {main_run['result']:9.3f} s")
        print(f"  peak memory           {main_run['peak'] / observations:9.0f} bytes per observation")
        print(f"  final MAE             {main_run['final_mae']}")
        for n in thread_counts:
            speedup = per_threads[1] / per_threads[n]
            print(f"  sweep, {n:2d} threads     {per_threads[n]:9.4f} s  speed-up {speedup:5.2f}x")
        for n, t in sorted(floor_by_threads.items()):
            module = per_threads[1] if n == 1 else main_run["sweep"]
            print(f"  floor, {n:2d} threads     {t:9.4f} s  module / floor {module / t:5.2f}")
        print(f"  reference step / one-thread sweep {main_run['reference'] / per_threads[1]:5.2f}")
        per_entry = main_run["reference"] / entries
        print(f"  reference step        {per_entry * 1e9:9.1f} ns per list entry ({entries} entries)")
        if previous_per_entry is not None:
            print(f"  growth of the reference step per list entry from screen {previous_name}: "
                  f"{per_entry / previous_per_entry:5.2f}x")
        previous_name, previous_per_entry = name, per_entry
        sys.stdout.flush()


if __name__ == "__main__":
    main()
