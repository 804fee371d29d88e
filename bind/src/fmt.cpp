/*
 * Formats doubles the way "%.4g" does, and builds quoted list texts for messages; g4 uses
 * trim_zeros for both its fixed and its exponent forms.
 */
#include "fmt.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace zarnet_bind::fmt {

std::string g4(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  if (x == 0.0) return std::signbit(x) ? "-0" : "0";
  // glibc's printf rounds the exact binary value, ties to even, which is the
  // rounding this format promises.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.3e", x);
  std::string exp_form(buf);
  const auto epos = exp_form.find('e');
  // The exponent is read after rounding to four digits, so 9999.7 prints as "1.000e+04", gives e =
  // 4, and takes the exponent form "1e+04".
  const int e = std::atoi(exp_form.c_str() + epos + 1);
  if (e >= -4 && e <= 3) {
    // Using 3 - e decimals keeps four significant digits: 0.0123 has e = -2, so "%.5f" gives
    // "0.01230", which is trimmed to "0.0123".
    std::snprintf(buf, sizeof buf, "%.*f", 3 - e, x);
    return trim_zeros(buf);
  }
  std::string out = trim_zeros(std::string_view(exp_form).substr(0, epos));
  out.push_back('e');
  out.push_back(e >= 0 ? '+' : '-');
  const int a = std::abs(e);
  // Exponents are padded to two digits, so e = 5 gives "e+05".
  if (a < 10) out.push_back('0');
  out += std::to_string(a);
  return out;
}

std::string trim_zeros(std::string_view text) {
  // Without a point, as "%.0f" gives when e = 3, every zero is a digit of the integer and "1000"
  // must keep them.
  if (text.find('.') == std::string_view::npos) return std::string(text);
  while (!text.empty() && text.back() == '0') text.remove_suffix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text);
}

std::string py_list(const std::vector<std::string_view>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out.push_back('\'');
    out.append(items[i]);
    out.push_back('\'');
  }
  out.push_back(']');
  return out;
}

}  // namespace zarnet_bind::fmt
