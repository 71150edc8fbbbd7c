"""Many thousands of calls, good and failing, in one process: the argument
objects keep their reference counts, and neither the interpreter's own
allocations (tracemalloc) nor the process's resident memory grow.

The resident-memory check is skipped under AddressSanitizer, whose
allocator keeps freed memory in quarantine."""

import gc
import os
import sys
import tracemalloc

import hostile_input as h
from small_screen import PARAMETERS, make_arguments, tracked_objects

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")


def fresh(**overrides):
    """Arguments whose floats and strings are objects of their own (not
    shared constants), so that their counts mean something."""
    a = make_arguments(**overrides)
    a["all_x"] = [float(str(v)) for v in a["all_x"]]
    a["prio_tau_x"] = float("1.0")
    a["sample_names"] = ["".join(["S", str(i)]) for i in range(len(a["sample_names"]))]
    return a


class FreshRaise:
    """Raises a new exception on every conversion, so that nothing piles up
    on one exception object's traceback."""

    def __init__(self, kind):
        self.kind = kind

    def __index__(self):
        raise self.kind("fresh")

    def __float__(self):
        raise self.kind("fresh")


class FreshFailingIteration(h.FailingIteration):
    """Fails its iteration after the items with a new exception each time."""

    def __iter__(self):
        yield from self.items
        raise self.error("iteration failed")


def call_good():
    a = fresh()
    return (), a, "result"


def call_matching():
    a = fresh()
    return (*a.values(), 0), {}, TypeError


def call_last_parameter():
    a = fresh()
    a["all_D"] = a["all_D"] + ["bad"]
    return (), a, TypeError


def call_caller_error():
    a = fresh()
    a["all_tau_ncol"] = FreshRaise(h.CallerError)
    return (), a, h.CallerError


def call_caller_type_error():
    a = fresh()
    a["hash_s"] = dict(a["hash_s"], extra=(0, FreshRaise(TypeError)))
    return (), a, TypeError


def call_bad_sequence():
    a = fresh()
    a["gene_to_guide_map"] = dict(a["gene_to_guide_map"], G9=FreshFailingIteration(["x"], ValueError))
    return (), a, ValueError


def call_surrogate():
    a = fresh()
    a["hash_td"] = dict(a["hash_td"], **{"G0a_G0a_G0a_S\udc80": (0, 0)})
    return (), a, UnicodeEncodeError


def call_shape():
    a = fresh()
    a["all_beta"] = a["all_beta"] + [1.0]
    return (), a, "panic"


def call_missing_guide():
    a = fresh()
    del a["guide_to_gene_map"]["G1b"]
    return (), a, "panic"


def call_position_in_the_sweep():
    a = fresh()
    a["hash_x"]["G2a"] = 99
    return (), a, "panic"


def call_empty_mae():
    a = fresh(MAE=[])
    return (), a, "panic"


def call_pool_failure():
    # Long lists, spread over the pool's threads; one cell outside the arrays.
    a = fresh(samples=tuple(f"S{i}" for i in range(120)), MAX_ITERATIONS=0)
    key = list(a["hash_td"])[333]
    a["hash_td"][key] = (0, 120)
    return (), a, "panic"


def call_pool_good():
    a = fresh(samples=tuple(f"S{i}" for i in range(120)), MAX_ITERATIONS=0)
    return (), a, "result"


# (maker, calls per round): the long screens less often.
CASES = [(call_good, 3), (call_matching, 1), (call_last_parameter, 1), (call_caller_error, 1),
         (call_caller_type_error, 1), (call_bad_sequence, 1), (call_surrogate, 1), (call_shape, 1),
         (call_missing_guide, 1), (call_position_in_the_sweep, 1), (call_empty_mae, 1)]
LONG_CASES = [call_pool_failure, call_pool_good]


def run_once(kz, panic, args, kwargs, expected):
    try:
        outcome = kz.start_inference(*args, **kwargs)
    except BaseException as error:  # noqa: B902
        outcome = error
    if expected == "result":
        assert isinstance(outcome, list) and len(outcome) == 12, outcome
    elif expected == "panic":
        assert type(outcome) is panic, outcome
    else:
        assert type(outcome) is expected, outcome
    del outcome


def rss_kib():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS in /proc/self/status")


def test_many_calls_leak_nothing(kz, capfd):
    panic = h.panic_type(kz, make_arguments())
    prepared = [(maker(), repeat) for maker, repeat in CASES]
    long_prepared = [maker() for maker in LONG_CASES]
    everything = [p for p, _ in prepared] + long_prepared
    objects = []
    for args, kwargs, _ in everything:
        objects += tracked_objects(kwargs) + tracked_objects(dict(zip(PARAMETERS, args)))

    def round_of_calls(long_too):
        for (args, kwargs, expected), repeat in prepared:
            for _ in range(repeat):
                run_once(kz, panic, args, kwargs, expected)
        if long_too:
            for args, kwargs, expected in long_prepared:
                run_once(kz, panic, args, kwargs, expected)
        capfd.readouterr()  # the fatal-error reports

    def rounds(n):
        for i in range(n):
            round_of_calls(long_too=i % 20 == 0)

    rounds(100)  # warm-up: caches, the pool, the allocators' pools
    gc.collect()
    counts = [sys.getrefcount(o) for o in objects]

    # Resident memory over three equal stretches. A leak grows it in every
    # stretch alike; a one-time step (a pool thread that touches its stack
    # or gets its own malloc arena for the first time) shows in one only.
    calls_per_round = sum(repeat for _, repeat in CASES)
    stretch_rounds = 400
    growth = []
    for _ in range(3):
        gc.collect()
        before = rss_kib()
        rounds(stretch_rounds)
        gc.collect()
        growth.append(rss_kib() - before)
    assert [sys.getrefcount(o) for o in objects] == counts

    # The interpreter's allocations, traced over a shorter stretch.
    tracemalloc.start()
    try:
        rounds(20)
        gc.collect()
        traced_before = tracemalloc.get_traced_memory()[0]
        rounds(200)
        gc.collect()
        traced_growth = tracemalloc.get_traced_memory()[0] - traced_before
    finally:
        tracemalloc.stop()
    # One leaked float per call would be 200 * 14 * 24 bytes.
    assert traced_growth < 16 * 1024, f"traced Python memory grew by {traced_growth} bytes"

    assert 3 * stretch_rounds * calls_per_round >= 15000
    if not UNDER_ASAN:
        # 256 bytes lost per call show as more than 1 MiB a stretch (tried);
        # a leaked Model, result or exception per call far more. Smaller
        # native leaks can hide in freed heap memory: valgrind's check
        # (scripts/valgrind_check.sh) covers those.
        assert min(growth) < 256, f"resident memory grew in every stretch: {growth} KiB"
        assert sum(growth) < 8192, f"resident memory grew by {sum(growth)} KiB"
