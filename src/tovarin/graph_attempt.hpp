// The hardware road of a graph workload once its package has been read back: the configuration
// and bootloader files, the attempt under reset-and-retry, and the report line.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "tovarin/arguments.hpp"
#include "tovarin/error.hpp"
#include "tovarin/rules.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

struct GraphAttempt {
  std::string_view device;
  std::span<const std::uint8_t> configuration;
  const vez_package::Application& package;
  std::span<const std::uint8_t> bootloader;
  std::uint32_t load_mark = 0;
  Workload workload = Workload::diagnostic;
  std::chrono::seconds timeout{0};
};

// One attempt: open and load, then the workload's run. Of the graph workloads only "diagnostic"
// runs on the card so far: it waits for every tile to halt and checks nothing else.
std::expected<void, Error> run_graph_attempt(const GraphAttempt& attempt);

// Reads the configuration, then the bootloader; runs the attempt (twice at most) and prints
// "package={} tiles={} hardwareTest=PASS".
std::expected<void, Error> run_graph_on_card(const Arguments& arguments, const RunValues& values,
                                             const vez_package::Application& package);

}  // namespace tovarin
