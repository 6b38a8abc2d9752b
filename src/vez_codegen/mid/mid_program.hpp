// The mid-level program: the result of planning. Every value has a complete tensor type, every
// operation its chosen operator plan or the conversion plan of an inserted cast or rearrangement.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/graph/ids.hpp"
#include "vez_codegen/mid/conversion_plan.hpp"
#include "vez_codegen/mid/memory_figures.hpp"
#include "vez_codegen/mid/mid_operator.hpp"
#include "vez_codegen/mid/mid_value_id.hpp"
#include "vez_codegen/mid/operator_plan.hpp"
#include "vez_codegen/mid/tensor_type.hpp"

namespace vez_codegen::mid {

struct MidOperation;

struct MidRegion {
  std::vector<MidValueId> arguments;  // carried, invariant, then one per value sequence
  std::vector<MidOperation> operations;
  std::vector<MidValueId> yields;  // one per carried value
  std::uint64_t estimated_cycles = 0;
  MemoryPeaks peak_memory;
  friend bool operator==(const MidRegion&, const MidRegion&) = default;
};

// A structured loop. The first `carried_inputs` operation inputs, body arguments, yields and
// results correspond; the next `invariant_inputs` inputs and arguments too; list k of
// `iterated_inputs` gives, per iteration, the value bound to the argument after those.
struct MidRepeat {
  std::uint32_t count = 0;
  std::uint64_t carried_inputs = 0;
  std::uint64_t invariant_inputs = 0;
  std::vector<std::vector<MidValueId>> iterated_inputs;
  MidRegion body;
  friend bool operator==(const MidRepeat&, const MidRepeat&) = default;
};

namespace mid_operation_kind {
struct Operator {
  MidOperator operator_;
  friend bool operator==(const Operator&, const Operator&) = default;
};
struct CastPrecision {
  Precision from;
  Precision to;
  friend bool operator==(const CastPrecision&, const CastPrecision&) = default;
};
struct Rearrange {
  Layout from;
  Layout to;
  friend bool operator==(const Rearrange&, const Rearrange&) = default;
};
struct Repeat {
  MidRepeat repeat;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
}  // namespace mid_operation_kind

struct MidOperationKind : std::variant<mid_operation_kind::Operator, mid_operation_kind::CastPrecision,
                                       mid_operation_kind::Rearrange, mid_operation_kind::Repeat> {
  using variant::variant;
  using Operator = mid_operation_kind::Operator;
  using CastPrecision = mid_operation_kind::CastPrecision;
  using Rearrange = mid_operation_kind::Rearrange;
  using Repeat = mid_operation_kind::Repeat;
  friend bool operator==(const MidOperationKind&, const MidOperationKind&) = default;
};

// An operator has one result, its graph operation as `source` and an operator plan; a cast or
// rearrangement has one input and one result, the consuming graph operation as `source` and a
// conversion plan.
struct MidOperation {
  std::optional<graph::OperationId> source;
  std::vector<MidValueId> inputs;
  std::vector<MidValueId> results;
  MidOperationKind kind;
  std::optional<OperatorPlan> operator_plan;
  std::optional<ConversionPlan> conversion_plan;
  std::uint64_t estimated_cycles = 0;
  MemoryEstimate memory;
  friend bool operator==(const MidOperation&, const MidOperation&) = default;
};

struct MidValue {
  TensorType tensor_type;
  MidValueId id;  // its own index
  // The graph value held; a converted copy holds the graph value of its source.
  graph::ValueId graph_value;
  // The value that a graph input or an operator produced and of which this one is a (possibly
  // converted) copy: `id` itself for inputs and operator results, inherited by conversions.
  // One exception: every entry of a value sequence takes the first entry's origin, because tile
  // lowering places a sequence's blocks together by that shared root (see repeat_planning.hpp).
  MidValueId origin;
  friend bool operator==(const MidValue&, const MidValue&) = default;
};

struct MidInput {
  std::string name;
  MidValueId value;
  graph::GraphInputRole role = graph::GraphInputRole::HostInput;
  bool automatic = false;  // its layout was left to the planner (an automatic input of the configuration)
  friend bool operator==(const MidInput&, const MidInput&) = default;
};

struct MidGraph {
  std::vector<MidInput> inputs;          // in the graph's input order; graph input k holds MidValueId k
  std::vector<MidValue> values;          // index = MidValueId
  std::vector<MidOperation> operations;  // execution order; conversions just before their consumer
  std::vector<MidValueId> outputs;
  std::uint64_t estimated_cycles = 0;  // saturating sum over the top-level operations
  MemoryPeaks peak_memory;
  friend bool operator==(const MidGraph&, const MidGraph&) = default;
};

void debug_fmt(std::string& out, const MidRegion& region);
void debug_fmt(std::string& out, const MidRepeat& repeat);
void debug_fmt(std::string& out, const MidOperationKind& kind);
void debug_fmt(std::string& out, const MidOperation& operation);

}  // namespace vez_codegen::mid
