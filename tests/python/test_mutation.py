"""Arguments that the caller's own code changes while they are converted.

A plain list, tuple or dict is read in place, through the container's own
references; an item whose conversion runs Python code (here a __float__ or
__index__ that changes the container) must be held on its own meanwhile, and
what is read must be what Python's own iteration would read: a list's
length is taken again before every item, and a dict emptied mid-way ends
the walk. Each case is checked against the call with the values that such a
walk yields; under AddressSanitizer a reference missing during the change
shows as a use after free.
"""

import pytest

from small_screen import same_results, stable_arguments


class Changes:
    """A number and a count whose conversion first runs `change()`."""

    def __init__(self, value, change):
        self.value, self.change = value, change

    def __float__(self):
        self.change()
        return float(self.value)

    def __index__(self):
        self.change()
        return self.value


def list_emptied(a):
    values = list(a["all_x"])
    changing = list(values)
    changing[0] = Changes(values[0], changing.clear)
    return {"all_x": changing}, {"all_x": values[:1]}


def list_grown(a):
    values = list(a["all_x"])
    changing = list(values)
    changing[1] = Changes(values[1], lambda: changing.append(0.25))
    return {"all_x": changing}, {"all_x": values + [0.25]}


def later_items_replaced(a):
    values = list(a["all_D"])
    changing = list(values)
    changing[0] = Changes(values[0], lambda: changing.__setitem__(slice(1, None), [2.0] * (len(values) - 1)))
    return {"all_D": changing}, {"all_D": values[:1] + [2.0] * (len(values) - 1)}


def dict_emptied_by_a_count(a):
    mapping = dict(a["hash_x"])
    first = next(iter(mapping))
    changing = dict(mapping)
    changing[first] = Changes(mapping[first], changing.clear)
    return {"hash_x": changing}, {"hash_x": {first: mapping[first]}}


class Column:
    """A count that must still be alive when it is read."""

    def __init__(self, value):
        self.value, self.alive = value, True

    def __index__(self):
        if not self.alive:
            raise AssertionError("read after its last reference went")
        return self.value

    def __del__(self):
        self.alive = False


def dict_emptied_by_a_cell_item(a):
    # The row's __index__ drops the tuple, which alone holds the column
    # still to be read.
    mapping = dict(a["hash_td"])
    first = next(iter(mapping))
    row, column = mapping[first]
    changing = dict(mapping)
    changing[first] = (Changes(row, changing.clear), Column(column))
    return {"hash_td": changing}, {"hash_td": {first: (row, column)}}


def entries_after_the_first_removed(a):
    mapping = dict(a["hash_r"])
    keys = list(mapping)
    changing = dict(mapping)

    def remove_the_rest():
        for key in keys[1:]:
            changing.pop(key, None)
    changing[keys[0]] = Changes(mapping[keys[0]], remove_the_rest)
    return {"hash_r": changing}, {"hash_r": {keys[0]: mapping[keys[0]]}}


CASES = [list_emptied, list_grown, later_items_replaced, dict_emptied_by_a_count, dict_emptied_by_a_cell_item,
         entries_after_the_first_removed]


def outcome(kz, arguments):
    try:
        return kz.start_inference(**arguments)
    except BaseException as error:  # noqa: B902 - the panic exception too
        return (type(error), str(error))


@pytest.mark.parametrize("make", CASES, ids=[c.__name__ for c in CASES])
def test_a_container_changed_during_its_conversion_reads_as_its_iteration_would(kz, make):
    a = stable_arguments()
    changing, walked = make(a)
    got = outcome(kz, {**a, **changing})
    expected = outcome(kz, {**a, **walked})
    if isinstance(expected, tuple):
        assert got == expected
    else:
        assert isinstance(got, list) and same_results(got, expected)
