// The package: everything the compiler hands to the loader, owned by value.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vez_package/package_error.hpp"
#include "vez_package/profile_report.hpp"
#include "vez_package/records.hpp"
#include "vez_package/unique_fd.hpp"

namespace vez_package {

inline constexpr std::uint32_t package_format_version = 4;
inline constexpr const char* package_target = "vez21";

struct Application {
  std::string compiler_version = "0.1.0";
  std::vector<TileImage> tiles{};
  std::vector<Binding> inputs{};
  std::vector<Binding> outputs{};
  std::vector<Binding> weights{};
  HostExchange host_exchange{};
  std::vector<EntryPoint> entry_points{};
  std::vector<DeviceConfigWrite> device_config_writes{};
  std::vector<TileProfilePlan> profile_tiles{};
  std::vector<DebugSymbol> debug_symbols{};
  std::vector<DebugRegion> debug_regions{};

  // The package every build starts from: no tiles, no bindings, an empty host exchange.
  static Application default_() { return Application{}; }

  // The structural check run wherever a package crosses a boundary; stops at the first failure.
  std::expected<void, PackageError> validate() const;

  // Validates, then writes one message to `fd`, which stays open.
  std::expected<void, PackageError> write(int fd) const;
  // Reads one message from `file`, closing it on every path, and validates the package.
  static std::expected<Application, PackageError> read(UniqueFd file);
  // The same from message bytes already in memory; bytes after the message are ignored.
  static std::expected<Application, PackageError> decode(std::span<const std::uint8_t> bytes);

  // The flat image the loader streams into one tile: byte 0 belongs at the lowest segment address.
  std::expected<std::vector<std::uint8_t>, PackageError> tile_image(std::uint32_t physical_tile) const;
  // "name+0x offset" for a program counter, from the debug regions and symbols; none when no
  // region of that tile holds it.
  std::optional<std::string> symbolize_pc(std::uint32_t tile, std::uint32_t pc) const;

  // Pairs the samples of the "profile.cycles" output binding, taken from the run's whole output
  // buffer (outputs back to back in list order), with the profile plans' steps.
  std::expected<ProfileReport, PackageError> profile_report(std::span<const std::uint8_t> output,
                                                            std::uint64_t tile_count) const;

  friend bool operator==(const Application&, const Application&) = default;
};

void debug_fmt(std::string& out, const Application& value);

}  // namespace vez_package
