"""Every operator new of one small start_inference call, made to fail in turn.

A child process (this file run with --child N) preloads the injector
library (tests/fault_injection/alloc_fail.cpp), arms it so that the N-th
operator new call from then on fails, and makes one call on a 5-gene screen
of two sweeps. Two scenarios: "result", a call that returns its result, and
"panic", the same screen with an empty MAE history, a call that ends after
its first sweep in the panic exception "index out of bounds: the len is 1
but the index is 18446744073709551615" (so that the failure path itself,
its texts and its report, meets the failed allocations). A sound child
ends in one of these ways:

  memory_error  the call raised MemoryError; the same call again, disarmed,
                ends as the scenario's call does, and the two calls together
                leave no more live operator new blocks than one unarmed call
                does (the failed call released what it had allocated);
  result/panic  the call ended as the unarmed call does (its result, of the
                right shape, or the panic exception with its text and its
                one report line on standard error): the armed allocation was
                never reached, or its failure was absorbed (a nothrow
                allocation, or the pool's start, after which the pool runs
                on the calling thread alone);
  abort         the process ended by SIGABRT after writing one line to
                standard error, either "kzNEBU: out of memory: could not
                allocate N bytes" (a site that cannot unwind soundly) or
                "kzNEBU: fatal error: the thread pool could not start a
                thread: out of memory" (a pool thread, whose failure oneTBB
                cannot hand back to the call, while the pool starts).

Anything else is a failure: another signal, an abort without one of those
lines, a hang, another exception or text, a wrong result, a sanitizer
report, a leak.

The sweep runs against the module in KZNEBU_BUILD_DIR (as the tests do) and
finds the injector at KZNEBU_ALLOC_FAIL_LIB or next to the module's build,
in <build>/tests/. A sanitizer runtime that the session preloads (LD_PRELOAD)
stays loaded behind the injector, whose operator new then wraps the
sanitizer's.

By hand:
  python3 tests/python/alloc_sweep.py [--build-dir DIR] [--scenario panic]
      [--jobs 8] [--sites]
prints the counts per outcome and every failing N with its standard error;
--sites records the failed allocation's call stack and groups the failures
by the module's functions that asked for it.
"""

from __future__ import annotations

import argparse
import collections
import concurrent.futures
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DEFAULT_BUILD_DIR = os.path.join(ROOT, "build", "python")
LIBRARY_NAME = "libkz_alloc_fail.so"
MARKER = "ALLOC_SWEEP_CHILD "
DIAGNOSTIC_PREFIX = "alloc_fail:"
CHILD_TIMEOUT = 120  # seconds; a sound child of this screen takes well under one
SANITIZER_REPORT = re.compile(r"(AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:)")
ABORT_LINES = (
    re.compile(r"^kzNEBU: out of memory: could not allocate \d+ bytes$"),
    re.compile(r"^kzNEBU: fatal error: the thread pool could not start a thread: out of memory$"),
)
PANIC_TEXT = "index out of bounds: the len is 1 but the index is 18446744073709551615"
SCENARIOS = ("result", "panic")
OUTCOMES = ("memory_error", "result", "panic", "abort")


def screen_arguments(scenario: str = "result") -> dict:
    """A 5-gene screen, two sweeps whatever the MAE does; for "panic" with
    an empty MAE history, which fails the stop rule after the first sweep."""
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import synthetic_screen

    args = synthetic_screen.make_arguments(genes=5, guides_per_gene=3, samples=4, triples=40, seed=3,
                                           max_iterations=1, force=True, mae_threshold=-1.0)
    if scenario == "panic":
        args["MAE"] = []
    return args


def expected_lengths(args: dict) -> list:
    """The lengths of the twelve result lists of a call with `args`."""
    sweeps = args["MAX_ITERATIONS"] + 1
    return [len(args["MAE"]) + sweeps] + [len(args[name]) for name in (
        "all_x", "all_xx", "all_y", "all_yy", "all_r", "all_rr", "all_s", "all_ss", "all_tau", "all_alpha",
        "all_beta")]


def well_shaped(result, args) -> bool:
    return (isinstance(result, list) and [len(part) for part in result] == expected_lengths(args)
            and all(isinstance(v, float) for part in result for v in part))


def build_dir() -> str:
    return os.environ.get("KZNEBU_BUILD_DIR", DEFAULT_BUILD_DIR)


def injector_path(module_dir: str) -> str:
    """The injector built beside the module: <build>/tests/ for <build>/python."""
    explicit = os.environ.get("KZNEBU_ALLOC_FAIL_LIB")
    if explicit:
        return explicit
    return os.path.join(os.path.dirname(os.path.abspath(module_dir)), "tests", LIBRARY_NAME)


def child_environment(module_dir: str, injector: str) -> dict:
    """The session's environment with the injector first in LD_PRELOAD. A
    sanitizer runtime that the session preloads then no longer comes first,
    which it accepts once told not to check its place."""
    env = dict(os.environ)
    preloaded = [p for p in env.get("LD_PRELOAD", "").replace(" ", ":").split(":") if p]
    env["LD_PRELOAD"] = ":".join([injector] + [p for p in preloaded if p != injector])
    if any("libasan" in os.path.basename(p) for p in preloaded):
        options = [o for o in env.get("ASAN_OPTIONS", "").split(":") if o]
        options = [o for o in options if not o.startswith("verify_asan_link_order=")]
        env["ASAN_OPTIONS"] = ":".join(options + ["verify_asan_link_order=0"])
    env["KZNEBU_BUILD_DIR"] = module_dir
    env["KZNEBU_ALLOC_FAIL_LIB"] = injector
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


# ---------------------------------------------------------------- child side

def settled_live(lib) -> int:
    """The live-block count once the pool's threads are quiet: a worker that
    starts another holds a block for a moment, also after a call returns."""
    last = lib.kz_alloc_fail_live()
    steady = 0
    for _ in range(400):
        time.sleep(0.005)
        now = lib.kz_alloc_fail_live()
        steady = steady + 1 if now == last else 0
        last = now
        if steady == 4:
            break
    return last


def call_outcome(kzNEBU, args) -> dict:
    """How one call ended: result (and its shape), panic (and its text),
    memory_error or another exception."""
    try:
        result = kzNEBU.start_inference(**args)
        return {"outcome": "result", "shape_ok": well_shaped(result, args)}
    except MemoryError:
        return {"outcome": "memory_error"}
    except BaseException as failure:  # noqa: B902 - the panic exception derives from BaseException
        if type(failure).__name__ == "PanicException":
            return {"outcome": "panic", "text": str(failure)}
        return {"outcome": "exception",
                "text": f"{type(failure).__module__}.{type(failure).__qualname__}: {failure}"}


def run_child(n: int, scenario: str) -> None:
    """Arms the n-th allocation (none for n = 0) and makes the call, then,
    after a MemoryError, the call again; prints one marker line with what
    happened."""
    injector = os.environ["KZNEBU_ALLOC_FAIL_LIB"]
    if injector not in os.environ.get("LD_PRELOAD", "").split(":"):
        raise SystemExit(f"{injector} is not preloaded")
    lib = ctypes.CDLL(injector)
    lib.kz_alloc_fail_arm.argtypes = [ctypes.c_long]
    lib.kz_alloc_fail_calls.restype = ctypes.c_long
    lib.kz_alloc_fail_live.restype = ctypes.c_long
    lib.kz_alloc_fail_size.restype = ctypes.c_size_t

    sys.path.insert(0, os.environ["KZNEBU_BUILD_DIR"])
    import kzNEBU

    args = screen_arguments(scenario)
    live_before = lib.kz_alloc_fail_live()
    lib.kz_alloc_fail_arm(n if n > 0 else 2**62)
    try:
        first = call_outcome(kzNEBU, args)
    finally:
        lib.kz_alloc_fail_disarm()
    report = {"n": n, "first": first, "calls": lib.kz_alloc_fail_calls(), "fired": bool(lib.kz_alloc_fail_fired()),
              "size": lib.kz_alloc_fail_size()}
    if first["outcome"] == "memory_error":
        report["second"] = call_outcome(kzNEBU, args)
    report["live_growth"] = settled_live(lib) - live_before
    print(MARKER + json.dumps(report), flush=True)


# ---------------------------------------------------------------- parent side

def launch(n: int, scenario: str, env: dict) -> subprocess.CompletedProcess | None:
    try:
        return subprocess.run(
            [sys.executable, os.path.abspath(__file__), "--child", str(n), "--scenario", scenario], env=env,
            stdin=subprocess.DEVNULL, capture_output=True, timeout=CHILD_TIMEOUT)
    except subprocess.TimeoutExpired:
        return None


def child_report(proc: subprocess.CompletedProcess) -> dict | None:
    for line in proc.stdout.decode(errors="replace").splitlines():
        if line.startswith(MARKER):
            return json.loads(line[len(MARKER):])
    return None


def own_stderr_lines(proc: subprocess.CompletedProcess) -> list:
    """The child's standard error without the injector's diagnostic lines."""
    return [line for line in proc.stderr.decode(errors="replace").splitlines()
            if line.strip() and not line.startswith(DIAGNOSTIC_PREFIX)]


def normal_ending(scenario: str, call: dict) -> str:
    """Why a call did not end as the scenario's call ends, or ""."""
    if scenario == "result":
        if call["outcome"] != "result":
            return f"{call['outcome']} {call.get('text', '')}".strip()
        return "" if call["shape_ok"] else "a result of the wrong shape"
    if call["outcome"] != "panic" or call["text"] != PANIC_TEXT:
        return f"{call['outcome']} {call.get('text', '')}".strip()
    return ""


def classify(scenario: str, n: int, proc: subprocess.CompletedProcess | None,
             baseline_growth: int | None) -> tuple[str, str]:
    """(outcome, why): an outcome of OUTCOMES, or "failure" and what went wrong."""
    if proc is None:
        return "failure", f"no end within {CHILD_TIMEOUT} s"
    lines = own_stderr_lines(proc)
    if any(SANITIZER_REPORT.search(line) for line in lines):
        return "failure", "sanitizer report"
    if proc.returncode == -signal.SIGABRT:
        if len(lines) == 1 and any(pattern.match(lines[0]) for pattern in ABORT_LINES):
            return "abort", ""
        return "failure", "SIGABRT without one out-of-memory line"
    if proc.returncode < 0:
        return "failure", f"killed by {signal.Signals(-proc.returncode).name}"
    report = child_report(proc)
    if proc.returncode != 0 or report is None:
        return "failure", f"exit status {proc.returncode}"
    first = report["first"]
    calls = [first] + ([report["second"]] if "second" in report else [])
    if first["outcome"] == "memory_error":
        if n > 0 and not report["fired"]:
            return "failure", "MemoryError without the armed allocation"
        why = normal_ending(scenario, report["second"])
        if why:
            return "failure", f"MemoryError, then the call again ended in {why}"
    else:
        why = normal_ending(scenario, first)
        if why:
            return "failure", f"ended in {why}"
    panics = sum(call["outcome"] == "panic" for call in calls)
    if lines != [f"kzNEBU: fatal error: {PANIC_TEXT}"] * panics:
        return "failure", f"{first['outcome']} with {len(lines)} unexpected lines on standard error"
    # Fewer is no leak: an allocation that the pool keeps for the process
    # (oneTBB's copy of the processor mask) may be the one that failed.
    if baseline_growth is not None and report["live_growth"] > baseline_growth:
        return "failure", (f"{first['outcome']}: {report['live_growth'] - baseline_growth:+d} live blocks "
                           f"against one unarmed call")
    return first["outcome"], ""


class SweepError(RuntimeError):
    pass


def count_allocations(scenario: str, env: dict) -> tuple[int, int]:
    """(operator new calls, live-block growth) of the unarmed call."""
    proc = launch(0, scenario, env)
    outcome, why = classify(scenario, 0, proc, None)
    if outcome != scenario:
        detail = proc.stderr.decode(errors="replace") if proc is not None else ""
        raise SweepError(f"the unarmed call did not end as a {scenario} call: {why}\n{detail}")
    report = child_report(proc)
    if report["calls"] == 0:
        raise SweepError("the injector counted no allocation: is its operator new in front of the runtime's?")
    return report["calls"], report["live_growth"]


def sweep(module_dir: str, injector: str, scenario: str = "result", jobs: int = 8, first: int = 1,
          last: int | None = None) -> dict:
    """Runs the children; returns {"calls", "counts", "failures"}."""
    env = child_environment(module_dir, injector)
    calls, growth = count_allocations(scenario, env)
    # A few past the count: the count differs by a few calls from run to run
    # (the maps' order changes how some lists grow), and those children
    # must end as the unarmed call does.
    last = calls + 3 if last is None else last
    counts = collections.Counter()
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        futures = {pool.submit(launch, n, scenario, env): n for n in range(first, last + 1)}
        for future in concurrent.futures.as_completed(futures):
            n = futures[future]
            proc = future.result()
            outcome, why = classify(scenario, n, proc, growth)
            counts[outcome] += 1
            if outcome == "failure":
                stderr = proc.stderr.decode(errors="replace") if proc is not None else ""
                failures.append((n, why, stderr))
    failures.sort()
    return {"scenario": scenario, "calls": calls, "counts": counts, "failures": failures}


FRAME = re.compile(r"^alloc_fail:   (?P<module>/\S+)\+0x(?P<offset>[0-9a-f]+)$")


def short_name(name: str) -> str:
    """A C++ function name without its return type, the project's namespace,
    template arguments, parameters and clone tags: "binding::to_map" for
    kz::binding::(anonymous namespace)::to_map<...>(...) [clone .constprop.0]."""
    name = name.replace("(anonymous namespace)::", "").replace("kz::", "")
    out, depth = [], 0
    for ch in name:
        if ch in "<([":
            depth += 1
        elif ch in ">)]":
            depth -= 1
        elif depth == 0:
            out.append(ch)
    words = "".join(out).split()  # the return type, if any, then the name
    return (words[-1] if words else name).replace("::debian3::container_internal", "")


def failing_sites(failures) -> dict:
    """{N: the innermost frames of the module's own code under the failed
    allocation}, from the call stacks that KZ_ALLOC_FAIL_BACKTRACE writes;
    names by addr2line from the module's symbols."""
    frames = {}
    for n, _, stderr in failures:
        frames[n] = [(m["module"], int(m["offset"], 16) - 1) for m in map(FRAME.match, stderr.splitlines()) if m]
    wanted = collections.defaultdict(set)
    for chain in frames.values():
        for module, offset in chain:
            if os.path.basename(module).startswith("kzNEBU"):
                wanted[module].add(offset)
    names = {}
    for module, offsets in wanted.items():
        ordered = sorted(offsets)
        out = subprocess.run(["addr2line", "-f", "-C", "-e", module] + [hex(o) for o in ordered],
                             capture_output=True, text=True, check=False).stdout.splitlines()
        for offset, name in zip(ordered, out[0::2]):
            names[(module, offset)] = short_name(name)
    sites = {}
    for n, chain in frames.items():
        own = [names[f] for f in chain if f in names]
        sites[n] = " < ".join(own[:3]) if own else "(outside the module)"
    return sites


def compact(numbers) -> str:
    """1 2 3 5 as "1-3, 5"."""
    runs = []
    for n in sorted(numbers):
        if runs and n == runs[-1][1] + 1:
            runs[-1][1] = n
        else:
            runs.append([n, n])
    return ", ".join(str(a) if a == b else f"{a}-{b}" for a, b in runs)


def failures_by_site(failures) -> str:
    """One line per site and way of failing, with every N, most first."""
    sites = failing_sites(failures)
    groups = collections.defaultdict(list)
    for n, why, _ in failures:
        groups[(sites[n], why)].append(n)
    return "\n".join(f"{len(ns):5d}  {why} at {site}: N = {compact(ns)}"
                     for (site, why), ns in sorted(groups.items(), key=lambda item: -len(item[1])))


def summary(outcome: dict) -> str:
    counts = outcome["counts"]
    parts = [f"{name}={counts.get(name, 0)}" for name in OUTCOMES + ("failure",)]
    return (f"allocation sweep ({outcome['scenario']} call, {outcome['calls']} operator new calls): "
            + " ".join(parts))


def failure_text(failures, limit_lines: int = 40) -> str:
    """Each failing N with what went wrong and its own standard error."""
    blocks = []
    for n, why, stderr in failures:
        lines = [line for line in stderr.splitlines() if not line.startswith(DIAGNOSTIC_PREFIX)]
        shown = "\n".join("    " + line for line in lines[:limit_lines])
        more = f"\n    ... {len(lines) - limit_lines} more lines" if len(lines) > limit_lines else ""
        blocks.append(f"N={n}: {why}\n{shown}{more}")
    return "\n".join(blocks)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--child", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--scenario", choices=SCENARIOS, default="result")
    parser.add_argument("--build-dir", default=build_dir(), help="the module's directory (KZNEBU_BUILD_DIR)")
    parser.add_argument("--jobs", type=int, default=8)
    parser.add_argument("--first", type=int, default=1)
    parser.add_argument("--last", type=int, default=None)
    parser.add_argument("--quiet", action="store_true", help="counts and failing N only, without their stderr")
    parser.add_argument("--sites", action="store_true",
                        help="record the failed allocation's call stack and count the failures per site")
    options = parser.parse_args()
    if options.child is not None:
        run_child(options.child, options.scenario)
        return 0
    injector = injector_path(options.build_dir)
    if not os.path.exists(injector):
        print(f"no injector at {injector}: build the C++ tests (KZNEBU_TESTS=ON)", file=sys.stderr)
        return 2
    if options.sites:
        os.environ["KZ_ALLOC_FAIL_BACKTRACE"] = "1"
    outcome = sweep(options.build_dir, injector, options.scenario, options.jobs, options.first, options.last)
    print(summary(outcome))
    if not outcome["failures"]:
        return 0
    if options.sites:
        print(failures_by_site(outcome["failures"]))
    elif options.quiet:
        print("failing N: " + " ".join(str(n) for n, _, _ in outcome["failures"]))
    else:
        print(failure_text(outcome["failures"]))
    return 1


if __name__ == "__main__":
    sys.exit(main())
