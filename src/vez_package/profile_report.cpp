/*
 * Decodes the counters a profiled run leaves in the runtime output buffer into per-tile cycle
 * samples, and writes such a report as a Cap'n Proto message. Application::profile_report finds
 * where the cycle binding starts by adding up the sizes of the outputs before it, then matches
 * each tile's plan to a slice of that binding and pairs its counters with the plan's steps.
 * ProfileReport::write builds the whole message before it touches the descriptor it was given.
 * Both hand failures back as PackageError values.
 */
#include "vez_package/profile_report.hpp"

#include <kj/exception.h>

#include <limits>
#include <unordered_map>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_package/application.hpp"
#include "vez_package/field_codec.hpp"
#include "vez_package/message_io.hpp"
#include "vez_package/profile.capnp.h"

namespace vez_package {
namespace {

constexpr std::string_view cycle_binding_name = "profile.cycles";

std::unexpected<PackageError> invalid(std::string message) {
  return std::unexpected(PackageError::invalid(std::move(message)));
}

// Bytes a binding takes in the runtime output buffer.
std::uint64_t output_size(const Binding& binding) {
  // The size is the furthest slice end, not a sum, so slice order, gaps and overlaps do not
  // matter: slices at offset 24 with size 16 and at offset 0 with size 24 give 40. No slices give
  // 0, and an end that would overflow is clamped to the maximum.
  std::uint64_t size = 0;
  for (const auto& slice : binding.slices) size = std::max(size, vez_base::saturating_add(slice.offset, slice.size));
  return size;
}

std::uint32_t load_u32(const std::uint8_t* p) {
  // Built byte by byte as little-endian, so neither the host's byte order nor the alignment of `p`
  // matters. Four bytes must be readable.
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::expected<void, PackageError> write_report(const ProfileReport& report, schema::Profile::Builder root) {
  root.setVersion(profile_format_version);
  root.setTileCount(report.tile_count);
  // Cap'n Proto lists are allocated at their final length, so the count is needed before any
  // element is filled in.
  auto tiles = root.initTiles(detail::element_count(report.tiles.size()));
  for (unsigned i = 0; i < report.tiles.size(); ++i) {
    const auto& tile = report.tiles[i];
    tiles[i].setTile(tile.tile);
    auto samples = tiles[i].initSamples(detail::element_count(tile.samples.size()));
    for (unsigned k = 0; k < tile.samples.size(); ++k) {
      const auto& sample = tile.samples[k];
      samples[k].setStartCycle(sample.start_cycle);
      samples[k].setEndCycle(sample.end_cycle);
      // Stopping here leaves a half-built message, which write() drops before anything reaches the
      // file.
      if (auto r = detail::write_step(sample.step, samples[k].initStep()); !r) return r;
    }
  }
  return {};
}

}  // namespace

std::expected<ProfileReport, PackageError> Application::profile_report(std::span<const std::uint8_t> output,
                                                                        std::uint64_t tile_count) const {
  std::uint64_t binding_start = 0;
  const Binding* cycles = nullptr;
  // Outputs lie back to back in list order, so only the bindings ahead of the cycle binding move
  // its start.
  for (const auto& binding : outputs) {
    if (binding.name == cycle_binding_name) {
      cycles = &binding;
      break;
    }
    auto next = vez_base::checked_add(binding_start, output_size(binding));
    if (!next) return invalid("output binding size overflow");
    binding_start = *next;
  }
  if (!cycles) return invalid("application has no cycle profile binding");

  std::unordered_map<std::uint32_t, const RegionSlice*> slice_of_tile;
  // Assignment overwrites, so the last slice listed for a tile is the one used.
  for (const auto& slice : cycles->slices) slice_of_tile[slice.tile] = &slice;

  ProfileReport report;
  report.tile_count = tile_count;
  report.tiles.reserve(profile_tiles.size());
  for (const auto& plan : profile_tiles) {
    auto found = slice_of_tile.find(plan.tile);
    if (found == slice_of_tile.end()) return invalid(vez_base::format("cycle profile has no slice for tile {}", plan.tile));
    const RegionSlice& slice = *found->second;
    // Steps share their boundaries, so n steps need n + 1 four-byte counters: 3 steps take 16
    // bytes.
    const std::uint64_t expected = 4 * (std::uint64_t{plan.steps.size()} + 1);
    if (slice.size != expected) {
      return invalid(vez_base::format("cycle profile slice for tile {} has size {}, expected {}", plan.tile, slice.size,
                                      expected));
    }
    // Checked sums come before the bounds test, because a wrapped end would look small enough to
    // pass it.
    auto start = vez_base::checked_add(binding_start, slice.offset);
    auto end = start ? vez_base::checked_add(*start, expected) : std::nullopt;
    if (!end) return invalid("profile output range overflow");
    if (*end > output.size()) return invalid("profile binding exceeds runtime output");

    TileProfile tile{plan.tile, {}};
    tile.samples.reserve(plan.steps.size());
    const std::uint8_t* counters = output.data() + *start;
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
      // Counters 100, 150, 170 give the samples (100, 150) and (150, 170).
      tile.samples.push_back({plan.steps[i], load_u32(counters + 4 * i), load_u32(counters + 4 * (i + 1))});
    }
    report.tiles.push_back(std::move(tile));
  }
  return report;
}

std::expected<void, PackageError> ProfileReport::write(UniqueFd file) const {
  capnp::MallocMessageBuilder message;
  try {
    // Cap'n Proto signals errors by throwing kj::Exception, which is turned into a returned error
    // here.
    if (auto r = write_report(*this, message.initRoot<schema::Profile>()); !r) return r;
  } catch (const kj::Exception& e) {
    return std::unexpected(detail::capnp_failure(e));
  }
  if (auto r = detail::write_message(file.get(), message); !r) return r;
  // Closing explicitly lets an error from close reach the caller.
  if (auto closed = file.close(); !closed) return std::unexpected(PackageError::Io{closed.error()});
  return {};
}

void debug_fmt(std::string& out, const CycleSample& v) {
  vez_base::debug_record(out, "CycleSample", "step", v.step, "start_cycle", v.start_cycle, "end_cycle", v.end_cycle);
}

void debug_fmt(std::string& out, const TileProfile& v) {
  vez_base::debug_record(out, "TileProfile", "tile", v.tile, "samples", v.samples);
}

void debug_fmt(std::string& out, const ProfileReport& v) {
  vez_base::debug_record(out, "ProfileReport", "tiles", v.tiles, "tile_count", v.tile_count);
}

}  // namespace vez_package
