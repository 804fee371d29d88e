"""pls1_confirmatory_test (split_nb) and split_nb_gate end to end from Python:
record fields and their presence, seeds, the null level and power of split_nb,
the gate's stable rank against a direct NumPy computation, and the order in
which bad arguments are reported."""

import math

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_dict, as_pair, call_err, raises_coded, under_each_setting


def gaussian(n, p, seed):
    return np.random.default_rng(seed).normal(size=(n, p))


def run(**arguments):
    return zn.call("pls1_confirmatory_test", arguments, as_pair)


CONFIRMATORY_FIELDS = [
    "pvalue", "statistic", "test_method", "k", "n_perm", "n_splits", "seed", "n_eff", "rho_hat",
    "stable_rank", "ci",
]


def test_split_nb_record_and_field_presence():
    X = gaussian(40, 6, 1)
    y = X[:, 0] + gaussian(40, 1, 2)[:, 0]
    (name, fields), warnings = run(X=X, y=y, k=2, test_method="split_nb", args={"n_splits": 10, "force": True},
                                   seed=5)
    assert name == "ConfirmatoryTestResult"
    assert list(fields) == CONFIRMATORY_FIELDS
    assert warnings == []
    assert fields["test_method"] == "split_nb"
    assert fields["k"] == 2 and fields["n_splits"] == 10 and fields["n_perm"] is None
    assert fields["seed"] == 5 and fields["n_eff"] == 40.0
    assert fields["ci"] is None
    assert 0.0 <= fields["rho_hat"] <= 1.0
    assert fields["stable_rank"] > 3.0
    assert 0.0 <= fields["pvalue"] <= 1.0 and -1.0 <= fields["statistic"] <= 1.0
    # Same seed, same result; verbose changes nothing.
    (_, again), _ = run(X=X, y=y, k=2, test_method="split_nb", args={"n_splits": 10, "force": True}, seed=5,
                        verbose=True)
    assert again == fields
    # Weighted: no rho_hat, n_eff below n.
    w = np.linspace(0.5, 2.0, 40)
    (_, wf), _ = run(X=X, y=y, test_method="split_nb", args={"n_splits": 10, "force": True}, seed=5, weights=w)
    assert wf["rho_hat"] is None and wf["n_eff"] < 40.0


def test_signal_and_null():
    X = gaussian(60, 8, 3)
    y = X[:, 0] + 0.5 * gaussian(60, 1, 4)[:, 0]
    (_, f), _ = run(X=X, y=y, test_method="split_nb", args={"n_splits": 20, "force": True}, seed=1)
    assert f["pvalue"] < 1e-3
    hits = 0
    for s in range(60):
        Xn = gaussian(40, 8, 100 + s)
        yn = gaussian(40, 1, 500 + s)[:, 0]
        (_, g), _ = run(X=Xn, y=yn, test_method="split_nb", args={"n_splits": 20, "force": True}, seed=s)
        hits += g["pvalue"] < 0.05
    assert hits <= 10


def test_auto_through_the_gate_runs_split_nb_without_warning():
    X = gaussian(260, 8, 9)
    y = X[:, 1] + gaussian(260, 1, 10)[:, 0]
    (_, f), warnings = run(X=X, y=y, args={"n_splits": 4, "n_perm": 10}, seed=2)
    assert f["test_method"] == "split_nb"
    assert f["n_splits"] == 4 and f["n_perm"] is None
    assert f["stable_rank"] is not None
    assert warnings == []


def test_split_exact_refit_routes_record_and_presence():
    X = gaussian(40, 6, 21)
    y = X[:, 0] + gaussian(40, 1, 22)[:, 0]
    args = {"n_splits": 6, "n_perm": 49}
    (name, f), warnings = run(X=X, y=y, k=2, test_method="split_exact", args=args, seed=4)
    assert name == "ConfirmatoryTestResult" and list(f) == CONFIRMATORY_FIELDS
    assert warnings == []
    assert f["test_method"] == "split_exact" and f["n_perm"] == 49 and f["n_splits"] == 6
    assert f["rho_hat"] is None and f["stable_rank"] is None and f["ci"] is None
    # On the (E + 1) / (n_perm + 1) lattice; a clear signal ranks first.
    assert f["pvalue"] == 1 / 50
    assert 0.0 < f["statistic"] <= 1.0
    (_, again), _ = run(X=X, y=y, k=2, test_method="split_exact", args=args, seed=4)
    assert again == f
    # Weighted: still a permutation p on the lattice.
    (_, g), _ = run(X=X, y=y, k=2, test_method="split_exact", args=args, seed=4, weights=np.linspace(0.5, 2.0, 40))
    assert g["test_method"] == "split_exact" and g["n_eff"] < 40.0
    assert round(g["pvalue"] * 50) == g["pvalue"] * 50


def test_split_nb_rerouted_to_split_exact():
    X = gaussian(30, 5, 23)
    low = np.repeat(X[:, :1], 5, axis=1) * np.arange(1, 6) + 1e-6 * X
    y = low[:, 0] + gaussian(30, 1, 24)[:, 0]
    (_, f), warnings = run(X=low, y=y, k=2, test_method="split_nb", args={"n_splits": 4}, seed=3)
    assert f["test_method"] == "split_exact" and f["n_perm"] == 1000 and f["n_splits"] == 4
    assert f["stable_rank"] < 3
    assert len(warnings) == 1
    w = warnings[0]
    assert w["kind"] == "rerouted" and w["requested"] == "split_nb" and w["actual"] == "split_exact"
    assert w["n_perm"] == 1000 and w["stable_rank"] == f["stable_rank"] and w["n_eff"] == 30.0
    # Forced: split_nb runs, no warning.
    (_, g), warnings = run(X=low, y=y, k=2, test_method="split_nb", args={"n_splits": 4, "force": True}, seed=3)
    assert g["test_method"] == "split_nb" and warnings == []
    # auto reaching split_exact (n_eff < 250) warns nothing.
    (_, a), warnings = run(X=X, y=y, k=2, args={"n_splits": 4, "n_perm": 19}, seed=3)
    assert a["test_method"] == "split_exact" and a["n_perm"] == 19 and warnings == []


def test_raw_perm_record_lattice_and_power():
    X = gaussian(60, 8, 21)
    y = X[:, 0] + 0.5 * gaussian(60, 1, 22)[:, 0]
    (name, f), warnings = run(X=X, y=y, k=1, test_method="raw_perm", args={"n_perm": 99, "n_folds": 5}, seed=3)
    assert name == "ConfirmatoryTestResult" and warnings == []
    assert f["test_method"] == "raw_perm" and f["n_perm"] == 99 and f["n_splits"] is None
    assert f["rho_hat"] is None and f["stable_rank"] is None and f["ci"] is None
    assert f["pvalue"] == 0.01 and 0.0 < f["statistic"] <= 1.0
    (_, again), _ = run(X=X, y=y, k=1, test_method="raw_perm", args={"n_perm": 99, "n_folds": 5}, seed=3)
    assert again == f
    # Pure noise: p on the (E + 1) / (n_perm + 1) lattice; one permutation gives 0.5 or 1.
    noise = gaussian(60, 1, 23)[:, 0]
    for n_perm, k in ((19, 2), (1, 1)):
        (_, g), _ = run(X=X, y=noise, k=k, test_method="raw_perm", args={"n_perm": n_perm, "n_folds": 4}, seed=7)
        e = g["pvalue"] * (n_perm + 1) - 1
        assert abs(e - round(e)) < 1e-9 and 0 <= round(e) <= n_perm and g["statistic"] <= 1.0


def test_raw_perm_refusals_come_first():
    X = gaussian(30, 5, 11)
    y = gaussian(30, 1, 12)[:, 0]
    for args, text in (({"n_folds": 1}, "n_folds must be ≥ 2, got 1"),
                       ({"n_folds": 30}, "n_folds must be < n (got n_folds=30, n=30)"),
                       ({"n_perm": 0}, "n_perm must be ≥ 1, got 0")):
        with pytest.raises(zn.ZarnetException) as e:
            run(X=X, y=y, k=1, test_method="raw_perm", args=args, seed=1)
        assert e.value.code == "invalid_argument" and text in str(e.value)



def test_raw_perm_k1_wide_shape_routes_agree_and_keep_their_bits():
    # 100 x 1,000 with 5 folds (80 training rows): n_perm 19 refits each
    # column (20 * 1000 < 1020 * 80), n_perm 99 takes the sample-space route
    # (100 * 1000 > 1100 * 80). The same seed gives the same folds, so the
    # observed pooled R² agrees.
    # Every column carries a shared latent score that y follows.
    t = gaussian(100, 1, 30)
    X = gaussian(100, 1000, 31) + 0.5 * t
    y = t[:, 0] + 0.5 * gaussian(100, 1, 32)[:, 0]
    args = lambda n_perm: {"n_perm": n_perm, "n_folds": 5}
    (_, primal), _ = run(X=X, y=y, k=1, test_method="raw_perm", args=args(19), seed=4)
    (_, dual), _ = run(X=X, y=y, k=1, test_method="raw_perm", args=args(99), seed=4)
    assert abs(primal["statistic"] - dual["statistic"]) <= 1e-10 and 0.5 < dual["statistic"] <= 1.0
    assert dual["pvalue"] == 0.01 and primal["pvalue"] == 0.05
    # The same bits for every thread count and memory budget.
    records = under_each_setting(lambda: run(X=X, y=y, k=1, test_method="raw_perm", args=args(99), seed=4))
    assert all(r == records[("1", "0")] for r in records.values())
    assert records[("1", "0")][0][1] == dual


def test_raw_perm_k1_sample_space_null_level():
    # 40 x 200, 5 folds, n_perm 99: the sample-space route on every data set.
    rng = np.random.default_rng(41)
    pvalues = []
    for rep in range(200):
        X = rng.normal(size=(40, 200))
        y = rng.normal(size=40)
        (_, f), _ = run(X=X, y=y, k=1, test_method="raw_perm", args={"n_perm": 99, "n_folds": 5}, seed=rep + 1)
        pvalues.append(f["pvalue"])
    pvalues = np.array(pvalues)
    assert 2 <= np.sum(pvalues <= 0.05) <= 22
    assert 0.43 <= pvalues.mean() <= 0.58

def test_split_exact_k1_no_refit_route():
    X = gaussian(30, 5, 11)
    y = X[:, 0] + gaussian(30, 1, 12)[:, 0]
    low = np.repeat(X[:, :1], 5, axis=1) * np.arange(1, 6)
    for method, data, warned in [("split_exact", X, False), ("auto", X, False), ("split_nb", low, True)]:
        args = {"n_splits": 4} if warned else {"n_splits": 4, "n_perm": 19}
        (_, f), warnings = run(X=data, y=y, test_method=method, args=args, seed=1)
        assert f["test_method"] == "split_exact" and f["k"] == 1
        assert len(warnings) == (1 if warned else 0)
        n_perm = 1000 if warned else 19
        assert f["n_perm"] == n_perm and f["n_splits"] == 4
        assert round(f["pvalue"] * (n_perm + 1)) == f["pvalue"] * (n_perm + 1)
    # Weighted k = 1 stays on this route; the same seed gives the same record.
    w = np.linspace(0.5, 2.0, 30)
    a = run(X=X, y=y, test_method="split_exact", args={"n_splits": 4, "n_perm": 19}, seed=2, weights=w)
    b = run(X=X, y=y, test_method="split_exact", args={"n_splits": 4, "n_perm": 19}, seed=2, weights=w)
    assert a == b
    # Five rows are too few for any split.
    raises_coded("invalid_argument", "invalid argument: n=5 too small for k=1 under split methods (need n ≥ k+5)",
                 run, X=X[:5], y=y[:5], test_method="split_exact", args={"n_splits": 4, "n_perm": 19}, seed=1)


def test_split_exact_k1_huge_response_mean_gives_the_refit_value():
    # A shift by 2^20 or 2^40 leaves the standardized training targets
    # bit-identical, so the refit's statistic and p-value must not move; the
    # no-refit kernel may not certify a value its uncentred products have
    # rounded away from the refit's.
    rng = np.random.default_rng(2)
    X = rng.choice([-1.0, 1.0], (16, 3))
    y = np.round((X[:, 0] * 0.5 + rng.standard_normal(16)) * 4) / 4

    def fields(shift):
        (_, f), _ = run(X=X, y=y + shift, test_method="split_exact", args={"n_perm": 999, "n_splits": 10}, seed=1)
        return f

    base = fields(0.0)
    for shift in (2.0**20, 2.0**40):
        f = fields(shift)
        assert f["statistic"] == pytest.approx(base["statistic"], abs=1e-15), shift
        assert f["pvalue"] == base["pvalue"], shift


def test_interval_arguments_only_with_ci():
    X = gaussian(30, 5, 13)
    y = gaussian(30, 1, 14)[:, 0]
    split = {"test_method": "split_nb", "args": {"n_splits": 5, "force": True}, "seed": 1}
    # Ignored without ci, however bad.
    run(X=X, y=y, n_boot=5, m_rate=2.0, max_skip_rate=7.0, level=0.1, **split)
    # With ci: the core's order, m_rate before n_boot.
    raises_coded("invalid_argument", "invalid argument: m_rate must satisfy 0.5 < m_rate < 0.95, got 2", run, X=X, y=y, ci=True,
                 n_boot=5, m_rate=2.0, **split)
    raises_coded("invalid_argument", "invalid argument: n_boot must be ≥ 100, got 5", run, X=X, y=y, ci=True, n_boot=5, **split)
    raises_coded("invalid_argument", "invalid argument: max_skip_rate must be in [0.0, 1.0], got 7", run, X=X, y=y, ci=True,
                 max_skip_rate=7.0, **split)
    # A wrongly typed interval argument is refused even without ci.
    e = call_err("pls1_confirmatory_test", {"X": X, "y": y, "n_boot": "many"})
    assert e.code == "invalid_argument" and str(e).startswith("n_boot ")


def test_check_order():
    X = gaussian(30, 5, 15)
    y = gaussian(30, 1, 16)[:, 0]
    Xn = X.copy()
    Xn[0, 0] = np.nan
    cases = [
        ({"X": X, "y": y[:29], "test_method": "split_nb", "args": {"n_splits": 1}}, "dimension_mismatch", None),
        ({"X": Xn, "y": y, "test_method": "split_nb", "args": {"n_splits": 1}}, "non_finite_input", None),
        ({"X": X, "y": y, "k": 0, "test_method": "split_nb", "args": {"n_splits": 1}}, "invalid_argument",
         "invalid argument: n_splits must be ≥ 2, got 1"),
        ({"X": X, "y": y, "k": 0, "weights": np.ones(3)}, "invalid_argument", "invalid argument: k must be >= 1"),
        ({"X": X, "y": y, "k": 6, "weights": np.ones(3)}, "k_exceeds_max", None),
        ({"X": X, "y": y, "weights": np.ones(3), "ci": True, "m_rate": 2.0}, "invalid_weights", None),
        ({"X": X, "y": y, "test_method": "split_exact", "args": {"n_splits": 1, "n_perm": 0}}, "invalid_argument",
         "invalid argument: n_splits must be ≥ 2, got 1"),
        ({"X": X[:8], "y": y[:8], "k": 4, "test_method": "split_nb", "args": {"force": True}}, "invalid_argument",
         "invalid argument: n=8 too small for k=4 under split methods (need n ≥ k+5)"),
        # Getter errors come first, then the method, then the core.
        ({"X": Xn, "y": y, "test_method": "nope", "seed": "x"}, "invalid_argument", None),
        ({"X": Xn, "y": y, "test_method": "nope"}, "invalid_args", "unknown method: nope"),
    ]
    for arguments, code, message in cases:
        e = call_err("pls1_confirmatory_test", arguments)
        assert e.code == code, (arguments.keys(), e.code, str(e))
        if message is not None:
            assert str(e) == message
    # The caller's arrays are unchanged.
    assert np.isnan(Xn[0, 0]) and np.array_equal(Xn[1:], X[1:])


def reference_stable_rank(X, w=None):
    n = X.shape[0]
    w = np.ones(n) if w is None else w * (n / w.sum())
    m = (w[:, None] * X).sum(axis=0) / n
    c = X - m
    sd = np.sqrt((w[:, None] * c * c).sum(axis=0) / n)
    Z = c / sd
    s = np.linalg.svd(Z, compute_uv=False)
    return (s ** 2).sum() / s[0] ** 2


def test_split_nb_gate_record_and_values():
    X = gaussian(50, 7, 21)
    (name, fields), warnings = zn.call("split_nb_gate", {"X": X}, as_pair)
    assert name == "SplitNbGateResult"
    assert list(fields) == ["fires", "stable_rank", "n_eff"]
    assert warnings == []
    assert fields["fires"] is False and fields["n_eff"] == 50.0
    assert math.isclose(fields["stable_rank"], reference_stable_rank(X), rel_tol=1e-9)
    # Wide X (the Gram route), weighted, in Fortran and C order alike.
    Xw = gaussian(20, 300, 22)
    w = np.linspace(1.0, 3.0, 20)
    a = zn.call("split_nb_gate", {"X": Xw, "weights": w}, as_dict)[0]
    b = zn.call("split_nb_gate", {"X": np.asfortranarray(Xw), "weights": w}, as_dict)[0]
    assert a == b
    assert a["fires"] is True  # n_eff < 25
    assert math.isclose(a["stable_rank"], reference_stable_rank(Xw, w), rel_tol=1e-9)
    # Few columns fire; constant columns give stable rank 0.
    assert zn.call("split_nb_gate", {"X": X[:, :4]}, as_dict)[0]["fires"] is True
    const = zn.call("split_nb_gate", {"X": np.full((30, 6), 2.0)}, as_dict)[0]
    assert const["stable_rank"] == 0.0 and const["fires"] is True


def test_split_nb_gate_errors():
    X = gaussian(30, 6, 23)
    Xn = X.copy()
    Xn[3, 3] = np.inf
    e = call_err("split_nb_gate", {"X": Xn, "weights": np.ones(2)})
    assert e.code == "non_finite_input"
    e = call_err("split_nb_gate", {"X": X, "weights": np.ones(2)})
    assert e.code == "invalid_weights" and e.reason == "length_mismatch"
    e = call_err("split_nb_gate", {"X": X, "seed": 1})
    assert e.code == "invalid_argument"


def test_gate_agrees_with_the_reroute():
    X = gaussian(30, 6, 24)
    y = gaussian(30, 1, 25)[:, 0]
    gate = zn.call("split_nb_gate", {"X": X}, as_dict)[0]
    (_, f), _ = run(X=X, y=y, test_method="split_nb", args={"n_splits": 4, "force": True}, seed=3)
    assert f["stable_rank"] == gate["stable_rank"]
    assert gate["fires"] is False


def test_counts_no_vector_can_hold_end_in_memory_error():
    # Counts past what any container can address are out-of-memory failures,
    # reported as MemoryError like any other, not as an internal error.
    X = gaussian(40, 5, 31)
    y = gaussian(40, 1, 32)[:, 0]
    for method, args in (("split_exact", {"n_perm": 2**62, "n_splits": 10}),
                         ("raw_perm", {"n_perm": 2**62, "n_folds": 5}),
                         ("split_nb", {"n_splits": 2**62, "force": True})):
        with pytest.raises(MemoryError):
            run(X=X, y=y, k=1, test_method=method, args=args, seed=1)
    # The process carries on normally afterwards.
    (_, f), _ = run(X=X, y=y, k=1, test_method="split_exact", args={"n_perm": 9, "n_splits": 4}, seed=1)
    assert f["test_method"] == "split_exact"
