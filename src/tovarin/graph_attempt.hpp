// The hardware attempt of every graph workload: load the read-back package, run the workload's
// steps (or hand the card to the diagnostic run) and release the card on every path, so that the
// reset-and-retry can reset it and run the attempt again from the same borrowed inputs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>

#include "tovarin/arguments.hpp"
#include "tovarin/binding_data.hpp"
#include "tovarin/error.hpp"
#include "tovarin/rules.hpp"
#include "tovarin/workload_run.hpp"
#include "vez_base/background_release.hpp"
#include "vez_driver/device.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

struct GraphAttemptInputs {
  const Arguments& arguments;
  const RunValues& values;
  std::span<const std::uint8_t> configuration;
  std::span<const std::uint8_t> bootloader;
  const vez_package::Application& package;
  std::uint32_t load_mark;
  // The diagnostic run on the loaded card, which replaces the workload's steps when set.
  std::function<std::expected<void, Error>(const vez_driver::Device&)> diagnostic_run;
  // What the plan of the package says of its bindings: where each slice's data lies.
  const PlannedBindings& planned;
  // Takes the card once its output is collected, so that taking the card apart overlaps what
  // follows; its owner waits for it. Only an attempt whose run succeeded gives up its card early,
  // and such an attempt is never retried.
  vez_base::BackgroundRelease& card_release;
  // Called each time the package is on the card: what was only needed to make the package can go
  // then, when freeing it no longer queues on the heap beside the load's own allocations.
  std::function<void()> loaded = {};
};

// The workload's steps on a loaded card, with `io` running the package and printing lines.
std::expected<void, Error> run_workload_steps(const vez_driver::Device& device, const GraphAttemptInputs& inputs,
                                              const WorkloadIo& io);

std::expected<void, Error> run_graph_attempt(const GraphAttemptInputs& inputs);

// The graph road from the read-back package on: the load mark (0 for "diagnostic", else the
// package's startup mark), the attempt under the reset-and-retry, and the final report line.
std::expected<void, Error> run_graph_on_card(
    const Arguments& arguments, const RunValues& values, const vez_package::Application& package,
    std::span<const std::uint8_t> configuration, std::span<const std::uint8_t> bootloader,
    const PlannedBindings& planned, vez_base::BackgroundRelease& card_release, std::function<void()> loaded,
    std::function<std::expected<void, Error>(const vez_driver::Device&)> diagnostic_run = {});

}  // namespace tovarin
