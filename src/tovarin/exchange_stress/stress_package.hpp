// The package of the "exchange-stress" workload: from a 64-bit seed, a reproducible series of
// cases, each a few randomized small-group transfers among the first 64 logical tiles, lowered
// to one timed exchange row per tile and case, with the senders' data, on-tile checks of every
// received word on the receivers, and a random compute delay on every tile between cases.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tovarin/exchange_stress/stress_error.hpp"
#include "vez_codegen/tile/tile_program.hpp"
#include "vez_driver/device.hpp"
#include "vez_elf/toolchain.hpp"
#include "vez_package/application.hpp"

namespace tovarin::exchange_stress {

inline constexpr std::uint16_t stress_tile_count = 64;
// Every stress tile's data area: sent words, received words and their expected copies.
inline constexpr std::uint32_t tile_data_start = 0x60000;
inline constexpr std::uint32_t tile_data_end = 0x73800;
// The exchange rows of the cases lie one after the other below the data areas. They start above
// the runtime state (0x58000..0x5C000), where the second region of the linked runtime begins:
// the stand-in runtime links entirely below 0x50000, and a runtime that reached past 0x5C000
// would make the package builder refuse the rows with its overlap error instead of loading
// rows over code.
inline constexpr std::uint32_t row_region_start = 0x5C000;
inline constexpr std::uint32_t row_region_end = tile_data_start;

struct Transfer {
  std::uint32_t row = 0;  // the case's index, which is also its row's index
  std::uint16_t sender = 0;
  std::vector<std::uint16_t> receivers;  // routing, data and check order
  std::uint32_t words = 0;
  std::uint32_t source_address = 0;
  std::vector<std::uint32_t> destination_addresses;  // one per receiver
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// The tile addresses [start, end) of one case's exchange row on every tile.
struct RowRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

// One stress tile's data image, loaded at `tile_data_start`.
struct StressTileData {
  std::vector<std::uint8_t> payload;
  std::uint16_t tile = 0;
  friend bool operator==(const StressTileData&, const StressTileData&) = default;
};

// Everything drawn from the seed, before the package builder links it.
struct StressCases {
  std::vector<vez_codegen::TileProgram> programs;  // one per logical tile of the card, in order
  std::vector<StressTileData> data;                // stress tiles with a nonzero image, in order
  std::vector<Transfer> transfers;
  std::vector<RowRange> rows;
};

struct StressPackage {
  vez_package::Application application;
  std::vector<Transfer> transfers;
  std::vector<RowRange> rows;

  // Where the stress tiles stopped, for a run that did not complete: every tile whose supervisor
  // program counter lies inside an exchange row, and every transfer of those rows' cases.
  std::string failure_context(const vez_driver::Device& device) const;
};

// The argument rules, in their order; nothing else happens before them.
std::expected<void, StressError> check_arguments(std::uint32_t cases, std::uint32_t max_words,
                                                 std::uint32_t compute_delay);

// The tile programs, data, transfers and rows of a stress package (the arguments checked).
std::expected<StressCases, StressError> generate_cases(std::uint64_t seed, std::uint32_t cases,
                                                       std::uint32_t max_words, std::uint32_t compute_delay);

// The whole package; on success writes the summary line to standard error.
std::expected<StressPackage, StressError> build(std::uint64_t seed, std::uint32_t cases, std::uint32_t max_words,
                                                std::uint32_t compute_delay, const vez_elf::Toolchain& toolchain,
                                                const std::filesystem::path& runtime_source);

}  // namespace tovarin::exchange_stress
