"""Child side of the out-of-memory tests (test_alloc_failure.py).

Run as a script in an interpreter that has the allocation-failure injector
(failalloc.c) preloaded:

    python _failalloc.py SHIM SCENARIO call FIRST LAST
        warms up with one clean call, then for n = FIRST .. LAST fails the
        n-th allocation of one call, checks that the call ends in success or
        MemoryError, and that a clean call right after gives the warm-up
        result bit for bit. Stops after the first n past the call's last
        allocation.
    python _failalloc.py SHIM SCENARIO first N
        fails the N-th allocation of the first call of the process (the
        inputs are built before), then makes clean calls.

Each tried n prints one JSON line: {"n", "outcome", "fired", "counted",
"after"}; outcome is "ok", "memory" or "other: <type>: <text>", after is
"same", "differs" or the failure of the clean call. A child that dies (a
double free, an abort) leaves its last "start" line as the culprit.
"""

from __future__ import annotations

import ctypes
import json
import sys
import time

import numpy as np


def _inputs():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(40, 7))
    Y = X[:, :3] @ rng.normal(size=(3, 3)) + 0.5 * rng.normal(size=(40, 3))
    y = X @ rng.normal(size=7) + 0.3 * rng.normal(size=40)
    return X, Y, y


def _wide(n, p, q, seed, k):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    return {"X": X, "Y": X[:, :q] + rng.normal(size=(n, q)), "k": k}


def _scenarios(zn):
    X, Y, y = _inputs()
    keep = lambda t, f: (t, f)  # noqa: E731
    loadings = np.random.default_rng(3).normal(size=(12, 3))
    # Built only when asked for, so that the first call of a process can be
    # the one under test.
    model = lambda: dict(zn.call("pls1_fit", {"X": X, "y": y, "k": 3}, keep)[0][1])  # noqa: E731
    pls3_model = lambda: dict(zn.call("pls3_fit", {"X": X, "Y": Y, "k": 2}, keep)[0][1])  # noqa: E731
    return {
        "pls1_fit": lambda: ("pls1_fit", {"X": X, "y": y, "k": 2}),
        "pls1_fit_weighted": lambda: ("pls1_fit", {"X": X, "y": y, "k": 2, "weights": np.linspace(0.5, 2.0, 40)}),
        "pls1_fit_wide": lambda: ("pls1_fit", {"X": _wide(30, 3000, 1, seed=4, k=3)["X"], "y": y[:30], "k": 3}),
        "pls3_fit": lambda: ("pls3_fit", {"X": X, "Y": Y, "k": 2}),
        "plssvd_fit": lambda: ("plssvd_fit", {"X": X, "Y": Y, "k": 2}),
        "spls3_fit": lambda: ("spls3_fit", {"X": X, "Y": Y, "k": 2, "keep_X": 4, "keep_Y": 2}),
        "preprocess": lambda: ("preprocess", {"X": X, "Y": Y, "weights": np.linspace(1.0, 2.0, 40)}),
        "rotate": lambda: ("rotate", {"model_or_W": loadings}),
        # X'Y with 16 or more columns: the divide-and-conquer SVD.
        "pls3_fit_dc": lambda: ("pls3_fit", _wide(50, 40, 20, seed=5, k=3)),
        # A long, thin X'Y: the tall-skinny QR route, with parallel products.
        "pls3_fit_tall": lambda: ("pls3_fit", _wide(40, 2000, 16, seed=6, k=2)),
        "rotate_model": lambda: ("rotate", {"model_or_W": model()}),
        "spls1_fit": lambda: ("spls1_fit", {"X": X, "y": y, "k": 2, "keep": 3}),
        "pls1_predict": lambda: ("pls1_predict", {"model": model(), "X_new": X[:10]}),
        "pls3_transform": lambda: ("pls3_transform", {"model": pls3_model(), "X_new": X[:10], "Y_new": Y[:10]}),
    }


def _same(a, b):
    if isinstance(a, np.ndarray):
        return (isinstance(b, np.ndarray) and a.dtype == b.dtype and a.shape == b.shape
                and a.tobytes() == b.tobytes())
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return a == b or (a != a and b != b)


def _outcome(fn):
    try:
        fn()
        return "ok"
    except MemoryError:
        return "memory"
    except BaseException as e:  # noqa: BLE001 - every other end is a finding
        return f"other: {type(e).__name__}: {e}"


def main(argv):
    shim = ctypes.CDLL(argv[1])
    shim.failalloc_arm.argtypes = [ctypes.c_long]
    shim.failalloc_disarm.restype = ctypes.c_long
    import _zarnet as zn

    keep = lambda t, f: (t, f)  # noqa: E731
    scenario, mode = argv[2], argv[3]
    name, args = _scenarios(zn)[scenario]()
    call = lambda: zn.call(name, args, keep)  # noqa: E731
    emit = lambda **rec: print(json.dumps(rec), flush=True)  # noqa: E731

    if mode == "first":
        n = int(argv[4])
        print(json.dumps({"start": n}), flush=True)
        shim.failalloc_arm(n)
        outcome = _outcome(call)
        counted = shim.failalloc_disarm()
        fired = shim.failalloc_fired()
        ref = call()
        emit(n=n, outcome=outcome, fired=fired, counted=counted, after="same" if _same(call(), ref) else "differs")
        return

    ref = call()
    # The task runtime starts its worker threads lazily, a few at a time and
    # on threads of its own, so a warm-up call may return before all of them
    # exist. A worker started while a refusal is armed would have its thread
    # creation refused, which the runtime treats as fatal; that is the
    # runtime's own start-up, not the call under test. Let them all start.
    for _ in range(3):
        time.sleep(0.1)
        call()
    first, last = int(argv[4]), int(argv[5])
    for n in range(first, last + 1):
        print(json.dumps({"start": n}), flush=True)
        shim.failalloc_arm(n)
        outcome = _outcome(call)
        counted = shim.failalloc_disarm()
        fired = shim.failalloc_fired()
        try:
            after = "same" if _same(call(), ref) else "differs"
        except BaseException as e:  # noqa: BLE001
            after = f"{type(e).__name__}: {e}"
        emit(n=n, outcome=outcome, fired=fired, counted=counted, after=after)
        if not fired:
            break


if __name__ == "__main__":
    main(sys.argv)
