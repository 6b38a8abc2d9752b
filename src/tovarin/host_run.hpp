// One host-driven run of a loaded package: start the host session, initialize the weights, run,
// release the tiles' completion mark, wait for every tile to halt and collect the output. A start
// or run failure writes a failure dump to standard error first; a failed completion wait carries
// its dump as the error's outermost message. Driver errors stay whole inside the chain, so that
// the reset-and-retry can find a device timeout.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "tovarin/error.hpp"
#include "vez_driver/device.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

// The host output bytes of the "run" call. A package without weights gets no "initialize" call.
std::expected<std::vector<std::uint8_t>, Error> run_initialized_program(const vez_driver::Device& device,
                                                                        const vez_package::Application& application,
                                                                        std::span<const std::uint8_t> initialize_input,
                                                                        std::span<const std::uint8_t> run_input,
                                                                        std::uint64_t timeout_seconds);

}  // namespace tovarin
