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


def _gaussian(n, p, seed, offset=0.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) + offset
    return X, X[:, 0] - offset + 0.5 * rng.normal(size=n)


def _inference_scenarios():
    """One scenario per inference function and route, each as small as the
    route allows (the route rules are in the comments)."""
    X, y = _gaussian(40, 6, 21)
    w = np.linspace(0.5, 2.0, 40)
    # p >> n: the n-space and sample-space routes.
    Xw, yw = _gaussian(40, 400, 22)
    Xn, yn = _gaussian(30, 200, 23)
    # Column means far above the scales: the no-refit kernels cannot certify
    # every split, so the pending ones are refitted.
    Xo, yo = _gaussian(40, 6, 24, offset=1.0e6)
    # Nearly collinear columns: the split_nb gate fires.
    base = np.random.default_rng(26).normal(size=(30, 1))
    low = np.repeat(base, 5, axis=1) * np.arange(1, 6) + 1e-6 * np.random.default_rng(27).normal(size=(30, 5))
    Y3 = X[:, :3] @ np.random.default_rng(28).normal(size=(3, 3)) + 0.5 * np.random.default_rng(29).normal(size=(40, 3))
    Yn3 = Xn[:, :3] + np.random.default_rng(30).normal(size=(30, 3))
    # Gram-p routes: (2k + 1)(n_perm + 1) n_train p >= 1e8 with the p x p Gram
    # cheaper than the n_train x n_train kernels; weights keep the n-space
    # routes out. Long and narrow, so that few units reach that work.
    Xg, yg = _gaussian(100000, 20, 31)
    wg = np.linspace(0.5, 2.0, 100000)
    Xr, yr = _gaussian(72000, 20, 32)
    Xp, yp = _gaussian(17000, 20, 33)
    wp = np.linspace(0.5, 2.0, 17000)
    # Large enough that the dense products and Gram matrices run in several
    # blocks, with packing buffers on the heap and a zero-padded last row panel.
    Xb, yb = _gaussian(301, 403, 36)
    Xt = _gaussian(805, 299, 37)[0]
    Xa = _gaussian(25, 120, 34)[0]
    Xa = (Xa - Xa.mean(axis=0)) / Xa.std(axis=0)
    G = Xa @ Xa.T
    G = (G + G.T) / 2
    Ya = np.column_stack([Xa[:, 0] + np.random.default_rng(35).normal(size=25), Xa[::-1, 1], np.zeros(25)])

    def conf(Xc, yc, method, args, k=1, **extra):
        return lambda: ("pls1_confirmatory_test", dict(X=Xc, y=yc, k=k, test_method=method, args=args, seed=5, **extra))

    nb = {"n_splits": 6, "force": True}
    ex = {"n_splits": 3, "n_perm": 9}
    rp = lambda n_perm, n_folds=4: {"n_perm": n_perm, "n_folds": n_folds}  # noqa: E731
    ci = dict(ci=True, n_boot=100, max_failure_rate=1.0)
    quick = {"n_splits": 3, "n_perm": 9}
    return {
        # split_nb: k = 2 refits every split; k = 1 takes the streamed
        # no-refit kernel (and its pending refits on offset data).
        "conf_split_nb_k2": conf(X, y, "split_nb", nb, k=2),
        "conf_split_nb_k2_ci": conf(X, y, "split_nb", nb, k=2, **ci),
        "conf_split_nb_k1": conf(X, y, "split_nb", nb),
        "conf_split_nb_k1_pending": conf(Xo, yo, "split_nb", nb),
        "conf_split_nb_weighted": conf(X, y, "split_nb", nb, k=2, weights=w),
        "conf_split_nb_rerouted": conf(low, low[:, 0], "split_nb", {"n_splits": 3}, k=1),
        # split_exact: no-refit (k = 1), primal (k = 2), n-space (k = 2,
        # 2 (n_perm + 1) p > (p + 2 (n_perm + 1)) n_train), Gram-p.
        "conf_split_exact_k1": conf(X, y, "split_exact", ex),
        "conf_split_exact_k1_ci": conf(X, y, "split_exact", ex, **ci),
        "conf_split_exact_k1_pending": conf(Xo, yo, "split_exact", ex),
        "conf_split_exact_k2": conf(X, y, "split_exact", ex, k=2),
        "conf_split_exact_k2_ci": conf(X, y, "split_exact", ex, k=2, **ci),
        "conf_split_exact_nspace": conf(Xn, yn, "split_exact", {"n_splits": 2, "n_perm": 9}, k=2),
        "conf_split_exact_gramp": conf(Xg, yg, "split_exact", {"n_splits": 2, "n_perm": 19}, k=2, weights=wg),
        "conf_auto": conf(X, y, "auto", quick, k=2),
        "conf_score": conf(X, y, "score", None, k=2),
        "conf_score_blocks": conf(Xb, yb, "score", None, k=2),
        "conf_e": conf(X, y, "e", None, k=2),
        # raw_perm: primal (the nested fold x column maps), sample-space dual
        # (k = 1, (n_perm + 1) p > (n_perm + 1 + p) n_train), n-space (k = 2),
        # Gram-p (k = 3), weighted.
        "conf_raw_perm_k1": conf(X, y, "raw_perm", rp(9)),
        "conf_raw_perm_k2": conf(X, y, "raw_perm", rp(9), k=2),
        "conf_raw_perm_k2_weighted": conf(X, y, "raw_perm", rp(9), k=2, weights=w),
        "conf_raw_perm_dual": conf(Xw, yw, "raw_perm", rp(99, 5)),
        "conf_raw_perm_nspace": conf(Xw, yw, "raw_perm", rp(19, 5), k=2),
        "conf_raw_perm_gramp": conf(Xr, yr, "raw_perm", rp(19, 2), k=3),
        "split_nb_gate": lambda: ("split_nb_gate", {"X": X}),
        "split_nb_gate_wide_blocks": lambda: ("split_nb_gate", {"X": Xb}),
        "split_nb_gate_tall_blocks": lambda: ("split_nb_gate", {"X": Xt}),
        "split_nb_gate_weighted": lambda: ("split_nb_gate", {"X": Xw, "weights": np.linspace(1.0, 3.0, 40)}),
        # PLS3: split_nb on the streamed route, split_exact primal and n-space.
        "pls3_split_nb": lambda: ("pls3_confirmatory_test", dict(X=X, Y=Y3, test_method="split_nb", args=nb, seed=5)),
        "pls3_split_exact": lambda: ("pls3_confirmatory_test", dict(X=X, Y=Y3, test_method="split_exact", args=ex,
                                                                    seed=5)),
        "pls3_split_exact_nspace": lambda: ("pls3_confirmatory_test", dict(X=Xn, Y=Yn3, test_method="split_exact",
                                                                           args={"n_splits": 2, "n_perm": 9},
                                                                           seed=5)),
        # The choice of k: cross-validation with a raw_perm diagnostic, the
        # sequences with raw_perm and split_exact, the sparse forms, the keep
        # sweep, and pls1_fit's text k modes.
        "find_k_optimal": lambda: ("pls1_find_k_optimal", dict(X=X, y=y, k_max=3, diagnostic="raw_perm",
                                                              args={"n_perm": 9, "n_folds": 4}, seed=3)),
        "find_k_optimal_bic": lambda: ("pls1_find_k_optimal", dict(X=X, y=y, k_max=3, selector="bic", seed=3)),
        "find_k_sequence": lambda: ("pls1_find_k_sequence", dict(X=X, y=y, k_max=3, test_method="raw_perm",
                                                                args={"n_perm": 9}, seed=3)),
        "find_k_sequence_split_exact": lambda: ("pls1_find_k_sequence", dict(X=X, y=y, k_max=3,
                                                                            test_method="split_exact", args=quick,
                                                                            seed=3)),
        "spls1_find_k_optimal": lambda: ("spls1_find_k_optimal", dict(X=X, y=y, k_max=3, keep=3, diagnostic="e",
                                                                     seed=3)),
        "spls1_find_k_sequence": lambda: ("spls1_find_k_sequence", dict(X=X, y=y, k_max=3, keep=3,
                                                                       test_method="raw_perm",
                                                                       args={"n_perm": 9}, seed=3)),
        "spls1_find_keep_optimal": lambda: ("spls1_find_keep_optimal", dict(X=X, y=y, k=2, args={"n_folds": 4},
                                                                           seed=3)),
        "pls1_fit_k_optimal": lambda: ("pls1_fit", dict(X=X, y=y, k="optimal", k_max=3, seed=8,
                                                        find_k_args={"diagnostic": "raw_perm",
                                                                     "args": {"n_perm": 9, "n_folds": 4}})),
        "pls1_fit_k_sequence": lambda: ("pls1_fit", dict(X=X, y=y, k="sequence", k_max=3, seed=8,
                                                         find_k_args={"test_method": "raw_perm",
                                                                      "args": {"n_perm": 39}})),
        # Permutation nulls: primal, n-space (h p > (p + h) n), Gram-p.
        "perm_null": lambda: ("pls1_perm_null", dict(X=X, y=y, k=2, n_perm=100, return_perm_matrix=True, seed=4)),
        "perm_null_nspace": lambda: ("pls1_perm_null", dict(X=Xn, y=yn, k=1, n_perm=150, seed=4)),
        "perm_null_gramp": lambda: ("pls1_perm_null", dict(X=Xp, y=yp, k=1, n_perm=100, seed=4, weights=wp)),
        "perm_alpha": lambda: ("pls1_perm_alpha", dict(gram=G, Y=Ya, n_features=120)),
        "rotation_stability": lambda: ("pls1_rotation_stability", dict(X=X, y=y, k=2, n_boot=100, seed=11,
                                                                       max_skip_rate=1.0)),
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
    name, args = {**_scenarios(zn), **_inference_scenarios()}[scenario]()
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
