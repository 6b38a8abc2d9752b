// The plain host computation of a compute graph that lowered programs are checked against: GEMMs
// summed in f32 over the whole inner dimension and rounded to F16 once, GeLU in the card's tanh
// form, additions, head splits, and attention in f32.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "vez_codegen/graph/compute_graph.hpp"

namespace vez_sim {

struct HostTensor {
  std::vector<std::uint32_t> shape;
  std::vector<float> data;  // dense row-major
};

// The graph's outputs, in order, from the given inputs (by graph value).
std::vector<HostTensor> evaluate_graph(const vez_codegen::graph::ComputeGraph& graph,
                                       const std::map<vez_codegen::graph::ValueId, HostTensor>& inputs);

}  // namespace vez_sim
