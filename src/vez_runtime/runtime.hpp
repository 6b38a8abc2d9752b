// The layer through which the program reaches the card: open and prepare a card in one call,
// load a package in one call, and build a host session from a package.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>

#include "vez_driver/device.hpp"
#include "vez_driver/host_session.hpp"
#include "vez_package/application.hpp"
#include "vez_runtime/runtime_error.hpp"

namespace vez_runtime {

struct Runtime {
  // Blocks every signal in the calling thread, opens the device (a node, or "sim:<options>" for
  // the simulated card), runs the reset hand-shake and replays the captured configuration. A
  // failure leaves no device open.
  static std::expected<vez_driver::Device, RuntimeError> open(std::string_view device,
                                                              std::span<const std::uint8_t> configuration);

  // Installs the tile bootloader, streams every tile image, ends with `mark` (0: tile count /
  // 64) and applies the package's device configuration writes in order. The device stays open.
  static std::expected<void, RuntimeError> load(const vez_driver::Device& device,
                                                const vez_package::Application& application,
                                                std::span<const std::uint8_t> bootloader, std::uint32_t mark);

  static std::expected<vez_driver::HostSession, RuntimeError> host_session(const vez_driver::Device& device,
                                                                           const vez_package::Application& application);
};

}  // namespace vez_runtime
