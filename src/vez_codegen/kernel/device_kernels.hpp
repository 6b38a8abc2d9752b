// Which tile kernels the device has. The planner offers only what these answer yes to, and the
// kernel table marks everything else unavailable, so a plan the planner accepts is one the build
// can call.
#pragma once

#include <cstdint>
#include <span>

#include "vez_codegen/graph/options.hpp"
#include "vez_codegen/mid/tensor_type.hpp"
#include "vez_codegen/mid/tile_kernel_spec.hpp"

namespace vez_codegen::kernel {

// Whether some device kernel computes `kernel` from operands in `inputs` into `output`.
bool device_implements(const mid::TileKernelSpec& kernel, std::span<const mid::TensorFormat> inputs,
                       const mid::TensorFormat& output);

// Whether the blocked attention kernels compute `options` over heads `head_dimension` wide: they
// take the scale from the head dimension alone (1/sqrt(d) in f32) and never mask.
bool blocked_attention_expresses(const graph::AttentionOptions& options, std::uint32_t head_dimension);

}  // namespace vez_codegen::kernel
