"""split_nb with one component (the no-refit route) gives the same bits for
every thread count and memory budget, weighted and unweighted."""

import os
import struct

import numpy as np

import _zarnet as zn
from conftest import as_pair


def bits(v):
    return None if v is None else struct.pack("<d", v)


def test_split_nb_k1_bits_across_threads_and_budgets():
    rng = np.random.default_rng(11)
    X = rng.normal(size=(50, 120))
    y = 0.5 * X[:, 4] + rng.normal(size=50)
    w = np.linspace(0.5, 2.0, 50)
    saved = {k: os.environ.get(k) for k in ("ZARNET_NUM_THREADS", "ZARNET_MEMORY_BUDGET")}
    try:
        for weights in (None, w):
            first = None
            for threads in ("1", "2", "8"):
                for budget in ("0", "1K", None):
                    os.environ["ZARNET_NUM_THREADS"] = threads
                    if budget is None:
                        os.environ.pop("ZARNET_MEMORY_BUDGET", None)
                    else:
                        os.environ["ZARNET_MEMORY_BUDGET"] = budget
                    args = dict(X=X, y=y, k=1, test_method="split_nb", args={"n_splits": 30, "force": True}, seed=9)
                    if weights is not None:
                        args["weights"] = weights
                    (_, fields), _ = zn.call("pls1_confirmatory_test", args, as_pair)
                    got = (bits(fields["pvalue"]), bits(fields["statistic"]), bits(fields["rho_hat"]))
                    if first is None:
                        first = got
                    assert got == first, (threads, budget, weights is not None)
    finally:
        for k, v in saved.items():
            if v is None:
                os.environ.pop(k, None)
            else:
                os.environ[k] = v
