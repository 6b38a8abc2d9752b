// One hardware attempt (open the card, replay its configuration, load a package, run, check) and
// the reset-and-retry around it: a device timeout anywhere in an attempt's error chain resets
// the card once with the SDK's reset tool and runs the attempt a second and last time. Every
// other failure, a failed numerical check above all, is returned as it is.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "tovarin/error.hpp"
#include "vez_driver/device.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

// Reads only what its caller lends it, so that it can run twice.
using Attempt = std::function<std::expected<void, Error>()>;

// Whether some link of the chain is a driver timeout.
bool holds_device_timeout(const Error& error);

// The SDK's reset tool: `sdk`/bin/vez-reset.
std::filesystem::path reset_tool(const std::filesystem::path& sdk);

// The reset tool may run `reset_limit_seconds` (the run's timeout): one still running then is
// ended with its children, "{tool} -m did not finish within {limit} seconds and was ended".
std::expected<void, Error> retry_after_reset(const std::filesystem::path& sdk, const Attempt& attempt,
                                             std::uint64_t reset_limit_seconds = 10);

// Opens the card and loads `application`, ending the load with `mark` (0: the loader's own).
// The caller owns the device it returns; on failure no device is left open.
std::expected<vez_driver::Device, Error> open_and_load_once(std::string_view device,
                                                            std::span<const std::uint8_t> configuration,
                                                            const vez_package::Application& application,
                                                            std::span<const std::uint8_t> bootloader,
                                                            std::uint32_t mark);

// The attempt of a package whose programs start when the load ends and need no host session
// (the exchange stress): load with mark 0 and wait for every tile to halt. A failed wait gets
// the text of `failure_context`, taken while the card is still open, as its outermost message.
std::expected<void, Error> run_self_starting_package(
    std::string_view device, std::span<const std::uint8_t> configuration,
    const vez_package::Application& application, std::span<const std::uint8_t> bootloader,
    std::uint64_t timeout_seconds, const std::function<std::string(const vez_driver::Device&)>& failure_context);

// The exchange-stress road once its package is written: reads the configuration, then the
// bootloader, runs the stress package held in memory under the reset-and-retry and prints
// "package={} seed={:#x} exchangeCases={} hardwareTest=PASS".
std::expected<void, Error> run_exchange_stress_on_card(
    const std::filesystem::path& sdk, std::string_view device, const std::filesystem::path& configuration_path,
    const std::filesystem::path& bootloader_path, const std::filesystem::path& package_path,
    std::uint64_t timeout_seconds, std::uint64_t seed, std::uint32_t cases,
    const vez_package::Application& application,
    const std::function<std::string(const vez_driver::Device&)>& failure_context);

}  // namespace tovarin
