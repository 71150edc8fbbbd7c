"""Every operator new of one small call made to fail in turn, in child
processes: each ends in MemoryError with the next call working, or as the
unarmed call ends, or by one out-of-memory line and abort; never by another
signal, a hang, a wrong outcome or a leak. alloc_sweep.py says what each
outcome admits and runs the same sweep by hand.

The children preload the injector built beside the module in use
(<build>/tests/libkz_alloc_fail.so, or KZNEBU_ALLOC_FAIL_LIB), in front of
whatever the session preloads (the sanitizer runtimes in the ASan run).
Without the injector the test is skipped, except under CI=true, where it
fails."""

import os

import kzNEBU
import pytest

import alloc_sweep

MODULE_DIR = os.path.dirname(os.path.abspath(kzNEBU.__file__))


@pytest.fixture(scope="module")
def injector():
    path = alloc_sweep.injector_path(MODULE_DIR)
    if not os.path.exists(path):
        message = f"no allocation-failure injector at {path}: build the C++ tests (KZNEBU_TESTS=ON)"
        if os.environ.get("CI") == "true":
            pytest.fail(message)
        pytest.skip(message)
    return path


@pytest.mark.parametrize("scenario", alloc_sweep.SCENARIOS)
def test_every_allocation_of_a_call_ends_soundly(injector, scenario, session_summary, monkeypatch):
    monkeypatch.setenv("KZ_ALLOC_FAIL_BACKTRACE", "1")  # names the sites of failures below
    outcome = alloc_sweep.sweep(MODULE_DIR, injector, scenario, jobs=8)
    session_summary.append(alloc_sweep.summary(outcome))
    counts = outcome["counts"]
    # The sweep reached the call's allocations: most points raise MemoryError.
    assert counts["memory_error"] > outcome["calls"] // 4, alloc_sweep.summary(outcome)
    failures = outcome["failures"]
    if failures:
        pytest.fail(alloc_sweep.summary(outcome) + "\n" + alloc_sweep.failures_by_site(failures)
                    + "\n\nThe first failures' standard error:\n" + alloc_sweep.failure_text(failures[:5]),
                    pytrace=False)
