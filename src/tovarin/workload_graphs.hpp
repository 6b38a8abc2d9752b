// The compute graph and planning settings of every graph workload. The names, roles and order of
// the inputs are part of the contract with the workload runs, which find inputs by name in the
// built package and feed them in the order they were made here.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "tovarin/arguments.hpp"
#include "tovarin/error.hpp"
#include "tovarin/rules.hpp"
#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/mid/pipeline_config.hpp"

namespace tovarin {

struct WorkloadBuild {
  vez_codegen::graph::ComputeGraph graph;
  vez_codegen::mid::PipelineConfig pipeline;
};

// The graph and settings of a graph workload (every workload but "exchange-stress"), with the
// checks that belong to the graph road, each before the first graph call of its workload.
std::expected<WorkloadBuild, Error> build_workload(const Arguments& arguments, const RunValues& values);

std::expected<void, Error> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns);
std::expected<void, Error> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens,
                                                        std::uint32_t dimension, std::uint32_t hidden);

// Layer 0 is the up projection, 1 the down projection; a single block drops the block index.
std::string mlp_weight_name(std::uint32_t blocks, std::uint32_t block, std::uint32_t layer);

}  // namespace tovarin
