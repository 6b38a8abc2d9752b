/*
 * Takes a loaded package through one host session, each step resting on the one before and
 * returning at once when it fails. The run call is begun first and its output collected only after
 * the tiles have halted, with the completion mark written in between. The caller keeps the device,
 * so the failure dumps can still read it while the error is on its way out.
 */
#include "tovarin/host_run.hpp"

#include <cstdio>
#include <string>

#include "tovarin/completion.hpp"
#include "vez_base/format.hpp"
#include "vez_runtime/runtime.hpp"

namespace tovarin {
namespace {

constexpr std::uint32_t completion_register = 0x3030;

// `form` needs one placeholder, which takes the diagnostics. The line goes out in a single write
// and is flushed before the error is returned.
void write_dump(std::string_view form, const vez_driver::Device& device, const vez_package::Application& application) {
  const std::string line = vez_base::format(form, device_failure_diagnostics(device, application));
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Error> run_initialized_program(const vez_driver::Device& device,
                                                                        const vez_package::Application& application,
                                                                        std::span<const std::uint8_t> initialize_input,
                                                                        std::span<const std::uint8_t> run_input,
                                                                        std::uint64_t timeout_seconds) {
  auto session = vez_runtime::Runtime::host_session(device, application);
  if (!session) return std::unexpected(Error::from(std::move(session.error())));
  if (auto started = session->start(); !started) {
    write_dump("startFailureDiagnostics={}\n", device, application);
    return std::unexpected(Error::from(std::move(started.error())));
  }
  // The initialize call is collected before "run" is begun, so the weights' call is complete by
  // then. Its failures return without a dump.
  if (!application.weights.empty()) {
    auto pending = session->invoke_streaming_deferred("initialize", initialize_input);
    if (!pending) return std::unexpected(Error::from(std::move(pending.error())));
    if (auto collected = session->collect(*pending); !collected) {
      return std::unexpected(Error::from(std::move(collected.error())));
    }
  }
  auto pending = session->invoke_streaming_deferred("run", run_input);
  if (!pending) {
    write_dump("runFailureDiagnostics={}\n", device, application);
    return std::unexpected(Error::from(std::move(pending.error())));
  }
  // Written only once the run call has been accepted, and before the wait, since the tiles'
  // completion hangs on this mark.
  if (auto marked = device.write_sync_mark(completion_register, 1); !marked) {
    return std::unexpected(Error::from(std::move(marked.error())));
  }
  // The dump is taken here, before the session ends on return, and travels in the error instead of
  // going to standard error.
  if (auto done = diagnose_completion(device, application, timeout_seconds); !done) {
    return std::unexpected(std::move(done.error())
                               .context(vez_base::format("deviceFailureDiagnostics={}",
                                                         device_failure_diagnostics(device, application))));
  }
  auto output = session->collect(*pending);
  if (!output) return std::unexpected(Error::from(std::move(output.error())));
  return std::move(*output);
}

}  // namespace tovarin
