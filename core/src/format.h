// Text renderings of numbers and strings used inside error messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarnet::fmt {

// The shortest decimal digit string that reads back to the same double, laid
// out positionally and never with an exponent: 1e-8 -> "0.00000001",
// 1e23 -> "100000000000000000000000", 1.0 -> "1", -0.0 -> "-0".
// Special values: "NaN", "inf", "-inf".
std::string num(double x);

// The shortest decimal digits that read back to the same double in exponent
// form: mantissa, "e", exponent without "+" or leading zeros: 0.5 -> "5e-1",
// 2.0 -> "2e0", 200.0 -> "2e2", 0.0015 -> "1.5e-3", -0.0 -> "-0e0". Special
// values as in num(). The one exception to the positional layout of messages:
// the Gram-matrix checks of the permutation-alpha operation print their
// tolerances this way.
std::string num_exp(double x);

// Exactly `digits` digits after the point, exact binary value rounded half to
// even (e.g. 0.5 -> "0.500" for digits = 3). Special values as in num().
std::string fixed(double x, int digits);

// Plain decimal of an unsigned / signed integer.
std::string num(std::uint64_t x);
std::string num(std::int64_t x);
inline std::string num(unsigned x) { return num(static_cast<std::uint64_t>(x)); }
inline std::string num(int x) { return num(static_cast<std::int64_t>(x)); }
inline std::string num(unsigned long long x) { return num(static_cast<std::uint64_t>(x)); }
inline std::string num(long long x) { return num(static_cast<std::int64_t>(x)); }

// The quoted debug form of a byte string: surrounded by double quotes, '"'
// and '\' escaped by a backslash, \t \r \n \0 as such, every other control
// character, every character that is not printable (separators other than
// the space, format characters, unassigned code points, ...) and every
// combining mark as \u{hex} (lowercase, no leading zeros), after the Unicode
// character database; each byte that is not part of valid UTF-8 as \xFF (two
// upper-case hex digits). Other text, non-ASCII letters included, is kept.
std::string debug_quote(std::string_view bytes);

}  // namespace zarnet::fmt
