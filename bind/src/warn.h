// The one kind of warning: "rerouted", a requested test method replaced by
// its fallback.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "value.h"

namespace zarnet_bind::warn {

// The warning record (kind, requested, actual, n_perm, stable_rank, n_eff,
// message), or none when requested and actual are equal, when requested is
// "auto", or when both are absent. An absent method is written "None".
std::optional<value::Record> rerouted(std::optional<std::string_view> requested,
                                      std::optional<std::string_view> actual, std::optional<std::uint64_t> n_perm,
                                      std::optional<double> stable_rank, double n_eff);

}  // namespace zarnet_bind::warn
