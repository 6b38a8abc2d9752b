// The hardware side of a diagnostic run (`--diagnostic-run`): the host session with
// "initialize" and "run", the checkpoint service polled during "run", the completion, and the
// PASS line.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "tovarin/diagnostic/checkpoint_service.hpp"
#include "tovarin/error.hpp"
#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/package/diagnostic_package.hpp"
#include "vez_driver/device.hpp"
#include "vez_driver/host_session.hpp"

namespace tovarin::diagnostic {

// The "run" host call with the checkpoint service as its poll callback. A failed check ends the
// call; it comes back as the service's own invalid-data error rather than the phase timeout the
// session wraps it in, since a numerical mismatch must never look like a device timeout to the
// reset-and-retry. Any other failure of the call is returned as the session gives it.
std::expected<vez_package::HostCall, Error> run_checkpointed_call(vez_driver::HostSession& session,
                                                                  std::span<const std::uint8_t> input,
                                                                  CheckpointState& state);

// The whole diagnostic run on a card with the package's application loaded.
std::expected<void, Error> run(const vez_driver::Device& device, const vez_codegen::graph::ComputeGraph& graph,
                               const vez_codegen::package::DiagnosticPackage& package, std::uint64_t sample_limit,
                               std::uint64_t timeout_seconds, float atol, float rtol);

}  // namespace tovarin::diagnostic
