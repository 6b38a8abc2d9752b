/*
 * Opens, loads and runs packages on the card, with one reset and one more try after a device
 * timeout. retry_after_reset knows nothing of the work it repeats: it takes an attempt as a
 * function and looks only at the error that comes back. open_and_load_once gives the attempt a
 * loaded device that it owns, and so releases on return. The exchange stress combines the two,
 * reading its files first and printing its report line last.
 */
#include "tovarin/hardware_attempt.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "tovarin/completion.hpp"
#include "tovarin/package_file.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_driver/child_process.hpp"
#include "vez_driver/driver_error.hpp"
#include "vez_runtime/runtime.hpp"

namespace tovarin {

// Decides whether a failure is worth a reset. Only a DriverError that reports a timeout counts;
// text that merely mentions one does not.
bool holds_device_timeout(const Error& error) {
  return error.any_of<vez_driver::DriverError>([](const vez_driver::DriverError& e) { return e.is_timeout(); });
}

std::filesystem::path reset_tool(const std::filesystem::path& sdk) { return sdk / "bin/vez-reset"; }

// The attempt runs at most twice and must let go of the card before it returns, because the reset
// tool runs between the two calls.
std::expected<void, Error> retry_after_reset(const std::filesystem::path& sdk, const Attempt& attempt,
                                             std::uint64_t reset_limit_seconds) {
  auto first = attempt();
  if (first) return {};
  // Any other failure goes back unchanged, with no reset and no second try.
  if (!holds_device_timeout(first.error())) return first;
  vez_base::log::warn("tovarin", "device timed out; resetting and retrying once",
                      {{"error", first.error().message()}});
  const auto tool = reset_tool(sdk);
  const std::string tool_text = vez_base::lossy_utf8(tool.native());
  const std::vector<std::string> arguments{"-m"};
  auto ended = vez_driver::run_child_process(tool.native(), arguments, reset_limit_seconds);
  if (!ended) return std::unexpected(Error::from(ended.error()).context(vez_base::format("run {} -m", tool_text)));
  // Tested before the wait status, so a tool that was ended for taking too long is reported with
  // its limit and not with the status that ending it left.
  if (ended->timed_out) {
    return std::unexpected(Error(vez_base::format("{} -m did not finish within {} seconds and was ended", tool_text,
                                                  reset_limit_seconds)));
  }
  if (ended->wait_status != 0) {
    return std::unexpected(Error(
        vez_base::format("{} -m exited with {}", tool_text, vez_driver::describe_wait_status(ended->wait_status))));
  }
  // A second timeout is final. The added context tells the reader that the reset itself succeeded
  // and the failure came after it.
  auto second = attempt();
  if (second) return {};
  return std::unexpected(std::move(second.error()).context("hardware execution failed after vez-reset -m"));
}

std::expected<vez_driver::Device, Error> open_and_load_once(std::string_view device,
                                                            std::span<const std::uint8_t> configuration,
                                                            const vez_package::Application& application,
                                                            std::span<const std::uint8_t> bootloader,
                                                            std::uint32_t mark) {
  auto opened = vez_runtime::Runtime::open(device, configuration);
  if (!opened) return std::unexpected(Error::from(std::move(opened.error())));
  // A failed load drops the device here, which releases it.
  if (auto loaded = vez_runtime::Runtime::load(*opened, application, bootloader, mark); !loaded) {
    return std::unexpected(Error::from(std::move(loaded.error())));
  }
  // The device is moved out of the local result into the returned one; without the move this would
  // ask for a copy.
  return std::move(*opened);
}

std::expected<void, Error> run_self_starting_package(
    std::string_view device, std::span<const std::uint8_t> configuration,
    const vez_package::Application& application, std::span<const std::uint8_t> bootloader,
    std::uint64_t timeout_seconds, const std::function<std::string(const vez_driver::Device&)>& failure_context) {
  // Loads with mark 0, as the graph road does for its diagnostic workload, and then only waits for
  // the outcome through diagnose_completion.
  auto card = open_and_load_once(device, configuration, application, bootloader, 0);
  if (!card) return std::unexpected(std::move(card.error()));
  auto done = diagnose_completion(*card, application, timeout_seconds);
  // The context is gathered while the card is still open, since it reads the stopped tiles from
  // the device. Once this returns, the card is released and a reset may follow.
  if (!done) return std::unexpected(std::move(done.error()).context(failure_context(*card)));
  return {};
}

std::expected<void, Error> run_exchange_stress_on_card(
    const std::filesystem::path& sdk, std::string_view device, const std::filesystem::path& configuration_path,
    const std::filesystem::path& bootloader_path, const std::filesystem::path& package_path,
    std::uint64_t timeout_seconds, std::uint64_t seed, std::uint32_t cases,
    const vez_package::Application& application,
    const std::function<std::string(const vez_driver::Device&)>& failure_context) {
  // Both files are read once, ahead of the attempts: an unreadable file fails before a device is
  // opened, and a retry loads the same bytes.
  auto configuration = read_file(configuration_path, configuration_file);
  if (!configuration) return std::unexpected(std::move(configuration.error()));
  auto bootloader = read_file(bootloader_path, bootloader_file);
  if (!bootloader) return std::unexpected(std::move(bootloader.error()));
  // The lambda borrows the file contents and arguments by reference, which is enough because the
  // retry finishes before this function returns. The same timeout_seconds goes to each run and to
  // the reset tool.
  auto done = retry_after_reset(sdk, [&] {
    return run_self_starting_package(device, *configuration, application, *bootloader, timeout_seconds,
                                     failure_context);
  }, timeout_seconds);
  if (!done) return done;
  // The seed and case count are printed with the result so that the same cases can be generated
  // again.
  const std::string line =
      vez_base::format("package={} seed={:#x} exchangeCases={} hardwareTest=PASS\n", package_path, seed, cases);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace tovarin
