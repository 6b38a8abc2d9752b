/*
 * Turns a seed and its limits into a package ready to run. generate_cases draws the programs, tile
 * data, transfers and rows; the package builder combines the programs and data with the runtime
 * source, and the transfers and rows travel with the result so that a failure can be traced to its
 * case. A failure at either stage returns before the summary line is printed.
 */
#include <cstdio>

#include "tovarin/exchange_stress/stress_package.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/package/tile_program_package.hpp"

namespace tovarin::exchange_stress {

std::expected<StressPackage, StressError> build(std::uint64_t seed, std::uint32_t cases, std::uint32_t max_words,
                                                std::uint32_t compute_delay, const vez_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source) {
  auto generated = generate_cases(seed, cases, max_words, compute_delay);
  if (!generated) return std::unexpected(std::move(generated.error()));
  std::vector<vez_codegen::package::TileProgramData> data;
  data.reserve(generated->data.size());
  // Moves each payload out of the generated data and gives it the common load address, which is
  // where offset 0 of a tile image belongs.
  for (auto& tile : generated->data) data.push_back({std::move(tile.payload), tile_data_start, tile.tile});
  auto application =
      vez_codegen::package::build_tile_program_package(generated->programs, data, toolchain, runtime_source);
  if (!application) return std::unexpected(StressError::Package{vez_base::to_display(application.error())});
  const std::string line =
      vez_base::format("exchangeStress seed={:#x} cases={} transfers={} activeTiles={} maxWords={} maxComputeDelay={}\n",
                       seed, cases, generated->transfers.size(), stress_tile_count, max_words, compute_delay);
  // The seed and limits on this line are the inputs needed to draw the same cases again.
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
  return StressPackage{std::move(*application), std::move(generated->transfers), std::move(generated->rows)};
}

}  // namespace tovarin::exchange_stress
