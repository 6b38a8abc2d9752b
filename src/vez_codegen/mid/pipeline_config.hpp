// The settings that steer one build: operator candidates, input formats, search width, tile
// memory limits, tile count and the switches later stages read.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vez_codegen/graph/ids.hpp"
#include "vez_codegen/mid/operator_candidate.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::mid {

// Standard (162,080 bytes) plus interleaved (425,984 bytes) tile memory: the most a budget may be.
inline constexpr std::uint64_t default_tile_memory_budget = 588'064;
inline constexpr std::uint64_t default_standard_reservation = 49'152;

struct PipelineConfig {
  // An input is in at most one of the two maps when only the setters below fill them.
  std::map<graph::ValueId, TensorFormat> input_formats;  // inputs whose format is fixed
  std::map<graph::ValueId, Precision> automatic_inputs;  // inputs whose layout the planner chooses
  std::vector<OperatorCandidate> candidates;
  std::uint64_t beam_width = 64;                                      // 0 behaves as 1
  std::uint64_t standard_reservation = default_standard_reservation;  // for the package's own support
  std::uint64_t tile_memory_budget = default_tile_memory_budget;      // readers use at most the default
  std::uint16_t tile_count = 0;
  bool shape_aware_tile_counts = true;  // also plan with tile counts derived from the graph's dimensions
  bool profiling = false;
  bool diagnostic = false;            // checkpointed values
  bool exchange_diagnostics = false;  // log exchange scheduling bounds and critical chains
  // Which plan variants the beam search tries for operand materialization: 0 all inputs complete;
  // 1 that and the plan as generated; 2 only the plan as generated (streams one-use conversions).
  std::uint8_t conversion_streaming = 1;
  // The exchange rows the planner counts, in percent of its estimate: a package build whose row
  // tables came out larger plans again with what it measured.
  std::uint64_t exchange_row_percent = 100;

  static PipelineConfig new_(std::uint16_t tile_count);

  // The last call for an input wins and removes it from the other map.
  PipelineConfig with_input(graph::ValueId value, TensorFormat format) &&;
  PipelineConfig with_automatic_input(graph::ValueId value, Precision precision) &&;
  PipelineConfig with_input(graph::ValueId value, TensorFormat format) const& {
    return PipelineConfig(*this).with_input(value, std::move(format));
  }
  PipelineConfig with_automatic_input(graph::ValueId value, Precision precision) const& {
    return PipelineConfig(*this).with_automatic_input(value, precision);
  }

  friend bool operator==(const PipelineConfig&, const PipelineConfig&) = default;
};

}  // namespace vez_codegen::mid
