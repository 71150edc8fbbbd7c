"""Imports kzNEBU from the folder named by KZNEBU_BUILD_DIR (default: the
repository's build/python, where a CMake build in build/ puts the module)."""

import os
import sys

import pytest

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD_DIR = os.environ.get("KZNEBU_BUILD_DIR") or os.path.join(REPOSITORY, "build", "python")
sys.path.insert(0, BUILD_DIR)

import kzNEBU  # noqa: E402

import small_screen  # noqa: E402


@pytest.fixture
def kz():
    return kzNEBU


SUMMARY = pytest.StashKey[list]()


@pytest.fixture
def session_summary(request):
    """Lines that a test leaves for the end of the session's report."""
    return request.config.stash.setdefault(SUMMARY, [])


def pytest_terminal_summary(terminalreporter):
    lines = terminalreporter.config.stash.get(SUMMARY, [])
    if lines:
        terminalreporter.section("kzNEBU summaries")
        for line in lines:
            terminalreporter.write_line(line)


@pytest.fixture
def args():
    """A fresh valid argument set for one call."""
    return small_screen.make_arguments()
