#include "coerce.h"

#include <cmath>
#include <cstdint>
#include <iterator>

#include "format.h"

namespace zarnet_bind::coerce {

using value::Value;
using Kind = value::Value::Kind;

namespace {

constexpr double kTwo53 = 9007199254740992.0;

std::string with_desc(const char* head, const Value& v) { return std::string(head) + describe(v); }

// Decodes one UTF-8 sequence at s[i]; returns its code point and length, or
// length 0 for a byte that does not start a valid sequence.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (i + len > s.size()) return {0, 0};
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, len};
}

struct Range {
  char32_t lo, hi;
};

// Combining marks (general categories Mn, Me and the common Mc of the
// combining blocks) and the format, separator, private-use and
// noncharacter code points that are not printable. A compact table of the
// ranges that occur in practice; characters outside it print as they are.
constexpr Range kEscaped[] = {
    {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0378, 0x0379}, {0x0380, 0x0383}, {0x038B, 0x038B}, {0x038D, 0x038D},
    {0x03A2, 0x03A2}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0600, 0x0605}, {0x0610, 0x061A}, {0x061C, 0x061C}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DD}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x070F, 0x070F}, {0x0711, 0x0711},
    {0x0730, 0x074A}, {0x07A6, 0x07B0}, {0x07EB, 0x07F3}, {0x0816, 0x082D}, {0x0859, 0x085B}, {0x08D3, 0x0903},
    {0x093A, 0x093C}, {0x093E, 0x094F}, {0x0951, 0x0957}, {0x0962, 0x0963}, {0x0981, 0x0983}, {0x09BC, 0x09BC},
    {0x09BE, 0x09CD}, {0x09D7, 0x09D7}, {0x09E2, 0x09E3}, {0x0A01, 0x0A03}, {0x0A3C, 0x0A51}, {0x0A70, 0x0A71},
    {0x0A75, 0x0A75}, {0x0A81, 0x0A83}, {0x0ABC, 0x0ABC}, {0x0ABE, 0x0ACD}, {0x0AE2, 0x0AE3}, {0x0B01, 0x0B03},
    {0x0B3C, 0x0B3C}, {0x0B3E, 0x0B57}, {0x0B62, 0x0B63}, {0x0B82, 0x0B82}, {0x0BBE, 0x0BCD}, {0x0BD7, 0x0BD7},
    {0x0C00, 0x0C04}, {0x0C3E, 0x0C56}, {0x0C62, 0x0C63}, {0x0C81, 0x0C83}, {0x0CBC, 0x0CBC}, {0x0CBE, 0x0CD6},
    {0x0CE2, 0x0CE3}, {0x0D00, 0x0D03}, {0x0D3B, 0x0D3C}, {0x0D3E, 0x0D4D}, {0x0D57, 0x0D57}, {0x0D62, 0x0D63},
    {0x0D82, 0x0D83}, {0x0DCA, 0x0DDF}, {0x0DF2, 0x0DF3}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x0F18, 0x0F19}, {0x0F35, 0x0F35}, {0x0F37, 0x0F37},
    {0x0F39, 0x0F39}, {0x0F3E, 0x0F3F}, {0x0F71, 0x0F84}, {0x0F86, 0x0F87}, {0x0F8D, 0x0FBC}, {0x0FC6, 0x0FC6},
    {0x102B, 0x103E}, {0x1056, 0x1059}, {0x105E, 0x1060}, {0x1062, 0x1064}, {0x1067, 0x106D}, {0x1071, 0x1074},
    {0x1082, 0x108D}, {0x108F, 0x108F}, {0x109A, 0x109D}, {0x135D, 0x135F}, {0x1712, 0x1714}, {0x1732, 0x1734},
    {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17D3}, {0x17DD, 0x17DD}, {0x180B, 0x180E}, {0x1885, 0x1886},
    {0x18A9, 0x18A9}, {0x1920, 0x193B}, {0x1A17, 0x1A1B}, {0x1A55, 0x1A7F}, {0x1AB0, 0x1AFF}, {0x1B00, 0x1B04},
    {0x1B34, 0x1B44}, {0x1B6B, 0x1B73}, {0x1B80, 0x1B82}, {0x1BA1, 0x1BAD}, {0x1BE6, 0x1BF3}, {0x1C24, 0x1C37},
    {0x1CD0, 0x1CD2}, {0x1CD4, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4}, {0x1CF7, 0x1CF9}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F}, {0x20D0, 0x20FF}, {0x2CEF, 0x2CF1}, {0x2D7F, 0x2D7F},
    {0x2DE0, 0x2DFF}, {0x302A, 0x302F}, {0x3099, 0x309A}, {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F},
    {0xA6F0, 0xA6F1}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B}, {0xA823, 0xA827}, {0xA880, 0xA881},
    {0xA8B4, 0xA8C5}, {0xA8E0, 0xA8F1}, {0xA926, 0xA92D}, {0xA947, 0xA953}, {0xA980, 0xA983}, {0xA9B3, 0xA9C0},
    {0xAA29, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4D}, {0xAAEB, 0xAAEF}, {0xAAF5, 0xAAF6}, {0xABE3, 0xABEA},
    {0xABEC, 0xABED}, {0xD800, 0xF8FF}, {0xFB1E, 0xFB1E}, {0xFDD0, 0xFDEF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F},
    {0xFEFF, 0xFEFF}, {0xFFF0, 0xFFFB}, {0xFFFE, 0xFFFF}, {0x101FD, 0x101FD}, {0x1D165, 0x1D169},
    {0x1D16D, 0x1D182}, {0x1D185, 0x1D18B}, {0x1D1AA, 0x1D1AD}, {0x1E000, 0x1E02A}, {0xE0000, 0xE0FFF},
    {0xF0000, 0x10FFFF},
};

// The early exit below relies on ascending, non-overlapping ranges.
constexpr bool ranges_sorted() {
  for (std::size_t i = 0; i < std::size(kEscaped); ++i) {
    if (kEscaped[i].lo > kEscaped[i].hi) return false;
    if (i > 0 && kEscaped[i - 1].hi >= kEscaped[i].lo) return false;
  }
  return true;
}
static_assert(ranges_sorted(), "escape table must be sorted");

bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) return true;  // control characters
  if ((cp & 0xFFFE) == 0xFFFE) return true;                 // noncharacters of every plane
  for (const Range& r : kEscaped) {
    if (cp < r.lo) return false;  // the table is sorted
    if (cp <= r.hi) return true;
  }
  return false;
}

void append_hex_escape(std::string& out, char32_t cp) {
  static const char* kHex = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[cp & 0xF];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    auto [cp, len] = decode_utf8(text, i);
    if (len == 0) {
      // Not UTF-8: shown byte by byte so that nothing is hidden.
      static const char* kHexU = "0123456789ABCDEF";
      const auto b = static_cast<unsigned char>(text[i]);
      out += "\\x";
      out.push_back(kHexU[b >> 4]);
      out.push_back(kHexU[b & 0xF]);
      i += 1;
      continue;
    }
    switch (cp) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (needs_unicode_escape(cp)) {
          append_hex_escape(out, cp);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::None: return "null";
    case Kind::Bool: return *v.if_bool() ? "true" : "false";
    case Kind::I64: return zarnet::fmt::num(*v.if_i64());
    case Kind::U64: return zarnet::fmt::num(*v.if_u64());
    case Kind::F64: return zarnet::fmt::num(*v.if_f64());
    case Kind::Str: return "the string " + quote(v.if_str()->view());
    case Kind::Vec: return "a vector";
    case Kind::Mat: return "a matrix";
    case Kind::IntMap: return "an integer-keyed map";
    case Kind::IntVec: return "an integer vector";
    case Kind::BoolVec: return "a logical vector";
    case Kind::Record: return "a record";
    case Kind::List: return "a list";
  }
  return "a value";
}

tl::expected<double, Problem> to_f64(const Value& v) {
  if (const double* d = v.if_f64()) return *d;
  if (const std::int64_t* i = v.if_i64()) return static_cast<double>(*i);
  if (const std::uint64_t* u = v.if_u64()) return static_cast<double>(*u);
  return tl::unexpected<Problem>(with_desc("must be a number, got ", v));
}

tl::expected<std::uint64_t, Problem> to_usize(const Value& v) {
  if (const std::int64_t* i = v.if_i64()) {
    if (*i >= 0) return static_cast<std::uint64_t>(*i);
  } else if (const std::uint64_t* u = v.if_u64()) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return *u;
  } else if (const double* d = v.if_f64()) {
    const double x = *d;
    if (std::isfinite(x) && std::trunc(x) == x && x >= 0.0 && x <= kTwo53) return static_cast<std::uint64_t>(x);
  }
  return tl::unexpected<Problem>(with_desc("must be a non-negative whole number, got ", v));
}

tl::expected<value::VecF64, Problem> to_vec(Value&& v) {
  switch (v.kind()) {
    case Kind::Vec: return std::move(*v.if_vec());
    case Kind::F64: return value::VecF64::owned({*v.if_f64()});
    case Kind::I64: return value::VecF64::owned({static_cast<double>(*v.if_i64())});
    case Kind::U64: return value::VecF64::owned({static_cast<double>(*v.if_u64())});
    case Kind::Bool: return value::VecF64::owned({*v.if_bool() ? 1.0 : 0.0});
    case Kind::IntVec: {
      const auto& iv = *v.if_int_vec();
      std::vector<double> out(iv.size());
      for (std::size_t i = 0; i < iv.size(); ++i) out[i] = static_cast<double>(iv[i]);
      return value::VecF64::owned(std::move(out));
    }
    case Kind::BoolVec: {
      const auto& bv = *v.if_bool_vec();
      std::vector<double> out(bv.size());
      for (std::size_t i = 0; i < bv.size(); ++i) out[i] = bv[i] ? 1.0 : 0.0;
      return value::VecF64::owned(std::move(out));
    }
    case Kind::Mat: return tl::unexpected<Problem>("must be 1-D, got 2-D");
    default: return tl::unexpected<Problem>(with_desc("must be a numeric vector, got ", v));
  }
}

tl::expected<value::MatF64, Problem> to_mat(Value&& v) {
  switch (v.kind()) {
    case Kind::Mat: return std::move(*v.if_mat());
    case Kind::Bool:
    case Kind::I64:
    case Kind::U64:
    case Kind::F64: return tl::unexpected<Problem>("must be 2-D, got 0-D");
    case Kind::Vec:
    case Kind::IntVec:
    case Kind::BoolVec: return tl::unexpected<Problem>("must be 2-D, got 1-D");
    default: return tl::unexpected<Problem>(with_desc("must be a numeric matrix, got ", v));
  }
}

}  // namespace zarnet_bind::coerce
