"""The subsample confidence interval of pls1_confirmatory_test (ci=True)."""

import numpy as np

import _zarnet as zn
from conftest import as_dict, as_pair, call_err, raises_coded, under_each_setting

FN = "pls1_confirmatory_test"
CI_FIELDS = [
    "n_boot", "m", "m_rate", "level", "beta_sign_z", "beta_sign_z_signed", "leverage_ci_lower",
    "leverage_ci_upper", "leverage_se", "beta_ci_lower", "beta_ci_upper", "beta_se", "holdout_corr",
    "n_boot_finite", "n_boot_finite_holdout_corr",
]


def call(**args):
    return zn.call(FN, args, as_dict)[0]


def linear(n, p, seed, beta=(1.0, -0.5), noise=1.0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p))
    y = X[:, : len(beta)] @ np.asarray(beta) + noise * rng.normal(size=n)
    return X, y


def test_defaults_record_and_bounds():
    X, y = linear(100, 5, 1)
    X0, y0 = X.copy(), y.copy()
    (type_name, out), warnings = zn.call(FN, {"X": X, "y": y, "k": 2, "test_method": "split_nb", "args": {"force": True}, "ci": True, "seed": 3},
                             as_pair)
    assert type_name == "ConfirmatoryTestResult" and warnings == []
    np.testing.assert_array_equal(X, X0)
    np.testing.assert_array_equal(y, y0)
    ci_type, ci = out["ci"]
    assert ci_type == "ConfirmatoryCI"
    assert list(ci) == CI_FIELDS
    assert (ci["n_boot"], ci["m"], ci["m_rate"], ci["level"]) == (1000, 26, 0.7, 0.95)
    h_type, h = ci["holdout_corr"]
    assert h_type == "CIScalar" and list(h) == ["point", "lower", "upper", "sd"]
    assert h["lower"] <= h["point"] <= h["upper"]
    assert 0 <= ci["n_boot_finite_holdout_corr"] <= ci["n_boot_finite"] <= 1000
    lo, hi = np.asarray(ci["leverage_ci_lower"]), np.asarray(ci["leverage_ci_upper"])
    assert lo.shape == (5,) and np.all((0 <= lo) & (lo <= hi) & (hi <= 1))
    np.testing.assert_array_equal(np.abs(ci["beta_sign_z_signed"]), ci["beta_sign_z"])

    # The signed sign z is the full-data coefficient over its interval's se.
    fit = zn.call("pls1_fit", {"X": X, "y": y, "k": 2}, as_dict)[0]
    expected = np.asarray(fit["beta"]) / np.asarray(ci["beta_se"])
    assert np.asarray(ci["beta_sign_z_signed"]).tobytes() == expected.tobytes()


def test_level_nests_intervals_and_rates_pass_through():
    X, y = linear(120, 4, 2)
    base = dict(X=X, y=y, k=1, test_method="split_nb", args={"force": True}, ci=True, seed=9, n_boot=300)
    wide = call(**base, level=0.95)["ci"]
    narrow = call(**base, level=0.8)["ci"]
    assert narrow["level"] == 0.8 and narrow["n_boot"] == 300
    for lo, hi in (("beta_ci_lower", "beta_ci_upper"), ("leverage_ci_lower", "leverage_ci_upper")):
        assert np.all(np.asarray(narrow[lo]) >= np.asarray(wide[lo]))
        assert np.all(np.asarray(narrow[hi]) <= np.asarray(wide[hi]))
    assert narrow["holdout_corr"]["lower"] >= wide["holdout_corr"]["lower"]
    assert narrow["holdout_corr"]["upper"] <= wide["holdout_corr"]["upper"]


def test_constant_column_leaves_the_other_intervals_unchanged():
    # A constant column has the exact coefficient 0, but the full-data fit
    # leaves rounding noise in it (every constant whose mean is not exact);
    # that noise must not weigh in the attenuation or give a large sign z.
    rng = np.random.default_rng(17)
    n = 100
    Z = rng.standard_normal((n, 2))
    y = Z[:, 0] + 0.5 * Z[:, 1] + rng.standard_normal(n)
    w = rng.uniform(0.5, 2.0, n)
    fields = ("beta_ci_lower", "beta_ci_upper", "beta_se", "beta_sign_z_signed")
    for weights in (None, w):
        base = dict(y=y, test_method="score", ci=True, n_boot=200, seed=1, weights=weights)
        want = call(X=Z, **base)["ci"]
        for const, at in ((5.0, 2), (0.1, 2), (3.0, 1), (1e6, 0), (7.0, 2), (1.0, 2)):
            X = np.insert(Z, at, const, axis=1)
            got = call(X=X, **base)["ci"]
            others = [j for j in range(3) if j != at]
            for f in fields:
                np.testing.assert_allclose(np.asarray(got[f])[others], want[f], rtol=1e-12,
                                           err_msg=f"{f} const={const} weighted={weights is not None}")
            assert got["beta_sign_z_signed"][at] == 0.0 and got["beta_sign_z"][at] == 0.0
            assert abs(got["beta_ci_lower"][at]) < 1e-12 and abs(got["beta_ci_upper"][at]) < 1e-12


def test_ci_never_changes_the_test_and_follows_the_method():
    X, y = linear(60, 4, 3)
    holdout = {}
    for method in ("split_nb", "split_exact", "raw_perm", "score", "e"):
        args = dict(X=X, y=y, k=1, test_method=method, args={"force": True} if method == "split_nb" else None,
                    seed=11)
        plain = call(**args)
        with_ci = call(**args, ci=True, n_boot=100, max_failure_rate=1.0, max_skip_rate=1.0)
        assert plain["ci"] is None
        assert np.float64(plain["pvalue"]).tobytes() == np.float64(with_ci["pvalue"]).tobytes(), method
        assert np.float64(plain["statistic"]).tobytes() == np.float64(with_ci["statistic"]).tobytes(), method
        holdout[method] = with_ci["ci"]["holdout_corr"]["point"]
    # score draws nothing from the root generator, e draws one shuffle: their
    # intervals come from different generator states.
    if "score" in holdout and "e" in holdout:
        assert holdout["score"] != holdout["e"]


def test_interval_errors():
    # Interval settings are checked only with ci, in the core's order.
    X, y = linear(40, 4, 4)
    call(X=X, y=y, k=1, test_method="split_nb", args={"force": True}, seed=1, n_boot=5, m_rate=2.0, max_skip_rate=7.0)
    raises_coded("invalid_argument", "invalid argument: m_rate must satisfy 0.5 < m_rate < 0.95, got 2",
                 call, X=X, y=y, k=1, test_method="split_nb", args={"force": True}, seed=1, ci=True, n_boot=5, m_rate=2.0)
    raises_coded("invalid_argument", "invalid argument: n_boot must be \u2265 100, got 5",
                 call, X=X, y=y, k=1, test_method="split_nb", args={"force": True}, seed=1, ci=True, n_boot=5)
    raises_coded("invalid_argument", "invalid argument: max_skip_rate must be in [0.0, 1.0], got 7",
                 call, X=X, y=y, k=1, test_method="split_nb", args={"force": True}, seed=1, ci=True, max_skip_rate=7.0)

    # The strict full-data fit of the interval fails after the method ran:
    # pre-standardized X with equal columns stops short of k = 2.
    Xe = np.repeat(X[:, :1], 4, axis=1)
    call(X=Xe, y=y, k=2, test_method="split_nb", args={"force": True}, seed=1, pre_standardized=True)
    e = call_err(FN, {"X": Xe, "y": y, "k": 2, "test_method": "split_nb", "args": {"force": True}, "seed": 1,
                      "pre_standardized": True, "ci": True})
    assert e.code == "invalid_input"

    # One holdout row: no draw has a holdout correlation.
    X9, y9 = linear(9, 3, 5, beta=(1.0,))
    raises_coded(
        "resample_failure_rate_exceeded",
        "resample failure rate exceeded: observed_holdout_corr=1.000 (= 100/100), observed_worker=0.000 "
        "(= 0/100), max_failure_rate=0.010",
        call, X=X9, y=y9, k=1, test_method="split_nb", args={"force": True}, seed=1, ci=True, n_boot=100, m_rate=0.94)

    # Weight concentrated on three rows: most draws are skipped.
    X30, y30 = linear(30, 4, 6)
    w = np.ones(30)
    w[:3] = 1000.0
    e = call_err(FN, {"X": X30, "y": y30, "k": 2, "test_method": "split_nb", "args": {"force": True}, "seed": 1, "ci": True,
                      "n_boot": 100, "weights": w})
    assert e.code == "resampling_degenerate"
    assert str(e).startswith("Resampling degenerate: ")
    assert list(vars(e)) == ["code", "skipped", "total", "skip_rate", "threshold"]
    assert e.total == 100 and e.threshold == 0.01
    assert e.skip_rate == e.skipped / 100 > 0.5


def test_same_record_bits_for_any_thread_count_and_budget():
    rng = np.random.default_rng(8)
    X, y = linear(100, 5, 8)
    w = rng.uniform(0.5, 2.0, size=100)

    def record():
        out = call(X=X, y=y, k=2, test_method="split_nb", args={"force": True}, seed=5, ci=True, n_boot=100, weights=w,
                   max_failure_rate=1.0)
        ci = out["ci"]
        return repr(
            [np.asarray(ci[f]).tobytes() if isinstance(ci[f], (list, np.ndarray)) else ci[f]
             for f in CI_FIELDS if f != "holdout_corr"] + [ci["holdout_corr"]])

    records = under_each_setting(record)
    assert len(set(records.values())) == 1
