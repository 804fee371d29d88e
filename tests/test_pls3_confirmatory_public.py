"""pls3_confirmatory_test end to end from Python: record fields and their
presence, method resolution and the rerouted warning, the permutation-p
lattice, null level and power, the same bits under every thread count and
memory budget on each route, and the order in which bad input is reported."""

import struct

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_dict, as_pair, call_err, under_each_setting, zarnet_settings


def gaussian(n, p, seed):
    return np.random.default_rng(seed).normal(size=(n, p))


def run(**arguments):
    return zn.call("pls3_confirmatory_test", arguments, as_pair)


def bits(v):
    return None if v is None else struct.pack("<d", v)


FIELDS = [
    "pvalue", "statistic", "test_method", "k", "n_perm", "n_splits", "seed", "n_eff", "rho_hat", "stable_rank", "ci",
]


def related(n, p, q, seed, signal=1.0):
    X = gaussian(n, p, seed)
    Y = gaussian(n, q, seed + 1)
    Y[:, 0] += signal * X[:, 0]
    return X, Y


def test_record_and_field_presence():
    X, Y = related(40, 6, 3, 1)
    (name, f), warnings = run(X=X, Y=Y, test_method="split_exact", args={"n_perm": 49, "n_splits": 6}, seed=5)
    assert name == "ConfirmatoryTestResult" and list(f) == FIELDS and warnings == []
    assert f["test_method"] == "split_exact" and f["k"] == 1
    assert f["n_perm"] == 49 and f["n_splits"] == 6 and f["seed"] == 5 and f["n_eff"] == 40.0
    assert f["rho_hat"] is None and f["stable_rank"] is None and f["ci"] is None
    assert 0.0 < f["statistic"] <= 1.0
    # The pre-standardized flags and verbose change nothing; the seed fixes all.
    (_, again), _ = run(X=X, Y=Y, test_method="split_exact", args={"n_perm": 49, "n_splits": 6}, seed=5,
                        pre_standardized_X=True, pre_standardized_Y=True, verbose=True)
    assert again == f

    (_, g), warnings = run(X=X, Y=Y, test_method="split_nb", args={"n_splits": 10, "force": True}, seed=5)
    assert list(g) == FIELDS and warnings == []
    assert g["test_method"] == "split_nb" and g["k"] == 1 and g["n_eff"] == 40.0
    assert g["n_perm"] is None and g["n_splits"] == 10 and g["ci"] is None
    assert 0.0 <= g["rho_hat"] <= 1.0 and g["stable_rank"] > 3.0
    assert 0.0 <= g["pvalue"] <= 1.0 and -1.0 <= g["statistic"] <= 1.0

    # A seed left out is drawn and reported: the run can be repeated with it.
    (_, h), _ = run(X=X, Y=Y, test_method="split_exact", args={"n_perm": 9, "n_splits": 3})
    (_, h2), _ = run(X=X, Y=Y, test_method="split_exact", args={"n_perm": 9, "n_splits": 3}, seed=h["seed"])
    assert h2 == h


def test_gate_reroute_force_and_auto():
    base = gaussian(30, 5, 23)
    low = np.repeat(base[:, :1], 5, axis=1) * np.arange(1, 6) + 1e-6 * base
    Y = gaussian(30, 3, 24)
    Y[:, 0] += low[:, 0]
    gate = zn.call("split_nb_gate", {"X": low}, as_dict)[0]
    assert gate["fires"] is True

    (_, f), warnings = run(X=low, Y=Y, test_method="split_nb", args={"n_splits": 4}, seed=3)
    assert f["test_method"] == "split_exact" and f["n_perm"] == 1000 and f["n_splits"] == 4
    assert f["stable_rank"] == gate["stable_rank"] and f["rho_hat"] is None
    assert round(f["pvalue"] * 1001) == f["pvalue"] * 1001
    assert len(warnings) == 1
    w = warnings[0]
    assert w["kind"] == "rerouted" and w["requested"] == "split_nb" and w["actual"] == "split_exact"
    assert w["n_perm"] == 1000 and w["stable_rank"] == gate["stable_rank"] and w["n_eff"] == 30.0

    (_, g), warnings = run(X=low, Y=Y, test_method="split_nb", args={"n_splits": 4, "force": True}, seed=3)
    assert g["test_method"] == "split_nb" and g["stable_rank"] == gate["stable_rank"] and warnings == []

    # auto below 250 rows: split_exact with auto's settings, no gate, no warning.
    (_, a), warnings = run(X=base, Y=Y, args={"n_splits": 4, "n_perm": 19}, seed=3)
    assert a["test_method"] == "split_exact" and a["n_perm"] == 19 and a["n_splits"] == 4
    assert a["stable_rank"] is None and warnings == []

    # auto from 250 rows with a healthy gate: split_nb with its stable rank, no warning.
    Xb, Yb = related(260, 8, 2, 25)
    (_, b), warnings = run(X=Xb, Y=Yb, args={"n_splits": 4, "n_perm": 19}, seed=3)
    gate_b = zn.call("split_nb_gate", {"X": Xb}, as_dict)[0]
    assert b["test_method"] == "split_nb" and b["n_perm"] is None and b["n_splits"] == 4
    assert b["stable_rank"] == gate_b["stable_rank"] and warnings == []


def test_pvalue_lattice_and_power():
    X = gaussian(60, 8, 31)
    noise = gaussian(60, 3, 32)
    for n_perm in (1, 19, 99):
        (_, f), _ = run(X=X, Y=noise, test_method="split_exact", args={"n_perm": n_perm, "n_splits": 4}, seed=7)
        e = f["pvalue"] * (n_perm + 1) - 1
        assert e == round(e) and 0 <= e <= n_perm, (n_perm, f["pvalue"])
    Y = noise.copy()
    Y[:, 0] = X[:, 1] + 0.5 * noise[:, 0]
    (_, f), _ = run(X=X, Y=Y, test_method="split_exact", args={"n_perm": 99, "n_splits": 10}, seed=7)
    assert f["pvalue"] == 0.01 and f["statistic"] > 0.3


def test_null_level():
    exact = nb = 0
    for s in range(200):
        X = gaussian(40, 8, 1000 + s)
        Y = gaussian(40, 3, 5000 + s)
        (_, f), _ = run(X=X, Y=Y, test_method="split_exact", args={"n_perm": 99, "n_splits": 10}, seed=s)
        exact += f["pvalue"] <= 0.05
        (_, g), _ = run(X=X, Y=Y, test_method="split_nb", args={"n_splits": 10, "force": True}, seed=s)
        nb += g["pvalue"] <= 0.05
    assert 2 <= exact <= 22, exact
    assert nb <= 24, nb


@pytest.mark.parametrize(
    "shape, method, args",
    [
        ((200, 10, 3), "split_exact", {"n_perm": 99, "n_splits": 10}),  # primal route
        ((200, 10, 3), "split_nb", {"n_splits": 10, "force": True}),  # streamed route
        ((100, 5000, 3), "split_exact", {"n_perm": 99, "n_splits": 10}),  # n-space route
    ],
    ids=["primal", "streamed", "nspace"],
)
def test_bits_across_threads_and_budgets(shape, method, args):
    n, p, q = shape
    X, Y = related(n, p, q, 41, signal=0.3)

    def record():
        (_, f), _ = run(X=X, Y=Y, test_method=method, args=args, seed=9)
        return (bits(f["pvalue"]), bits(f["statistic"]), bits(f["rho_hat"]), f["test_method"])

    results = under_each_setting(record)
    first = results[("1", "0")]
    assert first[3] == method
    for setting, got in results.items():
        assert got == first, setting


def test_check_order():
    X, Y = related(10, 3, 2, 51)
    Xn = X.copy()
    Xn[0, 0] = np.nan
    Yn = Y.copy()
    Yn[1, 1] = np.inf
    Xn_before, Yn_before = Xn.copy(), Yn.copy()
    k_text = ("invalid argument: pls3_confirmatory_test supports k = 1 only (got k=2): above LV1 neither the "
              "component ordering nor the individual directions need survive to the test half when singular values "
              "are close, and whether the statistic is per-component or subspace-level is undecided")
    cases = [
        # Getters in registry order, then the method, then the core.
        ({"X": Xn, "Y": Y[:, 0], "test_method": "raw_perm"}, "invalid_argument",
         "Y must be 2-D, got 1-D. A single-column outcome is a PLS1 problem — use pls1_fit."),
        ({"X": Xn, "Y": Y, "test_method": "raw_perm", "k": 0}, "invalid_args",
         "test_method='raw_perm' is not available for pls3_confirmatory_test; allowed: "
         "['split_exact', 'split_nb', 'auto']"),
        ({"X": X, "Y": Y[:9], "k": 0}, "dimension_mismatch",
         "dimension mismatch: X has shape (10, 3), y has length 9"),
        ({"X": Xn, "Y": Yn, "k": 0}, "non_finite_input", None),
        ({"X": X, "Y": Yn, "k": 0}, "non_finite_input", None),
        ({"X": X, "Y": Y[:, :0], "k": 0}, "invalid_argument", "invalid argument: k must be >= 1"),
        ({"X": X, "Y": Y[:, :0], "k": 2}, "invalid_argument", k_text),
        ({"X": X, "Y": Y[:, :0], "test_method": "split_exact", "args": {"n_splits": 1}}, "k_exceeds_max",
         "k=1 exceeds maximum 0"),
        ({"X": X[:, :0], "Y": Y}, "k_exceeds_max", "k=1 exceeds maximum 0"),
        ({"X": X, "Y": Y, "test_method": "split_exact", "args": {"n_splits": 1, "n_perm": 0}}, "invalid_argument",
         "invalid argument: n_splits must be ≥ 2, got 1"),
        ({"X": X, "Y": Y, "args": {"n_perm": 0}}, "invalid_argument", "invalid argument: n_perm must be ≥ 1, got 0"),
        ({"X": X, "Y": Y, "test_method": "split_nb", "args": {"n_splits": 1}}, "invalid_argument",
         "invalid argument: n_splits must be ≥ 2, got 1"),
        ({"X": X[:5], "Y": Y[:5]}, "invalid_argument",
         "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)"),
    ]
    for arguments, code, message in cases:
        e = call_err("pls3_confirmatory_test", arguments)
        assert e.code == code, (list(arguments), e.code, str(e))
        if message is not None:
            assert str(e) == message, (list(arguments), str(e))
    # The thread variable is read after the method and before the core's checks.
    with zarnet_settings("two", None):
        e = call_err("pls3_confirmatory_test", {"X": X, "Y": Y[:9]})
        assert e.code == "invalid_argument" and "ZARNET_NUM_THREADS" in str(e)
        e = call_err("pls3_confirmatory_test", {"X": X, "Y": Y[:9], "test_method": "score"})
        assert e.code == "invalid_args"
    with zarnet_settings(None, "lots"):
        e = call_err("pls3_confirmatory_test", {"X": X, "Y": Y[:9]})
        assert e.code == "invalid_argument" and "ZARNET_MEMORY_BUDGET" in str(e)
    # split_nb never looks at n_perm; other methods are refused by name.
    (_, f), _ = run(X=X, Y=Y, test_method="split_nb", args={"n_splits": 2, "force": True}, seed=1)
    assert f["test_method"] == "split_nb"
    for method in ("score", "e"):
        e = call_err("pls3_confirmatory_test", {"X": X, "Y": Y, "test_method": method})
        assert e.code == "invalid_args" and f"test_method='{method}' is not available" in str(e)
    # Counts no memory can hold end in MemoryError, never in a crash.
    for method, args in (("split_exact", {"n_perm": 2**62, "n_splits": 2}),
                         ("split_nb", {"n_splits": 2**62, "force": True})):
        with pytest.raises(MemoryError):
            run(X=X, Y=Y, test_method=method, args=args)
    # The caller's arrays are unchanged.
    assert np.array_equal(Xn, Xn_before, equal_nan=True) and np.array_equal(Yn, Yn_before)


ROUTES = [
    ("split_exact", {"n_perm": 1, "n_splits": 6}),  # p-space route
    ("split_exact", {"n_perm": 19, "n_splits": 6}),  # n-space route
    ("split_nb", {"n_splits": 6, "force": True}),  # streamed route
]


@pytest.mark.parametrize("side, q", [("X", 3), ("Y", 5)])
def test_column_zero_on_training_rows_adds_nothing_on_every_route(side, q):
    # Column 1 is zero but for row 2: on the splits whose test half holds row
    # 2 it is constant on the training rows and its exact weight is 0, so its
    # raw test value must not enter the scores. Each route then gives the
    # statistic of a small test value in its place (the same exact value),
    # whatever n_perm is.
    def data(v):
        rng = np.random.default_rng(0)
        X = rng.standard_normal((8, 12))
        Y = np.c_[X[:, 0] + rng.standard_normal(8), rng.standard_normal((8, q - 1))]
        M = X if side == "X" else Y
        M[:, 1] = 0.0
        M[2, 1] = v
        return X, Y

    def statistic(X, Y, method, args):
        return as_dict(*run(X=X, Y=Y, test_method=method, args=args, seed=1)[0])["statistic"]

    want = statistic(*data(1.0), *ROUTES[0])
    for method, args in ROUTES:
        assert statistic(*data(1e20), method, args) == pytest.approx(want, abs=1e-12), (method, args)
