"""Failures of the run: the report on standard error and the panic
exception, which derives from BaseException alone."""

import pytest

from small_screen import make_arguments

SHAPE_TEXT = "called `Result::unwrap()` on an `Err` value: ShapeError/IncompatibleShape: incompatible shapes"


def shape_mismatch():
    a = make_arguments()
    a["all_x"] = a["all_x"] + [0.0]  # one value more than all_x_nrow
    return a


def catch_panic(kz, args):
    try:
        kz.start_inference(**args)
    except Exception as error:  # must not catch it
        raise AssertionError(f"caught as Exception: {error!r}")
    except BaseException as panic:
        return panic
    raise AssertionError("the call succeeded")


def test_shape_mismatch_raises_the_panic_exception(kz, capfd):
    panic = catch_panic(kz, shape_mismatch())
    assert type(panic).__bases__ == (BaseException,)
    assert panic.args == (SHAPE_TEXT,)
    assert str(panic) == SHAPE_TEXT
    out, err = capfd.readouterr()
    assert err == f"kzNEBU: fatal error: {SHAPE_TEXT}\n"
    assert out == ""


def test_panic_type_is_one_type_and_not_part_of_the_module(kz):
    first = type(catch_panic(kz, shape_mismatch()))
    second = type(catch_panic(kz, shape_mismatch()))
    assert first is second
    assert first.__name__ == "PanicException"
    assert not issubclass(first, Exception)
    assert all(getattr(kz, name) is not first for name in dir(kz))


def bad_position():
    a = make_arguments()
    a["hash_y"] = dict(a["hash_y"], G0_S0=(99, 0))  # a cell outside all_y
    return a


def missing_guide():
    a = make_arguments()
    a["guide_to_gene_map"] = {k: v for k, v in a["guide_to_gene_map"].items() if k != "G0a"}
    return a


def bad_cell_in_a_long_list():
    # 300 samples: every y list holds 500 observations, enough to be spread
    # over the pool's threads; one observation's cell lies outside the arrays.
    a = make_arguments(samples=tuple(f"S{i}" for i in range(300)), MAX_ITERATIONS=0)
    key = list(a["hash_td"])[777]
    a["hash_td"][key] = (0, 300)
    return a


@pytest.mark.parametrize("make, text", [
    (shape_mismatch, SHAPE_TEXT),
    (bad_position, "called `Option::unwrap()` on a `None` value"),
    (missing_guide, "Failed to map guide to gene"),
    (lambda: make_arguments(MAE=[]), "index out of bounds: the len is 1 but the index is 18446744073709551615"),
    (bad_cell_in_a_long_list, "called `Option::unwrap()` on a `None` value"),
], ids=["shape", "position", "guide", "empty MAE", "parallel map"])
def test_run_failures_carry_their_text_and_leave_the_interpreter_working(kz, capfd, make, text):
    panic = catch_panic(kz, make())
    assert str(panic) == text
    assert capfd.readouterr().err == f"kzNEBU: fatal error: {text}\n"  # reported exactly once
    result = kz.start_inference(**make_arguments())
    assert len(result) == 12
    assert capfd.readouterr() == ("", "")

