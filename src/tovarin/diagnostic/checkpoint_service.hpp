// The checkpoint service of a diagnostic run. Every tile of a diagnostic package stops its
// supervisor at a breakpoint marker after each checkpointed operation; the service, polled while
// the "run" host call waits on the card, notices when all tiles have stopped at the next
// checkpoint, compares samples of the checkpoint's tensors read from tile memory with the host
// reference, prints one line and lets every tile run on.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "tovarin/diagnostic/checkpoint_error.hpp"
#include "tovarin/diagnostic/host_evaluator.hpp"
#include "vez_codegen/package/diagnostic_package.hpp"
#include "vez_driver/device.hpp"

namespace tovarin::diagnostic {

// Written over the marker a context stopped at, so that the released context runs on.
inline constexpr std::uint32_t resume_instruction = 0x19E00000;

// The state one diagnostic run lends the service for the "run" host call.
struct CheckpointState {
  const vez_codegen::package::DiagnosticPackage& package;
  const ValueMap& reference;
  std::uint64_t sample_limit = 0;
  float atol = 0;
  float rtol = 0;
  std::uint64_t completed = 0;  // checkpoints serviced; the index of the next one
  // From resuming a checkpoint's tiles until the first tile is seen to have left it.
  bool awaiting_release = false;
};

// i · (elements − 1) / d for i below count, d = count − 1 (1 when count is 1).
std::vector<std::uint64_t> sample_indices(std::uint64_t elements, std::uint64_t count);

// One poll of the service: success means keep waiting.
std::expected<void, CheckpointError> service_checkpoint(const vez_driver::Device& device, CheckpointState& state);

}  // namespace tovarin::diagnostic
