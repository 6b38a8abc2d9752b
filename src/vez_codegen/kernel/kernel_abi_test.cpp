/*
 * Checks the kernel calling convention from the choice of symbol down to the scalar words of a
 * run. The first test maps pairs of kernel spec and requirements to an ABI, the second checks
 * which error validation reports first, and the third computes scalar words from runs that have
 * been validated. Results are compared as text, so a failure shows the whole ABI or the error
 * message. The last test covers the wording of two errors.
 */
#include "vez_codegen/kernel/kernel_abi.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/kernel/kernel_test_support.hpp"

namespace vez_codegen::kernel {
namespace {

using namespace testing;
using graph::AttentionOptions;

// "symbols pointers scalar@register ... [unavailable]", or the error message.
std::string summary(const std::expected<KernelAbi, KernelAbiError>& abi) {
  // An error replaces the whole summary, so one expected string per table row covers both
  // outcomes.
  if (!abi) return vez_base::to_display(abi.error());
  // A merge kernel, for example, reads "AttentionBlocks [3, 4] initial_block@5 final_block@6": two
  // pointers in registers 3 and 4, and scalars from 5 on.
  std::string out = vez_base::to_debug(abi->symbols) + " " + vez_base::to_debug(abi->pointer_registers);
  for (const ScalarArgument& scalar : abi->scalars) vez_base::format_to(out, " {}@{}", scalar.name, scalar.register_);
  if (abi->unavailable) out += " unavailable";
  return out;
}

TEST(KernelAbi, TableRows) {
  const mid::TensorFormat f16 = row_major();
  const mid::TensorFormat f32 = row_major(Precision::F32);
  const mid::TensorFormat output = amp(AmpOrder::Output);
  const mid::TensorFormat left = amp(AmpOrder::Left);
  // Only the multiply precision, weight loading and mode vary between rows; accumulation stays F16
  // and both sizes stay 64. The lambda takes the weights before the mode, while the spec is
  // initialized with the mode first.
  const auto gemm = [](Precision multiply, mid::GemmWeightLoad weights, mid::GemmKernelMode mode) {
    return TileKernelSpec::Gemm{multiply, mid::AccumulationPrecision::F16, mode, weights, 64, 64};
  };
  using mid::GemmKernelMode;
  using mid::GemmWeightLoad;
  const mid::Layout row_major_layout = f16.layout;
  const mid::Layout left_layout = left.layout;
  const mid::Layout output_layout = output.layout;
  // A blocked order as rearrange target, so that the table also covers RowMajorToAmp, the one
  // symbol choice here with five scalar words.
  const mid::Layout blocked_layout = amp(AmpOrder::RightBlocked(32)).layout;
  const std::string mismatch = "kernel requirements do not match the tile-kernel family";
  // Rows come in two kinds of refusal. A mismatch is an error and yields no ABI, as for Gemm with
  // conversion requirements. An unavailable kernel still yields its symbol and registers with the
  // flag set, as for Gelu on F32 operands, and it is up to the caller to turn that into an error.
  const struct {
    TileKernelSpec kernel;
    low::KernelRequirements requirements;
    std::string expected;
  } cases[] = {
      {gemm(Precision::F16, GemmWeightLoad::Standard, GemmKernelMode::Initialize),
       operator_requirements({left, f16}, output), "GemmRows [3, 4]"},
      {gemm(Precision::F16, GemmWeightLoad::Interleaved, GemmKernelMode::Initialize),
       operator_requirements({left, f16}, output), "GemmRows [3, 4]"},
      {gemm(Precision::F32, GemmWeightLoad::Interleaved, GemmKernelMode::Initialize),
       operator_requirements({left, f16}, output), mismatch},
      {gemm(Precision::F16, GemmWeightLoad::Standard, GemmKernelMode::Initialize), conversion_requirements(f16, f16),
       mismatch},
      {gemm(Precision::F8F143(-3), GemmWeightLoad::Standard, GemmKernelMode::Accumulate),
       operator_requirements({left, f16}, output),
       "Fixed(\"corvane_gemm_f8_accumulate\") [3, 4] scale_exponent@5 unavailable"},
      {gemm(Precision::F8F143(0), GemmWeightLoad::Interleaved, GemmKernelMode::Initialize),
       operator_requirements({left, f16}, output), mismatch},
      {TileKernelSpec::Gelu{}, operator_requirements({f16}, f16),
       "Fixed(\"corvane_gelu_exact_f16\") [3] element_count@4"},
      {TileKernelSpec::Gelu{}, operator_requirements({output}, left),
       "Fixed(\"corvane_gelu_output_to_left_f16\") [3] element_count@4"},
      {TileKernelSpec::Gelu{}, operator_requirements({left}, output),
       "Fixed(\"corvane_unsupported_gelu\") [3] element_count@4 unavailable"},
      {TileKernelSpec::Gelu{}, operator_requirements({f32}, f32),
       "Fixed(\"corvane_unsupported_gelu\") [3] element_count@4 unavailable"},
      {TileKernelSpec::Gelu{}, conversion_requirements(f16, f16),
       "Fixed(\"corvane_unsupported_gelu\") [3] element_count@4 unavailable"},
      {TileKernelSpec::ReductionSum{3}, operator_requirements({f16, f16, f16}, f16),
       "Fixed(\"corvane_reduce_sum_3_f16\") [3, 4, 5] element_count@6"},
      {TileKernelSpec::ReductionSum{5}, operator_requirements({}, f16), mismatch},
      {TileKernelSpec::ReductionSum{2}, operator_requirements({}, f32), mismatch},
      {TileKernelSpec::Add{}, operator_requirements({f32, f32}, f32),
       "Fixed(\"corvane_add_f32\") [3, 4] element_count@5 left_broadcast_stride@6 right_broadcast_stride@7 "
       "unavailable"},
      {TileKernelSpec::FlashAttention{AttentionOptions{}, mid::AccumulationPrecision::F32},
       operator_requirements({f16, f16, f16}, f32), "AttentionShape [3, 4, 5]"},
      {TileKernelSpec::FlashAttention{AttentionOptions{}, mid::AccumulationPrecision::F32},
       operator_requirements({f16, f16, f16}, f16), "AttentionShape [3, 4, 5] unavailable"},
      {TileKernelSpec::FlashAttention{AttentionOptions{}, mid::AccumulationPrecision::F32},
       conversion_requirements(f16, f32), "AttentionShape [3, 4, 5] unavailable"},
      {TileKernelSpec::AttentionSoftmax{64, 64}, operator_requirements({output}, left), "AttentionBlocks [3]"},
      {TileKernelSpec::AttentionMerge{64, 64, 64, true, false}, operator_requirements({output, left}, f32),
       "AttentionBlocks [3, 4] initial_block@5 final_block@6"},
      {TileKernelSpec::Cast{Precision::F16, Precision::F32}, conversion_requirements(f16, f32),
       "Fixed(\"corvane_cast_f16_f32\") [3] element_count@4 unavailable"},
      {TileKernelSpec::Cast{Precision::F8F143(2), Precision::F8F143(-1)}, conversion_requirements(f16, f16),
       "Fixed(\"corvane_cast_identity\") [3] element_count@4 unavailable"},
      {TileKernelSpec::Rearrange{row_major_layout, blocked_layout}, conversion_requirements(f16, f16),
       "RowMajorToAmp [3] logical_rows@4 physical_rows@5 target_order@6 logical_columns@7 physical_columns@8"},
      {TileKernelSpec::Rearrange{output_layout, row_major_layout}, conversion_requirements(output, f16),
       "AmpOutputToRowMajor [3] flat_physical_rows@4"},
      {TileKernelSpec::Rearrange{row_major_layout, left_layout}, conversion_requirements(f32, f32),
       "Fixed(\"corvane_rearrange\") [3] unavailable"},
      {TileKernelSpec::Rearrange{row_major_layout, output_layout}, conversion_requirements(f16, f16),
       "Fixed(\"corvane_rearrange\") [3] unavailable"},
  };
  // The spec is printed on failure because the rows have no names of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(summary(tile_kernel_abi(c.kernel, c.requirements)), c.expected) << vez_base::to_debug(c.kernel);
  }
}

TEST(KernelAbi, ValidationChecksArityThenViewsThenElementSteps) {
  // Input and output get the same extents, so a case varies nothing but the element count that the
  // divisor check sees.
  const auto gelu_to_left = [](std::vector<low::ShardExtent> output) {
    return run(TileKernelSpec::Gelu{}, operator_requirements({amp(AmpOrder::Output)}, amp(AmpOrder::Left)),
               {output}, output);
  };
  // This run breaks two rules at once: it has two operands where three are needed, and operand 0
  // is given a second view below. The arity message expected for it proves that the operand count
  // is checked before the views.
  low::KernelRun two_operands = run(TileKernelSpec::ReductionSum{3}, operator_requirements({}, row_major()),
                                    {dense({16}), dense({16})}, dense({16}));
  two_operands.operands[0].views.push_back(two_operands.operands[0].views[0]);
  low::KernelRun fragmented = run(TileKernelSpec::ReductionSum{2}, operator_requirements({}, row_major()),
                                  {dense({16}), dense({16})}, dense({16}));
  // The operand count is right here, so the views are the only fault; the expected position 1
  // shows that operands are counted from zero.
  fragmented.operands[1].views.push_back(fragmented.operands[1].views[0]);

  // The counts behind the cases: 2 * 12 = 24 is no multiple of 16 while 2 * 16 = 32 is; an output
  // without extents counts as 1 element and so fails the divisors 2 and 8; 65536 * 65536 is 2^32,
  // one more than 32 bits can hold.
  const struct {
    low::KernelRun run;
    std::string expected;  // empty: valid
  } cases[] = {
      {two_operands, "kernel run has 2 pointer operands, ABI requires 3"},
      {fragmented, "kernel operand 1 is fragmented into multiple views"},
      {gelu_to_left(dense({2, 12})), "kernel corvane_gelu_output_to_left_f16 requires an element count divisible by 16, got 24"},
      {gelu_to_left(dense({2, 16})), ""},
      {run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()), {{}}, {}),
       "kernel corvane_gelu_exact_f16 requires an element count divisible by 2, got 1"},
      {run(TileKernelSpec::ReductionSum{2}, operator_requirements({}, row_major()), {{}, {}}, {}),
       "kernel corvane_reduce_sum_f16 requires an element count divisible by 8, got 1"},
      // Padding counts: 5 logical of 8 stored.
      {run(TileKernelSpec::ReductionSum{2}, operator_requirements({}, row_major()), {{}, {}}, extents({{5, 8}})), ""},
      {run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()), {{}},
           dense({65536, 65536})),
       "kernel element count overflowed"},
  };
  for (const auto& c : cases) {
    const auto abi = validate_kernel_run(c.run);
    // A valid run is mapped to an empty string, which no error message equals, so one comparison
    // serves both outcomes.
    EXPECT_EQ(abi ? std::string() : vez_base::to_display(abi.error()), c.expected) << vez_base::to_debug(c.run);
  }
}

TEST(KernelAbi, ScalarValues) {
  const mid::Layout row_major_layout = row_major().layout;
  const auto rearrange = [&](AmpOrder to, std::vector<low::ShardExtent> output) {
    return run(TileKernelSpec::Rearrange{row_major_layout, amp(to).layout}, conversion_requirements(row_major(), amp(to)),
               {dense({40, 16})}, std::move(output));
  };
  // Runs the calls in the order the scalars need: validation supplies the scalar list, and the
  // element count is an input of scalar_values. The count is dereferenced without a test, so cases
  // given to this lambda must have an output whose physical product fits 32 bits.
  const auto values = [](const low::KernelRun& r) -> std::string {
    const auto abi = validate_kernel_run(r);
    if (!abi) return vez_base::to_display(abi.error());
    const auto count = kernel_element_count(r);
    const auto words = scalar_values(abi->scalars, r, *count);
    return words ? vez_base::to_debug(*words) : vez_base::to_display(words.error());
  };
  const std::string mismatch = "kernel requirements do not match the tile-kernel family";
  // The words are logical rows, physical rows, target order, logical columns and physical columns,
  // taken from the last two extents. The leading extent of 3 matrices does not appear among them.
  EXPECT_EQ(values(rearrange(AmpOrder::TransposedRight, extents({{3, 3}, {40, 64}, {10, 16}}))), "[40, 64, 1, 10, 16]");
  // The order word is 2 for RightBlocked, 1 for TransposedRight above and 0 for Left below, the
  // same numbers target_code gives the build plan.
  EXPECT_EQ(values(rearrange(AmpOrder::RightBlocked(16), extents({{40, 64}, {16, 16}}))), "[40, 64, 2, 16, 16]");
  EXPECT_EQ(values(rearrange(AmpOrder::Left, extents({{40, 64}, {16, 16}}))), "[40, 64, 0, 16, 16]");
  // A single extent has no separate row and column axis, so the run is refused.
  EXPECT_EQ(values(rearrange(AmpOrder::Left, extents({{16, 16}}))), mismatch);
  // All axes but the columns are flattened into rows: 2 * 3 = 6.
  EXPECT_EQ(values(run(TileKernelSpec::Rearrange{amp(AmpOrder::Output).layout, row_major_layout},
                       conversion_requirements(amp(AmpOrder::Output), row_major()), {dense({2, 3, 64})},
                       dense({6, 64}))),
            "[6]");
  // The two booleans of the merge spec become the words 0 and 1, in the order initial, final.
  EXPECT_EQ(values(run(TileKernelSpec::AttentionMerge{64, 64, 64, false, true},
                       operator_requirements({}, row_major(Precision::F32)), {dense({8, 64}), dense({8, 80})},
                       dense({8, 64}))),
            "[0, 1]");
  // Padding counts towards the element count: 4 * 6 = 24 stored elements, not the 3 * 4 = 12
  // logical ones.
  EXPECT_EQ(values(run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()), {dense({3, 4})},
                       extents({{3, 4}, {4, 6}}))),
            "[24]");

  // Scalars that do not belong to the run's kernel.
  const low::KernelRun transposed_left = rearrange(AmpOrder::TransposedLeft, dense({16, 16}));
  const ScalarArgument target[] = {{"target_order", 4}};
  EXPECT_EQ(scalar_values(target, transposed_left, 256), std::unexpected(KernelAbiError::RequirementMismatch{}));
  const ScalarArgument scale[] = {{"scale_exponent", 5}};
  const low::KernelRun f8 =
      run(TileKernelSpec::Gemm{Precision::F8F143(-3), mid::AccumulationPrecision::F16, mid::GemmKernelMode::Initialize,
                               mid::GemmWeightLoad::Standard, 64, 64},
          operator_requirements({}, row_major()), {{}, {}}, dense({64, 64}));
  // The negative exponent travels as its 32-bit two's complement: -3 becomes 0xFFFFFFFD.
  EXPECT_EQ(scalar_values(scale, f8, 0), (std::vector<std::uint32_t>{0xFFFFFFFDu}));
  // The same scalar on a rearrange run has no exponent to read and is refused.
  EXPECT_EQ(scalar_values(scale, transposed_left, 0), std::unexpected(KernelAbiError::RequirementMismatch{}));
  // A name that scalar_values does not know is an error too, so a misspelled scalar cannot pass as
  // a zero word.
  const ScalarArgument unknown[] = {{"stride", 4}};
  EXPECT_EQ(scalar_values(unknown, transposed_left, 0), std::unexpected(KernelAbiError::RequirementMismatch{}));
}

TEST(KernelAbiError, UnavailableShowsTheSpec) {
  // The message embeds the debug form of the spec, so a change to how specs print also changes
  // this text.
  EXPECT_EQ(vez_base::to_display(unavailable_kernel(TileKernelSpec::Cast{Precision::F16, Precision::F32}).error()),
            "kernel Cast { from: F16, to: F32 } has no device implementation");
  EXPECT_EQ(vez_base::to_display(KernelAbiError(KernelAbiError::UnplannedGemmRows{96})),
            "GEMM row count 96 is not present in the compilation plan");
}

}  // namespace
}  // namespace vez_codegen::kernel
