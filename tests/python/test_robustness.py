"""Hostile input, generated: valid screens corrupted at random.

Every call either returns 12 lists of floats or raises what the argument
rules give (the first bad parameter's TypeError, OverflowError, ValueError,
UnicodeEncodeError, or the caller's own exception unchanged), or ends in the
panic exception with one of the run's texts, reported once on standard
error. After every corrupted call a known good call gives its known result.

The expected conversion outcome comes from hostile_input.expected_conversion;
the run's own failures are checked against the set of texts a run can end
with (the exact one depends on the order in which the maps are visited).

KZNEBU_ROBUSTNESS_STATS=<file> writes how many cases of each class ran.
"""

import json
import math
import os

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import hostile_input as h
from small_screen import (MIXED_TRIPLES, PARAMETERS, SAMPLES, STABLE_TRIPLES, make_arguments, same_results,
                          stable_arguments)

SETTINGS = dict(deadline=None, database=None, print_blob=False,
                suppress_health_check=[HealthCheck.function_scoped_fixture, HealthCheck.too_slow,
                                       HealthCheck.data_too_large])
EXAMPLES = int(os.environ.get("KZNEBU_ROBUSTNESS_EXAMPLES", "1000"))

CASES = {}


def count(label):
    CASES[label] = CASES.get(label, 0) + 1


@pytest.fixture(scope="module", autouse=True)
def write_case_counts():
    yield
    path = os.environ.get("KZNEBU_ROBUSTNESS_STATS")
    if path:
        with open(path, "w") as out:
            json.dump(dict(sorted(CASES.items())), out, indent=1)


# ---------------------------------------------------------------- base screens

screens = st.builds(
    make_arguments,
    seed=st.integers(0, 10**6),
    triples=st.sampled_from([MIXED_TRIPLES, MIXED_TRIPLES[:2], MIXED_TRIPLES[3:], STABLE_TRIPLES]),
    samples=st.sampled_from([SAMPLES, SAMPLES[:1]]),
)


def key_of(draw, args, name):
    """A key of the (plain) map `name`, or None when it is not a non-empty dict."""
    mapping = args[name]
    if type(mapping) is not dict or not mapping:
        return None
    return draw(st.sampled_from(sorted(mapping)))


# ---------------------------------------------------------------- run-level corruptions
# Each takes (draw, args), changes args in place and returns a label (or
# None when it found nothing to change).

def wrong_shape(draw, args):
    array, rows, columns = draw(st.sampled_from(h.SHAPES))
    how = draw(st.sampled_from(["rows", "columns", "append", "drop", "huge"]))
    if how == "rows" or (how == "columns" and columns is None):
        args[rows] = max(0, args[rows] + draw(st.sampled_from([-2, -1, 1, 3])))
    elif how == "columns":
        args[columns] = max(0, args[columns] + draw(st.sampled_from([-1, 1, 2])))
    elif how == "append":
        args[array] = list(args[array]) + [0.5] * draw(st.integers(1, 3))
    elif how == "drop":
        args[array] = list(args[array])[:-draw(st.integers(1, 3))]
    else:
        args[rows] = draw(st.sampled_from([2**31, 2**32, 2**62, 2**63 - 1, 2**63, h.U64_MAX]))
        if columns is not None:
            args[columns] = draw(st.sampled_from([0, 1, 2, 2**32, h.U64_MAX]))
    return "shape that does not fit"


def position_outside(draw, args):
    name = draw(st.sampled_from(h.INDEX_MAPS))
    key = key_of(draw, args, name)
    if key is None:
        return None
    far = draw(st.sampled_from([1, 2, 7, 1000, 2**32, 2**63, h.U64_MAX]))
    value = args[name][key]
    if name in ("hash_x", "hash_r"):
        args[name][key] = value + far if value + far <= h.U64_MAX else h.U64_MAX
    else:
        row, column = value
        if draw(st.booleans()):
            row = min(row + far, h.U64_MAX)
        else:
            column = min(column + far, h.U64_MAX)
        args[name][key] = (row, column)
    return "position outside the arrays"


def wrong_parts(draw, args):
    name = draw(st.sampled_from(["hash_td", "hash_y", "hash_r", "hash_s", "hash_x"]))
    key = key_of(draw, args, name)
    if key is None:
        return None
    parts = key.split("_")
    how = draw(st.sampled_from(["add", "drop", "empty part", "leading", "trailing", "only separators", "empty"]))
    if how == "add":
        parts.insert(draw(st.integers(0, len(parts))), draw(st.sampled_from(["G0a", "S0", "x", "G1"])))
    elif how == "drop" and len(parts) > 1:
        del parts[draw(st.integers(0, len(parts) - 1))]
    elif how == "empty part":
        parts.insert(draw(st.integers(0, len(parts))), "")
    elif how == "leading":
        parts.insert(0, "")
    elif how == "trailing":
        parts.append("")
    elif how == "only separators":
        parts = [""] * draw(st.integers(2, 5))
    else:
        parts = [""]
    value = args[name].pop(key)
    args[name]["_".join(parts)] = value
    return "key with too few or too many parts"


def missing_name(draw, args):
    how = draw(st.sampled_from(["guide_to_gene", "gene_to_guide", "guide list", "observation guide",
                                "index key", "unknown x key", "unknown gene"]))
    if how == "guide_to_gene":
        key = key_of(draw, args, "guide_to_gene_map")
        if key is None:
            return None
        del args["guide_to_gene_map"][key]
    elif how == "gene_to_guide":
        key = key_of(draw, args, "gene_to_guide_map")
        if key is None:
            return None
        del args["gene_to_guide_map"][key]
    elif how == "guide list":
        key = key_of(draw, args, "gene_to_guide_map")
        if key is None:
            return None
        args["gene_to_guide_map"][key] = list(args["gene_to_guide_map"][key])[1:]
    elif how == "observation guide":
        key = key_of(draw, args, "hash_td")
        if key is None:
            return None
        parts = key.split("_")
        parts[draw(st.integers(0, min(2, len(parts) - 1)))] = draw(st.sampled_from(["Gx", "G0", "S0", "g0a"]))
        args["hash_td"]["_".join(parts)] = args["hash_td"].pop(key)
    elif how == "index key":
        name = draw(st.sampled_from(h.INDEX_MAPS))
        key = key_of(draw, args, name)
        if key is None:
            return None
        del args[name][key]
    elif how == "unknown x key":
        if type(args["hash_x"]) is not dict:
            return None
        args["hash_x"][draw(st.sampled_from(["Gx", "", "G0a_G0b"]))] = 0
    else:
        if type(args["gene_to_guide_map"]) is not dict:
            return None
        args["gene_to_guide_map"]["Gx"] = ["Gxa"]
    return "name missing from a map"


def odd_names(draw, args):
    """One guide renamed everywhere to a name with quotes, escapes, control
    and non-ASCII characters, with the debug lists printed."""
    old = key_of(draw, args, "guide_to_gene_map")
    if old is None:
        return None
    new = draw(st.sampled_from(['q"\\', "t\tn\nr\r", "nul\x00", "\x7f\x85\u200b", "é✓", "\U0001F600",
                                "\ue000\ufffe", "' "]))

    def rename(key):
        return "_".join(new if part == old else part for part in key.split("_"))

    for name in ("hash_x", "hash_r", "hash_td", "guide_to_gene_map"):
        if type(args[name]) is dict:
            args[name] = {rename(k): v for k, v in args[name].items()}
    if type(args["gene_to_guide_map"]) is dict:
        args["gene_to_guide_map"] = {k: [new if g == old else g for g in v] if type(v) is list else v
                                     for k, v in args["gene_to_guide_map"].items()}
    args["debug"] = True
    return "odd characters in names (debug)"


def empty_map(draw, args):
    args[draw(st.sampled_from(h.MAPS))] = {}
    return "empty map"


def empty_list(draw, args):
    args[draw(st.sampled_from(h.STRING_LISTS + h.NUMBER_LISTS))] = draw(st.sampled_from([[], ()]))
    return "empty list"


NON_FINITE = [math.nan, math.inf, -math.inf, -math.nan]


def non_finite(draw, args):
    where = draw(st.sampled_from(h.NUMBER_LISTS + h.NUMBERS))
    value = draw(st.sampled_from(NON_FINITE))
    if h.KINDS[where] == "number":
        args[where] = value
    else:
        items = list(args[where])
        if not items:
            return None
        if draw(st.booleans()):
            items = [value] * len(items)
        else:
            items[draw(st.integers(0, len(items) - 1))] = value
        args[where] = items
    return "NaN or infinity"


def empty_mae(draw, args):
    args["MAE"] = []
    return "empty MAE list"


RUN_LEVEL = [wrong_shape, position_outside, wrong_parts, missing_name, odd_names, empty_map, empty_list,
             non_finite, empty_mae]


# ---------------------------------------------------------------- conversion-level corruptions

WRONG_VALUES = [
    lambda: None, lambda: 0, lambda: 1, lambda: -1, lambda: 2.5, lambda: "ab", lambda: b"ab",
    lambda: 1j, lambda: [], lambda: [None], lambda: ["a", 1], lambda: [1.5], lambda: ("a",), lambda: {},
    lambda: {"a": 1}, lambda: {1: "a"}, lambda: {"a": [0, 1]}, lambda: {"a": (0, 1, 2)}, lambda: {"a": "b"},
    lambda: {"a": ["b"]}, lambda: {"a": (0, 1)}, lambda: {1, 2}, lambda: frozenset(), lambda: range(3),
    lambda: (v for v in ()), lambda: h.Opaque(), lambda: True, lambda: False, lambda: h.Index(1),
    lambda: h.Floaty(0.5), lambda: h.WrongResult(), lambda: object, lambda: len,
]


def wrong_type(draw, args):
    name = draw(st.sampled_from(PARAMETERS))
    value = draw(st.sampled_from(WRONG_VALUES))()
    if name == "MAX_ITERATIONS" and not isinstance(value, (h.Index, bool)) and isinstance(value, int):
        value = abs(value)  # a valid small count: keeps runs short
    args[name] = value
    return "wrong Python type"


def subclass(draw, args):
    how = draw(st.sampled_from(["str", "dict", "tuple", "float", "int", "lying list", "named cell"]))
    if how == "str":
        name = draw(st.sampled_from(h.STRING_LISTS + ["guide_to_gene_map", "hash_x", "hash_td", "hash_r"]))
        value = args[name]
        if type(value) is list:
            args[name] = [h.StrSub(v) if type(v) is str else v for v in value]
        elif type(value) is dict:
            args[name] = {(h.StrSub(k) if type(k) is str else k): (h.StrSub(v) if type(v) is str else v)
                          for k, v in value.items()}
        else:
            return None
    elif how == "dict":
        name = draw(st.sampled_from(h.MAPS))
        if type(args[name]) is not dict:
            return None
        args[name] = h.DictSub(args[name])
    elif how in ("tuple", "named cell"):
        name = draw(st.sampled_from(["hash_y", "hash_s", "hash_td"]))
        if type(args[name]) is not dict:
            return None
        make = h.TupleSub if how == "tuple" else (lambda cell: CellPair(*cell))
        args[name] = {k: make(v) if type(v) is tuple and len(v) == 2 else v for k, v in args[name].items()}
    elif how == "float":
        name = draw(st.sampled_from(h.NUMBERS + h.NUMBER_LISTS))
        value = args[name]
        if type(value) is float:
            args[name] = h.FloatSub(value)
        elif type(value) in (list, tuple):
            args[name] = [h.FloatSub(v) if type(v) is float else v for v in value]
        else:
            return None
    elif how == "int":
        name = draw(st.sampled_from(h.COUNTS + ["MAX_ITERATIONS", "hash_x", "hash_r"]))
        value = args[name]
        if type(value) is int:
            args[name] = h.IntSub(value)
        elif type(value) is dict:
            args[name] = {k: h.IntSub(v) if type(v) is int else v for k, v in value.items()}
        else:
            return None
    else:
        name = draw(st.sampled_from(h.STRING_LISTS + h.NUMBER_LISTS))
        if type(args[name]) not in (list, tuple):
            return None
        length = draw(st.sampled_from([0, 10**6, 2**31, 2**40, 2**62, 2**63 - 1, RuntimeError("no length"),
                                       h.CallerBaseError("no length")]))
        args[name] = h.LyingList(args[name], length)
    return f"subclass ({how})"


class CellPair(tuple):
    """A (row, column) namedtuple-like subclass with its own fields."""

    def __new__(cls, row, column):
        return super().__new__(cls, (row, column))

    row = property(lambda self: self[0])


def raising_error(draw):
    kind = draw(st.sampled_from([TypeError, h.SubTypeError, ValueError, KeyError, OverflowError,
                                 ZeroDivisionError, h.CallerError, h.CallerBaseError, UnicodeError]))
    return h.caller_error(kind, draw(st.sampled_from(["boom", "", "ünï", "a\udc80"])))


def raising_protocol(draw, args):
    error = raising_error(draw)
    how = draw(st.sampled_from(["scalar", "list item", "cell item", "map value", "iteration",
                                "iteration after items", "map sequence", "wrong result"]))
    if how in ("scalar", "wrong result"):
        name = draw(st.sampled_from(h.COUNTS + h.NUMBERS + ["MAX_ITERATIONS"]))
        args[name] = h.Raises(error) if how == "scalar" else h.WrongResult()
    elif how == "list item":
        name = draw(st.sampled_from(h.NUMBER_LISTS))
        items = list(args[name]) if type(args[name]) in (list, tuple) else []
        items.insert(draw(st.integers(0, len(items))), h.Raises(error))
        args[name] = items
    elif how in ("cell item", "map value"):
        name = draw(st.sampled_from(["hash_y", "hash_s", "hash_td"] if how == "cell item" else ["hash_x", "hash_r"]))
        key = key_of(draw, args, name)
        if key is None:
            return None
        if how == "cell item":
            if type(args[name][key]) is not tuple:
                return None
            row, column = args[name][key]
            args[name][key] = (h.Raises(error), column) if draw(st.booleans()) else (row, h.Raises(error))
        else:
            args[name][key] = h.Raises(error)
    elif how == "map sequence":
        key = key_of(draw, args, "gene_to_guide_map")
        if key is None:
            return None
        args["gene_to_guide_map"][key] = h.NoIter(error)
    else:
        name = draw(st.sampled_from(h.STRING_LISTS + h.NUMBER_LISTS))
        if how == "iteration":
            args[name] = h.NoIter(error)
        else:
            items = list(args[name]) if type(args[name]) in (list, tuple) else []
            length = draw(st.sampled_from([None, 0, 2**62, ValueError("no length")]))
            args[name] = h.FailingIteration(items[:draw(st.integers(0, len(items)))], error, length)
    return "raising protocol"


# Built from code points (st.characters would write a character table into
# the working directory).
surrogates = st.lists(st.integers(0xD800, 0xDFFF), min_size=1, max_size=3).map(lambda cps: "".join(map(chr, cps)))


def lone_surrogate(draw, args):
    bad = draw(st.sampled_from(["G0a", "", "S0_"])) + draw(surrogates)
    how = draw(st.sampled_from(["list item", "map key", "map value", "guide list"]))
    if how == "list item":
        name = draw(st.sampled_from(h.STRING_LISTS))
        items = list(args[name]) if type(args[name]) in (list, tuple) else []
        items.insert(draw(st.integers(0, len(items))), bad)
        args[name] = items
    elif how == "map key":
        name = draw(st.sampled_from(h.MAPS))
        if type(args[name]) is not dict or not args[name]:
            return None
        key = key_of(draw, args, name)
        args[name][bad] = args[name][key]
    elif how == "map value":
        key = key_of(draw, args, "guide_to_gene_map")
        if key is None:
            return None
        args["guide_to_gene_map"][key] = bad
    else:
        key = key_of(draw, args, "gene_to_guide_map")
        if key is None or type(args["gene_to_guide_map"][key]) is not list:
            return None
        args["gene_to_guide_map"][key] = args["gene_to_guide_map"][key] + [bad]
    return "str with lone surrogates"


BAD_COUNTS = [-1, -2, -2**63, -2**64, 2**64, 2**64 + 1, 2**100, -10**30]
BIG_COUNTS = [2**32, 2**32 + 1, 2**63, h.U64_MAX]


def bad_count(draw, args):
    how = draw(st.sampled_from(["count", "MAX_ITERATIONS", "position", "cell"]))
    value = draw(st.sampled_from(BAD_COUNTS + BIG_COUNTS))
    if how == "count":
        args[draw(st.sampled_from(h.COUNTS))] = value
    elif how == "MAX_ITERATIONS":
        # 0 to 2^32-1 is valid, and a valid huge bound would run for ever.
        args["MAX_ITERATIONS"] = value if value < 0 or value > 2**32 - 1 else 0
    elif how == "position":
        name = draw(st.sampled_from(["hash_x", "hash_r"]))
        key = key_of(draw, args, name)
        if key is None:
            return None
        args[name][key] = value
    else:
        name = draw(st.sampled_from(["hash_y", "hash_s", "hash_td"]))
        key = key_of(draw, args, name)
        if key is None:
            return None
        if type(args[name][key]) is not tuple:
            return None
        row, column = args[name][key]
        args[name][key] = (value, column) if draw(st.booleans()) else (row, value)
    return "negative or huge count"


CONVERSION_LEVEL = [wrong_type, subclass, raising_protocol, lone_surrogate, bad_count]


@st.composite
def corrupted_screens(draw, run_level, conversion_level, max_corruptions=3):
    """A screen with 1 to max_corruptions changes: those of the run level
    first (on plain data), then those of the conversion level."""
    args = draw(screens)
    chosen = draw(st.lists(st.sampled_from(run_level + conversion_level), min_size=1, max_size=max_corruptions))
    chosen.sort(key=lambda c: c in conversion_level)
    labels = []
    for corrupt in chosen:
        label = corrupt(draw, args)
        if label is not None:
            labels.append(label)
    return args, labels


# ---------------------------------------------------------------- the check


@pytest.fixture(scope="module")
def known_good(kz_module):
    return kz_module.start_inference(**stable_arguments())


@pytest.fixture(scope="module")
def kz_module():
    import kzNEBU
    return kzNEBU


@pytest.fixture(scope="module")
def panic(kz_module):
    return h.panic_type(kz_module, make_arguments())


def check_call(kz, capfd, panic, known_good, args, labels):
    for label in labels:
        count(label)
    expected = h.expected_conversion(args)
    try:
        outcome = kz.start_inference(**args)
    except BaseException as error:  # noqa: B902 - the panic exception too
        outcome = error
    out, err = capfd.readouterr()

    if isinstance(expected, h.Rejected):
        count("outcome: rejected in conversion")
        assert type(outcome) is expected.kind, (outcome, expected)
        assert str(outcome) == expected.text
        if expected.instance is not None:
            assert outcome is expected.instance  # the caller's own exception, unchanged
        assert (out, err) == ("", "")  # nothing ran
    else:
        shape = h.shape_failure(expected)
        if shape is not None:
            count("outcome: shape mismatch")
            assert type(outcome) is panic, outcome
            assert str(outcome) == shape
            assert out == ""
        elif isinstance(outcome, list):
            count("outcome: result")
            assert expected["MAE"], "a run with an empty MAE list cannot complete"
            assert h.result_problems(outcome, expected) == []
            assert err == ""
        else:
            count("outcome: panic in the run")
            assert type(outcome) is panic, outcome
            text = str(outcome)
            if expected["MAE"]:
                assert text in h.RUN_TEXTS, text
            else:
                assert text in h.RUN_TEXTS | {h.EMPTY_MAE_TEXT}, text
        if not isinstance(outcome, list):
            assert outcome.args == (str(outcome),)
            assert err == f"kzNEBU: fatal error: {outcome}\n"  # reported once

    # The next call is not affected.
    again = kz.start_inference(**stable_arguments())
    assert same_results(again, known_good)
    assert capfd.readouterr() == ("", "")


@settings(max_examples=EXAMPLES, **SETTINGS)
@given(case=corrupted_screens(RUN_LEVEL, []))
def test_run_level_corruptions(kz_module, capfd, panic, known_good, case):
    check_call(kz_module, capfd, panic, known_good, *case)


@settings(max_examples=EXAMPLES, **SETTINGS)
@given(case=corrupted_screens([], CONVERSION_LEVEL))
def test_conversion_level_corruptions(kz_module, capfd, panic, known_good, case):
    check_call(kz_module, capfd, panic, known_good, *case)


@settings(max_examples=EXAMPLES, **SETTINGS)
@given(case=corrupted_screens(RUN_LEVEL, CONVERSION_LEVEL, max_corruptions=4))
def test_mixed_corruptions(kz_module, capfd, panic, known_good, case):
    check_call(kz_module, capfd, panic, known_good, *case)


# Every parameter with a value of every wrong kind, exhaustively (not drawn).
@pytest.mark.parametrize("name", PARAMETERS)
def test_every_parameter_with_every_wrong_value(kz_module, capfd, panic, known_good, name):
    for make in WRONG_VALUES:
        args = make_arguments()
        value = make()
        if name == "MAX_ITERATIONS" and type(value) is int:
            value = abs(value)
        args[name] = value
        check_call(kz_module, capfd, panic, known_good, args, ["wrong Python type (every parameter)"])


# ---------------------------------------------------------------- caller code that changes the arguments


class Mutates:
    """A count or number whose conversion runs `action` first."""

    def __init__(self, value, action):
        self.value, self.action = value, action

    def __index__(self):
        self.action()
        return self.value

    def __float__(self):
        self.action()
        return float(self.value)


def clears_its_map(args):
    m = args["hash_x"]
    m[next(iter(m))] = Mutates(0, m.clear)


def grows_its_map(args):
    m = args["hash_r"]

    def grow():
        for i in range(200):
            m[f"extra{i}"] = 0

    m[next(iter(m))] = Mutates(0, grow)


def deletes_its_own_entry(args):
    m = args["hash_x"]
    first = next(iter(m))
    m[first] = Mutates(0, lambda: m.pop(first))


def drops_the_cell_tuple(args):
    m = args["hash_td"]
    first = next(iter(m))
    row, column = m[first]
    m[first] = (Mutates(row, lambda: m.pop(first)), column)


def clears_its_list(args):
    items = list(args["all_x"])
    items[0] = Mutates(items[0], items.clear)
    args["all_x"] = items


def extends_its_list(args):
    items = list(args["all_D"])
    items[-1] = Mutates(items[-1], lambda: items.extend([0.0] * 100))
    args["all_D"] = items


def changes_a_later_argument(args):
    later = args["hash_td"]
    args["prio_mu_x"] = Mutates(0.0, later.clear)


@pytest.mark.parametrize("change", [clears_its_map, grows_its_map, deletes_its_own_entry, drops_the_cell_tuple,
                                    clears_its_list, extends_its_list, changes_a_later_argument])
def test_caller_code_that_changes_the_arguments_during_conversion(kz_module, capfd, panic, known_good, change):
    # What exactly is converted depends on how the interpreter's iteration
    # handles the change; the call must only end in a defined outcome.
    for _ in range(20):
        args = make_arguments()
        change(args)
        try:
            outcome = kz_module.start_inference(**args)
        except (TypeError, OverflowError, ValueError) as error:
            outcome = error
        except BaseException as error:  # noqa: B902
            assert type(error) is panic, error
            assert str(error) in h.RUN_TEXTS | set(h.SHAPE_TEXTS.values()), error
            outcome = error
        if isinstance(outcome, list):
            assert len(outcome) == 12
        capfd.readouterr()
        assert same_results(kz_module.start_inference(**stable_arguments()), known_good)


class CallsInside:
    """A count whose conversion makes a whole call of its own first."""

    def __init__(self, kz, value, inner_args):
        self.kz, self.value, self.inner_args = kz, value, inner_args
        self.inner = None

    def __index__(self):
        try:
            self.inner = self.kz.start_inference(**self.inner_args)
        except BaseException as error:  # noqa: B902
            self.inner = error
            raise
        return self.value


def test_a_call_made_from_inside_a_conversion(kz_module, capfd, panic, known_good):
    good = stable_arguments()
    # A good inner call: the outer call goes on and both give their results.
    counter = CallsInside(kz_module, good["all_x_nrow"], stable_arguments())
    outer = kz_module.start_inference(**dict(good, all_x_nrow=counter))
    assert same_results(counter.inner, known_good)
    assert same_results(outer, known_good)
    assert capfd.readouterr() == ("", "")
    # A failing inner call: its panic exception is the caller's own
    # exception of the outer conversion, and passes unchanged.
    bad = stable_arguments()
    bad["all_x"] = bad["all_x"] + [0.0]
    counter = CallsInside(kz_module, good["all_x_nrow"], bad)
    with pytest.raises(BaseException) as caught:
        kz_module.start_inference(**dict(good, all_x_nrow=counter))
    assert caught.value is counter.inner and type(caught.value) is panic
    assert capfd.readouterr().err == f"kzNEBU: fatal error: {h.SHAPE_TEXTS['long']}\n"  # the inner call's report
    assert same_results(kz_module.start_inference(**good), known_good)
