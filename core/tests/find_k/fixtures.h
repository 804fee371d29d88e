// Shared pieces of the k- and keep-search tests.
#pragma once

#include <cstring>
#include <limits>

#include "find_k.h"
#include "mat.h"

namespace zarnet_test {

inline const double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Data {
  zarnet::MatrixXd x;
  zarnet::VectorXd y;
};

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Same keys, and values equal bit for bit (NaN payloads included).
inline bool same_bits(const zarnet::find_k::ScoreMap& a, const zarnet::find_k::ScoreMap& b) {
  if (a.size() != b.size()) return false;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib)
    if (ia->first != ib->first || !same_bits(ia->second, ib->second)) return false;
  return true;
}

}  // namespace zarnet_test
