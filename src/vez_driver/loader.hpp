// Puts a package on the card: the hardware autoloader installs the secondary bootloader on every
// tile, then the host streams every tile image, cut into frames, through one pinned transport
// buffer in batches of 64 tiles, each batch handed over with an HSP mark; an execute sentinel ends
// the stream and a final mark starts the application.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vez_driver/device.hpp"
#include "vez_package/application.hpp"

namespace vez_driver {

namespace loader_limits {
inline constexpr std::uint32_t batch_tiles = 64;
inline constexpr std::uint32_t max_tiles = 2048;
inline constexpr std::uint32_t bootloader_address = 0x4C000;
inline constexpr std::size_t max_bootloader_bytes = 4096;
inline constexpr std::uint32_t image_address = 0x4C010;  // where the secondary loader puts images
inline constexpr std::size_t min_image_bytes = 16692;
inline constexpr std::size_t max_frames = 643;
inline constexpr std::size_t frame_bytes = 1024;
inline constexpr std::size_t frame_payload = 992;
inline constexpr std::size_t transport_bytes = 0x2842000;
inline constexpr std::size_t descriptor_area = 4096;
inline constexpr std::uint32_t last_frame_flag = 0x08000000;
}  // namespace loader_limits

// The framed image of one tile: ceil(n / 992) frames of 1024 bytes.
std::expected<std::vector<std::uint8_t>, DriverError> frame_tile(std::uint32_t physical_tile,
                                                                 std::span<const std::uint8_t> image);

// The secondary bootloader of a tile bootloader ELF file: its one load segment at 0x4C000,
// zero-padded to a multiple of 1024.
std::expected<std::vector<std::uint8_t>, DriverError> secondary_bootloader(std::span<const std::uint8_t> elf);

class Loader {
 public:
  static std::expected<Loader, DriverError> new_(const Device& device, std::span<const std::uint8_t> bootloader_elf);

  // `final_mark` 0 selects the default, tile count / 64.
  std::expected<void, DriverError> load(const vez_package::Application& application, std::uint32_t final_mark) const;

  std::span<const std::uint8_t> bootloader() const { return bootloader_; }

 private:
  Loader(const Device& device, std::vector<std::uint8_t> bootloader)
      : device_(&device), bootloader_(std::move(bootloader)) {}
  const Device* device_;
  std::vector<std::uint8_t> bootloader_;
};

}  // namespace vez_driver
