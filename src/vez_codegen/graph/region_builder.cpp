/*
 * Collects the operations of one body in its own list, available set and shape map, while drawing
 * ids through references to counters owned elsewhere. Each operation method goes through
 * inferred_result, so a body value is usable as soon as the call that made it succeeds. The
 * counters must outlive the builder.
 */
#include "vez_codegen/graph/region_builder.hpp"

#include <algorithm>

#include "vez_codegen/graph/operation_list.hpp"

namespace vez_codegen::graph {

// The available set is filled from the member, not from the argument, which has been moved from by
// then.
RegionBuilder::RegionBuilder(std::vector<ValueId> parameters, const std::vector<TensorShape>& parameter_shapes,
                             std::uint32_t& next_operation, std::uint32_t& next_value)
    : parameters_(std::move(parameters)),
      available_(parameters_.begin(), parameters_.end()),
      next_operation_(next_operation),
      next_value_(next_value) {
  const std::size_t paired = std::min(parameters_.size(), parameter_shapes.size());
  for (std::size_t i = 0; i < paired; ++i) shapes_.insert_or_assign(parameters_[i], parameter_shapes[i]);
}

std::expected<ValueId, GraphError> RegionBuilder::gemm(ValueId left, ValueId right) {
  return inferred_result({operations_, available_, shapes_, next_operation_, next_value_},
                         OperationKind::Gemm{GemmOptions{}}, {left, right});
}

std::expected<ValueId, GraphError> RegionBuilder::gelu(ValueId x) {
  return inferred_result({operations_, available_, shapes_, next_operation_, next_value_}, OperationKind::Gelu{}, {x});
}

// Moves the builder's contents out, so it runs on an expiring builder.
std::expected<Region, GraphError> RegionBuilder::finish(std::vector<ValueId> yields) && {
  if (auto valid = validate_inputs(available_, yields); !valid) return std::unexpected(valid.error());
  return Region{std::move(parameters_), std::move(operations_), std::move(yields), std::move(shapes_)};
}

}  // namespace vez_codegen::graph
