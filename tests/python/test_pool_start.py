"""The pool's threads cannot all start: a child process makes its first call
under an address-space limit (RLIMIT_AS) a little above what it already
uses, for a range of headrooms, with a pool of 16 threads. Each child must
end soundly: the call returns its result, or raises MemoryError, or raises
the panic exception "the thread pool could not start a thread: ..." (the
calling thread could not start one) or "Python API call failed" (the
interpreter could not make the result); after the limit is lifted, the
same call returns its result. Or the process ends by SIGABRT with the line
"kzNEBU: fatal error: the thread pool could not start a thread: ..." last
on standard error (a pool thread could not start another). Never a bare
"terminate called", another signal or a hang.

Under AddressSanitizer the sanitizer's own allocator can run out first (it
reports "AddressSanitizer failed to allocate ... (error code: 12)" and
exits): that ending is admitted there, as the sanitizer's out-of-memory.

Run as a script with a headroom in MiB, this file is the child."""

import concurrent.futures
import json
import os
import re
import resource
import signal
import subprocess
import sys

if __name__ == "__main__":  # the child: the module's directory comes from the test
    sys.path.insert(0, os.environ["KZNEBU_BUILD_DIR"])

import kzNEBU  # noqa: E402

import alloc_sweep  # noqa: E402

HEADROOMS_MIB = (0, 1, 2, 4, 8, 12, 16, 24, 32, 64, 128, 256)
POOL_THREADS = "16"
TIMEOUT = 120
MARKER = "POOL_START_CHILD "
POOL_TEXT = "the thread pool could not start a thread: "
POOL_LINE = re.compile(r"^kzNEBU: fatal error: the thread pool could not start a thread: .+$")
SANITIZER_OUT_OF_MEMORY = re.compile(r"AddressSanitizer failed to allocate .* \(error code: 12\)")
UNDER_ASAN = any("libasan" in os.path.basename(p) for p in os.environ.get("LD_PRELOAD", "").split(":"))


def address_space_in_use():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmSize in /proc/self/status")


def run_child(headroom_mib):
    args = alloc_sweep.screen_arguments()
    unlimited = (resource.RLIM_INFINITY, resource.RLIM_INFINITY)
    resource.setrlimit(resource.RLIMIT_AS, (address_space_in_use() + headroom_mib * 2**20, resource.RLIM_INFINITY))
    first = alloc_sweep.call_outcome(kzNEBU, args)
    resource.setrlimit(resource.RLIMIT_AS, unlimited)
    second = alloc_sweep.call_outcome(kzNEBU, args)
    print(MARKER + json.dumps({"first": first, "second": second}), flush=True)


def classify(proc):
    """(outcome, why): how a child ended, or "failure" and why."""
    if proc is None:
        return "failure", f"no end within {TIMEOUT} s"
    stderr = proc.stderr.decode(errors="replace")
    lines = [line for line in stderr.splitlines() if line.strip()]
    if "terminate called" in stderr:
        return "failure", "a bare terminate"
    if UNDER_ASAN and proc.returncode == 1 and SANITIZER_OUT_OF_MEMORY.search(stderr):
        return "sanitizer_out_of_memory", ""
    if proc.returncode == -signal.SIGABRT:
        if lines and POOL_LINE.match(lines[-1]):
            return "abort", ""
        return "failure", "SIGABRT without the pool's line"
    if proc.returncode < 0:
        return "failure", f"killed by {signal.Signals(-proc.returncode).name}"
    report = next((json.loads(line[len(MARKER):]) for line in proc.stdout.decode(errors="replace").splitlines()
                   if line.startswith(MARKER)), None)
    if proc.returncode != 0 or report is None:
        return "failure", f"exit status {proc.returncode}"
    second = report["second"]
    if second["outcome"] != "result" or not second["shape_ok"]:
        return "failure", f"the call without the limit ended in {second}"
    first = report["first"]
    if first["outcome"] == "result":
        return ("result", "") if first["shape_ok"] else ("failure", "a result of the wrong shape")
    if first["outcome"] == "memory_error":
        return "memory_error", ""
    if first["outcome"] == "panic" and first["text"].startswith(POOL_TEXT):
        return "pool_failed_call", ""
    if first["outcome"] == "panic" and first["text"] == "Python API call failed":
        return "python_api_failed", ""
    return "failure", f"the call under the limit ended in {first}"


def launch(headroom_mib):
    env = dict(os.environ, KZNEBU_NUM_THREADS=POOL_THREADS, PYTHONDONTWRITEBYTECODE="1",
               KZNEBU_BUILD_DIR=os.path.dirname(os.path.abspath(kzNEBU.__file__)))
    try:
        return subprocess.run([sys.executable, os.path.abspath(__file__), str(headroom_mib)], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        return None


def test_pool_threads_that_cannot_start_end_soundly(session_summary):
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        procs = dict(zip(HEADROOMS_MIB, pool.map(launch, HEADROOMS_MIB)))
    outcomes = {h: classify(proc) for h, proc in procs.items()}
    session_summary.append("pool start under RLIMIT_AS (headroom MiB: outcome): "
                           + ", ".join(f"{h}: {outcome}" for h, (outcome, _) in outcomes.items()))
    failures = [f"{h} MiB: {why}\n{procs[h].stderr.decode(errors='replace')[-2000:] if procs[h] else ''}"
                for h, (outcome, why) in outcomes.items() if outcome == "failure"]
    assert not failures, "\n".join(failures)
    # The range reaches the pool's failures, on the calling thread or on a
    # pool thread, not only calls that had room.
    assert any(outcome in ("pool_failed_call", "abort") for outcome, _ in outcomes.values()), outcomes


if __name__ == "__main__":
    run_child(int(sys.argv[1]))
