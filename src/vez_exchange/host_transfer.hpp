// The tile side of transfers between the host and one tile: the split of a copy into chunks the
// card's host packets can carry, the tile's receive and send programs, the exchange request that
// names a host operation's target tiles, and the framing of such programs as host operations.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "vez_exchange/error.hpp"

namespace vez_exchange {

// Host-to-tile chunks and completion descriptors land in this window of tile memory.
inline constexpr std::uint32_t host_exchange_aperture_start = 0x50000;
inline constexpr std::uint32_t host_exchange_aperture_last = 0x53FFF;

struct HostTransferChunk {
  std::uint32_t header;
  std::uint32_t control;
  std::uint32_t tile_address;
  std::uint32_t host_address;
  std::uint32_t bytes;

  friend bool operator==(const HostTransferChunk&, const HostTransferChunk&) = default;
};

struct TileToHostProgram {
  std::vector<std::uint32_t> program;
  // Two words per descriptor: the chunks' in order, then the completion descriptor.
  std::vector<std::uint32_t> descriptors;

  friend bool operator==(const TileToHostProgram&, const TileToHostProgram&) = default;
};

void debug_fmt(std::string& out, const HostTransferChunk& chunk);
void debug_fmt(std::string& out, const TileToHostProgram& program);

// Program words and the descriptor words they send.
using HostToTileProgram = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;
// Program words and the two target-mask words they send.
using HostRequestProgram = std::pair<std::vector<std::uint32_t>, std::array<std::uint32_t, 2>>;

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t bytes);

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t bytes);

// The receiving tile's program; its descriptors are to be stored at `descriptor_table`.
std::expected<HostToTileProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t bytes,
    std::uint32_t descriptor_table);

// The sending tile's program; its descriptors are to be stored at `descriptor_table`, and its
// completion lands at `completion_address` in the host exchange aperture.
std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t bytes,
    std::uint32_t descriptor_table, std::uint32_t completion_address);

// A group leader's exchange request for the target tiles; its masks are to be stored at `address`.
std::expected<HostRequestProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> targets, std::uint32_t address);

// One host operation running `program` (which ends with the return word) after `operand`.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t tile,
                                                                             std::span<const std::uint32_t> program,
                                                                             std::uint32_t operand);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program);
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program);

// One host operation that issues the exchange request whose masks lie at `address`, then runs the
// target program.
std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program, std::uint32_t address);

}  // namespace vez_exchange
