// The one way values and operations enter a list of operations, shared by the graph and by the
// bodies of repeats so that both hand out ids from the same counters.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <span>
#include <vector>

#include "vez_codegen/graph/graph_error.hpp"
#include "vez_codegen/graph/operation.hpp"

namespace vez_codegen::graph {

// The operations of one list with the values its operations may read.
struct OperationList {
  std::vector<Operation>& operations;
  std::set<ValueId>& available;
  std::map<ValueId, TensorShape>& shapes;
  std::uint32_t& next_operation;
  std::uint32_t& next_value;
};

// `UnknownValue` with the first id (in list order) that is not in `available`.
std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& available, std::span<const ValueId> ids);

// The `count` consecutive ids from the counter's value; advances the counter past them.
std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::uint64_t count);

// Appends an operation with fresh result ids, one per result shape; nothing is taken when an input
// is unknown.
std::expected<std::vector<ValueId>, GraphError> append_operation(const OperationList& list, OperationKind kind,
                                                                 std::vector<ValueId> inputs,
                                                                 std::vector<TensorShape> result_shapes);

// A single-result operation whose shape comes from shape inference; no id is taken on failure.
std::expected<ValueId, GraphError> inferred_result(const OperationList& list, OperationKind kind,
                                                   std::vector<ValueId> inputs);

}  // namespace vez_codegen::graph
