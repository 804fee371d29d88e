"""split_nb with one component (the no-refit route) gives the same bits for
every thread count and memory budget, weighted and unweighted."""

import struct

import numpy as np

import _zarnet as zn
from conftest import as_pair, under_each_setting


def bits(v):
    return None if v is None else struct.pack("<d", v)


def test_split_nb_k1_bits_across_threads_and_budgets():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(50, 120))
    y = 0.5 * X[:, 4] + rng.normal(size=50)
    w = np.linspace(0.5, 2.0, 50)
    for weights in (None, w):
        def record():
            args = dict(X=X, y=y, k=1, test_method="split_nb", args={"n_splits": 30, "force": True}, seed=9)
            if weights is not None:
                args["weights"] = weights
            (_, fields), _ = zn.call("pls1_confirmatory_test", args, as_pair)
            return (bits(fields["pvalue"]), bits(fields["statistic"]), bits(fields["rho_hat"]))

        results = under_each_setting(record)
        first = results[("1", "0")]
        for (threads, budget), got in results.items():
            assert got == first, (threads, budget, weights is not None)
