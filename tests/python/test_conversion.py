"""Conversion of each argument, the parameter prefix on TypeErrors, and the
order in which the parameters are converted."""

import collections

import pytest

from hostile_input import Floaty, Index, Raises, SubTypeError
from small_screen import PARAMETERS, RESULTS, make_arguments, same_results, stable_arguments

U64_MAX = 2**64 - 1


class Outer:
    class Inner:
        """Shown by its qualified name in type-mismatch texts."""


class BadSequence(collections.abc.Sequence):
    """A sequence whose iteration fails with `error` after one item."""

    def __init__(self, item, error):
        self.item, self.error = item, error

    def __len__(self):
        return 2

    def __getitem__(self, i):
        raise AssertionError("read by iteration, not by index")

    def __iter__(self):
        yield self.item
        raise self.error


class LyingSequence(collections.abc.Sequence):
    """Reports a length that fails (or is absurd); iteration is the truth."""

    def __init__(self, items, length):
        self.items, self.length = list(items), length

    def __len__(self):
        if isinstance(self.length, BaseException):
            raise self.length
        return self.length

    def __getitem__(self, i):
        return self.items[i]

    def __iter__(self):
        return iter(self.items)


class UnprintableError(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def with_entry(name, key, value):
    """A copy of the valid map `name` with `key` set to `value`."""
    mapping = dict(make_arguments()[name])
    mapping[key] = value
    return mapping


def run_with(kz, **overrides):
    return kz.start_inference(**make_arguments(**overrides))


# (parameter, value, exception type, exact text). Texts that start with
# "argument '" come from the prefix rule; the others are the interpreter's
# own words, which pass unchanged.
REJECTED = [
    ("verbose", 1, TypeError, "argument 'verbose': 'int' object cannot be converted to 'PyBool'"),
    ("debug", None, TypeError, "argument 'debug': 'NoneType' object cannot be converted to 'PyBool'"),
    ("force", Outer.Inner(), TypeError, "argument 'force': 'Outer.Inner' object cannot be converted to 'PyBool'"),
    ("MAX_ITERATIONS", 2.0, TypeError,
     "argument 'MAX_ITERATIONS': 'float' object cannot be interpreted as an integer"),
    ("MAX_ITERATIONS", -1, OverflowError, "can't convert negative int to unsigned"),
    ("MAX_ITERATIONS", 2**32, OverflowError, "out of range integral type conversion attempted"),
    ("MAX_ITERATIONS", U64_MAX, OverflowError, "out of range integral type conversion attempted"),
    ("MAX_ITERATIONS", 2**64, OverflowError, "int too big to convert"),
    ("MAE_THRESHOLD", "x", TypeError, "argument 'MAE_THRESHOLD': must be real number, not str"),
    ("MAE_THRESHOLD", 10**400, OverflowError, "int too large to convert to float"),
    ("prio_tau_ss", [1.0], TypeError, "argument 'prio_tau_ss': must be real number, not list"),
    ("all_x_nrow", -1, OverflowError, "can't convert negative int to unsigned"),
    ("all_tau_ncol", 2**64, OverflowError, "int too big to convert"),
    ("all_y_ncol", 1.0, TypeError, "argument 'all_y_ncol': 'float' object cannot be interpreted as an integer"),
    ("ncgenes", {"a"}, TypeError, "argument 'ncgenes': 'set' object cannot be converted to 'Sequence'"),
    ("ncgenes", {"a": 1}, TypeError, "argument 'ncgenes': 'dict' object cannot be converted to 'Sequence'"),
    ("ncguides", (g for g in ["a"]), TypeError,
     "argument 'ncguides': 'generator' object cannot be converted to 'Sequence'"),
    ("ncgenes", ["a", 1], TypeError, "argument 'ncgenes': 'int' object cannot be converted to 'PyString'"),
    ("unique_genes", 5, TypeError, "argument 'unique_genes': 'int' object cannot be converted to 'Sequence'"),
    ("MAE", ["x"], TypeError, "argument 'MAE': must be real number, not str"),
    ("all_x", [0.5, "a", 0.5, 0.5, 0.5, 0.5], TypeError, "argument 'all_x': must be real number, not str"),
    ("all_D", "abc", TypeError, "argument 'all_D': must be real number, not str"),
    ("guide_to_gene_map", [("G0a", "G0")], TypeError,
     "argument 'guide_to_gene_map': 'list' object cannot be converted to 'PyDict'"),
    ("guide_to_gene_map", {1: "G0"}, TypeError,
     "argument 'guide_to_gene_map': 'int' object cannot be converted to 'PyString'"),
    ("guide_to_gene_map", {"G0a": 5}, TypeError,
     "argument 'guide_to_gene_map': 'int' object cannot be converted to 'PyString'"),
    ("gene_to_guide_map", {"G0": 5}, TypeError,
     "argument 'gene_to_guide_map': 'int' object cannot be converted to 'Sequence'"),
    ("gene_to_guide_map", {"G0": ["G0a", None]}, TypeError,
     "argument 'gene_to_guide_map': 'NoneType' object cannot be converted to 'PyString'"),
    ("hash_x", with_entry("hash_x", 1, 0), TypeError,
     "argument 'hash_x': 'int' object cannot be converted to 'PyString'"),
    ("hash_x", with_entry("hash_x", "G0a", -1), OverflowError, "can't convert negative int to unsigned"),
    ("hash_r", with_entry("hash_r", "G0a_G1a_G2a", 0.0), TypeError,
     "argument 'hash_r': 'float' object cannot be interpreted as an integer"),
    ("hash_y", with_entry("hash_y", "G0_S0", [0, 1]), TypeError,
     "argument 'hash_y': 'list' object cannot be converted to 'PyTuple'"),
    ("hash_y", with_entry("hash_y", "G0_S0", (0, 1, 2)), ValueError,
     "Expected tuple of length 2, but got tuple of length 3."),
    ("hash_s", with_entry("hash_s", "G0_G1_G2_S0", ()), ValueError,
     "Expected tuple of length 2, but got tuple of length 0."),
    ("hash_td", with_entry("hash_td", "G0a_G1a_G2a_S0", (0, -1)), OverflowError,
     "can't convert negative int to unsigned"),
    ("hash_td", with_entry("hash_td", "G0a_G1a_G2a_S0", (0, "1")), TypeError,
     "argument 'hash_td': 'str' object cannot be interpreted as an integer"),
    ("hash_s", [], TypeError, "argument 'hash_s': 'list' object cannot be converted to 'PyDict'"),
    # What the caller's own objects raise: exactly TypeError is prefixed,
    # everything else (a TypeError subclass too) passes as it is.
    ("MAE_THRESHOLD", Raises(TypeError("boom")), TypeError, "argument 'MAE_THRESHOLD': boom"),
    ("all_r_nrow", Raises(TypeError("boom")), TypeError, "argument 'all_r_nrow': boom"),
    ("all_r_nrow", Raises(SubTypeError("boom")), SubTypeError, "boom"),
    ("prio_mu_x", Raises(ValueError("boom")), ValueError, "boom"),
    ("MAX_ITERATIONS", Raises(ZeroDivisionError("boom")), ZeroDivisionError, "boom"),
    ("sample_names", BadSequence("S0", TypeError("bad iteration")), TypeError,
     "argument 'sample_names': bad iteration"),
    ("all_alpha", BadSequence(1.0, KeyError("k")), KeyError, "'k'"),
    ("MAE", [Raises(TypeError("item"))], TypeError, "argument 'MAE': item"),
]


@pytest.mark.parametrize("name, value, error, text", REJECTED,
                         ids=[f"{r[0]}-{i}" for i, r in enumerate(REJECTED)])
def test_rejected_values(kz, capfd, name, value, error, text):
    with pytest.raises(BaseException) as caught:
        run_with(kz, **{name: value})
    assert type(caught.value) is error
    assert str(caught.value) == text
    # Rejected before any work: nothing printed, no fatal-error report.
    assert capfd.readouterr() == ("", "")


def test_prefix_when_the_original_text_cannot_be_had(kz):
    with pytest.raises(TypeError) as caught:
        run_with(kz, MAE_THRESHOLD=Raises(TypeError(UnprintableError())))
    assert str(caught.value) == "argument 'MAE_THRESHOLD': "


def test_lone_surrogate_raises_the_interpreters_encoding_error(kz):
    for name, value in [("sample_names", ["S\udc80"]),
                        ("guide_to_gene_map", with_entry("guide_to_gene_map", "G0a", "G\udc80")),
                        ("hash_x", with_entry("hash_x", "\udc80", 0))]:
        with pytest.raises(UnicodeEncodeError) as caught:
            run_with(kz, **{name: value})
        assert "surrogates not allowed" in str(caught.value)
        assert not str(caught.value).startswith("argument")


def sweeps(result):
    return len(result[RESULTS.index("MAE")]) - 1  # the screen's MAE list holds one value


# Accepted forms. Each is checked by the call's outcome: the same lists as
# the plain form, or the sweep count that the converted value implies.
def test_max_iterations_forms(kz):
    assert sweeps(run_with(kz, MAX_ITERATIONS=True)) == 2
    assert sweeps(run_with(kz, MAX_ITERATIONS=False)) == 1
    assert sweeps(run_with(kz, MAX_ITERATIONS=Index(1))) == 2
    assert sweeps(run_with(kz, MAX_ITERATIONS=0)) == 1
    # The largest value is accepted; the rising MAE ends the run at once.
    result = run_with(kz, MAX_ITERATIONS=2**32 - 1, force=False, MAE=[0.0])
    assert sweeps(result) == 1


def stable_run(kz, **overrides):
    return kz.start_inference(**stable_arguments(**overrides))


def test_number_forms(kz):
    plain = stable_run(kz)

    class FloatSub(float):
        def __float__(self):
            raise AssertionError("a float subclass is read as a float")

    for same in [1, True, FloatSub(1.0), Floaty(1.0), Index(1)]:
        assert same_results(stable_run(kz, prio_tau_x=same), plain), same
    assert not same_results(stable_run(kz, prio_tau_x=2.0), plain)
    assert same_results(stable_run(kz, MAE=(10**300,)), plain)
    # -1.0 is a value like any other, not an error signal.
    assert same_results(stable_run(kz, prio_mu_x=-1.0), stable_run(kz, prio_mu_x=Floaty(-1.0)))


def test_mae_threshold_int_is_a_float_threshold(kz, capfd):
    # Threshold 1: the second sweep changes the MAE by less than 1.
    result = run_with(kz, MAE_THRESHOLD=1)
    assert sweeps(result) == 2
    assert capfd.readouterr().out == "Breaking CAVI: MAE_THRESHOLD reached.\n"


def test_sequence_forms(kz):
    a = stable_arguments()
    plain = kz.start_inference(**a)
    as_tuples = {k: tuple(v) if isinstance(v, list) else v for k, v in a.items()}
    assert same_results(kz.start_inference(**as_tuples), plain)
    assert same_results(stable_run(kz, ncgenes="abc", sample_names="S0", unique_genes=range(0)), plain)
    # The reported length is only a hint.
    for length in [RuntimeError("no length"), 2**62, 0]:
        assert same_results(stable_run(kz, all_x=LyingSequence(a["all_x"], length)), plain)


def test_str_value_of_gene_to_guide_map_is_a_list_of_characters(kz):
    genes = stable_arguments()["gene_to_guide_map"]
    with_text = stable_run(kz, gene_to_guide_map=dict(genes, G0="abc"))
    assert same_results(with_text, stable_run(kz, gene_to_guide_map=dict(genes, G0=["a", "b", "c"])))
    assert not same_results(with_text, stable_run(kz))


def test_map_forms(kz):
    a = stable_arguments()
    plain = kz.start_inference(**a)
    Cell = collections.namedtuple("Cell", "row column")
    named_cells = {k: Cell(*v) for k, v in a["hash_td"].items()}
    index_cells = {k: (Index(r), Index(c)) for k, (r, c) in a["hash_y"].items()}
    assert same_results(stable_run(kz, hash_td=named_cells, hash_y=index_cells), plain)
    assert same_results(stable_run(kz, guide_to_gene_map=collections.OrderedDict(a["guide_to_gene_map"]),
                                   hash_x=collections.defaultdict(int, a["hash_x"])), plain)


def test_counts_up_to_the_64_bit_limit_are_accepted(kz, capfd):
    # Converted without error: the failure comes later, from the run, as the
    # panic exception rather than an OverflowError.
    for overrides in [{"all_x_nrow": U64_MAX}, {"hash_x": with_entry("hash_x", "G0a", U64_MAX)}]:
        with pytest.raises(BaseException) as caught:
            run_with(kz, **overrides)
        assert not isinstance(caught.value, Exception)
        assert capfd.readouterr().err.startswith("kzNEBU: fatal error: ")


class Recorder:
    """A number or count that logs the parameter it is converted for."""

    def __init__(self, log, name, value):
        self.log, self.name, self.value = log, name, value

    def __index__(self):
        self.log.append(self.name)
        return self.value

    def __float__(self):
        self.log.append(self.name)
        return float(self.value)


SCALARS = [n for n in PARAMETERS if n == "MAX_ITERATIONS" or n == "MAE_THRESHOLD"
           or n.startswith("prio_") or n.endswith(("_nrow", "_ncol"))]


def test_parameters_convert_in_parameter_order_whatever_the_keyword_order(kz):
    a = stable_arguments()
    log = []
    recorded = {k: Recorder(log, k, v) if k in SCALARS else v for k, v in a.items()}
    result = kz.start_inference(**dict(reversed(list(recorded.items()))))
    assert log == SCALARS
    assert same_results(result, kz.start_inference(**a))


def test_conversion_stops_at_the_first_failure(kz):
    a = make_arguments()
    log = []
    recorded = {k: Recorder(log, k, v) if k in SCALARS else v for k, v in a.items()}
    recorded["hash_y"] = with_entry("hash_y", "G0_S0", [0, 0])
    with pytest.raises(TypeError, match="^argument 'hash_y': "):
        kz.start_inference(**recorded)
    assert log == SCALARS[:SCALARS.index("all_x_nrow") + 1]


def test_first_bad_parameter_in_parameter_order_is_reported(kz):
    a = make_arguments()
    # all_D comes first among the keywords, debug is reported.
    kwargs = {"all_D": "bad", **{k: v for k, v in a.items() if k != "all_D"}, "debug": 1}
    with pytest.raises(TypeError) as caught:
        kz.start_inference(**kwargs)
    assert str(caught.value) == "argument 'debug': 'int' object cannot be converted to 'PyBool'"
    # An OverflowError earlier in order beats a TypeError later.
    with pytest.raises(OverflowError):
        run_with(kz, all_x_nrow=-1, all_y=["x"])
