// What the builder supplies to the device runtime: the per-tile absolute symbols, and the fixed
// words of tile memory the runtime and the builder share.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>

#include "vez_codegen/package/package_build_error.hpp"

namespace vez_codegen::package {

inline constexpr std::uint32_t completion_address = 0x58000;
inline constexpr std::uint32_t worker_stack_base = 0x580E0;

// The six absolute symbols of one tile. `tile_index` is the tile's logical index on the card.
std::expected<std::map<std::string, std::uint32_t>, PackageBuildError> runtime_symbols(std::uint32_t tile_index,
                                                                                       std::uint32_t code_address,
                                                                                       std::uint32_t host_staging);

}  // namespace vez_codegen::package
