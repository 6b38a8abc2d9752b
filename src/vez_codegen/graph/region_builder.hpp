// Builds the body of a repeat. Body ids come from the graph's own counters, so they never collide
// with graph ids; body values stay out of the graph's available set.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <set>
#include <vector>

#include "vez_codegen/graph/graph_error.hpp"
#include "vez_codegen/graph/operation.hpp"

namespace vez_codegen::graph {

class RegionBuilder {
 public:
  // Parameter i gets shape i; pairs stop at the shorter list.
  RegionBuilder(std::vector<ValueId> parameters, const std::vector<TensorShape>& parameter_shapes,
                std::uint32_t& next_operation, std::uint32_t& next_value);

  std::expected<ValueId, GraphError> gemm(ValueId left, ValueId right);
  std::expected<ValueId, GraphError> gelu(ValueId x);

  // The region with these yields; every yield must be a parameter or a body result.
  std::expected<Region, GraphError> finish(std::vector<ValueId> yields) &&;

  const std::vector<ValueId>& parameters() const { return parameters_; }
  const std::vector<Operation>& operations() const { return operations_; }
  const std::set<ValueId>& available() const { return available_; }
  const std::map<ValueId, TensorShape>& shapes() const { return shapes_; }

 private:
  std::vector<ValueId> parameters_;
  std::vector<Operation> operations_;
  std::set<ValueId> available_;
  std::map<ValueId, TensorShape> shapes_;
  std::uint32_t& next_operation_;
  std::uint32_t& next_value_;
};

// The body parameters of a repeat, split by what they stand for, each in the caller's order.
struct RepeatArguments {
  std::vector<ValueId> carried;
  std::vector<ValueId> invariants;
  std::vector<ValueId> sequences;  // the current entry of each value sequence
};

}  // namespace vez_codegen::graph
