// Operations of the compute graph and the bodies of repeats.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "vez_codegen/graph/ids.hpp"
#include "vez_codegen/graph/options.hpp"
#include "vez_codegen/graph/shape.hpp"

namespace vez_codegen::graph {

struct Operation;

// The body of a repeat. Its values are its own: a body operation reads only the region's
// parameters and earlier body results, never a graph value directly.
struct Region {
  std::vector<ValueId> parameters;
  std::vector<Operation> operations;
  std::vector<ValueId> yields;
  std::map<ValueId, TensorShape> shapes;  // the parameters and every body result

  friend bool operator==(const Region&, const Region&) = default;
};

namespace operation_kind {
struct Gemm {
  GemmOptions options;
  friend bool operator==(const Gemm&, const Gemm&) = default;
};
struct Gelu {
  friend bool operator==(const Gelu&, const Gelu&) = default;
};
struct Add {
  AddOptions options;
  friend bool operator==(const Add&, const Add&) = default;
};
struct SplitHeads {
  SplitHeadsOptions options;
  friend bool operator==(const SplitHeads&, const SplitHeads&) = default;
};
struct FlashAttention {
  AttentionOptions options;
  friend bool operator==(const FlashAttention&, const FlashAttention&) = default;
};
// Inputs are the carried values, then the invariant values; value sequences are not inputs. In
// iteration k sequence parameter j holds entry k of sequence j.
struct Repeat {
  std::uint32_t count = 0;
  std::uint64_t carried_inputs = 0;
  std::uint64_t invariant_inputs = 0;
  std::vector<ValueSequenceId> sequences;
  Region body;
  friend bool operator==(const Repeat&, const Repeat&) = default;
};
}  // namespace operation_kind

struct OperationKind
    : std::variant<operation_kind::Gemm, operation_kind::Gelu, operation_kind::Add, operation_kind::SplitHeads,
                   operation_kind::FlashAttention, operation_kind::Repeat> {
  using variant::variant;
  using Gemm = operation_kind::Gemm;
  using Gelu = operation_kind::Gelu;
  using Add = operation_kind::Add;
  using SplitHeads = operation_kind::SplitHeads;
  using FlashAttention = operation_kind::FlashAttention;
  using Repeat = operation_kind::Repeat;

  friend bool operator==(const OperationKind&, const OperationKind&) = default;
};

struct Operation {
  std::vector<ValueId> inputs;
  std::vector<ValueId> results;  // consecutive fresh ids
  OperationKind kind;
  OperationId id;

  friend bool operator==(const Operation&, const Operation&) = default;
};

void debug_fmt(std::string& out, const OperationKind& kind);
void debug_fmt(std::string& out, const Operation& operation);
void debug_fmt(std::string& out, const Region& region);

}  // namespace vez_codegen::graph
