"""Argument conversion of one successful start_inference call on a standard
screen (default L: 10^6 observations), beside a bare pass of the
interpreter over the same objects.

  python3 bench/conversion_bench.py [--screen L] [--build build] [--repeat 3]

The conversion is timed from just before the call to the moment its first
verbose line ("Extracting references for speed up.") leaves the child's file
descriptor 1; between the two the call matches and converts the 54
arguments and builds the Model, which only moves them. The call runs one
sweep (MAX_ITERATIONS 0) so that it ends soon after. The bare pass reads
every float of the lists and every key and value of the maps in Python,
for scale.
"""

import argparse
import os
import pickle
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "examples"))
import synthetic_screen  # noqa: E402
from run_bench import SCREENS, run_child  # noqa: E402


def conversion_time(module_dir, screen_path):
    lines = run_child(module_dir, screen_path, "run")
    call = next(t for t, text in lines if text == "BENCH call")
    extract = next(t for t, text in lines if text == "Extracting references for speed up.")
    return extract - call


def python_pass(arguments):
    """Seconds for Python to touch every item of every list and map once."""
    start = time.perf_counter()
    total = 0
    for value in arguments.values():
        if isinstance(value, dict):
            for key, item in value.items():
                total += len(key)
                if isinstance(item, tuple):
                    total += item[0] + item[1]
        elif isinstance(value, list):
            for item in value:
                total += 1
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--screen", default="L", choices=sorted(SCREENS))
    parser.add_argument("--build", default=os.path.join(HERE, "..", "build"))
    parser.add_argument("--repeat", type=int, default=3)
    options = parser.parse_args()
    module_dir = os.path.abspath(os.path.join(options.build, "python"))

    genes, guides, samples, triples = SCREENS[options.screen]
    arguments = synthetic_screen.make_arguments(genes, guides, samples, triples, seed=1, shuffle=True,
                                                verbose=True, max_iterations=0)
    floats = sum(len(v) for k, v in arguments.items() if isinstance(v, list) and k.startswith(("all_", "MAE")))
    entries = sum(len(v) for v in arguments.values() if isinstance(v, dict))
    bare = min(python_pass(arguments) for _ in range(options.repeat))
    with tempfile.TemporaryDirectory() as tmp:
        screen_path = os.path.join(tmp, "screen.pickle")
        with open(screen_path, "wb") as f:
            pickle.dump(arguments, f, protocol=pickle.HIGHEST_PROTOCOL)
        del arguments
        times = [conversion_time(module_dir, screen_path) for _ in range(options.repeat)]

    print(f"screen {options.screen}: {floats} floats in lists, {entries} map entries; module {module_dir}")
    print(f"  argument conversion  min {min(times):7.3f} s  median {statistics.median(times):7.3f} s  "
          f"({', '.join(f'{t:.3f}' for t in times)})")
    print(f"  Python pass over the same objects {bare:7.3f} s")


if __name__ == "__main__":
    main()
