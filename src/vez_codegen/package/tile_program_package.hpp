// A package made from tile programs a caller has already finished, one per tile of the card, and
// data blocks to load: no graph, no kernels, no placement and no host exchange. Only the device
// runtime is compiled and linked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vez_codegen/package/package_build_error.hpp"
#include "vez_codegen/tile/tile_program.hpp"
#include "vez_elf/toolchain.hpp"
#include "vez_package/application.hpp"

namespace vez_codegen::package {

struct TileProgramData {
  std::vector<std::uint8_t> payload;  // not empty
  std::uint32_t address = 0;          // where the payload is loaded
  std::uint16_t tile = 0;             // logical
  friend bool operator==(const TileProgramData&, const TileProgramData&) = default;
};

// `programs` holds one program per logical tile of the card, in tile order.
std::expected<vez_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const TileProgram> programs, std::span<const TileProgramData> data, const vez_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source);

// The symbol of every Compute step, repeat bodies included, in step order, repeats kept.
void collect_compute_symbols(std::span<const TileStep> steps, std::vector<std::string>& symbols);

// Every exchange row's range by row address; rows at one address keep the largest end.
std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const TileStep> steps);

// The data blocks' ranges, sorted and merged where they overlap or touch.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, PackageBuildError> merged_data_ranges(
    std::span<const TileProgramData> data);

}  // namespace vez_codegen::package
