#include "warn.h"

namespace zarnet_bind::warn {

std::optional<value::Record> rerouted(std::optional<std::string_view>, std::optional<std::string_view>,
                                      std::optional<std::uint64_t>, std::optional<double>, double) {
  return std::nullopt;
}

}  // namespace zarnet_bind::warn
