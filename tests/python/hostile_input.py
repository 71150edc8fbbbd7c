"""Hostile arguments for start_inference and what a call with them must do.

- Objects that misbehave inside the conversion protocols (index, float,
  iteration, length) and subclasses of the accepted types whose Python-level
  methods must not be consulted.
- expected_conversion(): what converting the 54 arguments gives, computed in
  Python with the interpreter's own functions for the interpreter's words
  (operator.index for the index protocol, math.fsum for the float protocol,
  str.encode for UTF-8): either the converted values, or the one exception
  the call must raise, with the parameter prefix on an exact TypeError.
- shape_failure(): the text of the first array whose list does not fit its
  shape, for converted values.
- The texts a failing run may end with, and panic_type().
"""

import collections.abc
import math
import operator

from small_screen import PARAMETERS, RESULTS

U64_MAX = 2**64 - 1
MAX_ELEMENTS = 2**63 - 1

KINDS = {
    "verbose": "flag", "debug": "flag", "force": "flag",
    "MAX_ITERATIONS": "small count",
    "guide_to_gene_map": "string map",
    "gene_to_guide_map": "string-list map",
    "hash_x": "position map", "hash_r": "position map",
    "hash_y": "cell map", "hash_s": "cell map", "hash_td": "cell map",
}
for _name in PARAMETERS:
    if _name in KINDS:
        continue
    if _name in ("ncgenes", "ncguides", "sample_names", "unique_guides", "unique_genes"):
        KINDS[_name] = "string list"
    elif _name == "MAE" or (_name.startswith("all_") and not _name.endswith(("_nrow", "_ncol"))):
        KINDS[_name] = "number list"
    elif _name.endswith(("_nrow", "_ncol")):
        KINDS[_name] = "count"
    else:
        KINDS[_name] = "number"  # MAE_THRESHOLD and the priors
assert len(KINDS) == 54

STRING_LISTS = [n for n in PARAMETERS if KINDS[n] == "string list"]
NUMBER_LISTS = [n for n in PARAMETERS if KINDS[n] == "number list"]
NUMBERS = [n for n in PARAMETERS if KINDS[n] == "number"]
COUNTS = [n for n in PARAMETERS if KINDS[n] == "count"]
MAPS = [n for n in PARAMETERS if KINDS[n].endswith("map")]
INDEX_MAPS = ["hash_x", "hash_y", "hash_r", "hash_s", "hash_td"]
ARRAYS = [n for n in NUMBER_LISTS if n != "MAE"]

# Array, its row count and its column count (None for 1-D), in the order in
# which the model checks them.
SHAPES = [
    ("all_x", "all_x_nrow", None), ("all_xx", "all_x_nrow", None),
    ("all_y", "all_y_nrow", "all_y_ncol"), ("all_yy", "all_y_nrow", "all_y_ncol"),
    ("all_r", "all_r_nrow", None), ("all_rr", "all_r_nrow", None),
    ("all_s", "all_s_nrow", "all_s_ncol"), ("all_ss", "all_s_nrow", "all_s_ncol"),
    ("all_tau", "all_tau_nrow", "all_tau_ncol"), ("all_alpha", "all_tau_nrow", "all_tau_ncol"),
    ("all_beta", "all_tau_nrow", "all_tau_ncol"), ("all_D", "all_tau_nrow", "all_tau_ncol"),
]
RESULT_SHAPES = {"x": SHAPES[0], "xx": SHAPES[1], "y": SHAPES[2], "yy": SHAPES[3], "r": SHAPES[4],
                 "rr": SHAPES[5], "s": SHAPES[6], "ss": SHAPES[7], "tau": SHAPES[8], "alpha": SHAPES[9],
                 "beta": SHAPES[10]}

# ---------------------------------------------------------------- texts

NONE_TEXT = "called `Option::unwrap()` on a `None` value"
ERR_PREFIX = "called `Result::unwrap()` on an `Err` value: "
SHAPE_TEXTS = {
    "overflow": ERR_PREFIX + "ShapeError/Overflow: arithmetic overflow",
    "short": ERR_PREFIX + "ShapeError/OutOfBounds: out of bounds indexing",
    "long": ERR_PREFIX + "ShapeError/IncompatibleShape: incompatible shapes",
}
# The only index failure of a run: an empty MAE list read after the first sweep.
EMPTY_MAE_TEXT = "index out of bounds: the len is 1 but the index is 18446744073709551615"
# Every other text a run (the reference step and the sweeps) may end with.
RUN_TEXTS = frozenset([
    NONE_TEXT,
    "Failed to map guide to gene",
    "Failed to map gene to guides",
    "Error find_s_key in utility",
    "Error find_r_key in utility",
    "Error collect_all_x_keys",
    "Error find_s_keys in collect_all_x_keys",
    "Error find_r_keys in collect_all_x_keys",
    "Error collect_all_y_keys.",
    "Error collect_all_keys in collect_all_y_keys",
    "Error find_s_keys in collect_all_y_keys",
    "Error find_r_keys in collect_all_y_keys",
    "Error collect_all_r_keys",
    "Error collect_all_keys in collect_all_r_keys",
    "Error find_s_keys in collect_all_r_keys",
    "Error find_r_keys in collect_all_r_keys",
    "Error collect_all_s_keys",
    "Error find_s_keys in collect_all_s_keys",
    "Error find_r_keys in collect_all_s_keys",
    "Wrong length of indices in update_tau",
])


def panic_type(kz, good_arguments):
    """The binding's panic exception type, taken from a failing call."""
    bad = dict(good_arguments)
    bad["all_x"] = list(bad["all_x"]) + [0.0]
    try:
        kz.start_inference(**bad)
    except Exception as error:  # must not be caught here
        raise AssertionError(f"the panic exception derives from Exception: {error!r}")
    except BaseException as panic:
        kind = type(panic)
        assert kind.__bases__ == (BaseException,)
        assert (kind.__module__, kind.__name__) == ("kzNEBU_binding", "PanicException")
        return kind
    raise AssertionError("a shape mismatch did not fail")


# ---------------------------------------------------------------- objects


class CallerError(Exception):
    """An exception of the caller's own."""


class CallerBaseError(BaseException):
    """The caller's own exception outside the Exception hierarchy."""


class SubTypeError(TypeError):
    pass


def caller_error(kind, text):
    """An exception that the caller's code raises: marked, so that a check
    can require the very same object to come out of the call."""
    error = kind(text)
    error.raised_by_caller = True
    return error


class Raises:
    """Raises `error` (one instance, so identity can be checked) from the
    index and float protocols."""

    def __init__(self, error):
        self.error = error

    def __index__(self):
        raise self.error

    def __float__(self):
        raise self.error

    def __repr__(self):
        return f"Raises({self.error!r})"


class WrongResult:
    """__index__ and __float__ return a str: the interpreter's TypeError."""

    def __index__(self):
        return "1"

    def __float__(self):
        return "1.0"

    def __repr__(self):
        return "WrongResult()"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Floaty:
    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Floaty({self.value!r})"


class FailingIteration(collections.abc.Sequence):
    """A sequence that yields `items`, then raises `error`; its length may
    raise as well (a length is only a hint)."""

    def __init__(self, items, error, length=None):
        self.items, self.error, self.length = list(items), error, length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return len(self.items) if self.length is None else self.length

    def __getitem__(self, i):
        raise AssertionError("read by iteration, not by index")

    def __iter__(self):
        yield from self.items
        raise self.error

    def __repr__(self):
        return f"FailingIteration({self.items!r}, {self.error!r})"


class NoIter(collections.abc.Sequence):
    """A sequence whose __iter__ itself raises."""

    def __init__(self, error):
        self.error = error

    def __len__(self):
        return 1

    def __getitem__(self, i):
        raise AssertionError("read by iteration, not by index")

    def __iter__(self):
        raise self.error

    def __repr__(self):
        return f"NoIter({self.error!r})"


class LyingList(list):
    """A list whose length says anything (or fails): only a hint."""

    def __init__(self, items, length):
        super().__init__(items)
        self.length = length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __repr__(self):
        return f"LyingList({list(self)!r}, {self.length!r})"


def _pretty(base):
    # For hypothesis's report of a failing example, which would otherwise
    # call the methods that these subclasses refuse.
    def _repr_pretty_(self, printer, cycle):
        printer.text(f"{type(self).__name__}({base.__repr__(self)})")
    return _repr_pretty_


class StrSub(str):
    """Read through its storage: its methods must not be consulted."""

    _repr_pretty_ = _pretty(str)

    def __str__(self):
        raise AssertionError("StrSub.__str__")

    def encode(self, *args, **kwargs):
        raise AssertionError("StrSub.encode")

    def __len__(self):
        raise AssertionError("StrSub.__len__")


class FloatSub(float):
    def __float__(self):
        raise AssertionError("FloatSub.__float__")


class IntSub(int):
    def __index__(self):
        raise AssertionError("IntSub.__index__")


class DictSub(dict):
    """Read through its storage: its methods must not be consulted."""

    def _no(self, *args, **kwargs):
        raise AssertionError("DictSub method called")

    __iter__ = keys = items = values = __getitem__ = __len__ = get = _no
    _repr_pretty_ = _pretty(dict)


class TupleSub(tuple):
    def _no(self, *args, **kwargs):
        raise AssertionError("TupleSub method called")

    __iter__ = __getitem__ = _no
    _repr_pretty_ = _pretty(tuple)

    def __len__(self):
        return 7


class Opaque:
    """Supports no protocol at all."""

    def __repr__(self):
        return "Opaque()"


# ---------------------------------------------------------------- conversion model


class Rejected:
    """The exception a call must raise during conversion. `instance` is the
    caller's own exception object when it must come out unchanged."""

    def __init__(self, kind, text, instance=None):
        self.kind, self.text, self.instance = kind, text, instance

    def __repr__(self):
        return f"Rejected({self.kind.__name__}, {self.text!r})"


def _qualified(obj):
    return type(obj).__qualname__


def _mismatch(obj, target):
    return TypeError(f"'{_qualified(obj)}' object cannot be converted to '{target}'")


def _is_sequence(obj):
    # The interpreter's sequence check for the objects used here: a type with
    # item access that is not a dict.
    return not isinstance(obj, dict) and hasattr(type(obj), "__getitem__")


def _flag(obj):
    if type(obj) is not bool:
        raise _mismatch(obj, "PyBool")
    return obj


def _count(obj):
    value = operator.index(obj)
    if value < 0:
        raise OverflowError("can't convert negative int to unsigned")
    if value > U64_MAX:
        raise OverflowError("int too big to convert")
    return value


def _small_count(obj):
    value = _count(obj)
    if value > 2**32 - 1:
        raise OverflowError("out of range integral type conversion attempted")
    return value


def _number(obj):
    return math.fsum([obj])  # the interpreter's conversion to a C double


def _string(obj):
    if not isinstance(obj, str):
        raise _mismatch(obj, "PyString")
    str.encode(obj, "utf-8")
    return str.__str__(obj)


def _list_of(convert):
    def convert_list(obj):
        if not _is_sequence(obj):
            raise _mismatch(obj, "Sequence")
        return [convert(item) for item in iter(obj)]
    return convert_list


def _map_of(convert):
    def convert_map(obj):
        if not isinstance(obj, dict):
            raise _mismatch(obj, "PyDict")
        return {_string(key): convert(value) for key, value in dict.items(obj)}
    return convert_map


def _cell(obj):
    if not isinstance(obj, tuple):
        raise _mismatch(obj, "PyTuple")
    length = tuple.__len__(obj)
    if length != 2:
        raise ValueError(f"Expected tuple of length 2, but got tuple of length {length}.")
    return (_count(tuple.__getitem__(obj, 0)), _count(tuple.__getitem__(obj, 1)))


CONVERT = {
    "flag": _flag,
    "small count": _small_count,
    "count": _count,
    "number": _number,
    "string list": _list_of(_string),
    "number list": _list_of(_number),
    "string map": _map_of(_string),
    "string-list map": _map_of(_list_of(_string)),
    "position map": _map_of(_count),
    "cell map": _map_of(_cell),
}


def _text_of(error):
    try:
        return str(error)
    except Exception:
        return ""


def expected_conversion(arguments):
    """The converted values (a dict) or the Rejected outcome of the call."""
    converted = {}
    for name in PARAMETERS:
        try:
            converted[name] = CONVERT[KINDS[name]](arguments[name])
        except BaseException as error:  # noqa: B902 - the caller's own too
            if type(error) is TypeError:
                return Rejected(TypeError, f"argument '{name}': {_text_of(error)}")
            own = error if getattr(error, "raised_by_caller", False) else None
            return Rejected(type(error), _text_of(error), own)
    return converted


def shape_failure(converted):
    """The shape-mismatch text of the first array that does not fit, or None."""
    for array, rows, columns in SHAPES:
        length = len(converted[array])
        r = converted[rows]
        c = 1 if columns is None else converted[columns]
        if columns is None:
            if r > MAX_ELEMENTS:
                return SHAPE_TEXTS["overflow"]
        elif max(r, 1) * max(c, 1) > MAX_ELEMENTS:
            return SHAPE_TEXTS["overflow"]
        if length < r * c:
            return SHAPE_TEXTS["short"]
        if length > r * c:
            return SHAPE_TEXTS["long"]
    return None


def result_problems(result, converted):
    """What is wrong with a returned result for these converted values."""
    problems = []
    if type(result) is not list or len(result) != 12:
        return [f"not a list of 12: {type(result).__name__}"]
    for name, part in zip(RESULTS, result):
        if type(part) is not list or not all(type(v) is float for v in part):
            problems.append(f"{name} is not a list of floats")
    mae = converted["MAE"]
    history = result[0]
    sweeps = len(history) - len(mae)
    if not 1 <= sweeps <= converted["MAX_ITERATIONS"] + 1:
        problems.append(f"{sweeps} sweeps with MAX_ITERATIONS {converted['MAX_ITERATIONS']}")
    if not all(u == v or (math.isnan(u) and math.isnan(v)) for u, v in zip(history, mae)):
        problems.append("the MAE history does not start with the caller's values")
    for name, (array, rows, columns) in RESULT_SHAPES.items():
        expected = converted[rows] * (1 if columns is None else converted[columns])
        if len(result[RESULTS.index(name)]) != expected:
            problems.append(f"{name} has {len(result[RESULTS.index(name)])} values, not {expected}")
    return problems
