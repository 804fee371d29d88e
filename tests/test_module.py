"""Module surface, binding of `call`, the exception type and registry_json."""

import importlib
import importlib.util
import json
import sys
from collections import UserDict

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_pair, call_err, raises_coded

CALL_DOC = (
    "Run the public function `name`. `arguments` is a dict of its parameters\n"
    "by name; `make_result(type_name, fields)` builds each result object.\n"
    "Returns `(result, warnings)`, `warnings` a list of dicts that each hold\n"
    "`kind` and `message`.\n"
    "\n"
    "`zarnet_bind::call` turns a panic under it into an `internal` error;\n"
    "the guard here does the same for a panic in the conversion on either\n"
)


def test_module_surface():
    assert zn.__all__ == ["ZarnetException", "call", "registry_json"]
    assert zn.__doc__ == ""
    # Nothing besides the three names and Python's own dunder attributes.
    assert sorted(k for k in vars(zn) if not k.startswith("__")) == ["ZarnetException", "call", "registry_json"]
    assert zn.call.__module__ == "_zarnet"
    assert zn.call.__self__ is zn
    assert zn.registry_json.__self__ is zn


def test_docstrings_and_signatures():
    assert zn.call.__text_signature__ == "(name, arguments, make_result)"
    assert zn.call.__doc__.startswith(CALL_DOC)
    assert len(zn.call.__doc__.split("\n")) == 8
    assert not zn.call.__doc__.endswith("\n")
    assert zn.registry_json.__text_signature__ == "()"
    assert zn.registry_json.__doc__ == "The function registry and the result types as JSON."


def test_exception_type():
    t = zn.ZarnetException
    assert t.__module__ == "_zarnet"
    assert t.__name__ == "ZarnetException"
    assert t.__qualname__ == "ZarnetException"
    assert t.__bases__ == (Exception,)
    assert t.__doc__ is None


def test_exception_instance_carries_message_and_code():
    e = call_err("no_such_function", {})
    assert type(e) is zn.ZarnetException
    assert e.args == ("unknown function 'no_such_function'",)
    assert str(e) == "unknown function 'no_such_function'"
    assert e.code == "invalid_argument"


def test_reimport_gives_same_exception_type():
    first = sys.modules["_zarnet"]
    try:
        del sys.modules["_zarnet"]
        second = importlib.import_module("_zarnet")
        assert second is not first
        assert second.ZarnetException is first.ZarnetException
        assert second.__all__ == ["ZarnetException", "call", "registry_json"]
    finally:
        sys.modules["_zarnet"] = first


def fresh_module(all_value=None):
    """A new, not yet executed module object of _zarnet (optionally with an
    __all__ of its own), and the loader that executes it."""
    spec = importlib.util.find_spec("_zarnet")
    module = importlib.util.module_from_spec(spec)
    if all_value is not None:
        module.__all__ = all_value
    return module, spec.loader


def test_execution_appends_to_an_existing_all_list():
    module, loader = fresh_module(["earlier"])
    loader.exec_module(module)
    assert module.__all__ == ["earlier", "ZarnetException", "call", "registry_json"]
    assert module.ZarnetException is zn.ZarnetException


def test_execution_refuses_an_all_that_is_not_a_list():
    module, loader = fresh_module(("earlier",))
    with pytest.raises(TypeError):
        loader.exec_module(module)
    # Nothing was added before the refusal.
    assert not hasattr(module, "ZarnetException") and not hasattr(module, "call")


def test_registry_json_is_rebuilt_equal():
    a = zn.registry_json()
    b = zn.registry_json()
    assert isinstance(a, str) and a == b
    doc = json.loads(a)
    names = [f["name"] for f in doc["functions"]]
    assert len(names) == 21 and names[0] == "preprocess"
    assert {"name", "r_class", "fields"} <= set(doc["result_types"][0])
    with pytest.raises(TypeError):
        zn.registry_json(1)


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("no_such_function", {}, as_pair), {}),
        ((), {"name": "no_such_function", "arguments": {}, "make_result": as_pair}),
        (("no_such_function",), {"make_result": as_pair, "arguments": {}}),
        (("no_such_function", {}), {"make_result": as_pair}),
    ],
)
def test_call_binds_positionals_and_keywords_alike(args, kwargs):
    raises_coded("invalid_argument", "unknown function 'no_such_function'", zn.call, *args, **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, words",
    [
        (("f", {}), {}, "make_result"),
        (("f", {}, as_pair, 4), {}, "at most 3"),
        (("f", {}, as_pair), {"extra": 1}, "extra"),
        (("f", {}), {"name": "g", "make_result": as_pair}, "name"),
        ((1, {}, as_pair), {}, "name"),
        ((b"f", {}, as_pair), {}, "name"),
        (("f", [], as_pair), {}, "arguments"),
        (("f", None, as_pair), {}, "arguments"),
        (("f", UserDict(), as_pair), {}, "arguments"),
        ((), {}, "name"),
    ],
)
def test_call_binding_errors_are_type_errors(args, kwargs, words):
    with pytest.raises(TypeError) as info:
        zn.call(*args, **kwargs)
    assert not isinstance(info.value, zn.ZarnetException)
    assert words in str(info.value)


def test_name_that_is_not_utf8_raises_encoding_error():
    with pytest.raises(UnicodeEncodeError):
        zn.call("bad\ud800", {}, as_pair)


def test_dict_subclass_is_accepted_and_read_as_a_dict():
    class Odd(dict):
        def items(self):  # never consulted: the dict's own storage is read
            raise AssertionError("items() called")

    e = call_err("pls1_fit", Odd(k=2))
    assert str(e) == "pls1_fit() missing required argument 'X'"


def test_empty_arguments_reach_the_registry():
    e = call_err("pls1_fit", {})
    assert (e.code, str(e)) == ("invalid_argument", "pls1_fit() missing required argument 'X'")


def test_registry_errors_pass_through():
    e = call_err("split_nb_gate", {"X": np.ones((3, 2)), "k": 1})
    assert str(e) == "split_nb_gate() got an unexpected argument 'k'"
    e = call_err("PLS1_FIT", {})
    assert str(e) == "unknown function 'PLS1_FIT'"


def test_argument_values_are_read_before_the_function_is_looked_up():
    e = call_err("no_such_function", {"a": 1, "b": 1j})
    assert (e.code, str(e)) == ("invalid_argument", "b has unsupported type 'complex'")


@pytest.mark.parametrize(
    "key, described",
    [(1, "1"), (None, "None"), ((1, "a"), "(1, 'a')"), ("\ud800", "'\\ud800'")],
)
def test_argument_names_must_be_strings(key, described):
    e = call_err("preprocess", {"X": None, key: 1})
    assert (e.code, str(e)) == ("invalid_argument", "argument names must be strings, got " + described)


def test_argument_name_whose_repr_raises():
    class NoRepr:
        def __repr__(self):
            raise RuntimeError("no repr")

    e = call_err("preprocess", {NoRepr(): 1})
    assert str(e) == "argument names must be strings, got a value of type NoRepr"


def test_two_argument_names_with_the_same_text_are_refused():
    class Name(str):
        def __hash__(self):
            return 1

        def __eq__(self, other):
            return self is other

    e = call_err("preprocess", {"X": np.ones((2, 2)), Name("X"): np.ones((2, 2))})
    assert (e.code, str(e)) == ("invalid_argument", "duplicate key 'X'")
