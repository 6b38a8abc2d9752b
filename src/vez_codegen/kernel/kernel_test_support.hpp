// Hand-built kernel runs and programs for the kernel module's tests. Included by tests only.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "vez_codegen/low/low_program.hpp"

namespace vez_codegen::kernel::testing {

using mid::AmpOrder;
using mid::ElementOrder;
using mid::Precision;
using mid::TileKernelSpec;

// Tiling and memory class are fixed here, so test formats differ only in element order and
// precision.
inline mid::TensorFormat format(ElementOrder order, Precision precision = Precision::F16) {
  return mid::TensorFormat{precision, mid::Layout{order, mid::TensorTiling{}, mid::MemoryClass::Vez21Standard}};
}
inline mid::TensorFormat amp(AmpOrder order, Precision precision = Precision::F16) {
  return format(ElementOrder::Amp(order), precision);
}
inline mid::TensorFormat row_major(Precision precision = Precision::F16) {
  return format(ElementOrder::RowMajor, precision);
}

// Everything except the format is the same for each requirement built here, so a test that needs
// another staging or materialization must change the result afterwards.
inline mid::OperandRequirement requirement(mid::TensorFormat format) {
  return mid::OperandRequirement{std::move(format), 8, 0, mid::LocalOperandStaging::Direct,
                                 mid::OperandMaterialization::Complete};
}

// Input order is kept, so inputs[i] describes operand i of the run built with these requirements.
// The vector is taken by value so its formats can be moved out.
inline low::KernelRequirements operator_requirements(std::vector<mid::TensorFormat> inputs, mid::TensorFormat output) {
  mid::OperatorRequirements r;
  for (mid::TensorFormat& input : inputs) r.inputs.push_back(requirement(std::move(input)));
  r.output = requirement(std::move(output));
  return low::KernelRequirements::Operator{std::move(r)};
}

// Unlike the operator form, this holds exactly one input and one output requirement.
inline low::KernelRequirements conversion_requirements(mid::TensorFormat input, mid::TensorFormat output) {
  return low::KernelRequirements::Conversion{requirement(std::move(input)), requirement(std::move(output))};
}

// Extents [0, logical) padded to `physical`, one per axis in order.
inline std::vector<low::ShardExtent> extents(std::vector<std::pair<std::uint32_t, std::uint32_t>> lengths) {
  std::vector<low::ShardExtent> out;
  for (std::size_t axis = 0; axis < lengths.size(); ++axis) {
    // The pair {3, 4} at position 0 becomes axis 0 with start 0, logical end 3 and physical length
    // 4.
    out.push_back(low::ShardExtent{static_cast<std::uint16_t>(axis), 0, lengths[axis].first, lengths[axis].second});
  }
  return out;
}
// Logical and physical lengths are equal, so no axis is padded: {6, 16} becomes the pairs {6, 6}
// and {16, 16}.
inline std::vector<low::ShardExtent> dense(std::vector<std::uint32_t> lengths) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
  for (std::uint32_t length : lengths) pairs.emplace_back(length, length);
  return extents(std::move(pairs));
}

// A run whose output is shard 0 and whose operand i is shard i + 1, one view each.
inline low::KernelRun run(TileKernelSpec kernel, low::KernelRequirements requirements,
                          std::vector<std::vector<low::ShardExtent>> operands,
                          std::vector<low::ShardExtent> output) {
  // Two operands take shards 1 and 2, so a shard table used with such a run needs three entries,
  // with the output's shard first.
  std::vector<low::KernelOperand> views;
  for (std::size_t i = 0; i < operands.size(); ++i) {
    views.push_back(low::KernelOperand{{low::ShardView{low::LowShardId{static_cast<std::uint32_t>(i + 1)},
                                                       std::move(operands[i])}}});
  }
  return low::KernelRun::new_(low::WorkProvenance{}, std::move(kernel), std::move(views),
                              low::ShardView{low::LowShardId{0}, std::move(output)}, std::move(requirements));
}

// An F16 GEMM run over `rows` output rows (Output order, so rows are the leading extent).
inline low::KernelRun gemm_run(TileKernelSpec::Gemm gemm, std::uint32_t rows) {
  // All three formats take their precision from gemm.multiply; gemm.weights stays in the kernel
  // spec and does not affect them.
  const mid::TensorFormat left = amp(AmpOrder::Left, gemm.multiply);
  const mid::TensorFormat right = amp(AmpOrder::Right, gemm.multiply);
  // With 4 rows, an inner block of 16 and 8 output columns, the left operand is 4 by 16, the right
  // 16 by 8 and the output 4 by 8. The inner block must agree between both operands, which is why
  // it is read from the spec and not passed in.
  return run(gemm, operator_requirements({left, right}, amp(AmpOrder::Output, gemm.multiply)),
             {dense({rows, gemm.inner_block}), dense({gemm.inner_block, gemm.output_columns})},
             dense({rows, gemm.output_columns}));
}

// A program of `tiles` tiles, each running every run in order.
inline low::LowProgram program(std::vector<low::KernelRun> runs, std::uint16_t tiles = 1) {
  low::LowProgram p;
  p.tile_count = tiles;
  // The runs are moved into the program before the work lists are built, so the loop below must
  // count p.kernel_runs and not the emptied parameter.
  p.kernel_runs = std::move(runs);
  for (std::uint16_t t = 0; t < tiles; ++t) {
    low::TileWorkList list{{}, t};
    // Work items refer to runs by index, so tiles share one stored copy. Two runs on three tiles
    // give tiles 0, 1 and 2 the same list, 0 then 1. With no runs, each list stays empty.
    for (std::uint32_t i = 0; i < p.kernel_runs.size(); ++i) list.work.push_back(low::TileWork::Kernel(i));
    p.tile_work.push_back(std::move(list));
  }
  return p;
}

}  // namespace vez_codegen::kernel::testing
