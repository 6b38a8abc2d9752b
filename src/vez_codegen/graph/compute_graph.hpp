// The compute graph: the compiler's input, a typed data-flow graph of tensor operations.
//
// Every builder checks its arguments and infers result shapes at once, so a graph built without
// error is well formed. A failing builder leaves the graph as it was, except that a repeat whose
// body (or whose yields) fail keeps the ids its parameters and body operations took.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "vez_codegen/graph/graph_error.hpp"
#include "vez_codegen/graph/operation.hpp"
#include "vez_codegen/graph/region_builder.hpp"

namespace vez_codegen::graph {

enum class GraphInputRole : std::uint8_t {
  HostInput,  // data the host supplies for each run
  Parameter,  // weights
};

inline void debug_fmt(std::string& out, GraphInputRole role) {
  out += role == GraphInputRole::HostInput ? "HostInput" : "Parameter";
}

struct GraphInput {
  std::string name;
  TensorShape shape;
  ValueId value;
  GraphInputRole role = GraphInputRole::HostInput;
  friend bool operator==(const GraphInput&, const GraphInput&) = default;
};

// Entry k is what a repeat reads in iteration k; every entry has the shape of the first.
struct ValueSequence {
  std::string name;
  std::vector<ValueId> values;
  ValueSequenceId id;
  friend bool operator==(const ValueSequence&, const ValueSequence&) = default;
};

// Appends the body operations and returns the yields, one per carried value.
using RepeatBody =
    std::function<std::expected<std::vector<ValueId>, GraphError>(RegionBuilder&, const RepeatArguments&)>;

struct ComputeGraph {
  std::vector<GraphInput> inputs;
  std::vector<ValueSequence> sequences;  // index = ValueSequenceId
  std::vector<Operation> operations;     // top level; a repeat's body lives in its region
  std::vector<ValueId> outputs;
  std::set<ValueId> available;  // what a top-level operation may read
  std::map<ValueId, TensorShape> shapes;
  std::uint32_t next_operation = 0;
  std::uint32_t next_value = 0;
  std::uint32_t next_sequence = 0;

  // Names and shapes are not checked beyond a nonempty name: inputs may share names, and any
  // rank and extent is accepted.
  std::expected<ValueId, GraphError> input(std::string name, GraphInputRole role, TensorShape shape);
  std::expected<ValueId, GraphError> host_input(std::string name, std::vector<std::uint32_t> dimensions);
  std::expected<ValueId, GraphError> parameter(std::string name, std::vector<std::uint32_t> dimensions);

  std::expected<ValueSequenceId, GraphError> value_sequence(std::string name, std::vector<ValueId> values);

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> gelu(ValueId x);
  std::expected<ValueId, GraphError> split_heads(ValueId x, std::uint32_t heads);
  std::expected<ValueId, GraphError> flash_attention(ValueId query, ValueId key, ValueId value);
  std::expected<ValueId, GraphError> flash_attention_with_options(ValueId query, ValueId key, ValueId value,
                                                                  AttentionOptions options);

  // Runs `body` once to build the loop body; returns one result per carried value. The body's
  // ids are taken before the repeat's own, so a repeat's id exceeds those of its body.
  std::expected<std::vector<ValueId>, GraphError> repeat(std::uint32_t count, std::vector<ValueId> carried,
                                                         std::vector<ValueId> invariants,
                                                         std::vector<ValueSequenceId> sequences,
                                                         const RepeatBody& body);

  // Replaces the outputs; a later call wins.
  std::expected<void, GraphError> set_outputs(std::vector<ValueId> values);

  friend bool operator==(const ComputeGraph&, const ComputeGraph&) = default;
};

}  // namespace vez_codegen::graph
