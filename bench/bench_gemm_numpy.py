"""NumPy (OpenBLAS, one thread) on the shapes of bench/bench_gemm.cpp, in ms and GFLOP/s.

Run pinned: taskset -c N python3 bench/bench_gemm_numpy.py. Z.T @ Z and Z @ Z.T
run as OpenBLAS's rank update (syrk); the few-row products as dgemm.
"""
import time

import numpy as np
from threadpoolctl import threadpool_limits


def best(f, reps):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        f()
        t.append(time.perf_counter() - t0)
    return min(t)


def main():
    rng = np.random.default_rng(1)
    rows = []
    for m, n, k in [(500, 500, 500), (1000, 1000, 1000), (2000, 2000, 2000), (1, 2000, 300), (4, 2000, 300),
                    (11, 2000, 300), (12, 2000, 300)]:
        a = np.asfortranarray(rng.uniform(-1, 1, (m, k)))
        b = np.asfortranarray(rng.uniform(-1, 1, (k, n)))
        reps = 5 if m * n * k > 1e8 else 200
        s = best(lambda: a @ b, reps)
        rows.append((f"gemm {m}x{n}x{k}", s, 2.0 * m * n * k))
    for r, c, zzt in [(5000, 500, False), (200, 5000, True), (2000, 2000, False)]:
        z = np.asfortranarray(rng.uniform(-1, 1, (r, c)))
        n, k = (r, c) if zzt else (c, r)
        reps = 5 if n * n * k > 1e9 else 50
        s = best((lambda: z @ z.T) if zzt else (lambda: z.T @ z), reps)
        rows.append((f"syrk {'ZZt' if zzt else 'ZtZ'} {r}x{c}", s, float(n * (n + 1) * k)))
    for name, s, flops in rows:
        print(f"{name:24s} {s * 1e3:9.3f} ms {flops / s / 1e9:7.2f} GFLOP/s")


if __name__ == "__main__":
    with threadpool_limits(1):
        main()
