/*
 * Appends the dispatch types to the caller's string as debug text. The variants are visited with
 * one lambda per alternative and no catch-all, so a new alternative does not compile until it has
 * its own text. Alternatives with fields go through debug_record as name and value pairs, and
 * those without fields are written as a bare name.
 */
#include "vez_codegen/mid/operator_dispatch.hpp"

#include "vez_base/overloaded.hpp"

namespace vez_codegen::mid {

// Any value other than BroadcastToOutput prints as TileLocal, so a third enumerator would need its
// own branch here.
void debug_fmt(std::string& out, PointwiseInputMapping mapping) {
  out += mapping == PointwiseInputMapping::BroadcastToOutput ? "BroadcastToOutput" : "TileLocal";
}

// Has the same two-way form: whatever is not Normal prints as Swapped.
void debug_fmt(std::string& out, GemmOrientation orientation) {
  out += orientation == GemmOrientation::Normal ? "Normal" : "Swapped";
}

void debug_fmt(std::string& out, const GemmDistribution& distribution) {
  std::visit(vez_base::Overloaded{
                 [&](const GemmDistribution::OutputStationary&) { out += "OutputStationary"; },
                 [&](const GemmDistribution::ParallelReduction& d) {
                   vez_base::debug_record(out, "ParallelReduction", "row_partitions", d.row_partitions,
                                          "column_partitions", d.column_partitions, "inner_partitions",
                                          d.inner_partitions, "reduction_fan_in", d.reduction_fan_in);
                 },
             },
             distribution);
}

void debug_fmt(std::string& out, const OperatorDispatch& dispatch) {
  using vez_base::debug_record;
  // OperatorDispatch derives from std::variant, and std::visit accepts such a class through its
  // base.
  std::visit(vez_base::Overloaded{
                 [&](const OperatorDispatch::Pointwise& d) {
                   debug_record(out, "Pointwise", "kernel", d.kernel, "input_mapping", d.input_mapping);
                 },
                 [&](const OperatorDispatch::BlockedGemm& d) {
                   // The field names are plain strings, so renaming a member or adding one does
                   // not change this text by itself.
                   debug_record(out, "BlockedGemm", "initialize", d.initialize, "accumulate", d.accumulate,
                                "inner_block", d.inner_block, "output_column_block", d.output_column_block,
                                "orientation", d.orientation, "distribution", d.distribution);
                 },
                 [&](const OperatorDispatch::BlockedAttention& d) {
                   debug_record(out, "BlockedAttention", "query_key", d.query_key, "probability_value",
                                d.probability_value, "query_block_rows", d.query_block_rows, "key_block_rows",
                                d.key_block_rows, "padded_query_dimension", d.padded_query_dimension,
                                "padded_value_dimension", d.padded_value_dimension);
                 },
                 [&](const OperatorDispatch::SplitHeads&) { out += "SplitHeads"; },
             },
             dispatch);
}

}  // namespace vez_codegen::mid
