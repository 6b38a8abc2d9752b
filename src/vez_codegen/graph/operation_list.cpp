/*
 * Puts operations into a list that the caller holds by reference: inputs are checked against the
 * available set, ids are drawn from the shared counters, and results are recorded with their
 * shapes. inferred_result works out the one result shape and then hands over to append_operation,
 * which does the storing. Checks that return an error come before a counter moves, so a rejected
 * operation leaves the list and the counters as they were.
 */
#include "vez_codegen/graph/operation_list.hpp"

#include <limits>
#include <stdexcept>

#include "vez_codegen/graph/infer_shape.hpp"

namespace vez_codegen::graph {

std::expected<void, GraphError> validate_inputs(const std::set<ValueId>& available, std::span<const ValueId> ids) {
  for (ValueId id : ids) {
    if (!available.contains(id)) return std::unexpected(GraphError::UnknownValue{id});
  }
  return {};
}

// With the counter at 5, a count of 3 gives ids 5, 6 and 7 and leaves 8. The counter itself must
// stay representable, so the largest 32-bit value is never handed out.
std::vector<ValueId> allocate_values(std::uint32_t& next_value, std::uint64_t count) {
  // Four billion values cannot be held in memory, so running out of ids is a broken invariant.
  if (count > std::numeric_limits<std::uint32_t>::max() - std::uint64_t{next_value}) {
    throw std::length_error("compute graph value ids exhausted");
  }
  std::vector<ValueId> ids;
  ids.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(ValueId{next_value++});
  return ids;
}

namespace {

OperationId allocate_operation(std::uint32_t& next_operation) {
  if (next_operation == std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("compute graph operation ids exhausted");
  }
  return OperationId{next_operation++};
}

}  // namespace

std::expected<std::vector<ValueId>, GraphError> append_operation(const OperationList& list, OperationKind kind,
                                                                 std::vector<ValueId> inputs,
                                                                 std::vector<TensorShape> result_shapes) {
  if (auto valid = validate_inputs(list.available, inputs); !valid) return std::unexpected(valid.error());
  const OperationId id = allocate_operation(list.next_operation);
  std::vector<ValueId> results = allocate_values(list.next_value, result_shapes.size());
  for (std::size_t i = 0; i < results.size(); ++i) {
    list.available.insert(results[i]);
    list.shapes.insert_or_assign(results[i], std::move(result_shapes[i]));
  }
  // The results are copied here because the caller gets the same list back below.
  list.operations.push_back(Operation{std::move(inputs), results, std::move(kind), id});
  return results;
}

std::expected<ValueId, GraphError> inferred_result(const OperationList& list, OperationKind kind,
                                                   std::vector<ValueId> inputs) {
  // Unknown inputs are turned away before shape inference, so they are reported as UnknownValue
  // and not as a shape error.
  if (auto valid = validate_inputs(list.available, inputs); !valid) return std::unexpected(valid.error());
  auto shape = infer_shape(kind, inputs, list.shapes);
  if (!shape) return std::unexpected(GraphError::InvalidShape{std::move(shape.error())});
  auto results = append_operation(list, std::move(kind), std::move(inputs), {std::move(*shape)});
  if (!results) return std::unexpected(results.error());
  return results->front();
}

}  // namespace vez_codegen::graph
