/*
 * Turns parsed options and rule values into a compute graph and the pipeline settings it is
 * planned with. build_workload makes an empty graph and a pipeline for the tile count, applies the
 * settings that do not depend on the workload, then passes both to one builder function. A builder
 * makes its inputs, chains the operations, sets one output and then registers the inputs' value
 * ids with the pipeline, so registration has to follow input creation. A failed check or graph
 * call ends the build with its error, and the partly filled build is dropped.
 */
#include "tovarin/workload_graphs.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/mid/layout.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_package/records.hpp"

namespace tovarin {
namespace {

using vez_codegen::graph::ComputeGraph;
using vez_codegen::graph::GraphError;
using vez_codegen::graph::GraphInputRole;
using vez_codegen::graph::RegionBuilder;
using vez_codegen::graph::RepeatArguments;
using vez_codegen::graph::TensorShape;
using vez_codegen::graph::ValueId;
using vez_codegen::mid::Layout;
using vez_codegen::mid::PipelineConfig;
using vez_codegen::mid::Precision;
using vez_codegen::mid::TensorFormat;

// Unwraps a graph builder's result inside a function returning std::expected<_, Error>.
#define TRY_GRAPH(name, call)                                                   \
  auto name##_result = (call);                                                  \
  if (!name##_result) return std::unexpected(Error::from(name##_result.error())); \
  auto name = *name##_result

// The activation side and the weight side of a GEMM, both with 64-wide blocks on every tile.
TensorFormat activation_format(std::uint16_t tiles) { return {Precision::F16, Layout::amp_left(64, tiles)}; }
TensorFormat weight_format(std::uint16_t tiles) { return {Precision::F16, Layout::amp_right(64, tiles)}; }

// The group count sits only in the left operand's leading dimension. The right operand has a
// leading 1, so one weight matrix serves every group: 3 groups on 64 tiles multiply [3, 64, 64] by
// [1, 64, 4096] into [3, 64, 4096].
std::expected<void, Error> gemm_smoke(WorkloadBuild& build, std::uint16_t tiles, std::uint32_t groups) {
  ComputeGraph& g = build.graph;
  // An unsigned 32-bit copy keeps 64 * t unsigned. With the 16-bit count the product would be a
  // signed int, which a brace list of unsigned dimensions refuses as narrowing.
  const std::uint32_t t = tiles;
  TRY_GRAPH(left, g.input("left", GraphInputRole::HostInput, TensorShape{{groups, t, 64}}));
  TRY_GRAPH(right, g.parameter("right", {1, 64, 64 * t}));
  TRY_GRAPH(product, g.gemm(left, right));
  if (auto set = g.set_outputs({product}); !set) return std::unexpected(Error::from(set.error()));
  // The pipeline is handed to the chain as an rvalue and the chain's result is stored back. Full
  // formats are fixed here, layout included, whereas the benchmarks give the planner a precision
  // alone.
  build.pipeline = std::move(build.pipeline)
                       .with_input(left, activation_format(tiles))
                       .with_input(right, weight_format(tiles));
  return {};
}

// One row per tile enters, and both weights are 64 by 64, so the shape is unchanged to the end:
// 128 tiles give [128, 64]. A GELU follows the second product too, unlike in the MLP benchmark.
std::expected<void, Error> mlp_smoke(WorkloadBuild& build, std::uint16_t tiles) {
  ComputeGraph& g = build.graph;
  TRY_GRAPH(left, g.host_input("left", {tiles, 64}));
  TRY_GRAPH(up, g.parameter("right.0", {64, 64}));
  TRY_GRAPH(down, g.parameter("right.1", {64, 64}));
  TRY_GRAPH(hidden, g.gemm(left, up));
  TRY_GRAPH(activated, g.gelu(hidden));
  TRY_GRAPH(projected, g.gemm(activated, down));
  TRY_GRAPH(output, g.gelu(projected));
  if (auto set = g.set_outputs({output}); !set) return std::unexpected(Error::from(set.error()));
  build.pipeline = std::move(build.pipeline)
                       .with_input(left, activation_format(tiles))
                       .with_input(up, weight_format(tiles))
                       .with_input(down, weight_format(tiles));
  return {};
}

// Query and key agree on width 16, key and value on 19 tokens. The result takes its 17 rows from
// the query and its width 12 from the value, giving [4, 17, 12].
std::expected<void, Error> attention_smoke(WorkloadBuild& build, std::uint16_t tiles, bool profiling) {
  constexpr std::uint16_t minimum_tiles = 4;
  if (tiles < minimum_tiles) {
    return std::unexpected(Error(vez_base::format("attention workload requires at least {} tiles", minimum_tiles)));
  }
  ComputeGraph& g = build.graph;
  TRY_GRAPH(query, g.host_input("query", {4, 17, 16}));
  TRY_GRAPH(key, g.host_input("key", {4, 19, 16}));
  TRY_GRAPH(value, g.host_input("value", {4, 19, 12}));
  TRY_GRAPH(attention, g.flash_attention(query, key, value));
  if (auto set = g.set_outputs({attention}); !set) return std::unexpected(Error::from(set.error()));
  build.pipeline = std::move(build.pipeline)
                       .with_automatic_input(query, Precision::F16)
                       .with_automatic_input(key, Precision::F16)
                       .with_automatic_input(value, Precision::F16);
  // The pipeline's profiling flag is written only in builders that receive it; the GEMM and MLP
  // smoke graphs leave the default in place.
  build.pipeline.profiling = profiling;
  return {};
}

std::expected<void, Error> gemm_benchmark(WorkloadBuild& build, const Arguments& a, bool profiling) {
  if (auto valid = validate_benchmark_shape(a.benchmark_rows, a.benchmark_inner, a.benchmark_columns); !valid) {
    return valid;
  }
  ComputeGraph& g = build.graph;
  TRY_GRAPH(left, g.host_input("left", {a.benchmark_rows, a.benchmark_inner}));
  TRY_GRAPH(right, g.parameter("right", {a.benchmark_inner, a.benchmark_columns}));
  TRY_GRAPH(product, g.gemm(left, right));
  if (auto set = g.set_outputs({product}); !set) return std::unexpected(Error::from(set.error()));
  build.pipeline = std::move(build.pipeline)
                       .with_automatic_input(left, Precision::F16)
                       .with_automatic_input(right, Precision::F16);
  build.pipeline.profiling = profiling;
  return {};
}

// Every block's two F16 weight matrices stay in tile memory for the whole run, so a block count
// whose weights exceed the tiles' memory is refused before two graph parameters a block are made.
// A single block that does not fit is left to the planner, which says where memory runs out.
std::expected<void, Error> check_mlp_weights_fit(std::uint32_t blocks, std::uint32_t dimension, std::uint32_t hidden,
                                                 std::uint16_t tiles) {
  if (blocks == 1) return {};
  // Two matrices a block, up and down, times two bytes for an F16 element.
  constexpr std::uint64_t matrices_bytes_per_element = 2 * 2;
  const std::uint64_t memory = std::uint64_t{tiles} * vez_package::tile_memory_size;
  // Two 32-bit factors cannot overflow a 64-bit product, so only the later multiplications are
  // checked. A dimension of 64 with 256 hidden gives 16,384 elements a matrix and 65,536 bytes a
  // block.
  auto per_block = vez_base::checked_mul(std::uint64_t{dimension} * hidden, matrices_bytes_per_element);
  auto weights = per_block ? vez_base::checked_mul(*per_block, std::uint64_t{blocks}) : std::nullopt;
  // An overflowing product counts as too large. Weights that exactly equal the memory still pass.
  if (!weights || *weights > memory) {
    return std::unexpected(Error(vez_base::format(
        "--mlp-blocks {}: the weights of {} blocks take more than the {} bytes of tile memory on {} tiles", blocks,
        blocks, memory, tiles)));
  }
  return {};
}

// The hidden width comes from the rule values, not from the raw arguments. Checks run from shape
// to block count to weight memory, and this order decides which message a call with several bad
// options gets.
std::expected<void, Error> siglip_mlp_benchmark(WorkloadBuild& build, const Arguments& a, std::uint32_t hidden,
                                                std::uint16_t tiles, bool profiling) {
  if (auto valid = validate_mlp_benchmark_shape(a.mlp_batch, a.mlp_tokens, a.mlp_dim, hidden); !valid) {
    return valid;
  }
  // Zero must stop here: it would pass the memory check with zero bytes of weights and then reach
  // the repeat with empty sequences.
  if (a.mlp_blocks == 0) return std::unexpected(Error("--mlp-blocks must be nonzero"));
  if (auto fits = check_mlp_weights_fit(a.mlp_blocks, a.mlp_dim, hidden, tiles); !fits) return fits;
  const std::uint32_t blocks = a.mlp_blocks;
  ComputeGraph& g = build.graph;
  TRY_GRAPH(left, g.host_input("left", {a.mlp_batch, a.mlp_tokens, a.mlp_dim}));
  std::vector<ValueId> up_weights;
  std::vector<ValueId> down_weights;
  // Up and down weights are created in turn, which fixes both the input order and the value ids.
  // With two blocks the left input is 0, the up weights are 1 and 3, and the down weights are 2
  // and 4. The two vectors regroup them by layer for the sequences below.
  for (std::uint32_t k = 0; k < blocks; ++k) {
    TRY_GRAPH(up, g.parameter(mlp_weight_name(blocks, k, 0), {1, a.mlp_dim, hidden}));
    TRY_GRAPH(down, g.parameter(mlp_weight_name(blocks, k, 1), {1, hidden, a.mlp_dim}));
    up_weights.push_back(up);
    down_weights.push_back(down);
  }

  // Declared outside the branches because the names made by TRY_GRAPH end with their branch.
  ValueId output;
  if (blocks == 1) {
    TRY_GRAPH(projected, g.gemm(left, up_weights[0]));
    TRY_GRAPH(activated, g.gelu(projected));
    TRY_GRAPH(result, g.gemm(activated, down_weights[0]));
    output = result;
  } else {
    TRY_GRAPH(up_sequence, g.value_sequence("MLP up weights", up_weights));
    TRY_GRAPH(down_sequence, g.value_sequence("MLP down weights", down_weights));
    // The body is described once for all blocks. The value it returns is carried into the next
    // pass, so the down projection has to bring the width back to the model dimension. The
    // sequence indices follow the order given to repeat: 0 for up, 1 for down.
    auto block_body = [](RegionBuilder& body,
                         const RepeatArguments& args) -> std::expected<std::vector<ValueId>, GraphError> {
      // TRY_GRAPH does not fit here, since it returns the outer Error while this lambda must
      // return GraphError. The TRY_GRAPH around repeat converts the error later.
      auto projected = body.gemm(args.carried[0], args.sequences[0]);
      if (!projected) return std::unexpected(projected.error());
      auto activated = body.gelu(*projected);
      if (!activated) return std::unexpected(activated.error());
      auto result = body.gemm(*activated, args.sequences[1]);
      if (!result) return std::unexpected(result.error());
      return std::vector<ValueId>{*result};
    };
    // The empty list stands for values every pass would share unchanged; the MLP has none. One
    // carried value gives one result.
    TRY_GRAPH(results, g.repeat(blocks, {left}, {}, {up_sequence, down_sequence}, block_body));
    output = results.at(0);
  }
  if (auto set = g.set_outputs({output}); !set) return std::unexpected(Error::from(set.error()));

  build.pipeline = std::move(build.pipeline).with_automatic_input(left, Precision::F16);
  // Each weight is registered by its own id even when it also belongs to a sequence, so two blocks
  // give five automatic inputs, left included.
  for (ValueId up : up_weights) build.pipeline = std::move(build.pipeline).with_automatic_input(up, Precision::F16);
  for (ValueId down : down_weights) {
    build.pipeline = std::move(build.pipeline).with_automatic_input(down, Precision::F16);
  }
  build.pipeline.profiling = profiling;
  return {};
}

// One input is projected three times by square weights, and each projection is split into heads of
// width 72. The heads fold into the leading dimension: batch 2 with 4 heads ends as [8, 729, 72].
// The attention result is the output as it stands, with the heads still split.
std::expected<void, Error> siglip_attention_benchmark(WorkloadBuild& build, const Arguments& a, bool profiling) {
  constexpr std::uint32_t head_width = 72;
  // The width is used as a 32-bit dimension. 59,652,324 heads would need 4,294,967,328, just past
  // the 32-bit range, and would wrap to 32 without this check.
  auto width = vez_base::checked_mul(head_width, a.attention_heads);
  if (!width) return std::unexpected(Error("attention model width overflow"));
  constexpr std::uint32_t tokens = 729;
  ComputeGraph& g = build.graph;
  TRY_GRAPH(input, g.host_input("input", {a.attention_batch, tokens, *width}));
  TRY_GRAPH(query_weight, g.parameter("query.weight", {*width, *width}));
  TRY_GRAPH(key_weight, g.parameter("key.weight", {*width, *width}));
  TRY_GRAPH(value_weight, g.parameter("value.weight", {*width, *width}));
  TRY_GRAPH(query, g.gemm(input, query_weight));
  TRY_GRAPH(key, g.gemm(input, key_weight));
  TRY_GRAPH(value, g.gemm(input, value_weight));
  TRY_GRAPH(query_heads, g.split_heads(query, a.attention_heads));
  TRY_GRAPH(key_heads, g.split_heads(key, a.attention_heads));
  TRY_GRAPH(value_heads, g.split_heads(value, a.attention_heads));
  TRY_GRAPH(attention, g.flash_attention(query_heads, key_heads, value_heads));
  if (auto set = g.set_outputs({attention}); !set) return std::unexpected(Error::from(set.error()));
  build.pipeline = std::move(build.pipeline)
                       .with_automatic_input(input, Precision::F16)
                       .with_automatic_input(query_weight, Precision::F16)
                       .with_automatic_input(key_weight, Precision::F16)
                       .with_automatic_input(value_weight, Precision::F16);
  build.pipeline.profiling = profiling;
  return {};
}

#undef TRY_GRAPH

}  // namespace

std::expected<void, Error> validate_benchmark_shape(std::uint32_t rows, std::uint32_t inner, std::uint32_t columns) {
  // Zero needs its own test because 0 % 64 is 0. A width of 96 fails with remainder 32.
  auto block_multiple = [](std::uint32_t v) { return v != 0 && v % 64 == 0; };
  if (rows == 0 || !block_multiple(inner) || !block_multiple(columns)) {
    return std::unexpected(Error("benchmark rows must be nonzero and inner/columns must be nonzero multiples of 64"));
  }
  return {};
}

// Only the model dimension must be a multiple of 64. The hidden width may be any nonzero number,
// such as 4304, which leaves remainder 16.
std::expected<void, Error> validate_mlp_benchmark_shape(std::uint32_t batch, std::uint32_t tokens,
                                                        std::uint32_t dimension, std::uint32_t hidden) {
  if (dimension % 64 != 0 || batch == 0 || tokens == 0 || dimension == 0 || hidden == 0) {
    return std::unexpected(Error(
        "MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple of 64"));
  }
  return {};
}

// The block count decides the form of the name, so a caller looking up a weight must pass the
// count the graph was built with.
std::string mlp_weight_name(std::uint32_t blocks, std::uint32_t block, std::uint32_t layer) {
  if (blocks == 1) return vez_base::format("right.{}", layer);
  return vez_base::format("right.{}.{}", block, layer);
}

std::expected<WorkloadBuild, Error> build_workload(const Arguments& arguments, const RunValues& values) {
  const std::uint16_t tiles = values.tile_count;
  WorkloadBuild build{ComputeGraph{}, PipelineConfig::new_(tiles)};
  auto budget = tile_memory_budget_bytes(arguments);
  if (!budget) return std::unexpected(std::move(budget.error()));
  // The outer result carries an error, the inner optional an absent option. A given budget of 0 is
  // therefore stored as 0, and only an absent one keeps the pipeline's default.
  if (*budget) build.pipeline.tile_memory_budget = **budget;
  build.pipeline.exchange_diagnostics = arguments.exchange_diagnostics;
  if (arguments.stream_conversions) build.pipeline.conversion_streaming = 2;

  const bool profiling = !arguments.no_profile;
  // A default-constructed expected<void> holds success, so the diagnostic workload passes through
  // with an empty graph.
  std::expected<void, Error> built;
  switch (arguments.workload) {
    case Workload::diagnostic:
      break;
    case Workload::gemm_smoke:
      built = gemm_smoke(build, tiles, 1);
      break;
    case Workload::batched_gemm_smoke:
      built = gemm_smoke(build, tiles, 3);
      break;
    case Workload::mlp_smoke:
      built = mlp_smoke(build, tiles);
      break;
    case Workload::attention_smoke:
      built = attention_smoke(build, tiles, profiling);
      break;
    case Workload::gemm_benchmark:
      built = gemm_benchmark(build, arguments, profiling);
      break;
    case Workload::siglip_mlp_benchmark:
      built = siglip_mlp_benchmark(build, arguments, values.mlp_hidden_dim, tiles, profiling);
      break;
    case Workload::siglip_attention_benchmark:
      built = siglip_attention_benchmark(build, arguments, profiling);
      break;
    case Workload::exchange_stress:
      // Asking for a graph here is a caller's mistake, not bad user input, hence an exception
      // instead of an Error.
      throw std::logic_error("exchange-stress has no compute graph");
  }
  if (!built) return std::unexpected(std::move(built.error()));
  return build;
}

}  // namespace tovarin
