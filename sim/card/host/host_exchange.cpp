/*
 * Carries out a tile's host phase in one call: it reads the run-table entry, decodes the
 * descriptors into chunks and copies the bytes between host buffers and tile memory. The direction
 * of the first chunk picks the path for the whole list. Towards the tile, the descriptors alone
 * say where bytes go; towards the host, the operation's code has to be scanned for the tile
 * addresses. A failure returns a fault at the supervisor's pc, and chunks copied before it stay
 * copied.
 */
#include "sim/card/host/host_exchange.hpp"

#include <optional>
#include <vector>

#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

constexpr std::uint32_t transfer_prologue_word = 0x438080A6;
constexpr std::uint32_t no_request_bit = 1u << 23;
// Where a host operation expects its target descriptors.
constexpr std::uint32_t target_descriptors = 0x50008;

struct Chunk {
  bool to_tile = false;
  std::uint32_t tile_address = 0;  // the staging place of a host-to-tile chunk
  std::uint64_t host_offset = 0;
  std::uint32_t bytes = 0;
};

// Words that describe no transfer give nullopt, and the caller skips them. A control word of
// 0x1005 has count 5 and offset field 0x100: 20 bytes at host offset 0x400, or 320 bytes at 0x4000
// when wide. The offset is built in 64 bits because 27 bits shifted by 6 need 33.
std::optional<Chunk> decode_chunk(std::uint32_t header, std::uint32_t control) {
  const std::uint32_t kind = header >> 28;
  const bool wide = kind == 0xE || kind == 0xA;
  const std::uint32_t count = control & 0xF;
  const std::uint64_t host = std::uint64_t{(control >> 4) & 0x7FFFFFF} << (wide ? 6 : 2);
  switch (kind) {
    case 0xE:
    case 0xC:
      if (count == 0 && !wide) return std::nullopt;  // a completion descriptor
      // Staging places are 32 bytes apart: a header field of 12 gives 0x50180, which is
      // host_staging_address.
      return Chunk{true, 0x50000 + 32 * (header & 0x1FF), host, wide ? 64 * (count == 0 ? 16 : count) : 4 * count};
    case 0xA:
    case 0x8:
      if (count == 0) return std::nullopt;
      return Chunk{false, 0, host, wide ? 64 * count : 4 * count};
    default: return std::nullopt;
  }
}

TileFault fault_at(std::uint32_t address, std::string detail) {
  return TileFault{Exception::exerr, address, std::move(detail)};
}

}  // namespace

// tile.host_wait must be set, as it is dereferenced before anything is checked.
std::expected<void, TileFault> move_host_chunk(Tile& tile, const HostBuffers& host) {
  const HostWait& wait = *tile.host_wait;
  if (!wait.active) return {};
  const std::uint32_t pc = tile.supervisor().pc;
  auto destination = tile.memory.load32(wait.run_table);
  auto counts = tile.memory.load32(wait.run_table + 4);
  auto data = tile.memory.load32(wait.run_table + 8);
  if (!destination || !counts || !data) {
    return std::unexpected(fault_at(pc, vez_base::format("run-table entry 0x{:x} is outside tile memory", wait.run_table)));
  }
  // For example, 0x04000032 means 4 data words, bit 23 clear and 50 staged words, so the one
  // descriptor pair is words 2 and 3.
  const std::uint32_t data_words = *counts >> 24;
  const std::uint32_t staged_words = *counts & 0x7FFFFF;
  const std::uint32_t first = (*counts & no_request_bit) != 0 ? 0 : 2;
  std::vector<Chunk> chunks;
  // Testing i + 1 leaves out an odd last word and also holds for zero data words, where a
  // subtraction would wrap.
  for (std::uint32_t i = first; i + 1 < data_words; i += 2) {
    auto header = tile.memory.load32(*data + 4 * i);
    auto control = tile.memory.load32(*data + 4 * i + 4);
    if (!header || !control) return std::unexpected(fault_at(pc, "host descriptors lie outside tile memory"));
    if (auto chunk = decode_chunk(*header, *control)) chunks.push_back(*chunk);
  }
  if (chunks.empty()) return {};

  if (chunks.front().to_tile) {
    for (const Chunk& chunk : chunks) {
      std::vector<std::uint8_t> bytes(chunk.bytes);
      if (!host.read_space(chunk.host_offset, bytes)) {
        return std::unexpected(fault_at(pc, vez_base::format("host offset 0x{:x} of {} bytes is outside the attached pages",
                                                             chunk.host_offset, chunk.bytes)));
      }
      if (!tile.memory.write(chunk.tile_address, bytes)) return std::unexpected(fault_at(pc, "staging lies outside tile memory"));
    }
    // This waits until all chunks are in place, since the staged words may span several of them.
    // Reading them into a buffer first lets source and destination overlap.
    if (*destination != 0 && staged_words != 0) {
      std::vector<std::uint8_t> staged(4 * std::size_t{staged_words});
      if (!tile.memory.read(host_staging_address, staged) || !tile.memory.write(*destination, staged)) {
        return std::unexpected(fault_at(pc, vez_base::format("staged copy to 0x{:x} leaves tile memory", *destination)));
      }
    }
    return {};
  }

  // Tile to host: chunk i's descriptor lies at 0x50008 + 8 · i; the send word right behind the
  // descriptor send of that address names where the chunk's bytes are.
  std::uint32_t at = wait.code;
  // The prologue has to be among the first 65 words of the operation.
  for (std::uint32_t scanned = 0;; at += 4, ++scanned) {
    auto word = tile.memory.load32(at);
    if (!word || scanned > 64) return std::unexpected(fault_at(pc, "host operation has no transfer prologue"));
    if (*word == transfer_prologue_word) break;
  }
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // A send word holds twice the address plus 3 in its low 21 bits. For chunk 0 that makes
    // 0x782A0013, for chunk 1 0x782A0023; the decoding of tile_address below is the inverse.
    const std::uint32_t descriptor_send = 0x78200003u + 2 * (target_descriptors + 8 * static_cast<std::uint32_t>(i));
    std::optional<std::uint32_t> send;
    // The position carries over from chunk to chunk, so the sends must stand in descriptor order,
    // each descriptor send within eight words of the previous chunk's send or of the prologue.
    for (std::uint32_t scanned = 0; scanned < 8 && !send; ++scanned) {
      at += 4;
      auto word = tile.memory.load32(at);
      if (!word) break;
      if (*word == descriptor_send) send = tile.memory.load32(at + 4);
    }
    if (!send || (*send >> 27) != 0xF) {
      return std::unexpected(fault_at(pc, vez_base::format("host operation has no send for its chunk {}", i)));
    }
    at += 4;
    const Chunk& chunk = chunks[i];
    const std::uint32_t tile_address = ((*send & 0x1FFFFF) - 3) / 2;
    std::vector<std::uint8_t> bytes(chunk.bytes);
    // The tile is read first, so a bad tile address leaves the host buffer untouched.
    if (!tile.memory.read(tile_address, bytes) || !host.write_space(chunk.host_offset, bytes)) {
      return std::unexpected(fault_at(pc, vez_base::format("send of {} bytes from 0x{:x} to host offset 0x{:x} fails",
                                                           chunk.bytes, tile_address, chunk.host_offset)));
    }
  }
  return {};
}

}  // namespace vez_sim
