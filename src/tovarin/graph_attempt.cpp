/*
 * Runs a graph workload on the card and reports its success. run_graph_on_card gathers the
 * borrowed inputs and puts run_graph_attempt under the reset-and-retry. Each attempt opens and
 * loads the card, then either hands it to the diagnostic run or wraps it in a WorkloadIo and lets
 * run_workload_steps choose the workload. The WorkloadIo owns the early release: once a run has
 * given its output, the device moves to the background release and cannot be run again in that
 * attempt.
 */
#include "tovarin/graph_attempt.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "tovarin/attention_checks.hpp"
#include "tovarin/benchmarks.hpp"
#include "tovarin/completion.hpp"
#include "tovarin/hardware_attempt.hpp"
#include "tovarin/host_run.hpp"
#include "tovarin/smoke_checks.hpp"
#include "vez_base/format.hpp"

namespace tovarin {

std::expected<void, Error> run_workload_steps(const vez_driver::Device& device, const GraphAttemptInputs& inputs,
                                              const WorkloadIo& io) {
  const Arguments& a = inputs.arguments;
  const auto& package = inputs.package;
  const std::uint16_t tiles = inputs.values.tile_count;
  const Measurement measurement{tiles, a.clock_hz, !a.no_profile, a.profile_output};
  const ProfileRequest profile{a.clock_hz, a.profile_output};
  // Checked before the switch, so a package whose host ranges clash fails before any workload
  // touches the card.
  if (auto distinct = require_distinct_host_ranges(package); !distinct) return distinct;
  switch (a.workload) {
    case Workload::diagnostic:
      // The one workload here that uses the device directly and not through io.
      return diagnose_completion(device, package, a.timeout_seconds);
    case Workload::gemm_smoke:
      return run_gemm_smoke(package, tiles, 1, io, inputs.planned.output_windows);
    case Workload::batched_gemm_smoke:
      return run_gemm_smoke(package, tiles, 3, io, inputs.planned.output_windows);
    case Workload::mlp_smoke:
      return run_mlp_chain(package, tiles, io);
    case Workload::attention_smoke:
      return run_attention_smoke(package, profile, io);
    case Workload::gemm_benchmark:
      return run_gemm_benchmark(package, {a.benchmark_rows, a.benchmark_inner, a.benchmark_columns}, measurement, io,
                                &inputs.planned);
    // The hidden dimension comes from the run values; the other sizes are taken straight from the
    // arguments.
    case Workload::siglip_mlp_benchmark:
      return run_mlp_benchmark(package,
                               {a.mlp_batch, a.mlp_tokens, a.mlp_dim, inputs.values.mlp_hidden_dim, a.mlp_blocks},
                               measurement, io, &inputs.planned);
    case Workload::siglip_attention_benchmark:
      return run_projected_attention_benchmark(package, a.attention_batch, a.attention_heads, profile, io,
                                               &inputs.planned);
    // Named rather than left to a default, so the compiler can still warn when a new workload is
    // not handled. It leaves the switch and ends in the error below.
    case Workload::exchange_stress:
      break;
  }
  return std::unexpected(Error("exchange-stress has no graph attempt"));
}

// May run twice on the same inputs, so it must not use them up: everything it changes is local,
// apart from the card it hands to card_release.
std::expected<void, Error> run_graph_attempt(const GraphAttemptInputs& inputs) {
  auto device = open_and_load_once(inputs.arguments.device, inputs.configuration, inputs.package, inputs.bootloader,
                                   inputs.load_mark);
  if (!device) return std::unexpected(std::move(device.error()));
  // A retry loads the package again and calls this again, so the callback must stand a second
  // call.
  if (inputs.loaded) inputs.loaded();
  // The device is released when `device` goes out of scope, on every path below.
  if (inputs.diagnostic_run) return inputs.diagnostic_run(*device);
  // Guards the moved-from device: a second run through io after a successful one gets an error
  // instead of using it. The flag belongs to this attempt, so a retry starts with a fresh device
  // and a fresh flag.
  bool released = false;
  const WorkloadIo io{
      [&](std::span<const std::uint8_t> initialize,
          std::span<const std::uint8_t> run) -> std::expected<std::vector<std::uint8_t>, Error> {
        if (released) return std::unexpected(Error("the card was already released after its run"));
        // A failed run keeps the device here, so it is released when this function returns, before
        // any reset.
        auto output =
            run_initialized_program(*device, inputs.package, initialize, run, inputs.arguments.timeout_seconds);
        // Nothing reads the card once its output is collected: taking it apart (a simulated card
        // returns the pages of every tile's memory) overlaps the check of the output.
        if (output) {
          inputs.card_release.release(std::move(*device));
          released = true;
        }
        return output;
      },
      [](const std::string& line) {
        // Written by length and not as a format string, then flushed so that the line shows while
        // the workload is still running.
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }};
  return run_workload_steps(*device, inputs, io);
}

std::expected<void, Error> run_graph_on_card(
    const Arguments& arguments, const RunValues& values, const vez_package::Application& package,
    std::span<const std::uint8_t> configuration, std::span<const std::uint8_t> bootloader,
    const PlannedBindings& planned, vez_base::BackgroundRelease& card_release, std::function<void()> loaded,
    std::function<std::expected<void, Error>(const vez_driver::Device&)> diagnostic_run) {
  const std::uint32_t mark = arguments.workload == Workload::diagnostic ? 0 : package.host_exchange.startup_mark;
  // Most members are references or views, so the caller's objects must outlive both attempts. The
  // two callbacks are moved in and owned here.
  const GraphAttemptInputs inputs{arguments, values, configuration, bootloader, package, mark,
                                  std::move(diagnostic_run), planned, card_release,
                                  std::move(loaded)};
  // The run's time limit also bounds the reset tool.
  if (auto done = retry_after_reset(
          arguments.sdk, [&] { return run_graph_attempt(inputs); }, arguments.timeout_seconds);
      !done) {
    return done;
  }
  // Reached only when an attempt has succeeded, so the PASS line is never printed for a failed
  // run.
  const std::string line = vez_base::format("package={} tiles={} hardwareTest=PASS\n", arguments.package,
                                            package.tiles.size());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tovarin
