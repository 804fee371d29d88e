#include "fmt.h"

namespace zarnet_bind::fmt {

std::string g4(double) { return std::string(); }

std::string trim_zeros(std::string_view text) { return std::string(text); }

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
