#include "sim/card/loader/secondary_loader.hpp"

#include <algorithm>
#include <cstring>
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

// Or-ed a word at a time, without an early exit, so that the loop vectorises.
bool all_zero(std::span<const std::uint8_t> bytes) {
  std::uint64_t seen = 0;
  std::size_t at = 0;
  for (; at + 8 <= bytes.size(); at += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes.data() + at, 8);
    seen |= word;
  }
  for (; at < bytes.size(); ++at) seen |= bytes[at];
  return seen == 0;
}

}  // namespace

bool is_execute_sentinel(std::span<const std::uint8_t> transport) {
  if (transport.size() < loader_descriptor_area) return false;
  return std::all_of(transport.begin(), transport.begin() + loader_descriptor_area,
                     [](std::uint8_t b) { return b == 0xFF; });
}

namespace {

// The frames of one descriptor that pass the protocol, all or those before the first broken one.
struct FrameRun {
  std::uint32_t tile = 0;
  std::size_t offset = 0;
  std::uint32_t frames = 0;
};

// How many of a descriptor's frames, from the first, are well formed.
std::uint32_t well_formed_frames(std::span<const std::uint8_t> transport, std::size_t offset, std::uint32_t frames,
                                 std::uint32_t tile_id) {
  for (std::uint32_t k = 0; k < frames; ++k) {
    const auto frame = transport.subspan(offset + std::size_t{k} * loader_frame_bytes, loader_frame_bytes);
    const std::uint32_t flags = le32(frame, 8);
    const bool trailer = std::all_of(frame.begin() + 1008, frame.end(), [](std::uint8_t b) { return b == 0xFF; });
    if (le32(frame, 0) != k || le32(frame, 4) != tile_id || le32(frame, 12) != 0 || !trailer ||
        flags != (k + 1 == frames ? last_frame_flag : 0u)) {
      return k;
    }
  }
  return frames;
}

}  // namespace

std::expected<std::vector<std::uint16_t>, std::string> take_batch(std::span<const std::uint8_t> transport,
                                                                 std::span<Tile> tiles) {
  if (transport.size() < loader_descriptor_area) return std::unexpected("transport is smaller than its descriptor area");
  // The descriptors are read in order up to the first that breaks the protocol; what the
  // bootloader writes before it hangs there is then written as it would be tile after tile.
  // Their frames, most of the batch's bytes, are checked side by side first: a descriptor's
  // checks never depend on another's frames, so the first break found in order is the same.
  std::vector<std::uint16_t> loaded;
  std::vector<FrameRun> runs;
  std::optional<std::string> broken;
  for (std::uint32_t slot = 0; slot < loader_batch_tiles && !broken; ++slot) {
    const std::uint32_t offset = le32(transport, 8 * slot);
    const std::uint32_t frames = le32(transport, 8 * slot + 4);
    if (frames == 0) continue;
    if (frames > loader_max_frames) {
      broken = vez_base::format("descriptor {} names {} frames", slot, frames);
      break;
    }
    if (offset % loader_frame_bytes != 0 || offset < loader_descriptor_area ||
        std::uint64_t{offset} + std::uint64_t{frames} * loader_frame_bytes > transport.size()) {
      broken = vez_base::format("descriptor {} frames at 0x{:x} leave the transport", slot, offset);
      break;
    }
    const std::uint32_t tile_id = le32(transport, offset + 4);
    if (tile_id >= tiles.size()) {
      broken = vez_base::format("descriptor {} names tile {}", slot, tile_id);
      break;
    }
    runs.push_back(FrameRun{tile_id, offset, frames});
  }
  std::vector<std::uint32_t> good(runs.size());
  vez_base::parallel_indices_unallocated(runs.size(), vez_base::worker_count(runs.size()), [&](std::size_t r) {
    good[r] = well_formed_frames(transport, runs[r].offset, runs[r].frames, runs[r].tile);
  });
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (good[r] < runs[r].frames) {
      broken = vez_base::format("tile {} frame {} is malformed", runs[r].tile, good[r]);
      runs[r].frames = good[r];
      runs.resize(r + 1);
      break;
    }
    loaded.push_back(static_cast<std::uint16_t>(runs[r].tile));
  }

  // A tile's first frame starts it afresh, so of several runs for one tile only the last stays.
  // The tiles are made ready here, where a failure can still unwind; the copies then run side by
  // side, each into its own tile.
  std::vector<const FrameRun*> kept;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    const bool later = std::any_of(runs.begin() + static_cast<std::ptrdiff_t>(r) + 1, runs.end(),
                                   [&](const FrameRun& run) { return run.tile == runs[r].tile; });
    if (later) continue;
    Tile& tile = tiles[runs[r].tile];
    tile.reset();
    if (runs[r].frames > 0) (void)tile.memory.window();
    kept.push_back(&runs[r]);
  }
  vez_base::parallel_indices_unallocated(kept.size(), vez_base::worker_count(kept.size()), [&](std::size_t i) {
    const FrameRun& run = *kept[i];
    TileMemory& memory = tiles[run.tile].memory;
    // The window is fresh: where it reads as zeros already, a payload of zeros need not touch
    // (and so back) its pages.
    const bool zeroed = memory.starts_zeroed();
    for (std::uint32_t k = 0; k < run.frames; ++k) {
      const auto payload = transport.subspan(run.offset + std::size_t{k} * loader_frame_bytes + 16, loader_payload_bytes);
      if (zeroed && all_zero(payload)) continue;
      memory.write(loader_image_address + k * loader_payload_bytes, payload);
    }
  });
  if (broken) return std::unexpected(std::move(*broken));
  return loaded;
}

}  // namespace vez_sim
