"""Out of memory at any allocation: every call ends in its result or in
MemoryError, never in a crash or a hang, and leaves the process able to make
the same call again with the same result.

An injector preloaded into a child interpreter (failalloc.c) refuses the n-th
allocation of one call, for n = 1, 2, ... past the call's last allocation
(see _failalloc.py for the child side). One-call sweeps of the fitting
functions run by default. The inference functions (every route of the
confirmatory tests, the choice of k, the permutation nulls, rotation
stability) are swept with one thread and with a pool of several, where a
unit that fails cancels the units running beside it; by default only their
first allocations are tried, all of them with ZARNET_ALLOC_SWEEP=full. The
first call of a process needs one child per n, so by default only its first
allocations are tried (the runtime's first-time setup lies among them); set
ZARNET_ALLOC_SWEEP=full for every allocation of the first call of each
function, with and without a dedicated pool.
"""

import concurrent.futures
import json
import textwrap
import os
import pathlib
import platform
import shutil
import subprocess
import sys

import pytest

import _zarnet as zn

HERE = pathlib.Path(__file__).resolve().parent
FULL = os.environ.get("ZARNET_ALLOC_SWEEP") == "full"

ONE_CALL = ["pls1_fit", "pls1_fit_weighted", "pls1_fit_wide", "pls3_fit", "plssvd_fit", "pls3_fit_dc",
            "pls3_fit_tall", "spls3_fit", "preprocess", "rotate", "rotate_model", "spls1_fit", "pls1_predict",
            "pls3_transform"]
FIRST_CALL = ["pls1_fit", "pls3_fit", "spls3_fit", "preprocess", "rotate"]

# One scenario per inference function and route (see _failalloc.py).
INFERENCE = [
    "conf_split_nb_k2", "conf_split_nb_k2_ci", "conf_split_nb_k1", "conf_split_nb_k1_pending",
    "conf_split_nb_weighted", "conf_split_nb_rerouted", "conf_split_exact_k1", "conf_split_exact_k1_ci",
    "conf_split_exact_k1_pending", "conf_split_exact_k2", "conf_split_exact_k2_ci", "conf_split_exact_nspace",
    "conf_split_exact_gramp", "conf_auto", "conf_score", "conf_score_blocks", "conf_e", "conf_raw_perm_k1", "conf_raw_perm_k2",
    "conf_raw_perm_k2_weighted", "conf_raw_perm_dual", "conf_raw_perm_nspace", "conf_raw_perm_gramp",
    "split_nb_gate", "split_nb_gate_wide_blocks", "split_nb_gate_tall_blocks", "split_nb_gate_weighted", "pls3_split_nb", "pls3_split_exact", "pls3_split_exact_nspace",
    "find_k_optimal", "find_k_optimal_bic", "find_k_sequence", "find_k_sequence_split_exact",
    "spls1_find_k_optimal", "spls1_find_k_sequence", "spls1_find_keep_optimal", "pls1_fit_k_optimal",
    "pls1_fit_k_sequence", "perm_null", "perm_null_nspace", "perm_null_gramp", "perm_alpha",
    "rotation_stability",
]
# The default suite tries this many allocations of each inference call.
SHORT_SWEEP = 40
# A full sweep runs in children of this many allocations each, so that a hang
# is caught by one child's timeout.
CHUNK = 2000


# Under a sanitizer (scripts/pytest_asan.sh preloads its runtimes) the
# injector is built to sit in front of the sanitizer's allocator.
SANITIZER = "libasan" in os.environ.get("LD_PRELOAD", "")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    if sys.platform != "linux" or platform.libc_ver()[0] != "glibc":
        pytest.skip("the allocation injector needs glibc")
    if os.environ.get("LD_PRELOAD") and not SANITIZER:
        pytest.skip("another library is preloaded")
    out = tmp_path_factory.mktemp("failalloc") / "libfailalloc.so"
    if SANITIZER:
        cxx = shutil.which("c++") or shutil.which("g++")
        if cxx is None:
            pytest.skip("no C++ compiler for the allocation injector")
        cmd = [cxx, "-x", "c++", "-std=c++17", "-DFAILALLOC_NEXT", "-O2", "-shared", "-fPIC", "-o", str(out),
               str(HERE / "failalloc.c"), "-ldl"]
    else:
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc is None:
            pytest.skip("no C compiler for the allocation injector")
        cmd = [cc, "-O2", "-shared", "-fPIC", "-o", str(out), str(HERE / "failalloc.c")]
    subprocess.run(cmd, check=True)
    return out


def run_child(shim, args, threads=None, timeout=120):
    """Runs _failalloc.py; returns (records, returncode, stderr). A child that
    hangs (a spin that never ends) is killed and reported as rc None."""
    env = dict(os.environ)
    if SANITIZER:
        # The injector comes first and forwards to the sanitizer's allocator;
        # a huge request returns NULL (then bad_alloc) instead of aborting.
        env["LD_PRELOAD"] = f"{shim} {env['LD_PRELOAD']}"
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0:allocator_may_return_null=1"
        timeout *= 10
    else:
        env["LD_PRELOAD"] = str(shim)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(zn.__file__).parent), env.get("PYTHONPATH", "")])
    if threads is not None:
        env["ZARNET_NUM_THREADS"] = str(threads)
    cmd = [sys.executable, str(HERE / "_failalloc.py"), str(shim)] + [str(a) for a in args]
    try:
        proc = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        return [json.loads(line) for line in out.splitlines() if line], None, "timed out"
    return [json.loads(line) for line in proc.stdout.splitlines() if line], proc.returncode, proc.stderr


def check(label, records, rc, stderr):
    """Every tried n ended in success or MemoryError and the clean call after
    it gave the reference result; the child exited normally."""
    if rc != 0:
        starts = [r["start"] for r in records if "start" in r]
        culprit = starts[-1] if starts else "?"
        pytest.fail(f"{label}: child ended with rc={rc} while allocation {culprit} failed:\n{stderr[-2000:]}")
    done = [r for r in records if "n" in r]
    bad = [r for r in done if r["outcome"] not in ("ok", "memory") or r["after"] != "same"]
    assert not bad, f"{label}: {bad[:5]}"
    return done


@pytest.mark.parametrize("scenario", ONE_CALL)
def test_every_allocation_of_one_call_can_fail(shim, scenario):
    records, rc, stderr = run_child(shim, [scenario, "call", 1, 100000])
    done = check(scenario, records, rc, stderr)
    # The sweep went past the call's last allocation, and refused every one
    # before it (a call that allocates nothing would test nothing).
    assert done and done[-1]["fired"] == 0
    assert len(done) > 10 and all(r["fired"] == 1 for r in done[:-1])


def sweep(shim, scenario, threads, last):
    """Fails allocation n of one call for n = 1 .. last (or past the call's
    end), in children of CHUNK allocations; returns every record."""
    results = []
    first = 1
    while first <= last:
        chunk_last = min(first + CHUNK - 1, last)
        records, rc, stderr = run_child(shim, [scenario, "call", first, chunk_last], threads, timeout=900)
        results.extend(check(f"{scenario} (threads {threads}), n={first}..{chunk_last}", records, rc, stderr))
        if results and results[-1]["fired"] == 0:
            break
        first = chunk_last + 1
    return results


@pytest.mark.parametrize("threads", [1, 4])
@pytest.mark.parametrize("scenario", INFERENCE)
def test_every_allocation_of_an_inference_call_can_fail(shim, scenario, threads):
    # With several threads the units of a parallel map (splits, folds,
    # permutations, their columns) run side by side, maps nested in maps; a
    # unit that fails cancels its siblings, and a map cut short must never
    # hand on the results its cancelled units did not produce.
    results = sweep(shim, scenario, threads, 10**7 if FULL else SHORT_SWEEP)
    assert all(r["fired"] == 1 for r in results[:-1])
    if FULL or results[-1]["fired"] == 0:
        # The sweep went past the call's last allocation.
        assert results[-1]["fired"] == 0 and len(results) > 10
    else:
        assert len(results) >= min(SHORT_SWEEP, 20)


def first_call_sweep(shim, scenario, threads, last):
    """One child per n = 1 .. last (or past the first call's end)."""
    results = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        n = 1
        while n <= last:
            batch = list(range(n, min(n + 8, last + 1)))
            futures = [pool.submit(run_child, shim, [scenario, "first", m], threads, 60) for m in batch]
            for m, f in zip(batch, futures):
                records, rc, stderr = f.result()
                done = check(f"first {scenario} (threads {threads}), n={m}", records, rc, stderr)
                results.extend(done)
            if any(r["fired"] == 0 for r in results[-len(batch):]):
                break
            n += len(batch)
    return results


# Under the sanitizer the injector also refuses the C++ runtime's own
# allocations (operator new), among them oneTBB's first-time setup, where a
# refused allocation can leave the runtime stuck: its behaviour, not the
# library's (see the README). The release run keeps these sweeps.
FIRST_CALL_UNDER_SANITIZER = pytest.mark.skipif(
    SANITIZER, reason="refusing oneTBB's own first-time allocations can leave the runtime stuck")


@FIRST_CALL_UNDER_SANITIZER
def test_first_call_of_a_process_survives_its_first_allocations_failing(shim):
    # Among them: the task runtime's first-time setup. A failure there once
    # left the runtime half set up, and every later call spun forever.
    results = first_call_sweep(shim, "pls3_fit", None, 32)
    assert len(results) == 32 and all(r["fired"] == 1 for r in results)


@FIRST_CALL_UNDER_SANITIZER
def test_first_call_on_a_pool_survives_its_first_allocations_failing(shim):
    # The first call of a process that runs nested parallel maps on a
    # dedicated pool: the pool's arena and the runtime's thread bookkeeping
    # are set up among these allocations.
    results = first_call_sweep(shim, "conf_raw_perm_k2", 4, 48)
    assert len(results) == 48 and all(r["fired"] == 1 for r in results)


REPRO = textwrap.dedent("""
    import resource, sys, time
    import numpy as np
    import _zarnet as zn
    keep = lambda t, f: f
    g = np.random.default_rng(13)
    X = g.normal(size=(400, 3000))
    y = X[:, 0] + g.normal(size=400)
    case = sys.argv[3]
    if case == "raw_perm":
        name = "pls1_confirmatory_test"
        args = {"X": X, "y": y, "k": 2, "test_method": "raw_perm", "args": {"n_perm": 200}, "seed": 5}
    elif case == "score":
        name = "pls1_confirmatory_test"
        args = {"X": X[:, :1500], "y": y, "test_method": "score", "seed": 5}
    else:
        name = "split_nb_gate"
        args = {"X": g.normal(size=(1500, 700))}
    small = {"X": X[:40, :300], "y": y[:40], "k": 2, "test_method": "raw_perm", "args": {"n_perm": 5}, "seed": 5}
    zn.call("pls1_confirmatory_test", small, keep)
    time.sleep(0.2)  # the pool's threads have started
    cur = int(open("/proc/self/statm").read().split()[0]) * 4096
    lim = cur + int(sys.argv[1]) * (1 << 20)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (lim, hard))
    for i in range(int(sys.argv[2])):
        try:
            zn.call(name, args, keep)
            print("ok", flush=True)
        except MemoryError:
            print("memory", flush=True)
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    print("small", zn.call("pls1_confirmatory_test", small, keep)[0]["pvalue"], flush=True)
""")


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc/self/statm")
@pytest.mark.skipif(bool(os.environ.get("LD_PRELOAD")), reason="a sanitizer reserves address space of its own")
@pytest.mark.parametrize("margin_mb", [10, 20, 30, 40, 60])
@pytest.mark.parametrize("case", ["raw_perm", "score", "gate"])
def test_calls_under_an_address_space_limit_on_several_threads(case, margin_mb):
    # A little more address space than the process holds: raw_perm's nested
    # fold x permutation maps run out of memory on some threads while others
    # keep going; the score test and the gate run their blocked products and
    # eigenvalues with packing buffers taken on every thread. Each call ends
    # in its result or MemoryError, and the pool serves a call once the limit
    # is lifted.
    env = dict(os.environ, ZARNET_NUM_THREADS="4")
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(zn.__file__).parent), env.get("PYTHONPATH", "")])
    proc = subprocess.run([sys.executable, "-c", REPRO, str(margin_mb), "5", case], env=env, capture_output=True,
                          text=True, timeout=600)
    assert proc.returncode == 0, f"rc={proc.returncode}:\n{proc.stderr[-2000:]}"
    lines = proc.stdout.split()
    assert lines.count("ok") + lines.count("memory") == 5 and lines[-2] == "small", proc.stdout


@pytest.mark.skipif(not FULL, reason="set ZARNET_ALLOC_SWEEP=full")
@FIRST_CALL_UNDER_SANITIZER
@pytest.mark.parametrize("threads", [None, 2])
@pytest.mark.parametrize("scenario", FIRST_CALL)
def test_every_allocation_of_the_first_call_can_fail(shim, scenario, threads):
    results = first_call_sweep(shim, scenario, threads, 100000)
    assert results[-1]["fired"] == 0
