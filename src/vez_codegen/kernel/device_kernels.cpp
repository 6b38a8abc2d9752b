/*
 * Decides which tile kernels the device can run, from the kernel's own parameters and the operand
 * formats. device_implements picks the rule by kernel kind and hands GELU and rearrangements to
 * the local predicates, while blocked_attention_expresses separately judges attention options.
 * Nothing here keeps state, so the same question gets the same answer at planning time and when
 * the kernel table is built.
 */
#include "vez_codegen/kernel/device_kernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

#include "vez_base/overloaded.hpp"

namespace vez_codegen::kernel {

namespace {

using mid::AmpOrder;
using mid::ElementOrder;
using mid::Precision;
using mid::TileKernelSpec;

// True for an empty list as well.
bool all_f16(std::span<const mid::TensorFormat> formats) {
  return std::all_of(formats.begin(), formats.end(),
                     [](const mid::TensorFormat& format) { return format.precision == Precision::F16; });
}

// scalar_values numbers these same three orders for target_order, so an order added here needs a
// number there too.
bool is_row_major_to_amp_target(const ElementOrder& order) {
  return order.is_amp(AmpOrder::Kind::Left) || order.is_amp(AmpOrder::Kind::TransposedRight) ||
         order.is_amp(AmpOrder::Kind::RightBlocked);
}

// Either the layouts are equal, whatever their order, or the kernel also moves AMP output order to
// left order. gelu_symbol later separates the two cases by the same layout comparison.
bool gelu_implemented(std::span<const mid::TensorFormat> inputs, const mid::TensorFormat& output) {
  if (inputs.size() != 1 || inputs[0].precision != Precision::F16 || output.precision != Precision::F16) return false;
  const mid::Layout& from = inputs[0].layout;
  return from == output.layout ||
         (from.order.is_amp(AmpOrder::Kind::Output) && output.layout.order.is_amp(AmpOrder::Kind::Left));
}

// Only F16 rearrangements between row-major and the AMP operand orders have kernels; every other
// change of layout is done by copies.
bool rearrange_implemented(const TileKernelSpec::Rearrange& kernel, const mid::TensorFormat& output) {
  if (output.precision != Precision::F16) return false;
  return (kernel.from.order.is_row_major() && is_row_major_to_amp_target(kernel.to.order)) ||
         (kernel.from.order.is_amp(AmpOrder::Kind::Output) && kernel.to.order.is_row_major());
}

}  // namespace

// Add and Cast are refused whatever their formats, while softmax and merge are accepted without a
// look at them.
bool device_implements(const mid::TileKernelSpec& kernel, std::span<const mid::TensorFormat> inputs,
                       const mid::TensorFormat& output) {
  return std::visit(
      vez_base::Overloaded{
          [](const TileKernelSpec::Gemm& k) { return k.multiply.kind() != Precision::Kind::F8F143; },
          [&](const TileKernelSpec::Gelu&) { return gelu_implemented(inputs, output); },
          [&](const TileKernelSpec::ReductionSum& k) {
            // The bounds match the three symbols in reduction_abi.
            return output.precision == Precision::F16 && k.inputs >= 2 && k.inputs <= 4;
          },
          [](const TileKernelSpec::Add&) { return false; },
          [&](const TileKernelSpec::FlashAttention& k) {
            return !k.options.causal && k.accumulate == mid::AccumulationPrecision::F32 &&
                   output.precision == Precision::F32 && all_f16(inputs);
          },
          [](const TileKernelSpec::AttentionSoftmax&) { return true; },
          [](const TileKernelSpec::AttentionMerge&) { return true; },
          [](const TileKernelSpec::Cast&) { return false; },
          [&](const TileKernelSpec::Rearrange& k) { return rearrange_implemented(k, output); },
      },
      kernel);
}

bool blocked_attention_expresses(const graph::AttentionOptions& options, std::uint32_t head_dimension) {
  if (options.causal) return false;
  if (options.scale.kind() == graph::AttentionScale::Kind::InverseSqrtQueryWidth) return true;
  const float inverse_sqrt = 1.0f / std::sqrt(static_cast<float>(head_dimension));
  // The bits must match exactly: width 64 gives 1/8, so a scale of 0.125 passes, but at width 72
  // it does not.
  return options.scale.bits() == std::bit_cast<std::uint32_t>(inverse_sqrt);
}

}  // namespace vez_codegen::kernel
