"""Reference counts, lifetimes and concurrent calls."""

import gc
import os
import sys
import threading

import numpy as np
import pytest

import _zarnet as zn
from conftest import as_dict, as_pair, fit_args


def refcounts(objs):
    gc.collect()
    return [sys.getrefcount(o) for o in objs]


def test_reference_counts_unchanged_over_many_calls():
    X = np.arange(40.0).reshape(10, 4) ** 1.3
    Xi = np.arange(40, dtype=np.int32).reshape(10, 4)
    Xs = np.asfortranarray(X)[::2]
    w = np.linspace(1.0, 2.0, 10)
    wl = list(range(1, 11))
    nested = {"a": [X, Xi], "b": (1, 2.5)}
    make = lambda t, f: f  # noqa: E731

    class Refuse(Exception):
        pass

    def refuse(t, f):
        raise Refuse()

    objs = [X, Xi, Xs, w, wl, nested, make, refuse]
    before = refcounts(objs)
    for _ in range(1000):
        zn.call("preprocess", {"X": X, "Y": Xi[:, :2], "weights": w}, make)
        zn.call("preprocess", {"X": Xi, "weights": wl}, make)
        zn.call("preprocess", {"X": Xs}, make)
        with pytest.raises(zn.ZarnetException):  # refused by the binding layer
            zn.call("preprocess", {"X": nested}, make)
        with pytest.raises(zn.ZarnetException):  # refused by the intake, after X was taken
            zn.call("preprocess", {"X": X, "Y": Xi, "weights": [1j]}, make)
        with pytest.raises(Refuse):
            zn.call("preprocess", {"X": X, "weights": w}, refuse)
    assert refcounts(objs) == before


def test_result_arrays_release_their_buffers():
    X = np.arange(40.0).reshape(10, 4) ** 1.3
    r, _ = zn.call("preprocess", {"X": X}, as_dict)
    owner = r["X_std"].base
    # The array, `owner` and the argument of getrefcount.
    assert sys.getrefcount(owner) == 3
    del r
    gc.collect()
    # Only `owner` is left: dropping it frees the buffer.
    assert sys.getrefcount(owner) == 2


def run_fit(X, y, k):
    r, w = zn.call("pls1_fit", fit_args(X, y, k=k), as_dict)
    return r, w


def test_concurrent_calls_match_sequential_ones():
    rng = np.random.default_rng(11)
    jobs = []
    for i in range(8):
        X = rng.normal(size=(60 + i, 6))
        if i % 2:
            X = np.asfortranarray(X)
        y = X[:, 0] - X[:, 1] + 0.1 * rng.normal(size=len(X))
        jobs.append((X, y, 1 + i % 3))

    def one(job):
        X, y, k = job
        return run_fit(X, y, k)[0]

    expected = [one(job) for job in jobs]
    results = [[None] * 8 for _ in range(8)]
    errors = []
    barrier = threading.Barrier(8)

    def worker(t):
        try:
            barrier.wait()
            for rep in range(8):
                j = (t + rep) % 8
                results[t][rep] = (j, one(jobs[j]))
        except BaseException as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(8)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    for row in results:
        for j, got in row:
            for key, value in expected[j].items():
                if isinstance(value, np.ndarray):
                    assert np.array_equal(got[key], value), key
                else:
                    assert got[key] == value, key


FIRST_USE_SCRIPT = r"""
import dataclasses, threading
import numpy as np
import _zarnet as zn

@dataclasses.dataclass
class Opt:
    a: int = 1

X = np.arange(12.0).reshape(4, 3) ** 2
barrier = threading.Barrier(8)
out, errors = [None] * 8, []

def worker(i):
    try:
        barrier.wait()
        # The first calls create the cached Mapping type and NumPy's
        # interface table while other threads wait for them.
        try:
            zn.call("preprocess", {"Y": X.astype(np.int32), "X": Opt()}, lambda t, f: f)
        except zn.ZarnetException as e:
            assert str(e) == "X must be a numeric matrix, got a record", str(e)
        out[i] = zn.call("preprocess", {"X": X}, lambda t, f: f)[0]["X_mean"].tolist()
    except BaseException as e:
        errors.append(repr(e))

threads = [threading.Thread(target=worker, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
assert not errors, errors
assert all(o == out[0] for o in out), out
print("ok")
"""


def test_first_use_from_many_threads_in_a_fresh_interpreter():
    import subprocess

    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", FIRST_USE_SCRIPT], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        assert done.stdout.strip() == "ok"


OUT_OF_MEMORY_SCRIPT = r"""
import resource, sys
import numpy as np
import _zarnet as zn

X = np.ones((2_000_000, 10))
X[::2] = 2.0
zn.call("preprocess", {"X": X[:10]}, lambda t, f: f)  # creates the cached objects
before = sys.getrefcount(X)
with open("/proc/self/status") as f:
    vm = [int(l.split()[1]) * 1024 for l in f if l.startswith("VmSize")][0]
soft, hard = resource.getrlimit(resource.RLIMIT_AS)
# Room for small blocks, not for the 160 MB standardized copy of X.
resource.setrlimit(resource.RLIMIT_AS, (vm + 100 * 2**20, hard))
try:
    zn.call("preprocess", {"X": X}, lambda t, f: f)
    print("no error")
except MemoryError:
    print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (soft, hard))
assert sys.getrefcount(X) == before
r = zn.call("preprocess", {"X": X[:1000]}, lambda t, f: f)[0]
assert r["X_mean"].tolist() == [1.5] * 10
print("ok")
"""


@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer's allocator aborts instead")
def test_exhausted_memory_is_a_memory_error():
    import subprocess

    done = subprocess.run([sys.executable, "-c", OUT_OF_MEMORY_SCRIPT], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["MemoryError", "ok"]
