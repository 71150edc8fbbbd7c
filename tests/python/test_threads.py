"""Calls from several Python threads at once: every call completes (no
deadlock between the interpreter's lock and the thread pool), failures stay
with their own call, and on data where the visiting order cannot change the
values each call returns what the same call returns alone."""

import os
import random
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import hostile_input as h
from small_screen import STABLE_TRIPLES, make_arguments, same_results, stable_arguments

THREADS = 8
CALLS_PER_THREAD = 25
TIMEOUT = 300  # seconds for all threads together; a deadlock never ends


class YieldingIndex:
    """A count whose conversion lets other threads run (it gives up the
    interpreter's lock), so that calls interleave inside their conversion."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        time.sleep(0)
        return self.value


class YieldingFloat:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        time.sleep(0)
        return self.value


def long_stable_arguments(guides_per_gene=300):
    """One sample, three genes with many guides each, and every observation
    holding one guide three times: no key's update reads another key of its
    own family, so the visiting order changes no value. The y and s lists
    (one per gene) are long enough to be summed on the pool's threads, and
    the independent families have enough keys to be spread over it. Unit
    second moments and alpha = beta = 100 keep the run in its stable range,
    so the sums' last bits stay last bits."""
    rng = random.Random(11)
    genes = ["G0", "G1", "G2"]
    guides = [f"{gene}g{k}" for gene in genes for k in range(guides_per_gene)]
    a = make_arguments(triples=STABLE_TRIPLES, samples=("S0",), MAX_ITERATIONS=3)
    x = [rng.uniform(0.5, 1.5) for _ in guides]
    y = [rng.uniform(0.5, 1.5) for _ in genes]
    a.update(
        unique_guides=guides, unique_genes=genes, sample_names=["S0"],
        guide_to_gene_map={guide: guide[:2] for guide in guides},
        gene_to_guide_map={gene: [g for g in guides if g[:2] == gene] for gene in genes},
        hash_x={guide: i for i, guide in enumerate(guides)},
        all_x=x, all_xx=[1.0] * len(guides), all_x_nrow=len(guides),
        hash_y={f"{gene}_S0": (i, 0) for i, gene in enumerate(genes)},
        all_y=y, all_yy=[1.0] * len(genes), all_y_nrow=len(genes), all_y_ncol=1,
        hash_r={f"{g}_{g}_{g}": i for i, g in enumerate(guides)},
        all_r=[0.0] * len(guides), all_rr=[1.0] * len(guides), all_r_nrow=len(guides),
        hash_s={f"{gene}_{gene}_{gene}_S0": (i, 0) for i, gene in enumerate(genes)},
        all_s=[0.1] * len(genes), all_ss=[1.0] * len(genes), all_s_nrow=len(genes), all_s_ncol=1,
        hash_td={f"{g}_{g}_{g}_S0": (i, 0) for i, g in enumerate(guides)},
        all_tau=[1.0] * len(guides), all_tau_nrow=len(guides), all_tau_ncol=1,
        all_alpha=[100.0] * len(guides), all_beta=[100.0] * len(guides),
        all_D=[3 * x[i] * y[i // guides_per_gene] + rng.gauss(0.0, 0.1) for i in range(len(guides))],
    )
    return a


def yielding(a):
    a = dict(a)
    a["all_x_nrow"] = YieldingIndex(a["all_x_nrow"])
    a["prio_tau_y"] = YieldingFloat(a["prio_tau_y"])
    a["all_D"] = [YieldingFloat(v) for v in a["all_D"]]
    return a


def shape_failure():
    a = stable_arguments()
    a["all_rr"] = a["all_rr"] + [0.0]
    return a


def pool_failure():
    a = long_stable_arguments()
    key = list(a["hash_td"])[400]
    a["hash_td"][key] = (0, 1)  # a column outside all_tau
    return a


def conversion_failure():
    a = yielding(stable_arguments())
    a["hash_y"] = dict(a["hash_y"], bad=[0, 0])
    return a


# name -> (arguments, expected outcome: "alone" or an exception type and text)
def cases():
    return {
        "small": (stable_arguments(), "alone"),
        "long": (long_stable_arguments(), "alone"),
        "small, yielding in conversion": (yielding(stable_arguments()), "alone"),
        "long, yielding in conversion": (yielding(long_stable_arguments()), "alone"),
        "shape failure": (shape_failure(), ("panic", h.SHAPE_TEXTS["long"])),
        "failure in a pool task": (pool_failure(), ("panic", h.NONE_TEXT)),
        "conversion failure": (conversion_failure(),
                               (TypeError, "argument 'hash_y': 'list' object cannot be converted to 'PyTuple'")),
    }


def outcome_of(kz, args):
    try:
        return kz.start_inference(**args)
    except BaseException as error:  # noqa: B902
        return error


@pytest.fixture
def fast_switching():
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    yield
    sys.setswitchinterval(interval)


def test_calls_from_several_threads_at_once(kz, capfd, fast_switching):
    panic = h.panic_type(kz, make_arguments())
    table = cases()
    alone = {name: outcome_of(kz, args) for name, (args, expected) in table.items() if expected == "alone"}
    assert all(isinstance(result, list) for result in alone.values()), alone
    capfd.readouterr()
    names = list(table)
    start = threading.Barrier(THREADS)
    outcomes = [[] for _ in range(THREADS)]

    def worker(t):
        start.wait()
        for i in range(CALLS_PER_THREAD):
            name = names[(t + i) % len(names)]
            outcomes[t].append((name, outcome_of(kz, table[name][0])))

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(THREADS)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + TIMEOUT
    for thread in threads:
        thread.join(timeout=max(0.0, deadline - time.monotonic()))
    alive = [thread.name for thread in threads if thread.is_alive()]
    assert not alive, f"threads still running after {TIMEOUT} s (deadlock?): {alive}"

    assert [len(o) for o in outcomes] == [CALLS_PER_THREAD] * THREADS
    failures = 0
    for name, outcome in (pair for per_thread in outcomes for pair in per_thread):
        expected = table[name][1]
        if expected == "alone":
            assert isinstance(outcome, list), (name, outcome)
            assert same_results(outcome, alone[name]), name
        else:
            kind, text = expected
            assert type(outcome) is (panic if kind == "panic" else kind), (name, outcome)
            assert str(outcome) == text, name
            failures += kind == "panic"
    # Each failure reported once, whole lines, none mixed into another.
    err = capfd.readouterr().err
    lines = err.splitlines(keepends=True)
    assert len(lines) == failures
    assert set(lines) <= {f"kzNEBU: fatal error: {text}\n" for _, (kind, text) in
                          ((n, e) for n, (_, e) in table.items() if e != "alone")}


FRESH_PROCESS = textwrap.dedent("""
    import sys, threading
    sys.path[:0] = [{build!r}, {tests!r}]
    import kzNEBU
    from small_screen import make_arguments, stable_arguments, same_results

    good = stable_arguments()
    bad = stable_arguments()
    bad["all_x"] = bad["all_x"] + [0.0]
    outcomes = []
    start = threading.Barrier(6)

    def worker(t):
        start.wait()
        # The first calls of the process, at once: the pool and the panic
        # exception type are made on first use.
        for args in ([bad, good] if t % 2 else [good, bad]) * 3:
            try:
                outcomes.append(("ok", kzNEBU.start_inference(**args)))
            except BaseException as error:
                outcomes.append((type(error).__name__, error))

    threads = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(6)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "deadlock"
    panics = [e for kind, e in outcomes if kind != "ok"]
    results = [r for kind, r in outcomes if kind == "ok"]
    assert len(panics) == 18 and len(results) == 18, outcomes
    assert len({{type(e) for e in panics}}) == 1 and type(panics[0]).__name__ == "PanicException"
    assert all(same_results(r, results[0]) for r in results)
    print("done")
""")


@pytest.mark.parametrize("pool_threads", ["1", "3", None])
def test_first_calls_of_a_process_from_several_threads(kz, pool_threads):
    env = dict(os.environ)
    env.pop("KZNEBU_NUM_THREADS", None)
    if pool_threads is not None:
        env["KZNEBU_NUM_THREADS"] = pool_threads
    code = FRESH_PROCESS.format(build=os.path.dirname(kz.__file__), tests=os.path.dirname(__file__))
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=TIMEOUT, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "done\n"
    assert done.stderr.count("kzNEBU: fatal error: ") == 18
