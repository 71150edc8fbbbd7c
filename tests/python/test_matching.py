"""Matching the call's arguments against the 54 parameters."""

import ctypes

import pytest

from small_screen import PARAMETERS, make_arguments, same_results, stable_arguments


def quoted(names):
    """'a', 'b', and 'c' (three or more names)."""
    names = [f"'{n}'" for n in names]
    return ", ".join(names[:-1]) + ", and " + names[-1]


class Shown(str):
    """A keyword name whose str() differs from its text."""

    def __str__(self):
        return "shown"


def positional(n, **kwargs):
    return lambda a: (list(a.values())[:n], kwargs)


def keywords_without(*names, **extra):
    return lambda a: ([], {**{k: v for k, v in a.items() if k not in names}, **extra})


# (id, make (positional list, keyword dict) from a valid set, expected text)
CASES = [
    ("55 positional", lambda a: ([*a.values(), 0], {}),
     "start_inference() takes 54 positional arguments but 55 were given"),
    ("60 positional and a bad keyword", lambda a: ([*a.values()] + [0] * 6, {"foo": 1}),
     "start_inference() takes 54 positional arguments but 60 were given"),
    ("verbose by position and keyword", lambda a: (list(a.values()), {"verbose": True}),
     "start_inference() got multiple values for argument 'verbose'"),
    ("all_D by position and keyword", lambda a: (list(a.values()), {"all_D": []}),
     "start_inference() got multiple values for argument 'all_D'"),
    ("extra keyword foo", lambda a: ([], {**a, "foo": 1}),
     "start_inference() got an unexpected keyword argument 'foo'"),
    ("names compare exactly", keywords_without("verbose", Verbose=True),
     "start_inference() got an unexpected keyword argument 'Verbose'"),
    ("name that is no UTF-8", lambda a: ([], {**a, "\udc80": 1}),
     "start_inference() got an unexpected keyword argument '\udc80'"),
    ("unknown name shown by its str()", lambda a: ([], {**a, Shown("foo"): 1}),
     "start_inference() got an unexpected keyword argument 'shown'"),
    # Keywords are checked in the caller's order, and before missing ones.
    ("unknown keyword before a repeated one", positional(1, foo=1, verbose=True),
     "start_inference() got an unexpected keyword argument 'foo'"),
    ("repeated keyword before an unknown one", positional(1, verbose=True, foo=1),
     "start_inference() got multiple values for argument 'verbose'"),
    ("unknown keyword before missing ones", lambda a: ([], {"foo": 1}),
     "start_inference() got an unexpected keyword argument 'foo'"),
    ("53 positional", positional(53),
     "start_inference() missing 1 required positional argument: 'all_D'"),
    ("52 positional", positional(52),
     "start_inference() missing 2 required positional arguments: 'all_beta' and 'all_D'"),
    ("51 positional", positional(51),
     "start_inference() missing 3 required positional arguments: 'all_alpha', 'all_beta', and 'all_D'"),
    ("no arguments", lambda a: ([], {}),
     f"start_inference() missing 54 required positional arguments: {quoted(PARAMETERS)}"),
    ("missing keywords named in parameter order", keywords_without("all_D", "MAE", "verbose"),
     "start_inference() missing 3 required positional arguments: 'verbose', 'MAE', and 'all_D'"),
    ("missing beats a bad type", lambda a: ([1] + list(a.values())[1:53], {}),
     "start_inference() missing 1 required positional argument: 'all_D'"),
]


@pytest.mark.parametrize("make, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_matching_errors(kz, make, expected):
    args, kwargs = make(make_arguments())
    with pytest.raises(TypeError) as caught:
        kz.start_inference(*args, **kwargs)
    assert type(caught.value) is TypeError
    assert str(caught.value) == expected


def test_str_subclass_keyword_fills_its_parameter(kz):
    a = stable_arguments()
    plain = kz.start_inference(**a)
    renamed = {Shown(k) if k == "verbose" else k: v for k, v in a.items()}
    assert same_results(kz.start_inference(**renamed), plain)


def test_keywords_in_any_order_and_mixed_with_positional(kz):
    a = stable_arguments()
    by_position = kz.start_inference(*a.values())
    items = list(a.items())
    for kwargs in (dict(reversed(items)), dict(items[27:] + items[:27])):
        assert same_results(kz.start_inference(**kwargs), by_position)
    values = list(a.values())
    assert same_results(kz.start_inference(*values[:20], **dict(items[20:][::-1])), by_position)


def test_non_str_keyword_name_is_a_type_mismatch(kz):
    # Python's own call syntax only passes str names, so go through the C
    # API's vectorcall with a names tuple holding an int.
    api = ctypes.pythonapi
    api.PyObject_Vectorcall.restype = ctypes.py_object
    api.PyObject_Vectorcall.argtypes = [ctypes.py_object, ctypes.POINTER(ctypes.py_object),
                                        ctypes.c_size_t, ctypes.py_object]
    vector = (ctypes.py_object * 1)(True)
    with pytest.raises(TypeError) as caught:
        api.PyObject_Vectorcall(kz.start_inference, vector, 0, (7,))
    assert str(caught.value) == "'int' object cannot be converted to 'PyString'"
