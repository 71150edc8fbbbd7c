"""Interpreter shutdown while a daemon thread is inside start_inference.

The daemon thread's call runs Python code of the caller's during its
conversion and so lets the interpreter's lock go now and then; the main
thread ends meanwhile. The interpreter then ends the daemon thread when it
asks for the lock again (pthread_exit, a forced unwind through the module's
frames). The process must end as it does without the module, with status 0
and nothing on standard error: the module touches no Python object on the
way out and raises nothing. The thread that finalizes still holds the lock:
a call it makes then works as any other and releases its references.
"""

import os
import subprocess
import sys
import textwrap

import pytest

RUNS = 5

CHILD = textwrap.dedent("""
    import collections.abc, os, sys, threading, time
    build, tests, marker, case = sys.argv[1:5]
    sys.path[:0] = [build, tests]
    import kzNEBU
    from small_screen import make_arguments

    converting = threading.Event()

    def mark(text):
        with open(marker, "a") as out:
            out.write(text + "\\n")

    def started():
        if not converting.is_set():
            mark("converting")
            converting.set()

    class PythonFloat:
        def __float__(self):
            started()
            return 1.0

    class EndlessSequence(collections.abc.Sequence):
        def __len__(self):
            return 1

        def __getitem__(self, i):
            raise AssertionError("read by iteration")

        def __iter__(self):
            while True:
                started()
                yield 1.0

    class SleepingIndex:
        def __index__(self):
            started()
            time.sleep(0.001)  # lets the lock go inside the call
            return 0

    if case == "float items":
        overrides = {"all_D": [PythonFloat()] * 20_000_000}
    elif case == "Python iteration":
        overrides = {"all_D": EndlessSequence()}
    else:
        overrides = {"hash_td": {f"k{i}": (SleepingIndex(), 0) for i in range(100_000)}}
    arguments = make_arguments(**overrides)

    def call():
        try:
            kzNEBU.start_inference(**arguments)
        finally:
            mark("returned")

    threading.Thread(target=call, daemon=True).start()
    if not converting.wait(timeout=60):
        sys.exit("the conversion did not start")
    # The main thread ends here, while the call is converting.
""")


def child_environment(tmp_path):
    """The environment of a child. Under AddressSanitizer (its runtime
    preloaded), a forced unwind leaves the instrumented frames it unwinds
    poisoned, since the runtime never sees them return; the first cleanup on
    the way then trips over them inside the runtime's own call of
    sigaltstack, a false report that the runtime's authors know of. Reports
    from that one interceptor are suppressed; every other check stays."""
    env = dict(os.environ)
    if "libasan" in env.get("LD_PRELOAD", ""):
        suppressions = tmp_path / "asan.supp"
        suppressions.write_text("interceptor_name:sigaltstack\n")
        options = env.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = f"{options}:suppressions={suppressions}" if options else f"suppressions={suppressions}"
    return env


@pytest.mark.parametrize("case", ["float items", "Python iteration", "sleeping __index__"])
def test_process_exits_normally_when_the_main_thread_ends_during_a_call(kz, tmp_path, case):
    build = os.path.dirname(kz.__file__)
    tests = os.path.dirname(os.path.abspath(__file__))
    env = child_environment(tmp_path)
    for run in range(RUNS):
        marker = tmp_path / f"marker-{run}"
        done = subprocess.run([sys.executable, "-c", CHILD, build, tests, str(marker), case],
                              capture_output=True, text=True, timeout=300, env=env)
        assert (done.returncode, done.stderr) == (0, ""), f"run {run}"
        # The daemon thread was inside the conversion when the main thread
        # ended, and its call never came back.
        assert marker.read_text() == "converting\n", f"run {run}"


FINALIZING_CALL = textwrap.dedent("""
    import sys
    build, tests = sys.argv[1:3]
    sys.path[:0] = [build, tests]
    import kzNEBU
    from small_screen import make_arguments, tracked_objects

    class CallsWhileFinalizing:
        def __del__(self):
            a = make_arguments()
            objects = tracked_objects(a)
            before = [sys.getrefcount(o) for o in objects]
            result = kzNEBU.start_inference(**a)
            unchanged = [sys.getrefcount(o) for o in objects] == before
            print(sys.is_finalizing(), len(result), unchanged, flush=True)

    held = CallsWhileFinalizing()
    held.cycle = held  # freed only by the interpreter's last collection
    del held
""")


def test_a_call_from_the_finalizing_thread_releases_its_references(kz, tmp_path):
    build = os.path.dirname(kz.__file__)
    tests = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", FINALIZING_CALL, build, tests], capture_output=True, text=True,
                          timeout=120, env=child_environment(tmp_path))
    assert (done.returncode, done.stderr) == (0, "")
    assert done.stdout == "True 12 True\n"
