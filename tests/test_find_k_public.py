"""spls1_find_keep_optimal end to end from Python, used as a new user would:
the record, the choice it reports, the refusals, the progress line on
standard error and reproducibility across threads, memory budgets and seeds."""

import struct

import numpy as np
import pytest

import _zarnet as zn

from _records import make_result, refused, run, synthetic
from conftest import under_each_setting

FN = "spls1_find_keep_optimal"


def one_column(n=120, p=16, seed=3):
    """y driven by column 0 only; the other columns are noise."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, p)) + np.arange(p)
    y = 2.0 * X[:, 0] + 0.3 * rng.normal(size=n) + 1.0
    return X, y


def test_record_and_the_choice_it_reports():
    X, y = synthetic(90, 13, seed=5)
    res = run(FN, X=X, y=y, k=2, seed=11)
    assert type(res).__name__ == "FindKeepOptimalResult"
    assert [f for f in res.__dataclass_fields__] == [
        "keep_star", "k", "cv_scores", "cv_scores_se", "keep_grid", "seed", "n_eff"]
    assert list(res.keep_grid) == [1, 2, 4, 8, 13]
    assert res.k == 2 and res.seed == 11 and res.n_eff == 90.0
    scores, se = dict(res.cv_scores), dict(res.cv_scores_se)
    assert list(scores) == [1, 2, 4, 8, 13] and list(se) == [1, 2, 4, 8, 13]
    # The sparsest keep within one standard error of the best mean.
    best = max(scores, key=lambda keep: scores[keep])
    bar = scores[best] - se[best]
    assert res.keep_star == min(keep for keep in scores if scores[keep] >= bar)


def test_one_driving_column_and_a_constant_response():
    X, y = one_column()
    assert run(FN, X=X, y=y, k=1, seed=2).keep_star == 1
    # A response no component explains: nothing selected, the seed reported.
    res = run(FN, X=X, y=np.full(X.shape[0], 4.0), k=2, seed=99)
    assert res.keep_star == 0
    assert len(res.cv_scores) == 0 and len(res.cv_scores_se) == 0 and len(res.keep_grid) == 0
    assert res.seed == 99


def test_weights_and_n_folds():
    X, y = synthetic(60, 6, seed=8)
    w = np.random.default_rng(1).uniform(0.5, 2.0, size=60)
    res = run(FN, X=X, y=y, k=1, seed=4, weights=w, args={"n_folds": 3})
    assert res.n_eff == pytest.approx(w.sum() ** 2 / (w ** 2).sum(), rel=1e-12)
    # Three folds give other scores than the default five.
    five = run(FN, X=X, y=y, k=1, seed=4, weights=w)
    assert dict(five.cv_scores) != dict(res.cv_scores)


@pytest.mark.parametrize("extra, code, message", [
    (dict(k=0), "invalid_argument", "invalid argument: k must be >= 1"),
    (dict(k=7), "k_exceeds_max", None),
    (dict(k=1, args={"n_fold": 3}), "invalid_args",
     "method='keep_optimal' does not accept arg 'n_fold'; allowed: ['n_folds']"),
    (dict(k=1, args={"n_folds": "three"}), "invalid_args", None),
    (dict(k=1, weights=np.ones(5)), "invalid_weights", None),
    (dict(k=1, verbose=1), "invalid_argument", None),
])
def test_refusals(extra, code, message):
    X, y = synthetic(30, 6, seed=2)
    err = refused(code, message, FN, X=X, y=y, **extra)
    if extra.get("args", {}).get("n_folds") == "three":
        assert str(err).startswith("args['n_folds'] for method='keep_optimal' ")


LINE = "spls1_find_keep_optimal: sweeping keep grid [1, 2, 4, 5] at fixed k={}\n"


@pytest.mark.parametrize("n, k, verbose, line", [
    (20, 2, True, LINE.format(2)),
    (20, 2, False, ""),
    (2, 1, True, LINE.format(1)),   # written, then the leave-one-out refusal
    (20, 0, True, ""),              # k = 0 fails before the line
])
def test_progress_line_on_standard_error(capfd, n, k, verbose, line):
    X, y = synthetic(20, 5, seed=1)
    X, y = X[:n], y[:n]
    try:
        zn.call(FN, dict(X=X, y=y, k=k, seed=1, verbose=verbose), make_result)
        ok = True
    except zn.ZarnetException as e:
        ok = False
        if n == 2:
            assert "leave-one-out" in str(e)
    captured = capfd.readouterr()
    assert captured.err == line
    assert captured.out == ""
    assert ok == (n == 20 and k > 0)


def _bits(res):
    def f(x):
        return struct.pack("<d", x)
    return (res.keep_star, res.k, tuple((k, f(v)) for k, v in dict(res.cv_scores).items()),
            tuple((k, f(v)) for k, v in dict(res.cv_scores_se).items()), tuple(res.keep_grid), res.seed,
            f(res.n_eff))


def test_bit_identical_under_threads_and_memory_budgets():
    X, y = synthetic(300, 600, seed=21)
    X[:, 5] += 1e6  # every fold goes through the refill as well
    w = np.random.default_rng(2).uniform(0.2, 2.0, size=300)
    seen = set(under_each_setting(lambda: _bits(run(FN, X=X, y=y, k=3, seed=17, weights=w))).values())
    assert len(seen) == 1


def test_unseeded_call_is_reproduced_from_its_seed():
    X, y = synthetic(50, 9, seed=4)
    first = run(FN, X=X, y=y, k=2)
    again = run(FN, X=X, y=y, k=2, seed=first.seed)
    assert _bits(first) == _bits(again)
