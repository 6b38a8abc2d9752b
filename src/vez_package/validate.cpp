#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_package/application.hpp"
#include "vez_package/card_limits.hpp"
#include "vez_package/host_ranges.hpp"
#include "vez_package/segment_check.hpp"

namespace vez_package {
namespace {

using Result = std::expected<void, PackageError>;

// Names come from the file and end up in messages that are printed: escaped, so that no name can
// start a line of its own.
template <class Named>
std::string name(const Named& named) {
  return vez_base::escaped_controls(named.name);
}

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

Result validate_device_config_writes(const std::vector<DeviceConfigWrite>& writes) {
  std::unordered_set<std::uint32_t> seen;
  for (const auto& write : writes) {
    if (write.offset % 4 != 0 || !seen.insert(write.offset).second) {
      return invalid("unaligned or duplicate device configuration write");
    }
  }
  return {};
}

using Occupied = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// `occupied` is room to sort the tile's segments in, kept from one tile to the next.
Result validate_segments(const TileImage& tile, Occupied& occupied) {
  occupied.clear();
  for (const auto& segment : tile.segments) {
    auto end = detail::check_segment(tile.physical_tile, segment);
    if (!end) return std::unexpected(end.error());
    if (segment.memory_size != 0) occupied.emplace_back(segment.address, *end);
  }
  std::sort(occupied.begin(), occupied.end());
  for (std::size_t i = 1; i < occupied.size(); ++i) {
    const auto& [before_start, before_end] = occupied[i - 1];
    const auto& [start, end] = occupied[i];
    if (start < before_end) {
      return invalid(vez_base::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and 0x{:x}..0x{:x}",
                                      tile.physical_tile, before_start, before_end, start, end));
    }
  }
  return {};
}

// Packages with fewer segments than this have them checked on the calling thread alone.
constexpr std::size_t parallel_check_segments = 4096;

// Every tile's segments are checked side by side first; the tiles are then gone through in order,
// each checked again only where that failed, so that the fault reported is the first in order.
Result validate_tiles(const std::vector<TileImage>& tiles) {
  std::size_t segments = 0;
  std::size_t most = 0;
  for (const auto& tile : tiles) {
    segments += tile.segments.size();
    most = std::max(most, tile.segments.size());
  }
  std::vector<std::uint8_t> sound(tiles.size(), 0);
  if (segments >= parallel_check_segments) {
    const std::size_t workers = vez_base::worker_count(tiles.size());
    // Made here: the workers then allocate nothing unless a tile is at fault. Each on a cache line
    // of its own, as every segment a worker checks moves its room's end.
    struct alignas(64) Room {
      Occupied occupied;
    };
    std::vector<Room> room(workers);
    for (auto& each : room) each.occupied.reserve(most);
    vez_base::parallel_indices(tiles.size(), workers, [&](std::size_t worker, std::size_t t) {
      sound[t] = validate_segments(tiles[t], room[worker].occupied).has_value() ? 1 : 0;
    });
  }
  std::unordered_set<std::uint32_t> seen;
  Occupied occupied;
  for (std::size_t t = 0; t < tiles.size(); ++t) {
    const auto& tile = tiles[t];
    if (!seen.insert(tile.physical_tile).second) {
      return invalid(vez_base::format("duplicate physical tile {}", tile.physical_tile));
    }
    if (sound[t] == 0) {
      if (auto checked = validate_segments(tile, occupied); !checked) return checked;
    }
  }
  return {};
}

using TileSet = std::unordered_set<std::uint32_t>;

Result validate_profile_plans(const std::vector<TileProfilePlan>& plans, const TileSet& tiles) {
  TileSet seen;
  for (const auto& plan : plans) {
    bool steps_in_order = true;
    for (std::size_t i = 0; i < plan.steps.size(); ++i) steps_in_order &= plan.steps[i].index == i;
    if (!tiles.contains(plan.tile) || !seen.insert(plan.tile).second || !steps_in_order) {
      return invalid("invalid tile profile plan");
    }
  }
  return {};
}

Result validate_debug_map(const Application& app, const TileSet& tiles) {
  for (const auto& symbol : app.debug_symbols) {
    if (symbol.name.empty()) return invalid("invalid package debug map");
  }
  for (const auto& region : app.debug_regions) {
    bool fits = vez_base::checked_add(region.start, region.size).has_value();
    bool tile_known = region.tile == every_tile || tiles.contains(region.tile);
    if (region.name.empty() || region.size == 0 || !fits || !tile_known) return invalid("invalid package debug map");
  }
  return {};
}

// A binding's host data is its slices laid out at their offsets, so it holds no more than their
// bytes (the builder lays them back to back) and no more than the card's tile memory; an offset
// past that would only make the host allocate memory the card can never fill.
Result validate_binding_offsets(const Binding& binding, std::uint64_t held) {
  if (held > card_tile_memory_bytes) {
    return invalid(vez_base::format("binding {} holds {} bytes, more than the card's {} bytes of tile memory",
                                    name(binding), held, card_tile_memory_bytes));
  }
  for (const auto& slice : binding.slices) {
    auto end = vez_base::checked_add(slice.offset, slice.size);
    if (!end || *end > held) {
      return invalid(vez_base::format("binding {} slice at offset {} lies past its {} bytes of host data",
                                      name(binding), slice.offset, held));
    }
  }
  if (auto shared = overlapping_slice(binding)) {
    return invalid(vez_base::format("binding {} slice at offset {} overlaps another slice's host data", name(binding),
                                    binding.slices[*shared].offset));
  }
  if (!layouts_fit(binding)) return invalid(vez_base::format("binding {} layout does not match its slices", name(binding)));
  return {};
}

Result validate_bindings(const Application& app, const TileSet& tiles) {
  std::unordered_set<std::string_view> seen;
  for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
    for (const auto& binding : *list) {
      if (binding.name.empty() || !seen.insert(binding.name).second) {
        return invalid(vez_base::format("empty or duplicate binding {}", name(binding)));
      }
      std::uint64_t held = 0;
      for (const auto& slice : binding.slices) {
        if (slice.size > 0xFFFFFFFF) return invalid(vez_base::format("binding {} slice is too large", name(binding)));
        auto end = vez_base::checked_add(slice.address, static_cast<std::uint32_t>(slice.size));
        if (!end) return invalid("binding address overflow");
        if (*end > tile_memory_end || slice.address < tile_memory_base || !tiles.contains(slice.tile)) {
          return invalid(vez_base::format("binding {} references invalid tile memory", name(binding)));
        }
        held = vez_base::saturating_add(held, slice.size);
      }
      if (auto r = validate_binding_offsets(binding, held); !r) return r;
    }
  }
  return {};
}

// Whether [offset, offset + length) lies inside a page of `page_size` bytes; a range whose end
// does not fit 64 bits never does.
bool within_page(std::uint64_t offset, std::uint64_t length, std::uint64_t page_size) {
  auto end = vez_base::checked_add(offset, length);
  return end && *end <= page_size;
}

using PageSizes = std::unordered_map<std::uint32_t, std::uint64_t>;

// One side of a host call: strictly increasing ends, the first at least 1, the last equal to
// the slice count (so an empty list only fits a side without slices).
Result validate_host_batch_ends(const HostCall& call, std::string_view kind, const std::vector<std::uint32_t>& ends,
                                std::size_t slice_count) {
  std::uint32_t previous = 0;
  for (auto end : ends) {
    if (end <= previous || end > slice_count) {
      return invalid(vez_base::format("host call {} has invalid {} batch boundary {}", name(call), kind, end));
    }
    previous = end;
  }
  if (previous != slice_count) {
    return invalid(
        vez_base::format("host call {} {} batches cover {} of {} slices", name(call), kind, previous, slice_count));
  }
  return {};
}

// The host pages as a session maps them, each from the next multiple of the smallest system page,
// must fit what the card can exchange: the session maps and zero-fills them all before any is
// attached.
Result validate_host_page_layout(const std::vector<HostPage>& pages) {
  std::uint64_t end = 0;
  for (const auto& page : pages) {
    const std::uint64_t start = (end + smallest_system_page - 1) / smallest_system_page * smallest_system_page;
    auto page_end = vez_base::checked_add(start, page.size);
    if (!page_end || *page_end > host_exchange_bytes_limit) {
      return invalid(vez_base::format("host pages need more than the {} bytes the card can exchange",
                                      host_exchange_bytes_limit));
    }
    end = *page_end;
  }
  return {};
}

// A call's input or output buffer is its slices laid out at their buffer offsets: it holds no
// more than the bytes they move, and they move no more than the card's tile memory.
Result validate_host_buffer(const HostCall& call, std::string_view kind, const std::vector<HostSlice>& slices) {
  std::uint64_t moved = 0;
  for (const auto& slice : slices) moved = vez_base::saturating_add(moved, slice.length);
  if (moved > card_tile_memory_bytes) {
    return invalid(vez_base::format("host call {} moves {} {} bytes, more than the card's {} bytes of tile memory",
                                    name(call), moved, kind, card_tile_memory_bytes));
  }
  for (const auto& slice : slices) {
    auto end = vez_base::checked_add(slice.buffer_offset, slice.length);
    if (!end || *end > moved) {
      return invalid(vez_base::format("host call {} {} slice at buffer offset {} lies past the {} bytes it moves",
                                      name(call), kind, slice.buffer_offset, moved));
    }
  }
  return {};
}

Result validate_host_exchange(const HostExchange& host) {
  PageSizes pages;
  for (const auto& page : host.pages) {
    if (!pages.emplace(page.id, page.size).second) return invalid("invalid host page table");
  }
  for (auto id : host.attach) {
    if (!pages.contains(id)) return invalid("invalid host page table");
  }
  if (auto r = validate_host_page_layout(host.pages); !r) return r;
  if (!host.calls.empty()) {
    auto command = pages.find(host.command_page);
    if (command == pages.end() || !within_page(host.command_offset, 4, command->second)) {
      return invalid("invalid host startup protocol");
    }
  }
  for (const auto& call : host.calls) {
    if (call.invocations == 0) return invalid(vez_base::format("host call {} has no invocations", name(call)));
    if (auto r = validate_host_batch_ends(call, "input", call.input_batch_ends, call.inputs.size()); !r) return r;
    if (auto r = validate_host_batch_ends(call, "output", call.output_batch_ends, call.outputs.size()); !r) return r;
    for (const auto* slices : {&call.inputs, &call.outputs}) {
      for (const auto& slice : *slices) {
        auto page = pages.find(slice.page);
        if (page == pages.end()) return invalid(vez_base::format("host call {} references missing page", name(call)));
        if (!within_page(slice.page_offset, slice.length, page->second)) {
          return invalid(vez_base::format("host call {} exceeds page bounds", name(call)));
        }
      }
    }
    if (auto r = validate_host_buffer(call, "input", call.inputs); !r) return r;
    if (auto r = validate_host_buffer(call, "output", call.outputs); !r) return r;
  }
  return {};
}

}  // namespace

std::expected<std::uint32_t, PackageError> detail::check_segment(std::uint32_t physical_tile, const Segment& segment) {
  auto end = vez_base::checked_add(segment.address, segment.memory_size);
  if (!end) return invalid("segment address overflow");
  if (segment.address < tile_memory_base || *end > tile_memory_end || segment.data.size() > segment.memory_size) {
    return invalid(vez_base::format("invalid segment on tile {}: address=0x{:x} end=0x{:x} memory_size={} data_size={}",
                                    physical_tile, segment.address, *end, segment.memory_size, segment.data.size()));
  }
  return *end;
}

std::expected<void, PackageError> Application::validate() const {
  if (tiles.empty()) return invalid("application has no tiles");
  if (auto r = validate_device_config_writes(device_config_writes); !r) return r;
  if (auto r = validate_tiles(tiles); !r) return r;
  TileSet physical_tiles;
  physical_tiles.reserve(tiles.size());
  for (const auto& tile : tiles) physical_tiles.insert(tile.physical_tile);
  if (auto r = validate_profile_plans(profile_tiles, physical_tiles); !r) return r;
  if (auto r = validate_debug_map(*this, physical_tiles); !r) return r;
  if (auto r = validate_bindings(*this, physical_tiles); !r) return r;
  return validate_host_exchange(host_exchange);
}

}  // namespace vez_package
