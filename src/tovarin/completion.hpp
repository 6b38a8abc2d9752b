// Completion polling: wait until the supervisor of every loaded tile has halted, then check that
// no worker context is left running.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tovarin/error.hpp"
#include "vez_driver/device.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

using TileState = std::pair<std::uint16_t, std::uint32_t>;

// Context 0's run state of every tile image, in package order.
std::expected<std::vector<TileState>, Error> supervisor_states(const vez_driver::Device& device,
                                                               const vez_package::Application& application);

// "counts=[..] firstUnexpected=[..]".
std::string summarize_states(std::span<const TileState> states);

std::expected<void, Error> diagnose_completion(const vez_driver::Device& device,
                                               const vez_package::Application& application,
                                               std::chrono::seconds timeout);

}  // namespace tovarin
