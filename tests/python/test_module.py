"""The module object and its function."""

import os
import shutil
import subprocess
import sys
import types

import pytest

MODULE_ATTRIBUTES = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__all__",
                     "start_inference"}


def test_all_lists_the_one_function(kz):
    assert type(kz.__all__) is list
    assert kz.__all__ == ["start_inference"]
    assert callable(kz.start_inference)


def test_module_defines_nothing_else(kz):
    assert set(vars(kz)) <= MODULE_ATTRIBUTES
    assert [n for n in dir(kz) if not n.startswith("_")] == ["start_inference"]


def test_docstrings_are_present_but_empty(kz):
    # An absent module docstring would read as None.
    assert kz.__doc__ == ""
    # CPython shows an empty function docstring as None.
    assert kz.start_inference.__doc__ is None
    assert kz.start_inference.__text_signature__ is None


def test_function_has_no_self_and_no_module(kz):
    f = kz.start_inference
    assert type(f) is types.BuiltinFunctionType
    assert f.__name__ == "start_inference"
    assert f.__qualname__ == "start_inference"
    assert f.__self__ is None
    assert f.__module__ is None


def test_import_in_a_fresh_interpreter_prints_nothing(kz):
    build_dir = os.path.dirname(kz.__file__)
    code = f"import sys; sys.path.insert(0, {build_dir!r}); import kzNEBU; print(kzNEBU.__all__)"
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "['start_inference']\n"
    assert done.stderr == ""


def test_only_the_init_function_is_exported(kz):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", kz.__file__], capture_output=True, text=True,
                             check=True).stdout
    symbols = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert symbols == {"PyInit_kzNEBU"}
