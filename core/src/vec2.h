// Two doubles per vector (the x86-64 baseline) for the streaming kernels over
// X. Every lane does exactly the scalar arithmetic of its own row or column,
// so a kernel built on these gives the bits of the plain loops, and a tail
// handled by scalar code gives the same bits as a lane.
#pragma once

#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace zarnet::vec2 {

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

}  // namespace zarnet::vec2
