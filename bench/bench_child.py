"""One measured call of kzNEBU.start_inference, run by run_bench.py in a
child process so that the parent can timestamp the module's progress lines
as they leave file descriptor 1 (the call holds the interpreter lock, so no
thread of this process could read them meanwhile).

Usage: bench_child.py MODULE_DIR SCREEN_PICKLE MODE
  MODE run:     the call as given; prints markers around it and the call's
                own peak memory (bytes above the resident size before it)
  MODE convert: the same arguments with all_D of the wrong type, so that the
                call fails after converting the other 53; prints its time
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


def main():
    module_dir, screen_path, mode = sys.argv[1:4]
    sys.path.insert(0, module_dir)
    import kzNEBU

    with open(screen_path, "rb") as f:
        arguments = pickle.load(f)

    if mode == "convert":
        arguments = dict(arguments)
        arguments["all_D"] = None
        start = time.perf_counter()
        try:
            kzNEBU.start_inference(**arguments)
        except TypeError:
            pass
        os.write(1, f"BENCH convert {time.perf_counter() - start:.6f}\n".encode())
        return

    try:  # restart the peak-resident-size counter at the current size
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    before = rss_bytes("VmRSS")
    os.write(1, b"BENCH call\n")
    result = kzNEBU.start_inference(**arguments)
    os.write(1, b"BENCH returned\n")
    peak = rss_bytes("VmHWM") - before
    os.write(1, f"BENCH peak {peak}\n".encode())
    os.write(1, f"BENCH final_mae {result[0][-1]!r}\n".encode())


if __name__ == "__main__":
    main()
