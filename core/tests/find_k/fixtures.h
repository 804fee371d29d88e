// Shared pieces of the k- and keep-search tests.
#pragma once

#include <limits>

#include "common/bits.h"
#include "common/data.h"
#include "find_k.h"
#include "mat.h"

namespace zarnet_test {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

using Data = XY;

// Same keys, and values equal bit for bit (NaN payloads included).
inline bool same_bits(const zarnet::find_k::ScoreMap& a, const zarnet::find_k::ScoreMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !same_bits(ia->second, ib->second)) return false;
  return true;
}

}  // namespace zarnet_test
