"""The kernel set that runs dense products and symmetric eigenvalues in this
process, by the library's own rule (README, "Bits"): "baseline" when
ZARNET_KERNELS is "baseline"; otherwise "avx2_fma" on a CPU (and operating
system) with AVX2 and FMA, and "baseline" anywhere else. NumPy reports the
CPU's features, so nothing of the module is asked. Results' bits are fixed
per kernel set, so tests of exact bits key their expectations by it."""

import os


def _cpu_features():
    try:
        from numpy._core._multiarray_umath import __cpu_features__
    except ImportError:  # NumPy before 2.0
        from numpy.core._multiarray_umath import __cpu_features__
    return __cpu_features__


def kernel_set(environ=None):
    environ = os.environ if environ is None else environ
    if environ.get("ZARNET_KERNELS") == "baseline":
        return "baseline"
    features = _cpu_features()
    return "avx2_fma" if features.get("AVX2") and features.get("FMA3") else "baseline"
