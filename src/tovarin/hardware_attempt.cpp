#include "tovarin/hardware_attempt.hpp"

#include <sys/wait.h>

#include <string>
#include <vector>

#include "vez_base/log.hpp"
#include "vez_driver/child_process.hpp"
#include "vez_runtime/runtime.hpp"

namespace tovarin {

bool holds_device_timeout(const Error& error) {
  return error.any_of<vez_driver::DriverError>([](const vez_driver::DriverError& e) { return e.is_timeout(); });
}

std::expected<void, Error> retry_after_reset(const std::filesystem::path& sdk, const Attempt& attempt) {
  auto first = attempt();
  if (first) return {};
  if (!holds_device_timeout(first.error())) return first;
  vez_base::log::warn("tovarin", "device timed out; resetting and retrying once", {{"error", first.error().message()}});
  const std::string tool = (sdk / "bin/vez-reset").string();
  const std::vector<std::string> arguments = {"-m"};
  auto status = vez_driver::run_child_process(tool, arguments);
  if (!status) return std::unexpected(Error::from(status.error()).context(vez_base::format("run {} -m", tool)));
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    return std::unexpected(Error(vez_base::format("{} -m exited with {}", tool, vez_driver::describe_wait_status(*status))));
  }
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
  // The device is dropped, and so released, when a failed load returns.
  if (auto loaded = vez_runtime::Runtime::load(*opened, application, bootloader, mark); !loaded) {
    return std::unexpected(Error::from(std::move(loaded.error())));
  }
  return std::move(*opened);
}

}  // namespace tovarin
