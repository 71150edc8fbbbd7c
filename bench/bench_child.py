"""One measured call of kzNEBU.start_inference, or one set of lower-bound
loops, run by run_bench.py in a child process so that the parent can
timestamp the module's lines (progress lines, and the "PHASE <name>" marks
of the timed build) as they leave file descriptor 1 (the call holds the
interpreter lock, so no thread of this process could read them meanwhile).

Usage: bench_child.py DIR SCREEN_PICKLE MODE [ARGS]
  MODE run:    imports kzNEBU from DIR and makes the call as given; prints
               markers around it, the call's own time, the lengths of the
               result lists, the call's peak memory (bytes above the resident
               size before it) and the final MAE
  MODE fail:   the same call, expected to fail; prints its time and the
               exception it raised
  MODE bounds LENGTHS REPEATS: imports kznebu_bounds from DIR and times its
               loops on the same arguments, the float building with the
               comma-separated result lengths; prints the least time of
               REPEATS passes of each
"""

import os
import pickle
import sys
import time


def rss_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    return 0


def say(text):
    os.write(1, (text + "\n").encode())


def run(arguments):
    import kzNEBU

    try:  # restart the peak-resident-size counter at the current size
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    before = rss_bytes("VmRSS")
    say("BENCH call")
    start = time.perf_counter()
    result = kzNEBU.start_inference(**arguments)
    elapsed = time.perf_counter() - start
    say("BENCH returned")
    peak = rss_bytes("VmHWM") - before
    say(f"BENCH elapsed {elapsed:.6f}")
    say(f"BENCH lengths {','.join(str(len(values)) for values in result)}")
    say(f"BENCH peak {peak}")
    say(f"BENCH final_mae {result[0][-1]!r}")


def fail(arguments):
    import kzNEBU

    start = time.perf_counter()
    try:
        kzNEBU.start_inference(**arguments)
        outcome = "no error"
    except BaseException as error:  # the panic exception is no Exception
        outcome = f"{type(error).__name__}: {error}"
    say(f"BENCH failed {time.perf_counter() - start:.6f} {outcome}")


def bounds(arguments, lengths, repeats):
    import kznebu_bounds

    copy = min(kznebu_bounds.copy_arguments(arguments)[0] for _ in range(repeats))
    iterate = min(kznebu_bounds.iterate_arguments(arguments)[0] for _ in range(repeats))
    floats = min(kznebu_bounds.build_floats(lengths) for _ in range(repeats))
    say(f"BENCH copy_bound {copy:.6f}")
    say(f"BENCH iterate_bound {iterate:.6f}")
    say(f"BENCH float_bound {floats:.6f}")


def main():
    directory, screen_path, mode = sys.argv[1:4]
    sys.path.insert(0, directory)
    with open(screen_path, "rb") as f:
        arguments = pickle.load(f)
    if mode == "run":
        run(arguments)
    elif mode == "fail":
        fail(arguments)
    elif mode == "bounds":
        lengths = [int(n) for n in sys.argv[4].split(",")]
        bounds(arguments, lengths, int(sys.argv[5]))
    else:
        raise SystemExit(f"unknown mode {mode}")


if __name__ == "__main__":
    main()
