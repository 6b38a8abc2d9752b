/*
 * Rebuilds one tile's memory image from its load segments and turns program counters into readable
 * names. TileImageView::of finds the tile, checks its segments and works out the range they span;
 * copy then fills any window of that range, and Application::tile_image uses both to return the
 * whole image. symbolize_pc stands apart and reads only the debug regions and symbols.
 */
#include <algorithm>
#include <cstring>
#include <limits>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_package/application.hpp"
#include "vez_package/segment_check.hpp"
#include "vez_package/tile_image_view.hpp"

namespace vez_package {

std::expected<TileImageView, PackageError> TileImageView::of(const Application& application,
                                                             std::uint32_t physical_tile) {
  const auto& tiles = application.tiles;
  auto tile = std::find_if(tiles.begin(), tiles.end(),
                           [&](const TileImage& image) { return image.physical_tile == physical_tile; });
  if (tile == tiles.end()) return std::unexpected(PackageError::invalid(vez_base::format("unknown tile {}", physical_tile)));
  if (tile->segments.empty()) return std::unexpected(PackageError::invalid("tile has no loadable segments"));

  // Checked again here so that a package that skipped validation can neither overrun the image
  // nor ask for an image beyond the tile's memory.
  std::uint32_t base = std::numeric_limits<std::uint32_t>::max();
  // Opposite extremes let the first segment set both bounds, and the empty check above ensures
  // there is one. Segments 0x50000 to 0x50010 and 0x50100 to 0x50120 give a size of 0x120, gap
  // included.
  std::uint32_t end = 0;
  for (const auto& segment : tile->segments) {
    auto segment_end = detail::check_segment(physical_tile, segment);
    if (!segment_end) return std::unexpected(segment_end.error());
    base = std::min(base, segment.address);
    end = std::max(end, *segment_end);
  }
  return TileImageView(*tile, base, end - base);
}

void TileImageView::copy(std::size_t offset, std::span<std::uint8_t> out) const {
  // Gaps and the part of a segment beyond its data are never written below, so their zeros come
  // from here.
  std::memset(out.data(), 0, out.size());
  for (const auto& segment : tile_->segments) {
    const std::size_t start = segment.address - base_;
    // Intersects the segment's data with the window, both in image offsets. Data at 0x10 to 0x18
    // and a window from 0x14 copy 4 bytes, from data offset 4 to the window's start. Where data
    // overlaps, the later segment wins.
    const std::size_t from = std::max(start, offset);
    const std::size_t to = std::min(start + segment.data.size(), offset + out.size());
    if (from < to) std::memcpy(out.data() + (from - offset), segment.data.data() + (from - start), to - from);
  }
}

std::expected<std::vector<std::uint8_t>, PackageError> Application::tile_image(std::uint32_t physical_tile) const {
  auto view = TileImageView::of(*this, physical_tile);
  if (!view) return std::unexpected(std::move(view.error()));
  std::vector<std::uint8_t> image(view->size());
  vez_base::log::trace("vez_package", "reconstructing tile image",
                       {{"physical_tile", physical_tile},
                        {"load_base", vez_base::format("{:#x}", view->base())},
                        {"image_bytes", image.size()}});
  view->copy(0, image);
  return image;
}

std::optional<std::string> Application::symbolize_pc(std::uint32_t tile, std::uint32_t pc) const {
  auto region = std::find_if(debug_regions.begin(), debug_regions.end(), [&](const DebugRegion& r) {
    // Added in 64 bits because a 32-bit sum could wrap for a region near the top. The first
    // matching region in list order is used.
    std::uint64_t end = std::min<std::uint64_t>(std::uint64_t{r.start} + r.size, 0xFFFFFFFF);
    return (r.tile == every_tile || r.tile == tile) && r.start <= pc && pc < end;
  });
  if (region == debug_regions.end()) return std::nullopt;
  if (region->tile == every_tile) {
    // Symbols anywhere below the PC count, not only those inside the region; at equal addresses
    // the later symbol wins.
    const DebugSymbol* best = nullptr;
    for (const auto& symbol : debug_symbols) {
      if (symbol.address <= pc && (!best || symbol.address >= best->address)) best = &symbol;
    }
    // If no symbol lies at or below `pc`, the region's own name is used instead.
    if (best) return vez_base::format("{}+0x{:x}", best->name, pc - best->address);
  }
  return vez_base::format("{}+0x{:x}", region->name, pc - region->start);
}

}  // namespace vez_package
