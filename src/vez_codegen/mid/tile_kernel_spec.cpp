/*
 * Writes tile kernel specifications as debug text. A visitor picks the form by alternative:
 * kernels with parameters print as a record of named fields, those without as a bare name. Enum
 * fields inside a record are printed by the small overloads defined first.
 */
#include "vez_codegen/mid/tile_kernel_spec.hpp"

#include "vez_base/overloaded.hpp"

namespace vez_codegen::mid {

// Any value other than Initialize prints as Accumulate, so a third mode would need its own case.
void debug_fmt(std::string& out, GemmKernelMode mode) {
  out += mode == GemmKernelMode::Initialize ? "Initialize" : "Accumulate";
}

void debug_fmt(std::string& out, GemmWeightLoad weights) {
  out += weights == GemmWeightLoad::Standard ? "Standard" : "Interleaved";
}

void debug_fmt(std::string& out, const TileKernelSpec& kernel) {
  using vez_base::debug_record;
  // The visitor must accept every alternative of the variant, so a new kernel without a matching
  // lambda fails to compile.
  std::visit(
      vez_base::Overloaded{
          [&](const TileKernelSpec::Gemm& k) {
            // Names and values alternate, and their order here is the order of the printed text,
            // which tests compare literally.
            debug_record(out, "Gemm", "multiply", k.multiply, "accumulate", k.accumulate, "mode", k.mode, "weights",
                         k.weights, "inner_block", k.inner_block, "output_columns", k.output_columns);
          },
          [&](const TileKernelSpec::Gelu&) { out += "Gelu"; },
          [&](const TileKernelSpec::ReductionSum& k) { debug_record(out, "ReductionSum", "inputs", k.inputs); },
          [&](const TileKernelSpec::Add&) { out += "Add"; },
          [&](const TileKernelSpec::FlashAttention& k) {
            debug_record(out, "FlashAttention", "options", k.options, "accumulate", k.accumulate);
          },
          [&](const TileKernelSpec::AttentionSoftmax& k) {
            debug_record(out, "AttentionSoftmax", "head_dimension", k.head_dimension, "key_block_columns",
                         k.key_block_columns);
          },
          [&](const TileKernelSpec::AttentionMerge& k) {
            debug_record(out, "AttentionMerge", "value_dimension", k.value_dimension, "padded_value_dimension",
                         k.padded_value_dimension, "key_block_columns", k.key_block_columns, "initial", k.initial,
                         "final_block", k.final_block);
          },
          [&](const TileKernelSpec::Cast& k) { debug_record(out, "Cast", "from", k.from, "to", k.to); },
          [&](const TileKernelSpec::Rearrange& k) { debug_record(out, "Rearrange", "from", k.from, "to", k.to); },
      },
      kernel);
}

}  // namespace vez_codegen::mid
