"""How host values are read: accepted kinds, path-qualified refusals, and host
exceptions raised while reading."""

import dataclasses
from collections.abc import Mapping

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_pair, call_err


def refused(value, name="X"):
    """(code, message) of preprocess refusing `value` as argument `name`."""
    e = call_err("preprocess", {name: value})
    return e.code, str(e)


@dataclasses.dataclass
class Spec:
    a: object
    b: object = 2


@dataclasses.dataclass
class Inner:
    k: object


class Items(Mapping):
    """A mapping that is not a dict, with a fixed list of items."""

    def __init__(self, items):
        self._items = items

    def __getitem__(self, key):
        return dict(self._items)[key]

    def __iter__(self):
        return iter(k for k, _ in self._items)

    def __len__(self):
        return len(self._items)

    def items(self):
        return list(self._items)


# --- accepted kinds, seen through the description of the binding layer ---

@pytest.mark.parametrize(
    "value, described",
    [
        (True, None),
        (np.True_, None),
        (False, None),
        (None, None),  # null: the default applies
        (1, "1"),
        (-(2**63), "-9223372036854775808"),
        (2**63, "9223372036854775808"),
        (2**64 - 1, "18446744073709551615"),
        (np.uint64(2**64 - 1), "18446744073709551615"),
        (np.int8(-3), "-3"),
        (2.5, "2.5"),
        (np.float32(1.5), "1.5"),
        (np.float64(0.1), "0.1"),
        (float("nan"), "NaN"),
        ("yes", 'the string "yes"'),
        (np.str_("s"), 'the string "s"'),
        ('a"b\n\\', 'the string "a\\"b\\n\\\\"'),
        (np.array(2.5), "2.5"),
        (np.array("s"), 'the string "s"'),
        (np.array(True), None),
        (np.array(7, dtype=np.int32), "7"),
        ([], "an integer vector"),
        ((), "an integer vector"),
        ([1, 2], "an integer vector"),
        ((1, np.int64(2)), "an integer vector"),
        ([1, 2.0], "a list"),
        ([True, 1], "a list"),
        ([[1, 2]], "a list"),
        ([2**63], "a list"),
        ({}, "a record"),
        ({"a": 1}, "a record"),
        ({1: 2, 3: 4.5}, "an integer-keyed map"),
        ({np.int64(1): np.float32(2)}, "an integer-keyed map"),
        (Items([("a", 1)]), "a record"),
        (Spec(1), "a record"),
        (np.zeros(3), "a vector"),
        (np.zeros((2, 2)), "a matrix"),
        (np.zeros((2, 2), dtype=np.int16), "a matrix"),
    ],
)
def test_value_kinds(probe, value, described):
    assert probe(value) == described


def test_nesting_depth_limit(probe):
    def nest(levels, inner):
        v = inner
        for _ in range(levels):
            v = [v]
        return v

    assert probe(nest(32, 1)) == "a list"
    # 33 lists around an empty one: no element reaches depth 33.
    assert probe(nest(32, [])) == "a list"
    path = "X" + "[0]" * 33
    assert refused(nest(33, 1)) == ("invalid_argument", path + " is nested too deeply")
    deep = {"a": nest(31, Inner(1))}
    assert refused(deep) == ("invalid_argument", "X['a']" + "[0]" * 31 + ".k is nested too deeply")


def test_self_referencing_list_is_refused_not_followed():
    loop = []
    loop.append(loop)
    code, msg = refused(loop)
    assert msg.endswith(" is nested too deeply") and msg.startswith("X[0][0]")


# --- refusals made by the intake itself ---

@pytest.mark.parametrize(
    "value, message",
    [
        (1j, "X has unsupported type 'complex'"),
        (b"x", "X has unsupported type 'bytes'"),
        ({1, 2}, "X has unsupported type 'set'"),
        (int, "X has unsupported type 'type'"),
        (Spec, "X has unsupported type 'type'"),
        (object(), "X has unsupported type 'object'"),
        (np.bytes_(b"x"), "X has unsupported type 'bytes_'"),
        (np.array(1j), "X has unsupported type 'complex'"),
        (2**64, "X is outside the 64-bit integer range [-2^63, 2^64), got 18446744073709551616"),
        (-(2**63) - 1, "X is outside the 64-bit integer range [-2^63, 2^64), got -9223372036854775809"),
        (2**200, "X is outside the 64-bit integer range [-2^63, 2^64), got an integer of 201 bits"),
        (-(2**128) + 1, "X is outside the 64-bit integer range [-2^63, 2^64), got " + str(-(2**128) + 1)),
        (np.zeros((2, 2, 2)), "X must be an array of at most 2 dimensions, got 3-D"),
        (np.zeros((2, 2), dtype=complex), "X has unsupported array dtype complex128"),
        (np.zeros(3, dtype=object), "X has unsupported array dtype object"),
        (np.zeros(3, dtype="U2"), "X has unsupported array dtype <U2"),
        (np.zeros(3, dtype="datetime64[s]"), "X has unsupported array dtype datetime64[s]"),
        ({1: 2, "a": 3}, 'X must have all string keys or all integer keys, got the key the string "a"'),
        ({"a": 1, 2: 3}, "X must have all string keys or all integer keys, got the key 2"),
        ({2**63: 1}, "X must have all string keys or all integer keys, got the key 9223372036854775808"),
        ({1.5: 1}, "X must have all string keys or all integer keys, got the key 1.5"),
        ({True: 1}, "X must have all string keys or all integer keys, got the key True"),
        ({(1, 2): 1}, "X must have all string keys or all integer keys, got the key (1, 2)"),
        ({2**64: 1}, "X key is outside the 64-bit integer range [-2^63, 2^64), got 18446744073709551616"),
        ({1: True}, "X[1] must be a number, got True"),
        ({1: None}, "X[1] must be a number, got None"),
        ({1: "a"}, 'X[1] must be a number, got the string "a"'),
        ({1: [1]}, "X[1] must be a number, got [1]"),
        ({"a": [1, {"b": 1j}]}, "X['a'][1]['b'] has unsupported type 'complex'"),
        ({"args": [Spec(1), Spec(Inner({1j}))]}, "X['args'][1].a.k has unsupported type 'set'"),
        ((1, 2, 2**70), "X[2] is outside the 64-bit integer range [-2^63, 2^64), got 1180591620717411303424"),
    ],
)
def test_intake_refusals(value, message):
    assert refused(value) == ("invalid_argument", message)


def test_first_refusal_in_reading_order_wins():
    e = call_err("preprocess", {"X": [1j, b"x"], "Y": {1, 2}})
    assert str(e) == "X[0] has unsupported type 'complex'"
    e = call_err("preprocess", {"X": np.zeros(2), "Y": {1, 2}, "weights": 1j})
    assert str(e) == "Y has unsupported type 'set'"


def test_misaligned_arrays():
    raw = np.zeros(8 * 6 + 1, dtype=np.uint8)
    f64 = np.frombuffer(raw.data, dtype=np.float64, count=6, offset=1)
    assert not f64.flags.aligned
    assert refused(f64) == ("invalid_argument", "X must be an aligned array, got a misaligned one")
    i32 = np.frombuffer(raw.data, dtype=np.int32, count=6, offset=1)
    assert not i32.flags.aligned
    # Converted to float64 first, and the copy is aligned: accepted as a vector.
    assert refused(i32) == ("invalid_argument", "X must be 2-D, got 1-D")


def test_repeated_key_from_a_custom_mapping():
    e = call_err("preprocess", {"X": Items([("a", 1), ("a", 2)])})
    assert (e.code, str(e)) == ("invalid_argument", "duplicate key 'a'")


def test_description_of_unprintable_and_combining_characters():
    e = call_err("preprocess", {"X": {1: 2, "a\u0301\x01\t": 3}})
    assert str(e) == 'X must have all string keys or all integer keys, got the key the string "a\\u{301}\\u{1}\\t"'


# --- host exceptions raised while reading pass through unchanged ---

class Boom(Exception):
    pass


class BadItems(Mapping):
    def __getitem__(self, key):
        raise KeyError(key)

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 0

    def items(self):
        raise Boom("items")


class BadIndex(np.int64):
    def __index__(self):
        raise Boom("index")


class BadIter(list):
    def __iter__(self):
        yield 1
        raise Boom("iter")


@dataclasses.dataclass
class BadField:
    a: int = 0

    def __getattribute__(self, name):
        if name == "a":
            raise Boom("field")
        return object.__getattribute__(self, name)


class NotPairs(Mapping):
    def __getitem__(self, key):
        return 1

    def __iter__(self):
        return iter(())

    def __len__(self):
        return 1

    def items(self):
        return [("a", 1, 2)]


@pytest.mark.parametrize(
    "value, exc",
    [
        (BadItems(), Boom),
        ([1, BadIndex(1)], Boom),
        (BadIter([0]), Boom),
        (BadField(), Boom),
        ({"a": BadField()}, Boom),
        ("bad\ud800", UnicodeEncodeError),
        (NotPairs(), TypeError),
    ],
)
def test_host_exceptions_pass_through(value, exc):
    with pytest.raises(exc) as info:
        zn.call("preprocess", {"X": value}, as_pair)
    assert not isinstance(info.value, zn.ZarnetException)


def test_dict_changing_size_during_intake_is_caught_by_the_guard():
    args = {}

    class Grows(Mapping):
        def __getitem__(self, key):
            raise KeyError(key)

        def __iter__(self):
            return iter(())

        def __len__(self):
            return 0

        def items(self):
            args["Y"] = None
            return []

    args["X"] = Grows()
    args["weights"] = None
    e = call_err("preprocess", args)
    assert (e.code, str(e)) == ("internal", "panic in the Python seam while running preprocess")
    assert not hasattr(e, "reason")


BROKEN_MAPPING_CHECK = r"""
import abc, collections.abc, sys
import _zarnet as zn

class BadMeta(abc.ABCMeta):
    def __subclasscheck__(cls, sub):
        if sub.__name__ == "Probe":
            raise RuntimeError("broken check")
        return super().__subclasscheck__(sub)

class Poison(collections.abc.Mapping, metaclass=BadMeta):
    __getitem__ = __iter__ = __len__ = None

class Probe:
    pass

seen = []
sys.unraisablehook = lambda u: seen.append((type(u.exc_value).__name__, type(u.object).__name__))
try:
    zn.call("preprocess", {"X": Probe()}, lambda t, f: f)
except zn.ZarnetException as e:
    print(str(e), seen)
"""


def test_failing_mapping_check_is_reported_and_ignored():
    # Run apart: the broken check would stay in Mapping's caches.
    import subprocess
    import sys

    done = subprocess.run([sys.executable, "-c", BROKEN_MAPPING_CHECK], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "X has unsupported type 'Probe' [('RuntimeError', 'Probe')]"
