// Number and list formatting for messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarnet_bind::fmt {

// A double with four significant digits, in the "%.4g" style of the host
// language ("0.5", "1234", "1.234e+04", "nan", "inf", "-0").
std::string g4(double x);

// With a decimal point: trailing zeros, then trailing points removed.
std::string trim_zeros(std::string_view text);

// "['a', 'b']" (texts not escaped); "[]" for an empty list.
std::string py_list(const std::vector<std::string_view>& items);

}  // namespace zarnet_bind::fmt
