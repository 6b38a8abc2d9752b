// Golden printed forms of the planning vocabulary: log lines and error messages show them.
#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/mid/layout_error.hpp"
#include "vez_codegen/mid/lowering_error.hpp"
#include "vez_codegen/mid/memory_figures.hpp"
#include "vez_codegen/mid/mid_program.hpp"
#include "vez_codegen/mid/operator_candidate.hpp"
#include "vez_codegen/mid/plan_validation_error.hpp"

namespace vez_codegen::mid {
namespace {

using vez_base::to_debug;
using vez_base::to_display;

// Both halves of the format test share this text. The literals are joined with nothing between
// them, so the blank that ends a piece, as after "axis: ", is part of the expected output. The
// tile count agrees with the tiling: 1472 partitions times 1 partition times 1 replica gives 1472.
constexpr const char* amp_left_64_1472 =
    "Layout { order: Amp(Left), tiling: TensorTiling { tile_count: 1472, replicas: 1, axes: [AxisTiling { axis: "
    "FromEnd(2), partitions: 1472, block_size: 1, padding: Reject, tile_stride: None }, AxisTiling { axis: "
    "FromEnd(1), partitions: 1, block_size: 64, padding: Zero, tile_stride: None }] }, memory_class: "
    "Vez21Standard }";

// The two kernels of a blocked GEMM differ here in their mode alone. The 64 and 128 come back in
// the expected text as inner_block and output_columns, so changing them here means changing that
// text too.
TileKernelSpec gemm_kernel(GemmKernelMode mode) {
  return TileKernelSpec::Gemm{Precision::F16, AccumulationPrecision::F16, mode, GemmWeightLoad::Standard, 64, 128};
}

// Covers the smaller parts first and then the composites that embed them, so a broken part fails
// on its own line as well as inside the larger text.
TEST(PrintedForms, FormatsAndLayouts) {
  // A zero exponent is still printed, because it is part of the format; F16 has no such payload
  // and prints as a bare name.
  EXPECT_EQ(to_debug(Precision::F8F143(0)), "F8F143 { scale_exponent: 0 }");
  // The exponent is an 8-bit integer, which C++ streams would write as a character; this negative
  // value pins decimal output with its sign.
  EXPECT_EQ(to_debug(Precision::F8F143(-3)), "F8F143 { scale_exponent: -3 }");
  EXPECT_EQ(to_debug(Precision::F16), "F16");
  // Nested variants print as nested parentheses: order, then AMP order, then block size.
  EXPECT_EQ(to_debug(ElementOrder::Amp(AmpOrder::RightBlocked(64))), "Amp(RightBlocked(64))");
  EXPECT_EQ(to_debug(ElementOrder::RowMajor), "RowMajor");
  EXPECT_EQ(to_debug(TensorAxis::FromEnd(2)), "FromEnd(2)");
  EXPECT_EQ(to_debug(Layout::amp_left(64, 1472)), amp_left_64_1472);
  // The first piece is made a std::string because a literal and a character pointer cannot be
  // added with +.
  EXPECT_EQ(to_debug(TensorFormat{Precision::F16, Layout::amp_left(64, 1472)}),
            std::string("TensorFormat { precision: F16, layout: ") + amp_left_64_1472 + " }");
  // A stride that is present prints as Some(3), while the axes in the shared text above have none
  // and print None.
  EXPECT_EQ(to_debug(AxisTiling{TensorAxis::FromStart(0), 2, 1, Padding::Reject, 3}),
            "AxisTiling { axis: FromStart(0), partitions: 2, block_size: 1, padding: Reject, tile_stride: Some(3) }");
  EXPECT_EQ(to_debug(DeferredTransform{DeferredTransform::SplitLastAxisIntoLeading{4}}),
            "SplitLastAxisIntoLeading { parts: 4 }");
}

TEST(PrintedForms, PlansAndOperators) {
  // Inner block 64 and column block 128 are given both to the kernels and to the dispatch, so they
  // appear at both levels of the expected text.
  const OperatorDispatch gemm = OperatorDispatch::BlockedGemm{gemm_kernel(GemmKernelMode::Initialize),
                                                              gemm_kernel(GemmKernelMode::Accumulate),
                                                              64,
                                                              128,
                                                              GemmOrientation::Normal,
                                                              GemmDistribution::OutputStationary{}};
  // The key accumulate has two meanings here: inside a kernel it is the accumulation precision,
  // and in the dispatch it is the second kernel. An empty alternative such as OutputStationary
  // prints without braces.
  EXPECT_EQ(to_debug(gemm),
            "BlockedGemm { initialize: Gemm { multiply: F16, accumulate: F16, mode: Initialize, weights: Standard, "
            "inner_block: 64, output_columns: 128 }, accumulate: Gemm { multiply: F16, accumulate: F16, mode: "
            "Accumulate, weights: Standard, inner_block: 64, output_columns: 128 }, inner_block: 64, "
            "output_column_block: 128, orientation: Normal, distribution: OutputStationary }");
  EXPECT_EQ(to_debug(GemmDistribution{GemmDistribution::ParallelReduction{4, 8, 2, 2}}),
            "ParallelReduction { row_partitions: 4, column_partitions: 8, inner_partitions: 2, reduction_fan_in: 2 }");
  EXPECT_EQ(to_debug(TileKernelSpec{TileKernelSpec::ReductionSum{2}}), "ReductionSum { inputs: 2 }");
  EXPECT_EQ(to_debug(TileKernelSpec{TileKernelSpec::Gelu{}}), "Gelu");
  EXPECT_EQ(to_debug(OutputAliasing{OutputAliasing::Fresh{}}), "Fresh");
  EXPECT_EQ(to_debug(OutputAliasing{OutputAliasing::MustAliasInput{0}}), "MustAliasInput(0)");
  // The operand list prints in square brackets inside the parentheses of its alternative, with
  // Output before Input(0) as given.
  EXPECT_EQ(
      to_debug(MemoryRelation{MemoryRelation::DistinctElements{{MemoryOperand::Output, MemoryOperand::Input(0)}}}),
      "DistinctElements([Output, Input(0)])");
  EXPECT_EQ(to_debug(CandidateLayoutSource::InputTiling(1)), "InputTiling(1)");

  // The empty braces leave the options at their defaults, so this also pins both transposes as
  // false. Multiply and accumulate are given different precisions, so printing one in place of the
  // other would fail.
  EXPECT_EQ(to_debug(MidOperator{MidOperator::Gemm{{}, Precision::F16, AccumulationPrecision::F32}}),
            "Gemm { options: GemmOptions { transpose_left: false, transpose_right: false }, multiply: F16, "
            "accumulate: F32 }");
  EXPECT_EQ(to_debug(MidOperator{MidOperator::SplitHeads{{16}}}), "SplitHeads(SplitHeadsOptions { heads: 16 })");
  // Default construction pins the defaults as well as the text: not causal, scaled by
  // InverseSqrtQueryWidth, accumulating in F16.
  EXPECT_EQ(to_debug(MidOperator{MidOperator::FlashAttention{}}),
            "FlashAttention { options: AttentionOptions { causal: false, scale: InverseSqrtQueryWidth }, "
            "accumulate: F16 }");
  // The kind adds its own wrapper, so an operator inside it does not print the same as the
  // operator alone.
  EXPECT_EQ(to_debug(MidOperationKind{MidOperationKind::Operator{MidOperator::Gelu{}}}), "Operator(Gelu)");
  // Source and target differ, so exchanging from and to would be caught.
  EXPECT_EQ(to_debug(MidOperationKind{MidOperationKind::CastPrecision{Precision::F32, Precision::F16}}),
            "CastPrecision { from: F32, to: F16 }");
}

TEST(PrintedForms, MemoryFigures) {
  // Zero figures are printed in full rather than dropped, which keeps the fields of log lines in
  // fixed places.
  EXPECT_EQ(to_debug(MemoryEstimate{}),
            "MemoryEstimate { live: MemoryUsage { standard: 0, interleaved: 0 }, temporary: MemoryUsage { standard: "
            "0, interleaved: 0 }, peak: MemoryUsage { standard: 0, interleaved: 0 }, exchange_row_bytes: 0, "
            "maximum_standard_temporary_allocation: 0 }");
  // Standard memory is filled in live and interleaved memory in temporary, so a mixed-up pair of
  // usages or memory classes changes the text. The peak carries both, 4096 and 8192.
  EXPECT_EQ(to_debug(MemoryEstimate{{4096, 0}, {0, 8192}, {4096, 8192}, 0, 0}),
            "MemoryEstimate { live: MemoryUsage { standard: 4096, interleaved: 0 }, temporary: MemoryUsage { "
            "standard: 0, interleaved: 8192 }, peak: MemoryUsage { standard: 4096, interleaved: 8192 }, "
            "exchange_row_bytes: 0, maximum_standard_temporary_allocation: 0 }");
  // Six different values tie each number to one field; two equal ones could hide an exchange.
  EXPECT_EQ(to_debug(MemoryPeaks{1, 2, 3, 4, 5, 6}),
            "MemoryPeaks { standard: 1, interleaved: 2, total: 3, exchange_rows: 4, maximum_standard_allocation: 5, "
            "standard_contiguous_overflow: 6 }");
}

TEST(PrintedForms, LoweringErrors) {
  using graph::OperationId;
  using graph::ValueId;
  // One row holds an error with both of its texts: the display form is the sentence for a user,
  // the debug form shows the variant and its payload.
  struct Case {
    LoweringError error;
    const char* display;
    const char* debug;
  };
  // NoCandidate appears twice because its reason is optional: an empty one drops the colon and
  // what follows from the display text. The debug text omits the reason in both rows, so it cannot
  // tell them apart. InsufficientMemory takes 1 to 5 so that each figure can be traced to its
  // place in both texts.
  const Case cases[] = {
      {LoweringError::EmptyTileGroup{}, "mid-level lowering requires a nonzero tile count", "EmptyTileGroup"},
      {LoweringError::MissingInputType{ValueId{12}}, "no tensor type was supplied for graph input ValueId(12)",
       "MissingInputType(ValueId(12))"},
      {LoweringError::MissingShape{ValueId{4}}, "graph has no stored shape for value ValueId(4)",
       "MissingShape(ValueId(4))"},
      {LoweringError::NoCandidate{OperationId{3}, {}}, "operation OperationId(3) has no legal format candidate",
       "NoCandidate(OperationId(3))"},
      {LoweringError::NoCandidate{OperationId{3}, "no device kernel implements Add"},
       "operation OperationId(3) has no legal format candidate: no device kernel implements Add",
       "NoCandidate(OperationId(3))"},
      {LoweringError::InsufficientMemory{OperationId{3}, 1, 2, 3, 4, 5},
       "operation OperationId(3) has no candidate within tile SRAM (smallest rejected peak: standard 1 bytes plus 2 "
       "bytes package support, interleaved 3 bytes, simultaneous tensor total 4 bytes, contiguous-standard overflow "
       "5 bytes)",
       "InsufficientMemory { operation: OperationId(3), standard: 1, standard_reservation: 2, interleaved: 3, total: "
       "4, standard_contiguous_overflow: 5 }"},
      {LoweringError::UnsupportedGemmBatching{OperationId{1}},
       "GEMM operation OperationId(1) has per-batch right operands; only weights broadcast across every batch "
       "dimension are currently supported",
       "UnsupportedGemmBatching(OperationId(1))"},
      {LoweringError::UnknownValue{ValueId{9}}, "internal lowering error: value ValueId(9) is unavailable",
       "UnknownValue(ValueId(9))"},
  };
  // EXPECT_EQ does not stop the test on failure, so later rows are still checked; the printed
  // strings show which row failed.
  for (const Case& c : cases) {
    EXPECT_EQ(to_display(c.error), c.display);
    EXPECT_EQ(to_debug(c.error), c.debug);
  }
  EXPECT_EQ(to_debug(PlanValidationError::ShapeMismatch), "ShapeMismatch");
}

TEST(PrintedForms, LayoutErrors) {
  struct Case {
    LayoutError error;
    const char* display;
    const char* debug;
  };
  // The payloads are consistent with their errors: FromEnd(3) does not resolve in rank 2, and 100
  // leaves a remainder of 36 when divided by 64. An AxisOutOfRange names the axis as the layout
  // wrote it, while DuplicateAxis and IndivisibleAxis print a plain dimension number.
  const Case cases[] = {
      {LayoutError::EmptyTileGroup{}, "layout has an empty tile group", "EmptyTileGroup"},
      {LayoutError::EmptyAxisTiling{}, "axis tiling must have nonzero partitions and block size", "EmptyAxisTiling"},
      {LayoutError::TileCountOverflow{}, "tile count calculation overflowed", "TileCountOverflow"},
      {LayoutError::AxisOutOfRange{TensorAxis::FromEnd(3), 2}, "axis FromEnd(3) is outside rank 2",
       "AxisOutOfRange { axis: FromEnd(3), rank: 2 }"},
      {LayoutError::DuplicateAxis{1}, "axis 1 is tiled more than once", "DuplicateAxis(1)"},
      {LayoutError::IndivisibleAxis{1, 100, 64}, "axis 1 extent 100 is not divisible by block size 64",
       "IndivisibleAxis { axis: 1, extent: 100, block_size: 64 }"},
      {LayoutError::ExtentOverflow{0}, "padded extent for axis 0 overflowed", "ExtentOverflow(0)"},
      {LayoutError::TileCountMismatch{6, 8}, "layout declares 6 tiles but its tiling implies 8",
       "TileCountMismatch { declared: 6, implied: 8 }"},
      {LayoutError::InvalidTileMapping{}, "tile strides do not form the declared partition and replica mapping",
       "InvalidTileMapping"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_display(c.error), c.display);
    EXPECT_EQ(to_debug(c.error), c.debug);
  }
}

}  // namespace
}  // namespace vez_codegen::mid
