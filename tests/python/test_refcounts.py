"""No reference leaks or losses: the argument objects, their items and the
result have the same reference counts after good and failing calls."""

import sys

import pytest

from small_screen import make_arguments, tracked_objects


def counts(objects):
    return [sys.getrefcount(o) for o in objects]


def fresh_arguments():
    a = make_arguments()
    # Floats made at run time, so that each is its own object.
    a["all_x"] = [float(str(v)) for v in a["all_x"]]
    a["prio_tau_x"] = float("1.0")
    return a


def call(kz, args, kwargs):
    try:
        return kz.start_inference(*args, **kwargs)
    except BaseException as error:  # noqa: B902 - the panic exception too
        return error


def matching_failure(a):
    return [*a.values(), 0], {}


def last_parameter_bad(a):
    a["all_D"] = a["all_D"] + ["bad"]
    return [], a


def bad_cell_at_the_end_of_a_map(a):
    a["hash_td"]["extra"] = [0, 0]
    return [], a


def panic(a):
    a["all_x"].append(0.5)
    return [], a


@pytest.mark.parametrize("make", [lambda a: ([], a), lambda a: (list(a.values()), {}), matching_failure,
                                  last_parameter_bad, bad_cell_at_the_end_of_a_map, panic],
                         ids=["keywords", "positional", "matching", "last parameter", "map value", "panic"])
def test_reference_counts_unchanged(kz, make):
    a = fresh_arguments()
    args, kwargs = make(a)
    objects = tracked_objects(a)
    call(kz, args, kwargs)  # a first call, so that caches filled on first use are not counted
    before = counts(objects)
    outcome = call(kz, args, kwargs)
    del outcome
    assert counts(objects) == before


def test_result_is_owned_by_the_caller_alone(kz):
    result = kz.start_inference(**make_arguments())
    assert sys.getrefcount(result) == 2
    assert [sys.getrefcount(result[i]) for i in range(12)] == [2] * 12
