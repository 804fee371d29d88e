"""The choice-of-k functions end to end from Python, used as a new user
would: spls1_find_keep_optimal (the record, the choice it reports, the
refusals, the progress line on standard error), the four find-k functions and
the k modes of pls1_fit (records, the selection they make on data with a known
number of components, the rerouted warning, the strict refusals), and
reproducibility of all of them across threads, memory budgets and seeds."""

import dataclasses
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


# ---------------------------------------------------------------------------
# The four find-k functions and the k modes of pls1_fit.

OPTIMAL_FIELDS = ["k_star", "selector", "cv_scores", "cv_scores_se", "bic_scores", "pvalues", "diagnostic",
                  "seed", "n_eff", "stable_rank"]
SEQUENCE_FIELDS = ["k_star", "pvalues", "test_method", "alpha", "seed", "n_eff", "stable_rank"]
# Small permutation and split counts keep the sequences to a fraction of a second.
QUICK = {"n_perm": 39, "n_splits": 4}


def two_components(n=80, p=10, seed=12):
    """Two strong latent components driving y equally, the first carried by
    p - 2 columns and the second by 2: after standardization one PLS1
    component is dominated by the first, so the second is needed too."""
    rng = np.random.default_rng(seed)
    t = rng.normal(size=(n, 2))
    load = np.zeros((p, 2))
    load[: p - 2, 0] = rng.uniform(1.0, 2.0, size=p - 2)
    load[p - 2:, 1] = rng.uniform(1.0, 2.0, size=2)
    X = t @ load.T + 0.3 * rng.normal(size=(n, p)) + rng.uniform(-3, 3, size=p)
    y = t.sum(axis=1) + 0.3 * rng.normal(size=n) + 5.0
    return X, y


def low_rank(n=30, p=5, seed=23):
    """Columns that are (nearly) copies of one: the split_nb gate fires."""
    rng = np.random.default_rng(seed)
    base = rng.normal(size=(n, 1))
    X = np.repeat(base, p, axis=1) * np.arange(1, p + 1) + 1e-6 * rng.normal(size=(n, p))
    return X, base[:, 0] + rng.normal(size=n)


def fields(res):
    return [f for f in res.__dataclass_fields__]


def test_records_and_the_selection_nested_in_pls1_fit():
    X, y = two_components()
    opt = run("pls1_find_k_optimal", X=X, y=y, k_max=4, diagnostic="split_exact", args=QUICK, seed=3)
    assert type(opt).__name__ == "FindKOptimalResult" and fields(opt) == OPTIMAL_FIELDS
    assert opt.selector == "r2_se" and opt.diagnostic == "split_exact" and opt.seed == 3
    assert list(dict(opt.cv_scores)) == [1, 2, 3, 4] and list(dict(opt.cv_scores_se)) == [1, 2, 3, 4]
    assert opt.bic_scores is None and opt.stable_rank is None
    assert len(opt.pvalues) == opt.k_star and opt.n_eff == 80.0
    bic = run("pls1_find_k_optimal", X=X, y=y, k_max=4, selector="bic", seed=3)
    assert bic.cv_scores is None and bic.cv_scores_se is None and list(dict(bic.bic_scores)) == [1, 2, 3, 4]
    assert bic.pvalues is None and bic.diagnostic is None

    seq = run("pls1_find_k_sequence", X=X, y=y, k_max=4, test_method="split_exact", args=QUICK, seed=3)
    assert type(seq).__name__ == "FindKSequenceResult" and fields(seq) == SEQUENCE_FIELDS
    assert seq.test_method == "split_exact" and seq.alpha == 0.05 and seq.seed == 3 and len(seq.pvalues) == 4

    fit = run("pls1_fit", X=X, y=y, k="sequence", k_max=4,
              find_k_args={"test_method": "split_exact", "args": QUICK}, seed=3)
    assert type(fit).__name__ == "PLS1Result"
    assert type(fit.selection_result).__name__ == "FindKSequenceResult"
    assert fields(fit.selection_result) == SEQUENCE_FIELDS and fit.k_used == fit.selection_result.k_star


@pytest.mark.parametrize("mode, direct, find_k_args", [
    ("optimal", "pls1_find_k_optimal", {}),
    ("optimal", "pls1_find_k_optimal", {"selector": "bic"}),
    ("optimal", "pls1_find_k_optimal", {"diagnostic": "e"}),
    ("sequence", "pls1_find_k_sequence", {"test_method": "split_exact", "args": QUICK}),
    ("sequence", "pls1_find_k_sequence", {"test_method": "e"}),
])
def test_two_latent_components_are_found_and_a_mode_is_its_direct_call_plus_a_fit(mode, direct, find_k_args):
    X, y = two_components()
    w = np.random.default_rng(5).uniform(0.5, 2.0, size=X.shape[0])
    for weights in (None, w):
        fit = run("pls1_fit", X=X, y=y, k=mode, k_max=4, find_k_args=find_k_args, seed=8, weights=weights)
        sel = run(direct, X=X, y=y, k_max=4, seed=8, weights=weights, **find_k_args)
        assert sel.k_star == 2
        assert _same_bits(fit.selection_result, sel)
        plain = run("pls1_fit", X=X, y=y, k=2, weights=weights)
        assert _same_bits(dataclasses.replace(fit, selection_result=None), plain)


def test_keep_equal_to_p_is_the_dense_form():
    X, y = two_components()
    p = X.shape[1]
    for dense, sparse, extra in [
        ("pls1_find_k_optimal", "spls1_find_k_optimal", {"diagnostic": "split_exact", "args": QUICK}),
        ("pls1_find_k_sequence", "spls1_find_k_sequence", {"test_method": "split_exact", "args": QUICK}),
    ]:
        a = run(dense, X=X, y=y, k_max=3, seed=4, **extra)
        b = run(sparse, X=X, y=y, k_max=3, keep=p, seed=4, **extra)
        assert _same_bits(a, b)
    # A smaller keep is a different, sparse search.
    s = run("spls1_find_k_sequence", X=X, y=y, k_max=3, keep=2, test_method="e", seed=4)
    assert s.test_method == "e" and len(s.pvalues) == 3


def test_a_firing_split_nb_is_rerouted_with_one_warning():
    X, y = low_rank()
    res, warnings = zn.call("pls1_find_k_sequence", dict(X=X, y=y, k_max=2, test_method="split_nb",
                                                         args={"n_splits": 4}, seed=1), make_result)
    assert res.test_method == "split_exact" and res.stable_rank < 3
    assert len(warnings) == 1
    w = warnings[0]
    assert w["kind"] == "rerouted" and w["requested"] == "split_nb" and w["actual"] == "split_exact"
    assert w["n_perm"] == 1000 and w["stable_rank"] == res.stable_rank and w["n_eff"] == 30.0
    # The same reroute of the optimal mode's diagnostic warns the same way,
    # and pls1_fit passes the warning on.
    res, warnings = zn.call("pls1_find_k_optimal", dict(X=X, y=y, k_max=2, diagnostic="split_nb",
                                                        args={"n_splits": 4}, seed=1), make_result)
    assert res.diagnostic == "split_exact" and len(warnings) == 1 and warnings[0]["n_perm"] == 1000
    fit, warnings = zn.call("pls1_fit", dict(X=X, y=y, k="optimal", k_max=2,
                                             find_k_args={"diagnostic": "split_nb", "args": {"n_splits": 4}},
                                             seed=1), make_result)
    assert fit.selection_result.diagnostic == "split_exact" and len(warnings) == 1
    # Forced, split_nb runs; auto never warns, whatever it ran.
    res = run("pls1_find_k_sequence", X=X, y=y, k_max=2, test_method="split_nb",
              args={"n_splits": 4, "force": True}, seed=1)
    assert res.test_method == "split_nb"
    X, y = low_rank(n=260, p=6)  # n_eff >= 250: auto asks the gate, which fires
    res = run("pls1_find_k_sequence", X=X, y=y, k_max=2, args=QUICK, seed=1)
    assert res.test_method == "split_exact" and res.stable_rank < 3


NO_REJECTION = ("no component to fit: pls1_find_k_sequence rejected no component at alpha {} (all p-values "
                ">= alpha). Call pls1_find_k_sequence directly and pass an explicit integer k to fit anyway.")
NO_COMPONENT = ("no component to fit: pls1_find_k_optimal returned k_star = 0 because the full-data fit cannot "
                "extract a first component (y is constant, or orthogonal to X up to rounding). Pass an explicit "
                "integer k to get the k_used = 0 zero model anyway.")


@pytest.mark.parametrize("alpha, printed", [(None, "0.05"), (0.01, "0.01"), (0.001, "0.001"), (0.03, "0.03")])
def test_sequence_without_rejection(alpha, printed):
    # 19 permutations cannot give a p-value below 1/20 = 0.05: nothing is
    # rejected at these levels, whatever the data.
    X, y = two_components(n=40)
    args = {"test_method": "split_exact", "args": {"n_perm": 19, "n_splits": 3}}
    if alpha is not None:
        args["alpha"] = alpha
    refused("sequence_no_rejection", NO_REJECTION.format(printed), "pls1_fit", X=X, y=y, k="sequence", k_max=2,
            find_k_args=args, seed=2)
    direct = dict(args)
    res = run("pls1_find_k_sequence", X=X, y=y, k_max=2, seed=2, **direct)
    assert res.k_star == 0 and res.alpha == (0.05 if alpha is None else alpha)


def test_optimal_without_component():
    X, _ = two_components(n=40)
    flat = np.full(40, 3.0)
    refused("optimal_no_component", NO_COMPONENT, "pls1_fit", X=X, y=flat, k="optimal", k_max=3, seed=2)
    # No test runs, but split_nb still asks its gate (which fires on this
    # design: two column blocks) and reports the reroute.
    res, warnings = zn.call("pls1_find_k_optimal", dict(X=X, y=flat, k_max=3, diagnostic="split_nb",
                                                        args={"n_splits": 4}, seed=2), make_result)
    assert res.k_star == 0 and len(res.pvalues) == 0 and len(dict(res.cv_scores)) == 0
    assert res.diagnostic == "split_exact" and res.stable_rank < 3
    assert [w["actual"] for w in warnings] == ["split_exact"]
    forced = run("pls1_find_k_optimal", X=X, y=flat, k_max=3, diagnostic="split_nb",
                 args={"n_splits": 4, "force": True}, seed=2)
    assert forced.diagnostic == "split_nb" and forced.stable_rank == res.stable_rank


@pytest.mark.parametrize("fn, extra, code, message", [
    # The getters, in argument order, before anything else.
    ("pls1_find_k_optimal", dict(k_max=-1, selector="nope"), "invalid_argument", None),
    ("pls1_find_k_sequence", dict(k_max=2, alpha="x", test_method="score"), "invalid_argument", None),
    ("pls1_find_k_optimal", dict(k_max=2, verbose=1, selector="nope"), "invalid_argument",
     "verbose must be a bool, got 1"),
    # The runner's checks before the core's (k_max > p).
    ("pls1_find_k_optimal", dict(k_max=99, selector="R2_SE"), "invalid_args", "unknown selector: R2_SE"),
    ("pls1_find_k_optimal", dict(k_max=99, selector="bic", args={"n_folds": 10}), "invalid_args",
     "selector='bic' does not accept arg 'n_folds'"),
    ("pls1_find_k_optimal", dict(k_max=99, diagnostic="split_nb", args={"n_perm": 500}), "invalid_args",
     "args['n_perm'] only valid for diagnostic in {raw_perm, split_exact}"),
    ("pls1_find_k_sequence", dict(k_max=99, test_method="raw_perm", args={"n_folds": 3}), "invalid_args",
     "method='sequence' does not accept arg 'n_folds'; allowed: ['n_perm']"),
    ("pls1_find_k_sequence", dict(k_max=99, test_method="split_exact", args={"n_perm": -1}), "invalid_args",
     "args['n_perm'] for test_method='split_exact' must be a non-negative whole number, got -1"),
    # alpha after the method and its keys, before their values and the core.
    ("pls1_find_k_sequence", dict(k_max=99, alpha=float("nan"), args={"n_perm": -1}), "invalid_args",
     "alpha must satisfy 0 < alpha < 1, got NaN"),
    ("pls1_find_k_sequence", dict(k_max=2, alpha=2.0, test_method="raw_perm", args={"n_folds": 3}), "invalid_args",
     "method='sequence' does not accept arg 'n_folds'; allowed: ['n_perm']"),
    ("spls1_find_k_sequence", dict(k_max=99, keep=0, alpha=-1), "invalid_args",
     "alpha must satisfy 0 < alpha < 1, got -1"),
    ("pls1_find_k_sequence", dict(k_max=2, alpha=1.0, test_method="e"), "invalid_args",
     "alpha must satisfy 0 < alpha < 1, got 1"),
    ("pls1_fit", dict(k="sequence", k_max=99, find_k_args={"alpha": 2.0}), "invalid_args",
     "alpha must satisfy 0 < alpha < 1, got 2"),
    ("pls1_fit", dict(k="sequence", k_max=2, find_k_args={"alpha": float("inf"), "test_method": "e"}), "invalid_args",
     "alpha must satisfy 0 < alpha < 1, got inf"),
    ("pls1_fit", dict(k="sequence", k_max=2, find_k_args={"alpha": 0, "test_method": "split_nb"}), "invalid_args",
     "alpha must satisfy 0 < alpha < 1, got 0"),
    # Then the core: keep before k_max, k_max before the diagnostic, that before the weights.
    ("spls1_find_k_sequence", dict(k_max=99, keep=0), "invalid_argument",
     "invalid argument: keep must be >= 1 (keep=0 would produce an empty component)"),
    ("pls1_find_k_sequence", dict(k_max=99, weights=np.ones(3)), "k_exceeds_max", None),
    ("pls1_find_k_optimal", dict(k_max=2, diagnostic="auto", weights=np.ones(3)), "invalid_argument",
     "invalid argument: diagnostic does not accept 'auto'"),
    ("pls1_find_k_optimal", dict(k_max=2, weights=-np.ones(40)), "invalid_weights", None),
])
def test_refusals_in_order(fn, extra, code, message):
    X, y = two_components(n=40)
    refused(code, message, fn, X=X, y=y, seed=1, **extra)


def _find_k_cases():
    X, y = two_components(n=240, p=40, seed=7)
    w = np.random.default_rng(9).uniform(0.3, 2.0, size=240)
    base = dict(X=X, y=y, k_max=3, seed=31, weights=w)
    return [
        ("pls1_find_k_optimal", dict(base, diagnostic="split_exact", args=QUICK)),
        ("spls1_find_k_optimal", dict(base, keep=5, selector="r2_max", diagnostic="e")),
        ("pls1_find_k_sequence", dict(base, test_method="split_exact", args=QUICK)),
        ("spls1_find_k_sequence", dict(base, keep=5, test_method="raw_perm", args={"n_perm": 39})),
        ("pls1_fit", dict(base, k="optimal", find_k_args={"diagnostic": "raw_perm", "args": {"n_perm": 19}})),
        ("pls1_fit", dict(base, k="sequence", find_k_args={"test_method": "split_exact", "args": QUICK})),
    ]


def test_find_k_bits_are_identical_under_threads_and_memory_budgets():
    cases = _find_k_cases()
    seen = under_each_setting(lambda: tuple(_canon(run(fn, **args)) for fn, args in cases))
    assert len(set(seen.values())) == 1, seen


def test_unseeded_selections_are_reproduced_from_their_seed():
    X, y = two_components(n=50, p=6)
    for fn, extra in [("pls1_find_k_optimal", dict(diagnostic="e")),
                      ("pls1_find_k_sequence", dict(test_method="split_exact", args=QUICK))]:
        first = run(fn, X=X, y=y, k_max=3, **extra)
        assert _same_bits(run(fn, X=X, y=y, k_max=3, seed=first.seed, **extra), first)
    fit = run("pls1_fit", X=X, y=y, k="optimal", k_max=3)
    again = run("pls1_fit", X=X, y=y, k="optimal", k_max=3, seed=fit.selection_result.seed)
    assert _same_bits(fit, again)


def _canon(v):
    """A hashable form of a result in which doubles are compared by bits."""
    if dataclasses.is_dataclass(v) and not isinstance(v, type):
        return (type(v).__name__,) + tuple((f.name, _canon(getattr(v, f.name))) for f in dataclasses.fields(v))
    if isinstance(v, np.ndarray):
        return (v.dtype.str, v.shape, np.ascontiguousarray(v).tobytes())
    if isinstance(v, float):
        return struct.pack("<d", v)
    if isinstance(v, dict):
        return tuple((k, _canon(x)) for k, x in v.items())
    if isinstance(v, (list, tuple)):
        return tuple(_canon(x) for x in v)
    return v


def _same_bits(a, b):
    return _canon(a) == _canon(b)
