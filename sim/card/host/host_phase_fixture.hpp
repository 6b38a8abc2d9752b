// Host phases for the card's tests, laid out the way the package builder lays them out: the host
// operation made by the exchange library, its data words (request masks, then descriptors) and
// its 12-byte run-table entry, each at an address of the test's choosing.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "vez_exchange/host_transfer.hpp"

namespace vez_sim::testing {

inline constexpr std::uint32_t staging_address = 0x50180;
inline constexpr std::uint32_t idle_program_words[] = {0x40C00001, 0x41800001, 0x43A00000};

struct OwnTransfer {
  bool to_tile = true;
  std::uint32_t tile_address = 0;  // the real destination (to tile) or the source (to host)
  std::uint32_t host_offset = 0;
  std::uint32_t length = 0;
  std::uint32_t landing = staging_address;  // where the host-to-tile chunks land
};

// Words to store, by address.
using Writes = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;

struct HostPhaseLayout {
  std::uint32_t code = 0;
  std::uint32_t data = 0;
  std::uint32_t entry = 0;
};

inline Writes host_phase(std::uint16_t tile, const std::optional<OwnTransfer>& own, const std::vector<std::uint16_t>& targets,
                         const HostPhaseLayout& at) {
  namespace ex = vez_exchange;
  std::vector<std::uint32_t> program, descriptors, data, operation;
  if (own) {
    if (own->to_tile) {
      auto p = ex::assemble_host_to_tile_target_program(tile, own->landing, own->host_offset, own->length, 0x50008);
      program = p.value().first;
      descriptors = p.value().second;
    } else {
      auto p = ex::assemble_tile_to_host_target_program(tile, own->tile_address, own->host_offset, own->length, 0x50008,
                                                        0x50160);
      program = p.value().program;
      descriptors = p.value().descriptors;
    }
  }
  if (!targets.empty()) {
    auto request = ex::assemble_host_xreq_program_for_targets(targets, 0x50000).value();
    data = {request.second[0], request.second[1]};
    operation = own ? ex::wrap_combined_host_operation(tile, program, 0x50000).value()
                    : ex::wrap_host_xreq_operation(tile, request.first).value();
  } else {
    operation = ex::wrap_host_target_operation(tile, program).value();
  }
  data.insert(data.end(), descriptors.begin(), descriptors.end());
  const bool staged = own && own->to_tile;
  const std::uint32_t counts = static_cast<std::uint32_t>(data.size()) << 24 | (targets.empty() ? 1u << 23 : 0u) |
                               (staged ? own->length / 4 : 0u);
  return {{at.code, operation}, {at.data, data}, {at.entry, {staged ? own->tile_address : 0u, counts, at.data}}};
}

}  // namespace vez_sim::testing
