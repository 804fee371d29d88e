"""Helpers of the public-function tests: a host-side result class per record
type, calls that check a refusal's code and text, the shipped example data
and the scikit-learn scaling conventions."""

from __future__ import annotations

import copy
import dataclasses
import pathlib

import numpy as np
import pytest

import _zarnet as zn

DATA = pathlib.Path(__file__).resolve().parent.parent / "examples" / "data"

_CLASSES: dict[str, type] = {}


def make_result(type_name, fields):
    """One dataclass per record type, named as the type, as a host package
    would build them; a record passed back is then typed by its class name."""
    key = (type_name, tuple(fields))
    cls = _CLASSES.get(key)
    if cls is None:
        cls = dataclasses.make_dataclass(type_name, list(fields))
        _CLASSES[key] = cls
    return cls(**fields)


def typed(type_name, fields):
    """A host object typed `type_name` holding exactly `fields` (which may
    lack fields of the real type, or hold others)."""
    return make_result(type_name, dict(fields))


def as_dict(obj):
    """The fields of a result object as a plain (untyped) dict."""
    return {f.name: getattr(obj, f.name) for f in dataclasses.fields(obj)}


def call(name, **arguments):
    """Runs a public function; returns (result, warnings)."""
    return zn.call(name, arguments, make_result)


def run(name, **arguments):
    """Runs a public function that must not warn; returns its result. The
    caller's arrays and records must be unchanged afterwards."""
    before = {k: _snapshot(v) for k, v in arguments.items()}
    result, warnings = call(name, **arguments)
    assert warnings == []
    after = {k: _snapshot(v) for k, v in arguments.items()}
    assert _same(before, after), "the call changed its arguments"
    return result


def _snapshot(value):
    if isinstance(value, np.ndarray):
        return value.copy()
    if dataclasses.is_dataclass(value) and not isinstance(value, type):
        return {k: _snapshot(v) for k, v in as_dict(value).items()}
    if isinstance(value, dict):
        return {k: _snapshot(v) for k, v in value.items()}
    return copy.deepcopy(value)


def _same(a, b):
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.shape == b.shape and a.dtype == b.dtype
                and np.array_equal(a, b, equal_nan=True))
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    return a == b or (a != a and b != b)


def refused(code, message, name, **arguments):
    """Runs a call that must fail with exactly (code, message) and checks that
    the caller's arrays and records are unchanged afterwards."""
    before = {k: _snapshot(v) for k, v in arguments.items()}
    with pytest.raises(zn.ZarnetException) as info:
        zn.call(name, arguments, make_result)
    err = info.value
    assert err.code == code, (err.code, str(err))
    if message is not None:
        assert str(err) == message
        assert err.args == (message,)
    after = {k: _snapshot(v) for k, v in arguments.items()}
    assert _same(before, after), "the call changed its arguments"
    return err


def load(name):
    return np.loadtxt(DATA / name, delimiter=",", skiprows=1, ndmin=2)


def diabetes():
    table = load("diabetes.csv")
    return table[:, :-1].copy(), table[:, -1].copy()


def linnerud():
    return load("linnerud_exercise.csv"), load("linnerud_physiological.csv")


def standardize_ddof1(A):
    """scikit-learn's convention: centre, divide by the sample standard
    deviation (divisor n - 1)."""
    return (A - A.mean(axis=0)) / A.std(axis=0, ddof=1)


def synthetic(n, p, seed, q=None, signal=5):
    """Correlated predictors with a sparse linear signal (and q responses)."""
    rng = np.random.default_rng(seed)
    latent = rng.normal(size=(n, 3))
    X = latent @ rng.normal(size=(3, p)) + rng.normal(size=(n, p))
    X = X * rng.uniform(0.5, 3.0, size=p) + rng.uniform(-5, 5, size=p)
    if q is None:
        beta = np.zeros(p)
        beta[:min(signal, p)] = rng.normal(size=min(signal, p))
        return X, X @ beta + latent[:, 0] + 0.5 * rng.normal(size=n) + 10.0
    Y = latent @ rng.normal(size=(3, q)) + rng.normal(size=(n, q))
    return X, Y * rng.uniform(0.5, 2.0, size=q)
