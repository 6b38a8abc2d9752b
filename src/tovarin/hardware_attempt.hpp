// One hardware attempt and the reset-and-retry around it: an attempt that fails with a device
// timeout anywhere in its error chain resets the card once with the SDK's `vez-reset -m` and runs
// a second time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "tovarin/error.hpp"
#include "vez_driver/device.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

using Attempt = std::function<std::expected<void, Error>()>;

// Whether a driver timeout stands anywhere in the chain.
bool holds_device_timeout(const Error& error);

std::expected<void, Error> retry_after_reset(const std::filesystem::path& sdk, const Attempt& attempt);

// Opens the card, replays the configuration and loads the package, ending with `mark` (0: the
// loader's default). On failure nothing stays open.
std::expected<vez_driver::Device, Error> open_and_load_once(std::string_view device,
                                                            std::span<const std::uint8_t> configuration,
                                                            const vez_package::Application& application,
                                                            std::span<const std::uint8_t> bootloader,
                                                            std::uint32_t mark);

}  // namespace tovarin
