"""Imports kzNEBU from the build directory named by KZNEBU_BUILD_DIR
(default: build/python of this repository)."""

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD_DIR = os.environ.get("KZNEBU_BUILD_DIR", os.path.join(HERE, os.pardir, os.pardir, "build", "python"))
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
