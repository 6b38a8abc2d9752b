/*
 * Generates reproducible values for the graph inputs and packs them into the byte strings of the
 * host calls. prepare_inputs first fills a value map with tensors already rounded to device
 * precision, then encode reads that map to build the weight bytes and the input bytes, so host
 * reference and card start from the same numbers. encode places elements through shard_elements,
 * which maps a shard's storage offsets to indices in the whole tensor. Errors end the work at once
 * and no partial result is returned.
 */
#include "tovarin/diagnostic/diagnostic_inputs.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "vez_base/f16.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace tovarin::diagnostic {

namespace graph = vez_codegen::graph;
namespace mid = vez_codegen::mid;
namespace package = vez_codegen::package;

namespace {

// Combined with the value id by XOR to seed each input. The tests repeat this constant, and
// changing it changes every generated value.
constexpr std::uint64_t seed_salt = 0x444941474E4F5354;

// One SplitMix64 step, relying on unsigned wrap-around. The final shift keeps the top 24 bits, so
// the result is below 2^24 and converts to float exactly.
std::uint64_t mix(std::uint64_t z) {
  z = z + 0x9E3779B97F4A7C15;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EB;
  return z >> 40;
}

// Appends one buffer for each binding, in binding order. Tensors are found by binding name here,
// while prepare_inputs finds them by value id.
std::expected<std::vector<std::uint8_t>, DiagnosticError> encode(const std::vector<vez_package::Binding>& bindings,
                                                                 const package::DiagnosticPackage& diagnostic,
                                                                 const ValueMap& values) {
  std::vector<std::uint8_t> out;
  for (const vez_package::Binding& binding : bindings) {
    const package::DiagnosticTensor* tensor = nullptr;
    for (const auto& candidate : diagnostic.inputs) {
      if (candidate.name == binding.name) {
        tensor = &candidate;
        break;
      }
    }
    if (tensor == nullptr) return std::unexpected(DiagnosticError::MissingMetadata{binding.name});
    const HostTensor& host = values.at(graph::ValueId{tensor->value});
    if (binding.slices.empty()) {
      if (!tensor->shards.empty()) return std::unexpected(DiagnosticError::MissingBindingSlice{binding.name});
      continue;
    }
    std::uint64_t length = 0;
    // The buffer reaches to the furthest slice end, whatever the slice order. Slices ending at 12,
    // 24 and 28 give 28 bytes, and bytes no element fills stay zero.
    for (const auto& slice : binding.slices) length = std::max(length, slice.offset + slice.size);
    std::vector<std::uint8_t> buffer(length, 0);
    for (const package::DiagnosticShard& shard : tensor->shards) {
      const vez_package::RegionSlice* slice = nullptr;
      for (const auto& candidate : binding.slices) {
        // Both parts are needed: shards on different tiles may share one address.
        if (candidate.tile == shard.physical_tile && candidate.address == shard.address) {
          slice = &candidate;
          break;
        }
      }
      if (slice == nullptr) return std::unexpected(DiagnosticError::MissingBindingSlice{binding.name});
      auto elements = shard_elements(*tensor, shard);
      if (!elements) return std::unexpected(elements.error());
      const std::uint32_t e = tensor->precision.element_bytes();
      for (const auto& [index, offset] : *elements) {
        // A slice too short for its shard does not carry it: nothing is written past the slice.
        if (std::uint64_t{offset} + e > slice->size) {
          return std::unexpected(DiagnosticError::MissingBindingSlice{binding.name});
        }
        const float value = host.values.at(index);
        std::uint8_t* at = buffer.data() + slice->offset + offset;
        switch (tensor->precision.kind()) {
          case mid::Precision::Kind::F16: {
            const std::uint16_t bits = vez_base::f16_bits_from_f32(value);
            // Bytes are written low first by shifting, so the result does not depend on the host's
            // byte order.
            at[0] = static_cast<std::uint8_t>(bits);
            at[1] = static_cast<std::uint8_t>(bits >> 8);
            break;
          }
          case mid::Precision::Kind::F32: {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
            for (int b = 0; b < 4; ++b) at[b] = static_cast<std::uint8_t>(bits >> (8 * b));
            break;
          }
          case mid::Precision::Kind::F8F143:
            return std::unexpected(DiagnosticError::unsupported(DiagnosticError::Unsupported::Kind::F8Encoding));
        }
      }
    }
    out.insert(out.end(), buffer.begin(), buffer.end());
  }
  return out;
}

}  // namespace

float generated_value(std::uint64_t seed, float scale, std::uint64_t index) {
  // Element i uses counters 2i and 2i + 1, so no two elements share a draw and a value depends
  // only on seed, scale and index, not on what was generated before.
  const std::uint64_t h1 = mix((2 * index) ^ seed), h2 = mix((2 * index + 1) ^ seed);
  const float step = std::bit_cast<float>(0x33800000u);  // 2^-24
  const float two_pi = std::bit_cast<float>(0x40C90FDBu);
  // Adding one half keeps u1 above zero and the logarithm finite. The smallest u1 is 2^-25, which
  // limits r to about 5.9.
  const float u1 = (static_cast<float>(h1) + 0.5f) * step;
  const float r = std::sqrt(std::log(u1) * -2.0f);
  const float u2 = ((static_cast<float>(h2) + 0.5f) * step) * two_pi;
  const float c = std::cos(u2);
  // The Box-Muller transform: a normal value with standard deviation scale. The order of the
  // single-precision steps is part of the result, since the tests compare exact bits.
  return (c * r) * scale;
}

std::expected<PreparedInputs, DiagnosticError> prepare_inputs(const graph::ComputeGraph& graph,
                                                              const package::DiagnosticPackage& diagnostic) {
  PreparedInputs prepared;
  for (const graph::GraphInput& input : graph.inputs) {
    const package::DiagnosticTensor* tensor = nullptr;
    for (const auto& candidate : diagnostic.inputs) {
      if (candidate.value == input.value.value) {
        tensor = &candidate;
        break;
      }
    }
    if (tensor == nullptr) return std::unexpected(DiagnosticError::MissingMetadata{input.name});
    const std::uint64_t seed = std::uint64_t{input.value.value} ^ seed_salt;
    const float scale = input.role == graph::GraphInputRole::Parameter ? 0.0625f : 0.25f;
    HostTensor host{input.shape.dimensions, std::vector<float>(input.shape.elements())};
    for (std::uint64_t i = 0; i < host.values.size(); ++i) {
      // Rounding happens before the value is stored; otherwise the host would compute with digits
      // the card never receives.
      host.values[i] = quantize(tensor->precision, generated_value(seed, scale, i));
    }
    prepared.values.insert_or_assign(input.value, std::move(host));
  }
  // Encoding waits until all inputs are generated, because it looks up the values of its bindings
  // in the finished map.
  auto weights = encode(diagnostic.application.weights, diagnostic, prepared.values);
  if (!weights) return std::unexpected(weights.error());
  auto inputs = encode(diagnostic.application.inputs, diagnostic, prepared.values);
  if (!inputs) return std::unexpected(inputs.error());
  prepared.weight_bytes = std::move(*weights);
  prepared.input_bytes = std::move(*inputs);
  return prepared;
}

// Visits the spans in order and numbers their elements with k, taken as the row-major position
// within the shard's logical extents.
std::expected<std::vector<ShardElement>, DiagnosticError> shard_elements(const package::DiagnosticTensor& tensor,
                                                                         const package::DiagnosticShard& shard) {
  // The view of the shard's elements: the span listing reads a view's extents up to their physical
  // end, and the padding past the logical end holds no element.
  vez_codegen::low::ShardView view = shard.shard.full_view();
  for (auto& extent : view.extents) extent.physical_end = extent.logical_end;
  auto spans = vez_codegen::storage::logical_view_byte_spans(shard.shard, view);
  if (!spans) return std::unexpected(DiagnosticError::Storage{spans.error()});
  const std::uint32_t e = tensor.precision.element_bytes();
  const auto& extents = shard.shard.extents;
  std::vector<ShardElement> out;
  std::uint64_t k = 0;
  for (const auto& span : *spans) {
    // k runs on across spans, while offset starts again at each one and so skips the padding
    // between rows.
    for (std::uint64_t offset = span.offset; offset < std::uint64_t{span.offset} + span.length; offset += e, ++k) {
      std::uint64_t rest = k, index = 0, stride = 1;
      // Splits k into coordinates from the last axis to the first. For starts {1, 1, 2} and sizes
      // {1, 2, 3} in a [2, 3, 5] tensor, k = 3 gives column 2, row 2 and plane 1, so index 2 + 2 ·
      // 5 + 1 · 15 = 27.
      for (std::size_t axis = extents.size(); axis-- > 0;) {
        const std::uint64_t size = extents[axis].logical_end - extents[axis].start;
        const std::uint64_t coordinate = rest % size + extents[axis].start;
        rest /= size;
        index += coordinate * stride;
        // Strides come from the whole tensor's shape, not the shard's. An axis beyond that shape
        // counts as size 1.
        stride *= axis < tensor.shape.size() ? tensor.shape[axis] : 1;
      }
      out.emplace_back(index, static_cast<std::uint32_t>(offset));
    }
  }
  return out;
}

}  // namespace tovarin::diagnostic
