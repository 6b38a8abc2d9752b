#include "tovarin/graph_attempt.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "tovarin/completion.hpp"
#include "tovarin/hardware_attempt.hpp"
#include "tovarin/package_file.hpp"

namespace tovarin {

std::expected<void, Error> run_graph_attempt(const GraphAttempt& attempt) {
  auto device = open_and_load_once(attempt.device, attempt.configuration, attempt.package, attempt.bootloader,
                                   attempt.load_mark);
  if (!device) return std::unexpected(std::move(device.error()));
  if (attempt.workload != Workload::diagnostic) {
    return std::unexpected(
        Error(vez_base::format("the hardware run of {} is not implemented yet", workload_name(attempt.workload))));
  }
  return diagnose_completion(*device, attempt.package, attempt.timeout);
}

std::expected<void, Error> run_graph_on_card(const Arguments& arguments, const RunValues& values,
                                             const vez_package::Application& package) {
  auto configuration = read_file(arguments.configuration);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto bootloader = read_file(values.bootloader);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  const std::uint32_t load_mark =
      arguments.workload == Workload::diagnostic ? 0 : package.host_exchange.startup_mark;
  const GraphAttempt attempt{.device = arguments.device,
                             .configuration = *configuration,
                             .package = package,
                             .bootloader = *bootloader,
                             .load_mark = load_mark,
                             .workload = arguments.workload,
                             .timeout = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
                                 std::min<std::uint64_t>(arguments.timeout_seconds, INT64_MAX)))};
  if (auto run = retry_after_reset(arguments.sdk, [&] { return run_graph_attempt(attempt); }); !run) return run;
  const std::string line =
      vez_base::format("package={} tiles={} hardwareTest=PASS\n", arguments.package.string(), package.tiles.size());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tovarin
