#include "tovarin/diagnostic/diagnostic_run.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"

namespace tovarin::diagnostic {

std::expected<vez_package::HostCall, Error> run_checkpointed_call(vez_driver::HostSession& session,
                                                                  std::span<const std::uint8_t> input,
                                                                  CheckpointState& state) {
  std::optional<vez_driver::DriverError> service_failure;
  const vez_driver::PollCallback poll =
      [&](const vez_driver::Device& device) -> std::expected<void, vez_driver::DriverError> {
    auto serviced = service_checkpoint(device, state);
    if (serviced) return {};
    service_failure = vez_driver::DriverError::invalid(vez_base::to_display(serviced.error()));
    return std::unexpected(*service_failure);
  };
  auto call = session.invoke_streaming_deferred_with_poll("run", input, poll);
  if (call) return std::move(*call);
  vez_base::log::error("tovarin::diagnostic", "diagnostic run failed",
                       {{"error", vez_base::to_display(call.error())}, {"completed", state.completed}});
  if (service_failure) return std::unexpected(Error::from(std::move(*service_failure)));
  return std::unexpected(Error::from(std::move(call.error())));
}

}  // namespace tovarin::diagnostic
