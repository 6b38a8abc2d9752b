// One partial solution of the beam search, and what a repeat body imposes on its planning.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "vez_codegen/graph/ids.hpp"
#include "vez_codegen/mid/lowering_state.hpp"
#include "vez_codegen/mid/memory_figures.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/mid/plan_application.hpp"

namespace vez_codegen::mid {

// A complete planning state after the operations so far. Branches are value copies: no two
// share a value table.
struct BeamBranch {
  LoweringState state;
  std::vector<MidOperation> operations;
  ValueMap value_map;  // the mid-level value that currently holds each graph value
  MemoryPeaks peaks;   // as last measured
};

// Empty for the whole graph.
struct RegionPlanningConstraints {
  // (yield, body parameter) of each carried value: the yield should end in the parameter's format.
  std::vector<std::pair<graph::ValueId, graph::ValueId>> equal_formats;
  // Body parameters standing for one entry of a value sequence: every iteration's entry is
  // resident at once, so they count `count` times.
  std::map<graph::ValueId, std::uint32_t> multiplicity;
};

}  // namespace vez_codegen::mid
