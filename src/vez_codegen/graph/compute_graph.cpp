/*
 * Grows a tensor graph call by call: inputs and operations yield value ids, which later calls take
 * as arguments. The one-step operations go straight to inferred_result on the graph's own lists,
 * while repeat has a callback fill a separate region and then appends a single operation that
 * holds it. Both paths draw on the same operation and value counters. A value or sequence must
 * exist before a call names it, so a sequence is made before the repeat that reads it.
 */
#include "vez_codegen/graph/compute_graph.hpp"

#include "vez_codegen/graph/operation_list.hpp"

namespace vez_codegen::graph {

namespace {

OperationList top_level(ComputeGraph& graph) {
  return {graph.operations, graph.available, graph.shapes, graph.next_operation, graph.next_value};
}

}  // namespace

// The name is checked before an id is taken, so a refused input uses none up. The shape is copied
// into the map first because the GraphInput then takes it by move.
std::expected<ValueId, GraphError> ComputeGraph::input(std::string name, GraphInputRole role, TensorShape shape) {
  if (name.empty()) return std::unexpected(GraphError::EmptyName{});
  const ValueId value = allocate_values(next_value, 1).front();
  available.insert(value);
  shapes.insert_or_assign(value, shape);
  inputs.push_back(GraphInput{std::move(name), std::move(shape), value, role});
  return value;
}

std::expected<ValueId, GraphError> ComputeGraph::host_input(std::string name, std::vector<std::uint32_t> dimensions) {
  return input(std::move(name), GraphInputRole::HostInput, TensorShape{std::move(dimensions)});
}

std::expected<ValueId, GraphError> ComputeGraph::parameter(std::string name, std::vector<std::uint32_t> dimensions) {
  return input(std::move(name), GraphInputRole::Parameter, TensorShape{std::move(dimensions)});
}

// Each entry is compared with the first: shapes {4,8}, {4,8}, {8,4} give SequenceShape{2}. An
// empty list is accepted here, but no repeat can use it, since a count of at least 1 makes it a
// ShortSequence.
std::expected<ValueSequenceId, GraphError> ComputeGraph::value_sequence(std::string name, std::vector<ValueId> values) {
  if (name.empty()) return std::unexpected(GraphError::EmptyName{});
  if (auto valid = validate_inputs(available, values); !valid) return std::unexpected(valid.error());
  if (!values.empty()) {
    const TensorShape& first = shapes.at(values.front());
    for (std::size_t i = 0; i < values.size(); ++i) {
      auto found = shapes.find(values[i]);
      if (found == shapes.end() || found->second != first) {
        return std::unexpected(GraphError::SequenceShape{i});
      }
    }
  }
  // The counter and the vector grow together, past all the failure returns, which keeps an id
  // equal to its index; repeat looks sequences up that way.
  const ValueSequenceId id{next_sequence++};
  sequences.push_back(ValueSequence{std::move(name), std::move(values), id});
  return id;
}

std::expected<ValueId, GraphError> ComputeGraph::gemm(ValueId left, ValueId right) {
  return inferred_result(top_level(*this), OperationKind::Gemm{GemmOptions{}}, {left, right});
}

std::expected<ValueId, GraphError> ComputeGraph::gelu(ValueId x) {
  return inferred_result(top_level(*this), OperationKind::Gelu{}, {x});
}

std::expected<ValueId, GraphError> ComputeGraph::split_heads(ValueId x, std::uint32_t heads) {
  return inferred_result(top_level(*this), OperationKind::SplitHeads{SplitHeadsOptions{heads}}, {x});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention(ValueId query, ValueId key, ValueId value) {
  return flash_attention_with_options(query, key, value, AttentionOptions{});
}

std::expected<ValueId, GraphError> ComputeGraph::flash_attention_with_options(ValueId query, ValueId key, ValueId value,
                                                                              AttentionOptions options) {
  return inferred_result(top_level(*this), OperationKind::FlashAttention{options}, {query, key, value});
}

std::expected<std::vector<ValueId>, GraphError> ComputeGraph::repeat(std::uint32_t count, std::vector<ValueId> carried,
                                                                     std::vector<ValueId> invariants,
                                                                     std::vector<ValueSequenceId> sequence_ids,
                                                                     const RepeatBody& body) {
  if (count == 0) return std::unexpected(GraphError::EmptyRepeat{});
  if (auto valid = validate_inputs(available, carried); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_inputs(available, invariants); !valid) return std::unexpected(valid.error());
  std::vector<const ValueSequence*> iterated;
  for (ValueSequenceId id : sequence_ids) {
    if (id.value >= sequences.size()) return std::unexpected(GraphError::UnknownSequence{id});
    const ValueSequence& sequence = sequences[id.value];
    // A longer sequence is fine: with count 12 and 14 entries, the last two go unread.
    if (sequence.values.size() < count) {
      return std::unexpected(GraphError::ShortSequence{id, sequence.values.size(), count});
    }
    // These pointers into sequences are last read before body runs, so a body that adds sequences
    // to the graph cannot invalidate one still in use.
    iterated.push_back(&sequence);
  }

  const std::size_t c = carried.size();
  const std::size_t i = invariants.size();
  // One parameter per carried value, then per invariant, then per sequence; the shapes below must
  // follow the same order. With c = 1, i = 2 and one sequence, position 0 is carried, 1 and 2 are
  // invariants and 3 is iterated.
  std::vector<ValueId> parameters = allocate_values(next_value, c + i + iterated.size());
  std::vector<TensorShape> parameter_shapes;
  parameter_shapes.reserve(parameters.size());
  for (ValueId v : carried) parameter_shapes.push_back(shapes.at(v));
  for (ValueId v : invariants) parameter_shapes.push_back(shapes.at(v));
  // A sequence of count >= 1 entries is never empty here, and its entries all have shapes.
  for (const ValueSequence* sequence : iterated) parameter_shapes.push_back(shapes.at(sequence->values.front()));

  // Copies the ids out by group, which has to happen before the builder takes the parameters by
  // move.
  RepeatArguments arguments{
      {parameters.begin(), parameters.begin() + c},
      {parameters.begin() + c, parameters.begin() + c + i},
      {parameters.begin() + c + i, parameters.end()},
  };
  RegionBuilder builder(std::move(parameters), parameter_shapes, next_operation, next_value);
  auto yields = body(builder, arguments);
  if (!yields) return std::unexpected(yields.error());

  if (yields->size() != c) return std::unexpected(GraphError::YieldArity{c, yields->size()});
  std::vector<TensorShape> result_shapes;
  result_shapes.reserve(c);
  for (std::size_t k = 0; k < c; ++k) {
    const TensorShape& carried_shape = shapes.at(carried[k]);
    // Looked up in the builder's shapes, as a yield is a value of the body. It must match the
    // carried shape because it becomes that carried value in the next iteration.
    auto yielded = builder.shapes().find((*yields)[k]);
    if (yielded == builder.shapes().end() || yielded->second != carried_shape) {
      return std::unexpected(GraphError::YieldShape{k});
    }
    result_shapes.push_back(carried_shape);
  }
  auto region = std::move(builder).finish(std::move(*yields));
  if (!region) return std::unexpected(region.error());

  // Carried values come first, then invariants; c and i in the kind mark the split. Sequences are
  // not among the inputs and are named only by their ids in the kind.
  std::vector<ValueId> inputs = std::move(carried);
  inputs.insert(inputs.end(), invariants.begin(), invariants.end());
  OperationKind kind = OperationKind::Repeat{count, c, i, std::move(sequence_ids), std::move(*region)};
  return append_operation(top_level(*this), std::move(kind), std::move(inputs), std::move(result_shapes));
}

// Validation comes first, so a refused call keeps the earlier outputs.
std::expected<void, GraphError> ComputeGraph::set_outputs(std::vector<ValueId> values) {
  if (auto valid = validate_inputs(available, values); !valid) return std::unexpected(valid.error());
  outputs = std::move(values);
  return {};
}

}  // namespace vez_codegen::graph
