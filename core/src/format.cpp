/*
 * Renders numbers as decimal text for error messages and quotes byte strings in a debug form.
 * num(double) takes the shortest round-trip digits from std::to_chars in scientific form and moves
 * the decimal point by hand. fixed() falls back to num(double) when its buffer is too small.
 * debug_quote walks the input with utf8_len and escapes through hex_escape.
 */
#include "format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace zarnet::fmt {

std::string num(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Shortest round-trip digits in scientific form, then laid out by hand:
  // fixed mode of to_chars prints the exact binary value of large numbers,
  // which is not the shortest form.
  char buf[64];
  // The buffer holds any shortest scientific form, so res.ptr marks its end: 1.5e-3 comes out as
  // "1.5e-03", and -0.0 as "-0e+00".
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  std::size_t pos = 0;
  if (s[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  std::size_t e_pos = s.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e_pos; ++i)
    if (s[i] != '.') digits.push_back(s[i]);
  int exp10 = std::atoi(std::string(s.substr(e_pos + 1)).c_str());
  // Value = 0.d1d2...dn * 10^(exp10 + 1); point sits after (exp10 + 1) digits.
  if (digits == "0") {
    out += "0";
    return out;
  }
  const int n = static_cast<int>(digits.size());
  const int point = exp10 + 1;
  // Traces: 0.0015 has digits "15" and point -2, giving "0.0015"; 1e23 has point 24 and 1 digit,
  // so 23 zeros follow; 12.5 has digits "125" and point 2, giving "12.5".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string fixed(double x, int digits) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // Up to ~310 integer digits plus the fraction.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, digits);
  // A value whose fixed form does not fit in 512 bytes, such as one with a very large digits
  // count, comes back in num's positional form.
  if (res.ec != std::errc()) return num(x);
  return std::string(buf, res.ptr);
}

std::string num(std::uint64_t x) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, res.ptr);
}

std::string num(std::int64_t x) {
  char buf[32];
  auto res = std::to_chars(buf, buf + sizeof buf, x);
  return std::string(buf, res.ptr);
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_len(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t len;
  std::uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong encodings (below the minimum for their length), code points past U+10FFFF and
  // UTF-16 surrogates.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void hex_escape(std::string& out, const char* prefix, std::uint32_t v, bool braces) {
  static const char* kHex = "0123456789abcdef";
  static const char* kHexUp = "0123456789ABCDEF";
  out += prefix;
  if (braces) {
    std::string h;
    // The do-while writes at least one digit, so 0 gives {0} and 0x85 gives {85}.
    do {
      h.insert(h.begin(), kHex[v & 0xF]);
      v >>= 4;
    } while (v);
    out += '{';
    out += h;
    out += '}';
  } else {
    out += kHexUp[(v >> 4) & 0xF];
    out += kHexUp[v & 0xF];
  }
}

}  // namespace

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    std::uint32_t cp = 0;
    std::size_t len = utf8_len(s, i, cp);
    // Only the one bad byte is escaped, and decoding resumes at the next byte, so a valid
    // character after a broken sequence is kept.
    if (len == 0) {
      hex_escape(out, "\\x", static_cast<unsigned char>(s[i]), false);
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
          hex_escape(out, "\\u", cp, true);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace zarnet::fmt
