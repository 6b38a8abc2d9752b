// Where the simulated card plugs into the driver.
//
// A device path "sim:" or "sim:<options>" selects the simulated card instead of a device node.
// The card library registers a factory once at start-up (the program calls its registration
// function before the first open); `Device::open` hands it the text after "sim:" and drives the
// backend it returns exactly as it drives a device node: the attach requests of the open, then
// everything else. Without a registered factory a "sim:" path fails to open like a missing node.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "vez_driver/backend.hpp"
#include "vez_driver/driver_error.hpp"

namespace vez_driver {

inline constexpr std::string_view simulated_card_prefix = "sim:";

// Builds one simulated card from its options (the path after "sim:", possibly empty). An error
// it returns is the open's error.
using SimulatedCardFactory =
    std::function<std::expected<std::unique_ptr<Backend>, DriverError>(std::string_view options)>;

// Replaces the registered factory (an empty one unregisters). Not thread-safe: call it before
// any device is opened.
void set_simulated_card_factory(SimulatedCardFactory factory);

// The options of a simulated-card path, or nothing for a device node path.
std::optional<std::string_view> simulated_card_options(std::string_view path);

// Opens a simulated card through the registered factory; `Io` "open VEZ device" (ENODEV)
// without one.
std::expected<std::unique_ptr<Backend>, DriverError> open_simulated_card(std::string_view options);

}  // namespace vez_driver
