"""The calls whose cost is dense products and symmetric eigenvalues, against
NumPy / SciPy doing the same arithmetic and against the scikit-learn split
loop, in the same process, on the same data.

Run by hand (not part of any test run), against a build of the module:

    PYTHONPATH=build/release/py python3 bench/bench_dense.py           # 1 thread and all cores
    PYTHONPATH=build/release/py python3 bench/bench_dense.py --quick
    PYTHONPATH=build/release/py python3 bench/bench_dense.py --only gate,score

To compare with another build, run the script once per build (PYTHONPATH
pointing at each) and compare the reference columns too: they tell how loaded
the machine was in each run. ZARNET_KERNELS=baseline in the environment times
the baseline kernel set on a CPU that has AVX2 + FMA (the header line names
the kernel set that ran).

Cases:
- gate: split_nb_gate against NumPy's standardize + Gram of the smaller side
  + eigvalsh (the stable rank), on 2,000 x 2,000, 5,000 x 500, 200 x 5,000.
- score: pls1_confirmatory_test(test_method="score") against the same test in
  NumPy / SciPy, on 2,000 x 2,000, 5,000 x 500, 1,000 x 500, 200 x 5,000.
- split_nb: pls1_confirmatory_test split_nb, k 2, 50 splits (force) on
  2,000 x 2,000 against scikit-learn's PLSRegression split loop.
- split_exact: pls1_confirmatory_test split_exact, k 2, 50 splits x 100
  versions (n_perm 99) on 1,000 x 500 (the primal route: the route rule
  keeps n-space for wider X; its 5,000 refits per call are batched); no peer.
- pls3: pls3_confirmatory_test split_exact, k 1, 10 splits, n_perm 99 on
  500 x 10,000 with q 20; no peer.

Each thread setting runs in its own subprocess, pinned with taskset to one
core or to all of them; ZARNET_NUM_THREADS and the peers' BLAS thread count
(threadpoolctl) are set to the same number. Each library is timed in its own block after a one-second
pause. Times are the best of several runs; ratio = peer / zarnet (above 1:
zarnet is faster).
"""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time

from _bench_common import best_time, latent_design, score_reference, sklearn_split_loop

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from _kernel_set import kernel_set  # noqa: E402  (the library's rule, written once with the tests)

GATE_CASES = [(2000, 2000), (5000, 500), (200, 5000)]
SCORE_CASES = [(2000, 2000), (5000, 500), (1000, 500), (200, 5000)]
SPLIT_NB_CASE = (2000, 2000, 2, 50)
SPLIT_EXACT_CASE = (1000, 500, 2, 50, 99)
PLS3_CASE = (500, 10000, 20, 10, 99)
ALL = ("gate", "score", "split_nb", "split_exact", "pls3")


def data(n, p, seed):
    X, latent, rng = latent_design(n, p, seed)
    return X, 0.3 * latent[:, 0] + rng.normal(size=n)


def zcall(name, **args):
    import _zarnet

    return _zarnet.call(name, args, lambda t, f: f)[0]


def gate_reference(X):
    """Stable rank of the standardized X: trace / largest eigenvalue of the
    Gram of the smaller side."""
    import numpy as np

    n, p = X.shape
    Z = (X - X.mean(0)) / X.std(0)
    G = Z.T @ Z if p < n else Z @ Z.T
    lam = np.linalg.eigvalsh(G)
    return np.trace(G) / lam[-1]


def peer_limits(threads):
    """threadpoolctl limits on the peers' BLAS (this library has none)."""
    from threadpoolctl import threadpool_limits

    return threadpool_limits(limits=threads)


def timed(fn, min_runs, min_seconds):
    time.sleep(1.0)
    return best_time(fn, min_runs, min_seconds)


def worker(threads, only, min_runs, min_seconds):
    import numpy as np  # noqa: F401
    from scipy.stats import chi2  # noqa: F401

    import _zarnet

    limits = peer_limits(threads)  # noqa: F841  (held for the whole run)
    rows = [dict(kernel_set=kernel_set())]
    if "gate" in only:
        for n, p in GATE_CASES:
            X, _ = data(n, p, n + p)
            zt = timed(lambda: zcall("split_nb_gate", X=X), min_runs, min_seconds)
            rt = timed(lambda: gate_reference(X), min_runs, min_seconds)
            sr = zcall("split_nb_gate", X=X)["stable_rank"]
            rows.append(dict(case=f"split_nb_gate {n} x {p}", zarnet=zt, peer=rt,
                             note=f"rel diff {abs(sr - gate_reference(X)) / abs(sr):.1e}"))
    if "score" in only:
        for n, p in SCORE_CASES:
            X, y = data(n, p, n + p + 1)
            zt = timed(lambda: zcall("pls1_confirmatory_test", X=X, y=y, test_method="score", seed=1),
                       min_runs, min_seconds)
            rt = timed(lambda: score_reference(X, y), min_runs, min_seconds)
            pz = zcall("pls1_confirmatory_test", X=X, y=y, test_method="score", seed=1)["pvalue"]
            pr = score_reference(X, y)[1]
            rows.append(dict(case=f"score {n} x {p}", zarnet=zt, peer=rt,
                             note=f"p {pz:.3e} vs {pr:.3e}"))
    if "split_nb" in only:
        n, p, k, b = SPLIT_NB_CASE
        X, y = data(n, p, 7)
        args = dict(X=X, y=y, k=k, test_method="split_nb", args={"n_splits": b, "force": True}, seed=1)
        zt = timed(lambda: zcall("pls1_confirmatory_test", **args), max(1, min_runs // 2), min_seconds)
        gt = timed(lambda: zcall("split_nb_gate", X=X), max(1, min_runs // 2), min_seconds)
        st = timed(lambda: sklearn_split_loop(X, y, k, b, 1), 1, 0.0)
        rows.append(dict(case=f"split_nb {n} x {p}, k {k}, {b} splits", zarnet=zt, peer=st,
                         note=f"gate alone {gt * 1e3:.0f} ms; peer: scikit-learn loop"))
    if "split_exact" in only:
        n, p, k, b, perms = SPLIT_EXACT_CASE
        X, y = data(n, p, 8)
        args = dict(X=X, y=y, k=k, test_method="split_exact", args={"n_splits": b, "n_perm": perms}, seed=1)
        zt = timed(lambda: zcall("pls1_confirmatory_test", **args), max(1, min_runs // 2), min_seconds)
        rows.append(dict(case=f"split_exact {n} x {p}, k {k}, {b} x {perms + 1}", zarnet=zt, peer=float("nan"),
                         note="no peer"))
    if "pls3" in only:
        n, p, q, b, perms = PLS3_CASE
        X, latent, rng = latent_design(n, p, 9)
        Y = latent[:, :1] @ rng.normal(size=(1, q)) + rng.normal(size=(n, q))
        args = dict(X=X, Y=Y, k=1, test_method="split_exact", args={"n_splits": b, "n_perm": perms}, seed=1)
        zt = timed(lambda: zcall("pls3_confirmatory_test", **args), 1, min_seconds)
        rows.append(dict(case=f"pls3 split_exact {n} x {p}, q {q}, {b} x {perms + 1}", zarnet=zt,
                         peer=float("nan"), note="no peer"))
    print(json.dumps(rows))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--worker", type=int, help=argparse.SUPPRESS)
    ap.add_argument("--only", default=",".join(ALL), help="comma-separated cases out of " + ", ".join(ALL))
    ap.add_argument("--min-runs", type=int, default=3)
    ap.add_argument("--min-seconds", type=float, default=1.0)
    ap.add_argument("--quick", action="store_true", help="1 run / 0 s per measurement")
    args = ap.parse_args()
    if args.quick:
        args.min_runs, args.min_seconds = 1, 0.0
    only = set(args.only.split(","))
    if args.worker is not None:
        worker(args.worker, only, args.min_runs, args.min_seconds)
        return
    cores = os.cpu_count() or 1
    print(f"dense products and eigenvalues vs NumPy / SciPy / scikit-learn; {cores} cores; "
          f"best of >= {args.min_runs} runs; load {os.getloadavg()[0]:.1f}")
    for threads, label in ((1, "1 thread (core 0)"), (cores, "all cores")):
        env = dict(os.environ)
        env["ZARNET_NUM_THREADS"] = str(threads)
        for var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS"):
            env[var] = str(threads)
        pin = ["taskset", "-c", "0" if threads == 1 else f"0-{cores - 1}"]
        out = subprocess.run([*pin, sys.executable, os.path.abspath(__file__), "--worker", str(threads), "--only",
                              args.only, "--min-runs", str(args.min_runs), "--min-seconds", str(args.min_seconds)],
                             env=env, check=True, capture_output=True, text=True).stdout
        rows = json.loads(out.strip().splitlines()[-1])
        kernel_set = rows.pop(0)["kernel_set"]
        print(f"\n{label}; kernel set {kernel_set}; load {os.getloadavg()[0]:.1f}")
        print(f"  {'case':<46} {'zarnet ms':>10} {'peer ms':>10} {'ratio':>7}  note")
        for r in rows:
            ratio = r["peer"] / r["zarnet"] if r["peer"] == r["peer"] else float("nan")
            print(f"  {r['case']:<46} {r['zarnet'] * 1e3:10.1f} {r['peer'] * 1e3:10.1f} {ratio:7.2f}x  {r['note']}")


if __name__ == "__main__":
    main()
