/*
 * Builds a configuration for a tile count and records input formats, with setters that move the
 * object along a chain of calls.
 */
#include "vez_codegen/mid/pipeline_config.hpp"

#include "vez_codegen/mid/operator_candidates.hpp"

namespace vez_codegen::mid {

// The candidates are derived from the tile count here, so assigning tile_count afterwards leaves
// them unchanged.
PipelineConfig PipelineConfig::new_(std::uint16_t tile_count) {
  PipelineConfig config;
  config.tile_count = tile_count;
  config.candidates = default_operator_candidates(tile_count);
  return config;
}

PipelineConfig PipelineConfig::with_input(graph::ValueId value, TensorFormat format) && {
  input_formats.insert_or_assign(value, std::move(format));
  automatic_inputs.erase(value);
  return std::move(*this);
}

PipelineConfig PipelineConfig::with_automatic_input(graph::ValueId value, Precision precision) && {
  input_formats.erase(value);
  automatic_inputs.insert_or_assign(value, precision);
  return std::move(*this);
}

}  // namespace vez_codegen::mid
