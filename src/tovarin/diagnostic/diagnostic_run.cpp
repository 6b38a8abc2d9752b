/*
 * Prepares inputs and a host-side reference, then drives the card through the program and reports
 * a pass when every step succeeded. Preparation comes before the session exists, so a graph the
 * host cannot evaluate fails without a single host call. Control then goes through "initialize" if
 * there are weights, "run" with checkpoints compared inside its polls, a count check, the
 * completion mark and a final collect. One CheckpointState links the poll callback to the count
 * check that follows it.
 */
#include "tovarin/diagnostic/diagnostic_run.hpp"

#include <cstdio>
#include <optional>
#include <string>

#include "tovarin/completion.hpp"
#include "tovarin/diagnostic/diagnostic_inputs.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_runtime/runtime.hpp"

namespace tovarin::diagnostic {

std::expected<vez_package::HostCall, Error> run_checkpointed_call(vez_driver::HostSession& session,
                                                                  std::span<const std::uint8_t> input,
                                                                  CheckpointState& state) {
  // Filled only by the poll callback, so after the call its presence tells a failed checkpoint
  // apart from a failure of the session itself. It is captured by reference and must outlive the
  // invocation.
  std::optional<vez_driver::DriverError> service_failure;
  const vez_driver::PollCallback poll =
      [&](const vez_driver::Device& device) -> std::expected<void, vez_driver::DriverError> {
    auto serviced = service_checkpoint(device, state);
    if (serviced) return {};
    service_failure = vez_driver::DriverError::invalid(vez_base::to_display(serviced.error()));
    // The session gets a copy; the original stays in service_failure for the error path below.
    return std::unexpected(*service_failure);
  };
  auto call = session.invoke_streaming_deferred_with_poll("run", input, poll);
  if (call) return std::move(*call);
  // The session reports a poll failure in an acknowledgement wait as a timeout of that wait; the
  // run failed for the service's reason, and the event and the error both say that one.
  vez_driver::DriverError failure = service_failure ? std::move(*service_failure) : std::move(call.error());
  vez_base::log::error("tovarin::diagnostic", "diagnostic run failed",
                       {{"error", vez_base::to_display(failure)}, {"completed", state.completed}});
  return std::unexpected(Error::from(std::move(failure)));
}

std::expected<void, Error> run(const vez_driver::Device& device, const vez_codegen::graph::ComputeGraph& graph,
                               const vez_codegen::package::DiagnosticPackage& package, std::uint64_t sample_limit,
                               std::uint64_t timeout_seconds, float atol, float rtol) {
  auto prepared = prepare_inputs(graph, package);
  if (!prepared) return std::unexpected(Error::from(std::move(prepared.error())));
  // evaluate takes the map by value, so the prepared inputs stay intact here; the byte buffers
  // beside them are still needed for the two host calls.
  auto reference = evaluate(graph, package, prepared->values);
  if (!reference) return std::unexpected(Error::from(std::move(reference.error())));

  auto session = vez_runtime::Runtime::host_session(device, package.application);
  if (!session) return std::unexpected(Error::from(std::move(session.error())));
  if (auto started = session->start(); !started) return std::unexpected(Error::from(std::move(started.error())));
  if (!package.application.weights.empty()) {
    auto initialize = session->invoke_streaming_deferred("initialize", prepared->weight_bytes);
    if (!initialize) return std::unexpected(Error::from(std::move(initialize.error())));
    // Collecting here finishes "initialize" before "run" is issued.
    if (auto collected = session->collect(*initialize); !collected) {
      return std::unexpected(Error::from(std::move(collected.error())));
    }
  }

  CheckpointState state{package, *reference, sample_limit, atol, rtol};
  auto call = run_checkpointed_call(*session, prepared->input_bytes, state);
  if (!call) return std::unexpected(std::move(call.error()));
  // A call can succeed although fewer checkpoints were serviced than the package lists. The counts
  // must be equal, since 3 completed out of 4 would leave one set of tensors uncompared.
  if (state.completed != package.checkpoints.size()) {
    return std::unexpected(Error(vez_base::format("program completed after {} diagnostic checkpoints; expected {}",
                                                  state.completed, package.checkpoints.size())));
  }
  // The "run" call's completion mark, on the second HSP synchronization register.
  if (auto marked = device.write_sync_mark(0x3030, 1); !marked) {
    return std::unexpected(Error::from(std::move(marked.error())));
  }
  // The result of "run" is collected only after this check has succeeded; a failure here returns
  // first.
  if (auto done = diagnose_completion(device, package.application, timeout_seconds); !done) return done;
  if (auto collected = session->collect(*call); !collected) {
    return std::unexpected(Error::from(std::move(collected.error())));
  }
  const std::string line =
      vez_base::format("diagnosticCheckpoints={} sampleLimit={} numericalTest=PASS\n", state.completed, sample_limit);
  std::fputs(line.c_str(), stdout);
  // Flushed at once so that the line is not held back in a buffer when stdout is a pipe or a file.
  std::fflush(stdout);
  return {};
}

}  // namespace tovarin::diagnostic
