// The host exchange plan: how the host moves a package's weights, inputs and outputs to and from
// tile memory through two host pages, phase by phase, and the tile-side program of every tile that
// answers in the same phases. The driver and the tile programs meet only through the values fixed
// here (page sizes, slot offsets, phase counts, batch ends), so all of them are part of the contract.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vez_codegen/emit/host_program.hpp"
#include "vez_codegen/package/package_build_error.hpp"
#include "vez_package/records.hpp"

namespace vez_codegen::host {

// Every tile moves at most one chunk of this many bytes through its own slot in each phase.
inline constexpr std::uint32_t host_slot_bytes = 4096;
// Every host-to-tile chunk lands here and the tile copies it onward.
inline constexpr std::uint32_t staging_address = 0x50180;
// The exchange-request target masks of a phase.
inline constexpr std::uint32_t request_mask_address = 0x50000;
// The descriptor words of a receive or send program.
inline constexpr std::uint32_t descriptor_address = 0x50008;
// The aperture operand of the send (tile-to-host) program.
inline constexpr std::uint32_t send_aperture_address = 0x50160;
inline constexpr std::uint32_t startup_mark = 23;

enum class TransferDirection : std::uint8_t { HostToTile = 0, TileToHost = 1 };

void debug_fmt(std::string& out, TransferDirection direction);

// One chunk of one binding slice, before it is scheduled in a phase.
struct PendingTransfer {
  std::optional<std::uint32_t> copy_destination{};
  std::uint32_t tile_address = 0;  // of the chunk's first byte
  std::uint32_t length = 0;        // 1 to 4096 bytes
  std::uint16_t tile = 0;
  TransferDirection direction = TransferDirection::HostToTile;
  std::uint64_t buffer_offset = 0;  // of the chunk in the call's host buffer
  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

// One chunk scheduled in a phase. Once planned, a host-to-tile chunk has the staging address as
// its tile address and its real destination in `copy_destination`.
struct Transfer {
  std::optional<std::uint32_t> copy_destination{};
  std::uint32_t tile_address = 0;
  std::uint32_t host_offset = 0;  // the tile's slot in the host exchange space: (rank + 1) · 4096
  std::uint32_t length = 0;
  std::uint16_t tile = 0;
  TransferDirection direction = TransferDirection::HostToTile;
  friend bool operator==(const Transfer&, const Transfer&) = default;
};

// At most one transfer per tile, in ascending tile order.
struct Phase {
  std::vector<Transfer> transfers{};
  friend bool operator==(const Phase&, const Phase&) = default;
};

// One binding list scheduled: one phase per pass over the tiles.
struct HostBatches {
  std::vector<Phase> phases{};
  std::vector<vez_package::HostSlice> slices{};  // one per chunk, in scheduling order
  std::vector<std::uint32_t> batch_ends{};        // per phase, the slices scheduled up to and including it
  friend bool operator==(const HostBatches&, const HostBatches&) = default;
};

// A free byte range [first, second) of tile memory.
using DataRange = std::pair<std::uint32_t, std::uint32_t>;

struct HostPackagePlan {
  std::vector<HostProgram> programs{};                     // index = tile number
  std::vector<std::vector<vez_package::Segment>> segments{};  // index = tile number: host code and data
  vez_package::HostExchange exchange{};
  std::uint32_t code_end = 0;         // the highest end of any tile's host code; the code base without any
  std::uint32_t staging_address = 0;  // 0x50180 when any list holds a binding, else 0
  friend bool operator==(const HostPackagePlan&, const HostPackagePlan&) = default;
};

// `data_ranges` holds one list of free ranges per tile (index = tile number): each becomes that
// tile's host data arena. Tiles 0 .. tile_count - 1 each get a program.
std::expected<HostPackagePlan, package::PackageBuildError> plan(std::span<const vez_package::Binding> weights,
                                                                std::span<const vez_package::Binding> inputs,
                                                                std::span<const vez_package::Binding> outputs,
                                                                std::uint16_t tile_count, std::uint32_t code_base,
                                                                std::span<const std::vector<DataRange>> data_ranges);

// Cuts every slice into chunks in address order. `buffer_offset` is the call's host-buffer counter:
// each binding starts at its value, and it moves past the binding's extent (the largest slice end).
std::expected<std::vector<PendingTransfer>, package::PackageBuildError> collect(
    std::span<const vez_package::Binding> bindings, TransferDirection direction, std::uint64_t& buffer_offset);

// `ranks` maps every tile number of the plan to its rank, which picks its slot on the data page.
std::expected<HostBatches, package::PackageBuildError> batch(std::vector<PendingTransfer> pending,
                                                             const std::map<std::uint16_t, std::uint32_t>& ranks);

void debug_fmt(std::string& out, const PendingTransfer& transfer);
void debug_fmt(std::string& out, const Transfer& transfer);
void debug_fmt(std::string& out, const Phase& phase);

}  // namespace vez_codegen::host
