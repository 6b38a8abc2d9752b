/*
 * Builds what one tile runs during the host phases: code segments, the data words they use and a
 * three-word run-table entry per active phase. plan_tile finds the tile's own transfer and the
 * tiles it must issue requests for, operation turns these into code and data words, and plan_tile
 * then places both. Code grows upward from the aligned base behind the shared idle program, while
 * data and entries are drawn from one arena over the free data ranges. The first failure abandons
 * the whole plan.
 */
#include "vez_codegen/host/tile_host_program.hpp"

#include <algorithm>
#include <map>

#include "vez_base/checked.hpp"
#include "vez_codegen/host/data_arena.hpp"
#include "vez_codegen/host/words.hpp"
#include "vez_exchange/host_transfer.hpp"

namespace vez_codegen::host {

namespace {

using package::fail;
using package::integer_error;
using package::PackageBuildError;

constexpr std::uint32_t code_flags = 5;
constexpr std::uint32_t data_flags = 1;
// The tile whose bits 0, 2, 3, 4 and 5 a transfer tile shares issues the exchange request for it.
constexpr std::uint16_t request_group_mask = 0x3D;
constexpr std::uint16_t highest_encodable_tile = 4095;

std::unexpected<PackageBuildError> exchange_error(const vez_exchange::ExchangeError& error) {
  return std::unexpected(PackageBuildError(PackageBuildError::Exchange{error}));
}

// Rounds up to a multiple of 8, so 0x100C becomes 0x1010; an address that is already aligned stays
// as it is.
std::expected<std::uint32_t, PackageBuildError> align_code(std::uint32_t address) {
  auto aligned = vez_base::checked_round_up<std::uint32_t>(address, 8);
  if (!aligned) return fail("host plan address overflow");
  return *aligned;
}

vez_package::Segment segment(std::uint32_t address, std::vector<std::uint8_t> bytes, std::uint32_t flags) {
  // The size has to be read before the bytes are moved into the segment.
  const auto size = static_cast<std::uint32_t>(bytes.size());
  return vez_package::Segment{.address = address, .memory_size = size, .data = std::move(bytes), .flags = flags};
}

struct Operation {
  std::vector<std::uint32_t> code;
  std::vector<std::uint32_t> data;
};

// The host operation of one active phase and the data words it expects in the aperture.
std::expected<Operation, PackageBuildError> operation(std::uint16_t tile, const Transfer* own,
                                                      std::span<const std::uint16_t> targets) {
  // Both stay empty when the tile only issues requests and moves no chunk itself.
  std::vector<std::uint32_t> target_program;
  std::vector<std::uint32_t> descriptors;
  if (own != nullptr) {
    if (own->direction == TransferDirection::HostToTile) {
      auto program = vez_exchange::assemble_host_to_tile_target_program(tile, own->tile_address, own->host_offset,
                                                                        own->length, descriptor_address);
      if (!program) return exchange_error(program.error());
      target_program = std::move(program->first);
      descriptors = std::move(program->second);
    } else {
      auto program = vez_exchange::assemble_tile_to_host_target_program(
          tile, own->tile_address, own->host_offset, own->length, descriptor_address, send_aperture_address);
      if (!program) return exchange_error(program.error());
      target_program = std::move(program->program);
      descriptors = std::move(program->descriptors);
    }
  }

  Operation result;
  // Without targets the data is the descriptors alone. plan_tile marks this case in the control
  // word, so the two must agree.
  if (targets.empty()) {
    if (own == nullptr) return fail("active host phase has no work");
    auto code = vez_exchange::wrap_host_target_operation(tile, target_program);
    if (!code) return exchange_error(code.error());
    result.code = std::move(*code);
    result.data = std::move(descriptors);
    return result;
  }

  auto request = vez_exchange::assemble_host_xreq_program_for_targets(targets, request_mask_address);
  if (!request) return exchange_error(request.error());
  // The request's own program is used only when the tile has no transfer. The combined wrapper
  // takes the target program and the address of the request mask instead.
  auto code = own != nullptr
                  ? vez_exchange::wrap_combined_host_operation(tile, target_program, request_mask_address)
                  : vez_exchange::wrap_host_xreq_operation(tile, request->first);
  if (!code) return exchange_error(code.error());
  result.code = std::move(*code);
  // Request words come first and descriptors follow.
  result.data.assign(request->second.begin(), request->second.end());
  result.data.insert(result.data.end(), descriptors.begin(), descriptors.end());
  return result;
}

}  // namespace

std::expected<TileHostPlan, PackageBuildError> plan_tile(std::uint16_t tile, std::span<const Phase> phases,
                                                         std::uint32_t code_base,
                                                         std::span<const DataRange> data_ranges) {
  const auto base = align_code(code_base);
  if (!base) return std::unexpected(std::move(base.error()));
  DataArena arena(std::vector<DataRange>(data_ranges.begin(), data_ranges.end()));
  TileHostPlan result;
  result.phases.reserve(phases.size());
  result.segments.push_back(segment(*base, words(idle_program), code_flags));
  const auto idle_end = vez_base::checked_add<std::uint32_t>(*base, sizeof(idle_program));
  if (!idle_end) return fail("host plan address overflow");
  // The idle program takes 12 bytes, so with a base of 0x1000 the cursor starts at 0x100C and the
  // first active phase's code at 0x1010.
  std::uint32_t cursor = *idle_end;
  // Maps data words to the address where they already lie, so phases with equal data share one
  // segment. Code and run-table entries are placed anew for each active phase.
  std::map<std::vector<std::uint32_t>, std::uint32_t> placed_data;

  // Only tiles 0 to 63 with bit 1 clear lead a request group.
  const bool may_request = tile < 64 && (tile & 0x2) == 0;
  std::vector<std::uint16_t> targets;
  for (const Phase& phase : phases) {
    const Transfer* own = nullptr;
    targets.clear();
    if (may_request) {
      for (const Transfer& t : phase.transfers) {
        if (t.tile > highest_encodable_tile) return exchange_error(vez_exchange::ExchangeError::HostPacket{});
        // Tile 5, for example, leads tiles 5, 7, 69 and 71, as each gives 5 under the mask. A
        // leader also matches itself, so one with its own transfer always has a target.
        if ((t.tile & request_group_mask) == tile) targets.push_back(t.tile);
        if (t.tile == tile) own = &t;
      }
    } else {
      // Transfers are in ascending tile order.
      const auto it = std::ranges::lower_bound(phase.transfers, tile, {}, &Transfer::tile);
      if (it != phase.transfers.end() && it->tile == tile) own = &*it;
    }
    if (own == nullptr && targets.empty()) {
      // Idle phases still get an entry, keeping result.phases parallel to `phases`.
      result.phases.push_back(HostPhase{.run_table = std::nullopt, .code_address = *base, .active = false});
      continue;
    }

    auto op = operation(tile, own, targets);
    if (!op) return std::unexpected(std::move(op.error()));

    const auto code_address = align_code(cursor);
    if (!code_address) return std::unexpected(std::move(code_address.error()));
    auto code_bytes = words(op->code);
    const auto code_length = vez_base::narrow<std::uint32_t>(code_bytes.size());
    if (!code_length) return integer_error();
    result.segments.push_back(segment(*code_address, std::move(code_bytes), code_flags));

    std::uint32_t data_address = 0;
    if (const auto placed = placed_data.find(op->data); placed != placed_data.end()) {
      data_address = placed->second;
    } else {
      const auto data_length = vez_base::narrow<std::uint32_t>(op->data.size() * 4);
      if (!data_length) return integer_error();
      auto address = arena.allocate(*data_length);
      if (!address) return std::unexpected(std::move(address.error()));
      data_address = *address;
      result.segments.push_back(segment(data_address, words(op->data), data_flags));
      placed_data.emplace(op->data, data_address);
    }

    const bool staged = own != nullptr && own->direction == TransferDirection::HostToTile;
    // These limits keep the control fields apart: the word count must fit 8 bits, and 0x1FFFFFF /
    // 4 is 0x7FFFFF, the largest value that stays below bit 23.
    if (op->data.size() >= 256 || (staged && own->length > 0x1FFFFFF)) return fail("host descriptor is not encodable");
    // Bits 24 and up hold the number of data words, bit 23 is set when there are no request words,
    // and the low bits hold the received length in 4-byte units. Three descriptor words and a
    // received chunk of 1024 bytes without targets give 0x03800100.
    std::uint32_t control = static_cast<std::uint32_t>(op->data.size()) << 24;
    if (targets.empty()) control |= 1u << 23;
    if (staged) control += own->length / 4;
    // The first word is the copy destination of a received chunk, or 0 if none is set or the tile
    // receives nothing.
    const std::uint32_t entry[] = {staged ? own->copy_destination.value_or(0) : 0, control, data_address};
    auto entry_address = arena.allocate(sizeof(entry));
    if (!entry_address) return std::unexpected(std::move(entry_address.error()));
    result.segments.push_back(segment(*entry_address, words(entry), data_flags));

    result.phases.push_back(HostPhase{.run_table = *entry_address, .code_address = *code_address, .active = true});
    auto next = vez_base::checked_add(*code_address, *code_length);
    if (!next) return fail("host plan address overflow");
    cursor = *next;
  }
  // Not rounded up; if no phase was active, this is the end of the idle program.
  result.code_end = cursor;
  return result;
}

}  // namespace vez_codegen::host
