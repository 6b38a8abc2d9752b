#include "sim/card/loader/secondary_loader.hpp"

#include <algorithm>
#include <cstring>

#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

constexpr std::uint32_t last_frame_flag = 0x08000000;

std::uint32_t le32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, bytes.data() + at, 4);
  return value;
}

}  // namespace

bool is_execute_sentinel(std::span<const std::uint8_t> transport) {
  if (transport.size() < loader_descriptor_area) return false;
  return std::all_of(transport.begin(), transport.begin() + loader_descriptor_area,
                     [](std::uint8_t b) { return b == 0xFF; });
}

std::expected<std::vector<std::uint16_t>, std::string> take_batch(std::span<const std::uint8_t> transport,
                                                                 std::span<Tile> tiles) {
  if (transport.size() < loader_descriptor_area) return std::unexpected("transport is smaller than its descriptor area");
  std::vector<std::uint16_t> loaded;
  for (std::uint32_t slot = 0; slot < loader_batch_tiles; ++slot) {
    const std::uint32_t offset = le32(transport, 8 * slot);
    const std::uint32_t frames = le32(transport, 8 * slot + 4);
    if (frames == 0) continue;
    if (frames > loader_max_frames) return std::unexpected(vez_base::format("descriptor {} names {} frames", slot, frames));
    if (offset % loader_frame_bytes != 0 || offset < loader_descriptor_area ||
        std::uint64_t{offset} + std::uint64_t{frames} * loader_frame_bytes > transport.size()) {
      return std::unexpected(vez_base::format("descriptor {} frames at 0x{:x} leave the transport", slot, offset));
    }
    const std::uint32_t tile_id = le32(transport, offset + 4);
    if (tile_id >= tiles.size()) return std::unexpected(vez_base::format("descriptor {} names tile {}", slot, tile_id));
    Tile& tile = tiles[tile_id];
    tile.reset();
    for (std::uint32_t k = 0; k < frames; ++k) {
      const std::size_t at = offset + std::size_t{k} * loader_frame_bytes;
      const auto frame = transport.subspan(at, loader_frame_bytes);
      const std::uint32_t flags = le32(frame, 8);
      const bool trailer = std::all_of(frame.begin() + 1008, frame.end(), [](std::uint8_t b) { return b == 0xFF; });
      if (le32(frame, 0) != k || le32(frame, 4) != tile_id || le32(frame, 12) != 0 || !trailer ||
          flags != (k + 1 == frames ? last_frame_flag : 0u)) {
        return std::unexpected(vez_base::format("tile {} frame {} is malformed", tile_id, k));
      }
      tile.memory.write(loader_image_address + k * loader_payload_bytes, frame.subspan(16, loader_payload_bytes));
    }
    loaded.push_back(static_cast<std::uint16_t>(tile_id));
  }
  return loaded;
}

}  // namespace vez_sim
