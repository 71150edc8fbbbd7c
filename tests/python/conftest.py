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


@pytest.fixture
def args():
    """A fresh valid argument set for one call."""
    return small_screen.make_arguments()
