// The cycle-profile report of one profiled run: every profiled tile's counter samples paired
// with the steps of its profile plan.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "vez_package/package_error.hpp"
#include "vez_package/records.hpp"
#include "vez_package/unique_fd.hpp"

namespace vez_package {

struct CycleSample {
  ProfileStep step{};
  std::uint32_t start_cycle = 0;
  std::uint32_t end_cycle = 0;  // the next sample's start on the same tile
  friend bool operator==(const CycleSample&, const CycleSample&) = default;
};

struct TileProfile {
  std::uint32_t tile = 0;
  std::vector<CycleSample> samples{};  // one per step, in step order
  friend bool operator==(const TileProfile&, const TileProfile&) = default;
};

struct ProfileReport {
  std::vector<TileProfile> tiles{};  // one per profile plan, in plan order
  std::uint64_t tile_count = 0;

  // Writes the report file (root `Profile`, version 4) and closes `file`, also on failure.
  std::expected<void, PackageError> write(UniqueFd file) const;

  friend bool operator==(const ProfileReport&, const ProfileReport&) = default;
};

inline constexpr std::uint32_t profile_format_version = 4;

void debug_fmt(std::string& out, const CycleSample& value);
void debug_fmt(std::string& out, const TileProfile& value);
void debug_fmt(std::string& out, const ProfileReport& value);

}  // namespace vez_package
