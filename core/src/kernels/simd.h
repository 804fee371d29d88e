// The vector types of the streaming kernels, the one run-time check for the
// four-lane (AVX) kernels and the one target block they are compiled in.
//
// Two doubles per vector (V2) is the x86-64 baseline the build targets. Where
// the compiler can target AVX for single functions (ZARNET_WIDE), a kernel may
// add a four-lane (V4) path, compiled between ZARNET_WIDE_BEGIN and
// ZARNET_WIDE_END and taken only where wide_vectors_available(). Every lane
// does exactly the scalar arithmetic of its own row or column, with separate
// multiplies and adds (the build never contracts them), so a kernel built on
// these gives the bits of the plain loops, and a tail handled by scalar code
// gives the same bits as a lane.
#pragma once

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#include <immintrin.h>
#define ZARNET_WIDE 1
#define ZARNET_WIDE_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx\")")
#define ZARNET_WIDE_END _Pragma("GCC pop_options")
#endif

namespace zarnet::kernels {

using V2 = double __attribute__((vector_size(16)));
using V2Bits = std::int64_t __attribute__((vector_size(16)));

inline V2 load2(const double* p) {
  V2 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store2(double* p, V2 v) { __builtin_memcpy(p, &v, sizeof v); }
inline V2 splat2(double x) { return V2{x, x}; }
inline V2 abs2(V2 x) {
  const V2Bits mask = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  return reinterpret_cast<V2>(reinterpret_cast<V2Bits>(x) & mask);
}
// (y > a) ? y : a per lane: a NaN y compares false and leaves a unchanged.
// MAXPD returns its second operand unless the first is greater, which is
// exactly that rule.
inline V2 keep_larger2(V2 y, V2 a) {
#ifdef __SSE2__
  return _mm_max_pd(y, a);
#else
  const V2Bits gt = y > a;
  return reinterpret_cast<V2>((gt & reinterpret_cast<V2Bits>(y)) | (~gt & reinterpret_cast<V2Bits>(a)));
#endif
}

// Whether this processor runs the four-lane (AVX) kernels; found once at run
// time. Always false where the build has no four-lane kernels.
#ifdef ZARNET_WIDE
inline bool wide_vectors_available() {
  static const bool ok = __builtin_cpu_supports("avx");
  return ok;
}
#else
inline bool wide_vectors_available() { return false; }
#endif

}  // namespace zarnet::kernels

#ifdef ZARNET_WIDE
ZARNET_WIDE_BEGIN
namespace zarnet::kernels::wide {

// Four doubles per vector; used only inside ZARNET_WIDE_BEGIN / END.
using V4 = double __attribute__((vector_size(32)));

}  // namespace zarnet::kernels::wide
ZARNET_WIDE_END
#endif
