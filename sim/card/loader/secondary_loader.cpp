#include "sim/card/loader/secondary_loader.hpp"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"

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

namespace {

// One nonempty descriptor whose frames lie in the transport and whose tile exists.
struct Slot {
  std::uint32_t offset = 0;
  std::uint32_t frames = 0;
  std::uint32_t tile = 0;
  std::uint32_t good_frames = 0;  // the frames before the first malformed one
};

bool frame_is_sound(std::span<const std::uint8_t> frame, std::uint32_t k, std::uint32_t frames, std::uint32_t tile) {
  const bool trailer = std::all_of(frame.begin() + 1008, frame.end(), [](std::uint8_t b) { return b == 0xFF; });
  return le32(frame, 0) == k && le32(frame, 4) == tile && le32(frame, 12) == 0 && trailer &&
         le32(frame, 8) == (k + 1 == frames ? last_frame_flag : 0u);
}

std::span<const std::uint8_t> frame_of(std::span<const std::uint8_t> transport, const Slot& slot, std::uint32_t k) {
  return transport.subspan(slot.offset + std::size_t{k} * loader_frame_bytes, loader_frame_bytes);
}

void load_frames(std::span<const std::uint8_t> transport, const Slot& slot, std::uint32_t frames, Tile& tile) {
  tile.reset();
  for (std::uint32_t k = 0; k < frames; ++k) {
    tile.memory.write(loader_image_address + k * loader_payload_bytes,
                      frame_of(transport, slot, k).subspan(16, loader_payload_bytes));
  }
}

}  // namespace

// The frames are checked and written tile by tile side by side; what ends up in the tiles is what
// taking the slots one after another would leave, up to the first broken frame.
std::expected<std::vector<std::uint16_t>, std::string> take_batch(std::span<const std::uint8_t> transport,
                                                                 std::span<Tile> tiles) {
  if (transport.size() < loader_descriptor_area) return std::unexpected("transport is smaller than its descriptor area");
  std::vector<Slot> slots;
  std::optional<std::string> failure;
  for (std::uint32_t slot = 0; slot < loader_batch_tiles && !failure; ++slot) {
    const std::uint32_t offset = le32(transport, 8 * slot);
    const std::uint32_t frames = le32(transport, 8 * slot + 4);
    if (frames == 0) continue;
    if (frames > loader_max_frames) {
      failure = vez_base::format("descriptor {} names {} frames", slot, frames);
    } else if (offset % loader_frame_bytes != 0 || offset < loader_descriptor_area ||
               std::uint64_t{offset} + std::uint64_t{frames} * loader_frame_bytes > transport.size()) {
      failure = vez_base::format("descriptor {} frames at 0x{:x} leave the transport", slot, offset);
    } else if (const std::uint32_t tile = le32(transport, offset + 4); tile >= tiles.size()) {
      failure = vez_base::format("descriptor {} names tile {}", slot, tile);
    } else {
      slots.push_back(Slot{offset, frames, tile, 0});
    }
  }
  const std::size_t workers = vez_base::worker_count(slots.size());
  vez_base::parallel_indices(slots.size(), workers, [&](std::size_t, std::size_t i) {
    Slot& slot = slots[i];
    while (slot.good_frames < slot.frames &&
           frame_is_sound(frame_of(transport, slot, slot.good_frames), slot.good_frames, slot.frames, slot.tile)) {
      ++slot.good_frames;
    }
  });
  // Slots after the first broken frame are never reached.
  const auto broken = std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return s.good_frames < s.frames; });
  if (broken != slots.end()) {
    failure = vez_base::format("tile {} frame {} is malformed", broken->tile, broken->good_frames);
    slots.erase(std::next(broken), slots.end());
  }
  std::vector<std::uint16_t> loaded;
  for (const Slot& slot : slots) loaded.push_back(static_cast<std::uint16_t>(slot.tile));
  // A tile named twice is loaded in slot order.
  std::vector<std::uint16_t> distinct = loaded;
  std::sort(distinct.begin(), distinct.end());
  const bool repeated = std::adjacent_find(distinct.begin(), distinct.end()) != distinct.end();
  vez_base::parallel_indices(slots.size(), repeated ? 1 : workers, [&](std::size_t, std::size_t i) {
    const Slot& slot = slots[i];
    load_frames(transport, slot, slot.good_frames, tiles[slot.tile]);
  });
  if (failure) return std::unexpected(std::move(*failure));
  return loaded;
}

}  // namespace vez_sim
