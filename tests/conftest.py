"""Shared helpers for the tests of the extension module `_zarnet`."""

import contextlib
import os

import numpy as np
import pytest

import _zarnet as zn


def as_pair(type_name, fields):
    """make_result that keeps the type name next to the fields."""
    return (type_name, fields)


def as_dict(type_name, fields):
    return fields


def raises_coded(code, message, fn, *args, **kwargs):
    """Runs fn and checks that it raises ZarnetException(code, message)."""
    with pytest.raises(zn.ZarnetException) as info:
        fn(*args, **kwargs)
    assert info.value.code == code, (info.value.code, str(info.value))
    assert info.value.args == (message,)
    return info.value


def call_err(name, arguments, make_result=as_pair):
    """The ZarnetException of a call that must fail."""
    with pytest.raises(zn.ZarnetException) as info:
        zn.call(name, arguments, make_result)
    return info.value



@pytest.fixture
def data():
    rng = np.random.default_rng(7)
    X = rng.normal(size=(30, 5))
    y = X @ np.array([1.0, -2.0, 0.5, 0.0, 0.0]) + 0.3 * rng.normal(size=30)
    return X, y


def fit_args(X, y, **extra):
    args = {"X": X, "y": y, "k": 1}
    args.update(extra)
    return args


@pytest.fixture
def probe(data):
    """Describes how an argument value arrives in the binding layer.

    pls1_fit reads its bool argument pre_standardized after X, y and k and
    refuses anything else with a message that describes the value it got;
    None when the value was accepted as a bool.
    """
    X, y = data

    def run(value):
        try:
            zn.call("pls1_fit", fit_args(X, y, pre_standardized=value), as_pair)
        except zn.ZarnetException as e:
            prefix = "pre_standardized must be a bool, got "
            assert str(e).startswith(prefix), str(e)
            return str(e)[len(prefix):]
        return None

    return run


THREAD_COUNTS = ("1", "2", "8")
MEMORY_BUDGETS = ("0", "1K", None)


@contextlib.contextmanager
def zarnet_settings(threads, budget):
    """Sets ZARNET_NUM_THREADS and ZARNET_MEMORY_BUDGET (None: unset) for the
    body and puts both variables back as they were afterwards."""
    keys = ("ZARNET_NUM_THREADS", "ZARNET_MEMORY_BUDGET")
    saved = {k: os.environ.get(k) for k in keys}
    try:
        for k, v in zip(keys, (threads, budget)):
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
        yield
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v


def under_each_setting(fn, threads=THREAD_COUNTS, budgets=MEMORY_BUDGETS):
    """Runs fn() once per thread count x memory budget, threads outermost, and
    returns {(threads, budget): result} in that order."""
    results = {}
    for t in threads:
        for b in budgets:
            with zarnet_settings(t, b):
                results[(t, b)] = fn()
    return results
