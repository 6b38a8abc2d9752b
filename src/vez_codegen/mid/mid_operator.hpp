// The operator a plan implements: a graph operation kind with the precisions the plan fixes.
// A graph repeat has none; it becomes a repeat of the mid-level program.
#pragma once

#include <compare>
#include <string>
#include <variant>

#include "vez_codegen/graph/options.hpp"
#include "vez_codegen/mid/precision.hpp"

namespace vez_codegen::mid {

using graph::AddOptions;
using graph::AttentionOptions;
using graph::AttentionScale;
using graph::GemmOptions;
using graph::SplitHeadsOptions;

namespace mid_operator {
struct Gemm {
  GemmOptions options;
  Precision multiply;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  auto operator<=>(const Gemm&) const = default;
};
struct Gelu {
  auto operator<=>(const Gelu&) const = default;
};
struct Add {
  AddOptions options;
  auto operator<=>(const Add&) const = default;
};
struct SplitHeads {
  SplitHeadsOptions options;
  auto operator<=>(const SplitHeads&) const = default;
};
struct FlashAttention {
  AttentionOptions options;
  AccumulationPrecision accumulate = AccumulationPrecision::F16;
  auto operator<=>(const FlashAttention&) const = default;
};
}  // namespace mid_operator

struct MidOperator : std::variant<mid_operator::Gemm, mid_operator::Gelu, mid_operator::Add, mid_operator::SplitHeads,
                                  mid_operator::FlashAttention> {
  using variant::variant;
  using Gemm = mid_operator::Gemm;
  using Gelu = mid_operator::Gelu;
  using Add = mid_operator::Add;
  using SplitHeads = mid_operator::SplitHeads;
  using FlashAttention = mid_operator::FlashAttention;

  auto operator<=>(const MidOperator&) const = default;
};

void debug_fmt(std::string& out, const MidOperator& op);

}  // namespace vez_codegen::mid
