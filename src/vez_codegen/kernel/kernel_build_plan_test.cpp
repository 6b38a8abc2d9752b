/*
 * Checks how the kernel runs of small hand-made programs turn into compilations, and how a run
 * then finds its entry symbol again. The helpers build one run of a kernel family from a few
 * sizes, wrap a list of runs into a program and plan it; the tests compare the plan with literal
 * names, flags, symbols and sources, or compare the error text. Several tests then pass the same
 * runs to the plan's `call`, because planning and lookup derive the shape separately and must
 * agree on it. Expected lists are in plan order, which often differs from the order of the runs,
 * so reordering a list changes what is tested.
 */
#include "vez_codegen/kernel/kernel_build_plan.hpp"

#include <gtest/gtest.h>

#include <random>

#include "vez_base/format.hpp"
#include "vez_codegen/kernel/kernel_test_support.hpp"

namespace vez_codegen::kernel {
namespace {

using namespace testing;
using mid::AccumulationPrecision;
using mid::GemmKernelMode;
using mid::GemmWeightLoad;

// The inner block stays at 64, the k64 in the expected names, so tests vary only the mode, the
// output columns and the accumulation precision. The row count is not part of the spec; it comes
// in through the output extents given to `gemm_run`.
TileKernelSpec::Gemm f16_gemm(GemmKernelMode mode, std::uint32_t columns = 128,
                              AccumulationPrecision accumulate = AccumulationPrecision::F16) {
  return TileKernelSpec::Gemm{Precision::F16, accumulate, mode, GemmWeightLoad::Standard, 64, columns};
}

// A failed plan is recorded with its error text but does not stop the test: the caller gets an
// empty plan. Tests that index into `compilations` after a size check use ASSERT_EQ for it, since
// an index into an empty vector would be undefined.
KernelBuildPlan plan_of(std::vector<low::KernelRun> runs, std::uint16_t tiles = 1) {
  auto plan = KernelBuildPlan::from_program(program(std::move(runs), tiles));
  EXPECT_TRUE(plan.has_value()) << (plan ? "" : vez_base::to_display(plan.error()));
  return plan ? std::move(*plan) : KernelBuildPlan{};
}

// Gives "planned" on success, so a case that unexpectedly plans shows up as a plain string
// mismatch.
std::string plan_error(std::vector<low::KernelRun> runs) {
  auto plan = KernelBuildPlan::from_program(program(std::move(runs)));
  return plan ? "planned" : vez_base::to_display(plan.error());
}

// Folds symbol and error text into one string, so one EXPECT_EQ can check either a hit or the
// exact reason for a miss.
std::string call_symbol(const KernelBuildPlan& plan, const low::KernelRun& run) {
  const auto call = plan.call(run);
  return call ? std::string(call->first) : vez_base::to_display(call.error());
}

// Comparing with a default plan also shows that support code such as worker_support is planned
// only when a kernel needs it.
TEST(KernelBuildPlan, EmptyProgramPlansNothing) {
  EXPECT_EQ(plan_of({}), KernelBuildPlan{});
  EXPECT_EQ(plan_of({}).retained_symbols(), std::vector<std::string>{});
}

// The row counts arrive as 128, 64, 100 and are sorted to 64, 100, 128 before pairing. The first
// two share one compilation as small and large rows; 128 is left over and fills both slots of a
// second one.
TEST(KernelBuildPlan, GemmRowCountsPairUp) {
  std::vector<low::KernelRun> runs;
  for (std::uint32_t rows : {128u, 64u, 100u}) {
    runs.push_back(gemm_run(f16_gemm(GemmKernelMode::Initialize), rows));
    runs.push_back(gemm_run(f16_gemm(GemmKernelMode::Accumulate), rows));
  }
  const KernelBuildPlan plan = plan_of(runs, 3);
  ASSERT_EQ(plan.compilations.size(), 2u);
  // The name ends in the pair, r64_r100, and so do all four symbols, which keeps the symbols of
  // two pairs of the same shape apart at link time.
  EXPECT_EQ(plan.compilations[0],
            (KernelCompilation{"gemm_f16_k64_c128_r64_r100",
                               {"-DGEMM_SMALL_ROWS=64", "-DGEMM_LARGE_ROWS=100", "-DGEMM_OUTPUT_COLUMNS=128",
                                "-DGEMM_INNER_BLOCK_DIMENSION=64",
                                "-DGEMM_INIT_SMALL_SYMBOL=corvane_gemm_f16_init_small_rows_k64_c128_r64_r100",
                                "-DGEMM_INIT_LARGE_SYMBOL=corvane_gemm_f16_init_large_rows_k64_c128_r64_r100",
                                "-DGEMM_ACCUMULATE_SMALL_SYMBOL=corvane_gemm_f16_accumulate_small_rows_k64_c128_r64_r100",
                                "-DGEMM_ACCUMULATE_LARGE_SYMBOL=corvane_gemm_f16_accumulate_large_rows_k64_c128_r64_r100",
                                "-DGEMM_ACCUMULATION_BITS=16"},
                               {"corvane_gemm_f16_init_small_rows_k64_c128_r64_r100",
                                "corvane_gemm_f16_init_large_rows_k64_c128_r64_r100",
                                "corvane_gemm_f16_accumulate_small_rows_k64_c128_r64_r100",
                                "corvane_gemm_f16_accumulate_large_rows_k64_c128_r64_r100"},
                               "gemm_f16_amp.S"}));
  // An odd row count out repeats itself, r128_r128, and adds GEMM_SINGLE_ROWS. The large-row
  // symbol macros are still defined, but only the two small-row symbols are exported, so nothing
  // may call the large ones here.
  EXPECT_EQ(plan.compilations[1],
            (KernelCompilation{"gemm_f16_k64_c128_r128_r128",
                               {"-DGEMM_SMALL_ROWS=128", "-DGEMM_LARGE_ROWS=128", "-DGEMM_OUTPUT_COLUMNS=128",
                                "-DGEMM_INNER_BLOCK_DIMENSION=64",
                                "-DGEMM_INIT_SMALL_SYMBOL=corvane_gemm_f16_init_small_rows_k64_c128_r128_r128",
                                "-DGEMM_INIT_LARGE_SYMBOL=corvane_gemm_f16_init_large_rows_k64_c128_r128_r128",
                                "-DGEMM_ACCUMULATE_SMALL_SYMBOL=corvane_gemm_f16_accumulate_small_rows_k64_c128_r128_r128",
                                "-DGEMM_ACCUMULATE_LARGE_SYMBOL=corvane_gemm_f16_accumulate_large_rows_k64_c128_r128_r128",
                                "-DGEMM_SINGLE_ROWS=1", "-DGEMM_ACCUMULATION_BITS=16"},
                               {"corvane_gemm_f16_init_small_rows_k64_c128_r128_r128",
                                "corvane_gemm_f16_accumulate_small_rows_k64_c128_r128_r128"},
                               "gemm_f16_amp.S"}));
  const GemmShape shape{Precision::F16, GemmWeightLoad::Standard, 64, 128, AccumulationPrecision::F16};
  // The counts belong to one shape, since mode is not part of GemmShape: the initializing and
  // accumulating runs of 64 rows give a single 64.
  EXPECT_EQ(plan.gemm_row_counts, (std::map<GemmShape, std::vector<std::uint32_t>>{{shape, {64, 100, 128}}}));
  // Three row counts times two modes.
  EXPECT_EQ(plan.gemm_symbols.size(), 6u);
  // Four symbols from the 64 and 100 pair and two from the single 128.
  EXPECT_EQ(plan.retained_symbols().size(), 6u);

  // Every run finds its symbol; a row count the plan never saw does not.
  EXPECT_EQ(call_symbol(plan, runs[0]), "corvane_gemm_f16_init_small_rows_k64_c128_r128_r128");
  // Run 5 accumulates 100 rows, the larger of its pair, so it gets the large-row symbol; run 0 has
  // 128 rows, alone in its pair, and gets the small-row one.
  EXPECT_EQ(call_symbol(plan, runs[5]), "corvane_gemm_f16_accumulate_large_rows_k64_c128_r64_r100");
  EXPECT_EQ(call_symbol(plan, gemm_run(f16_gemm(GemmKernelMode::Initialize), 96)),
            "GEMM row count 96 is not present in the compilation plan");
  // 64 rows were planned, but for 128 output columns. The lookup goes by whole shape, so the same
  // count with 64 columns is a miss.
  EXPECT_EQ(call_symbol(plan, gemm_run(f16_gemm(GemmKernelMode::Initialize, 64), 64)),
            "GEMM row count 64 is not present in the compilation plan");
}

// Four runs that differ in precision, weight load or accumulation must give four compilations with
// distinct names, and each F16 run must find its own symbol afterwards.
TEST(KernelBuildPlan, GemmVariantsNameTheirPrecisionsAndWeights) {
  const TileKernelSpec::Gemm f32{Precision::F32, AccumulationPrecision::F32, GemmKernelMode::Initialize,
                                 GemmWeightLoad::Standard, 64, 64};
  TileKernelSpec::Gemm interleaved = f16_gemm(GemmKernelMode::Accumulate, 64);
  interleaved.weights = GemmWeightLoad::Interleaved;
  // The same F16 source and shape accumulating in F32 (the attention GEMMs) is another kernel.
  const TileKernelSpec::Gemm f16_f32 = f16_gemm(GemmKernelMode::Initialize, 64, AccumulationPrecision::F32);
  const TileKernelSpec::Gemm f16_f16 = f16_gemm(GemmKernelMode::Initialize, 64);
  // Listed in nearly the reverse of plan order, so the expected names below also check the
  // sorting. GemmShape compares the multiply precision first, then the weight load, and
  // accumulation last, which puts the two standard F16 kernels side by side and F32 at the end.
  const std::vector<low::KernelRun> runs{gemm_run(f32, 64), gemm_run(interleaved, 64), gemm_run(f16_f32, 64),
                                         gemm_run(f16_f16, 64)};
  const KernelBuildPlan plan = plan_of(runs);

  std::vector<std::string> names;
  for (const KernelCompilation& c : plan.compilations) {
    // The last flag is the accumulation width and the first symbol is the initializing small-row
    // entry. The interleaved kernel lists that entry too, although its only run accumulates: a
    // compilation exports both modes whichever the program uses.
    names.push_back(c.name + " " + std::string(c.source) + " " + c.flags.back() + " " + c.symbols[0]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "gemm_f16_k64_c64_r64_r64 gemm_f16_amp.S -DGEMM_ACCUMULATION_BITS=16 "
                       "corvane_gemm_f16_init_small_rows_k64_c64_r64_r64",
                       "gemm_f16_acc_f32_k64_c64_r64_r64 gemm_f16_amp.S -DGEMM_ACCUMULATION_BITS=32 "
                       "corvane_gemm_f16_acc_f32_init_small_rows_k64_c64_r64_r64",
                       "gemm_f16_interleaved_k64_c64_r64_r64 gemm_f16_amp.S -DGEMM_ACCUMULATION_BITS=16 "
                       "corvane_gemm_f16_init_small_rows_interleaved_k64_c64_r64_r64",
                       "gemm_f32_k64_c64_r64_r64 gemm_f32_64_amp.S -DGEMM_ACCUMULATION_BITS=32 "
                       "corvane_gemm_f32_init_small_rows_k64_c64_r64_r64",
                   }));
  // The interleaving define comes after four size defines, four symbol defines and
  // GEMM_SINGLE_ROWS, hence index 9; the accumulation width still follows it as the last flag.
  EXPECT_EQ(plan.compilations[2].flags[9], "-DGEMM_INTERLEAVED_WEIGHTS=1");
  EXPECT_EQ(call_symbol(plan, runs[1]), "corvane_gemm_f16_accumulate_small_rows_interleaved_k64_c64_r64_r64");
  EXPECT_EQ(call_symbol(plan, runs[2]), "corvane_gemm_f16_acc_f32_init_small_rows_k64_c64_r64_r64");
  EXPECT_EQ(call_symbol(plan, runs[3]), "corvane_gemm_f16_init_small_rows_k64_c64_r64_r64");
}

// The input is a single dummy element because the expected tags follow from the target order and
// the output extents alone.
low::KernelRun rearrange_run(AmpOrder target, std::vector<low::ShardExtent> output) {
  return run(TileKernelSpec::Rearrange{row_major().layout, amp(target).layout},
             conversion_requirements(row_major(), amp(target)), {dense({1})}, std::move(output));
}

// Covers how the output view turns into a name: o is the target order, r and c the logical rows
// and columns, each p the physical extent after it. In `extents` the logical size comes first, so
// {50, 64} becomes r50_p64.
TEST(KernelBuildPlan, RearrangementTags) {
  const std::vector<low::KernelRun> runs{
      rearrange_run(AmpOrder::TransposedRight, extents({{40, 64}, {16, 16}})),
      rearrange_run(AmpOrder::TransposedRight, dense({64, 16})),
      rearrange_run(AmpOrder::RightBlocked(16), dense({128, 64})),
      rearrange_run(AmpOrder::RightBlocked(32), dense({128, 64})),
      rearrange_run(AmpOrder::Left, extents({{3, 3}, {50, 64}, {20, 32}})),
  };
  // Compilations follow key order, target first, so the Left run given last is planned first. A
  // worklet comes directly before its wrapper, and the worker_support they need is planned once,
  // after all of them.
  const KernelBuildPlan plan = plan_of(runs);
  std::vector<std::string> names;
  for (const KernelCompilation& c : plan.compilations) names.push_back(c.name);
  // The 40 by 16 TransposedRight output in a 64 by 16 block is named r0 and c0, without its
  // logical extents, and takes the general worklet. The full 64 by 16 block keeps its extents and
  // gets the dedicated assembly kernel, which has no worklet.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "rearrange_f16_worklet_o0_r50_p64_c20_p32_m3",
                       "rearrange_f16_wrapper_o0_r50_p64_c20_p32_m3",
                       "rearrange_f16_worklet_o1_r0_p64_c0_p16",
                       "rearrange_f16_wrapper_o1_r0_p64_c0_p16",
                       "rearrange_transposed_right_f16_o1_r64_p64_c16_p16",
                       "rearrange_f16_worklet_o2_r128_p128_c64_p64_b16",
                       "rearrange_f16_wrapper_o2_r128_p128_c64_p64_b16",
                       "rearrange_f16_worklet_o2_r128_p128_c64_p64_b32",
                       "rearrange_f16_wrapper_o2_r128_p128_c64_p64_b32",
                       "worker_support",
                   }));
  // A worklet exports no entry symbol; the wrapper after it does. The two are tied by name: the
  // vertex name defined here, prefixed with __runWorklet_, is the wrapper's
  // REARRANGE_WORKLET_SYMBOL, so a change to one tag must reach both.
  EXPECT_EQ(plan.compilations[0],
            (KernelCompilation{"rearrange_f16_worklet_o0_r50_p64_c20_p32_m3",
                               {"-O2", "-DREARRANGE_TARGET_ORDER=0", "-DREARRANGE_LOGICAL_ROWS=50",
                                "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=20",
                                "-DREARRANGE_PHYSICAL_COLUMNS=32", "-DREARRANGE_INNER_DIMENSION=16",
                                "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_o0_r50_p64_c20_p32_m3",
                                "-DREARRANGE_MATRICES=3", "-DREARRANGE_BLOCK_ROWS=0"},
                               {},
                               "rearrange_f16.cpp"}));
  EXPECT_EQ(plan.compilations[1],
            (KernelCompilation{"rearrange_f16_wrapper_o0_r50_p64_c20_p32_m3",
                               {"-DREARRANGE_CALL_SYMBOL=corvane_rearrange_row_major_to_amp_f16_o0_r50_p64_c20_p32_m3",
                                "-DREARRANGE_WORKLET_SYMBOL=__runWorklet_RearrangeRowMajorToAmpF16_o0_r50_p64_c20_p32_m3"},
                               {"corvane_rearrange_row_major_to_amp_f16_o0_r50_p64_c20_p32_m3"},
                               "rearrange_f16.S"}));
  EXPECT_EQ(plan.compilations[4],
            (KernelCompilation{"rearrange_transposed_right_f16_o1_r64_p64_c16_p16",
                               {"-DREARRANGE_CALL_SYMBOL=corvane_rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"},
                               {"corvane_rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"},
                               "rearrange_transposed_right_f16.S"}));
  EXPECT_EQ(plan.compilations[7].flags.back(), "-DREARRANGE_BLOCK_ROWS=32");
  // The key holds the folded matrix count 3, taken from the leading axis of the output, beside the
  // row and column extents.
  EXPECT_EQ(plan.rearrange_symbols.begin()->first, (RearrangeKey{AmpOrder::Left, 50, 64, 20, 32, 3}));
  // The lookup must zero the logical extents just as planning did; a key built from the raw 40 by
  // 16 would find nothing.
  EXPECT_EQ(call_symbol(plan, runs[0]), "corvane_rearrange_row_major_to_amp_f16_o1_r0_p64_c0_p16");
  EXPECT_EQ(call_symbol(plan, runs[3]), "corvane_rearrange_row_major_to_amp_f16_o2_r128_p128_c64_p64_b32");

  // A whole TransposedRight block repeated over matrices needs the general kernel.
  const KernelBuildPlan stacked = plan_of({rearrange_run(AmpOrder::TransposedRight, dense({2, 64, 16}))});
  // The full block keeps r64 and c16 even in the general worklet, so zeroed extents mark a partly
  // filled block and not the choice of kernel.
  EXPECT_EQ(stacked.compilations[0].name, "rearrange_f16_worklet_o1_r64_p64_c16_p16_m2");
}

// The runs come as reduction, GELU, unpack and are planned as unpack, GELU, reduction, so families
// have a fixed order of their own. GELU and reduction compile with no flags and export their whole
// symbol set: one sum of two inputs also brings the entries for three and four.
TEST(KernelBuildPlan, UnpackGeluAndReductionFamilies) {
  const KernelBuildPlan plan = plan_of({
      run(TileKernelSpec::ReductionSum{2}, operator_requirements({}, row_major()), {dense({8}), dense({8})},
          dense({8})),
      run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()), {dense({8})}, dense({8})),
      run(TileKernelSpec::Rearrange{amp(AmpOrder::Output).layout, row_major().layout},
          conversion_requirements(amp(AmpOrder::Output), row_major()), {dense({2, 96})}, dense({2, 96})),
  });
  EXPECT_EQ(plan.compilations,
            (std::vector<KernelCompilation>{
                {"unpack_amp_output_f16_wrapper_c96",
                 {"-DUNPACK_CALL_SYMBOL=corvane_rearrange_amp_output_to_row_major_f16_c96", "-DUNPACK_COLUMNS=96"},
                 {"corvane_rearrange_amp_output_to_row_major_f16_c96"},
                 "unpack_amp_output_f16.S"},
                {"gelu_f16", {}, {"corvane_gelu_exact_f16", "corvane_gelu_output_to_left_f16"}, "gelu_f16.S"},
                {"reduce_add_f16",
                 {},
                 {"corvane_reduce_sum_2_f16", "corvane_reduce_sum_3_f16", "corvane_reduce_sum_4_f16"},
                 "reduce_add_f16.S"},
            }));
}

// Only the scale and the query dimension vary. The rest fixes the tag: 4 matrices, 100 query rows,
// 729 key rows and value dimension 48 give m4_q100_k729 and v48.
low::KernelRun flash_attention_run(graph::AttentionScale scale, std::uint32_t dimension) {
  return run(TileKernelSpec::FlashAttention{graph::AttentionOptions{false, scale}, AccumulationPrecision::F32},
             operator_requirements({row_major(), row_major(), row_major()}, row_major(Precision::F32)),
             {dense({4, 100, dimension}), dense({4, 729, dimension}), dense({4, 729, 48})}, dense({4, 100, 48}));
}

// The two runs have equal extents and differ only in scale, so the tag needs the scale's bit
// pattern to keep their symbols apart. The bits 3dcccccd of 0.1 sort below 3df15bf0, so the second
// run is planned first.
TEST(KernelBuildPlan, FlashAttentionTagCarriesTheScale) {
  const KernelBuildPlan plan = plan_of({flash_attention_run(graph::AttentionScale::InverseSqrtQueryWidth, 72),
                                        flash_attention_run(graph::AttentionScale::value(0.1f), 72)});
  // One shared worker_support, then a worklet and a wrapper for each of the two scales.
  ASSERT_EQ(plan.compilations.size(), 5u);
  EXPECT_EQ(plan.compilations[0].name, "worker_support");
  EXPECT_EQ(plan.compilations[1],
            (KernelCompilation{"flash_attention_worklet_m4_q100_k729_d72_v48_3dcccccd",
                               {"-DATTENTION_MATRICES=4", "-DATTENTION_QUERY_ROWS=100", "-DATTENTION_KEY_ROWS=729",
                                "-DATTENTION_QUERY_DIMENSION=72", "-DATTENTION_VALUE_DIMENSION=48",
                                "-DATTENTION_SCALE=0.1",
                                "-DATTENTION_VERTEX_NAME=FlashAttentionOnlineF16_m4_q100_k729_d72_v48_3dcccccd"},
                               {},
                               "flash_attention_online_f16.cpp"}));
  EXPECT_EQ(plan.compilations[2],
            (KernelCompilation{"flash_attention_wrapper_m4_q100_k729_d72_v48_3dcccccd",
                               {"-DATTENTION_CALL_SYMBOL=corvane_flash_attention_online_f16_m4_q100_k729_d72_v48_3dcccccd",
                                "-DATTENTION_WORKLET_SYMBOL=__runWorklet_FlashAttentionOnlineF16_m4_q100_k729_d72_v48_3dcccccd"},
                               {"corvane_flash_attention_online_f16_m4_q100_k729_d72_v48_3dcccccd"},
                               "flash_attention_online_f16.S"}));
  // 1 / sqrt(72) in single precision: 0x3DF15BF0, shortest text 0.11785114.
  EXPECT_EQ(plan.compilations[3].name, "flash_attention_worklet_m4_q100_k729_d72_v48_3df15bf0");
  // The scale follows the five extent defines. It is written as the shortest decimal text that
  // reads back to the same float, so source and tag describe one value.
  EXPECT_EQ(plan.compilations[3].flags[5], "-DATTENTION_SCALE=0.11785114");
  EXPECT_EQ(call_symbol(plan, flash_attention_run(graph::AttentionScale::InverseSqrtQueryWidth, 72)),
            "corvane_flash_attention_online_f16_m4_q100_k729_d72_v48_3df15bf0");
}

// `rows` is the query row count, read from the output's extents, while the key rows travel in the
// kernel spec. `head_dimension` changes the spec only; the extents stay as they are.
low::KernelRun softmax_run(std::uint32_t rows, std::uint32_t key_rows, std::uint32_t head_dimension = 64) {
  return run(TileKernelSpec::AttentionSoftmax{head_dimension, key_rows},
             operator_requirements({amp(AmpOrder::Output)}, amp(AmpOrder::Left)), {dense({rows, 64})},
             dense({rows, 80}));
}
// `value_dimension` likewise changes only the spec, which is enough to make a second merge shape
// in the error test.
low::KernelRun merge_run(std::uint32_t rows, bool initial, bool final_block, std::uint32_t value_dimension = 48) {
  return run(TileKernelSpec::AttentionMerge{value_dimension, 64, 64, initial, final_block},
             operator_requirements({amp(AmpOrder::Output), amp(AmpOrder::Left)}, row_major(Precision::F32)),
             {dense({rows, 64}), dense({rows, 80})}, dense({rows, 48}));
}

// One worklet serves all attention blocks of a program, with a small and a large size for query
// rows and for key rows. Here these are 41 and 64, and 25 and 64.
TEST(KernelBuildPlan, AttentionBlocksShareOneWorklet) {
  const std::vector<low::KernelRun> runs{softmax_run(64, 64), merge_run(64, true, false), softmax_run(64, 25),
                                         merge_run(64, false, true),  softmax_run(41, 64), merge_run(41, true, false),
                                         softmax_run(64, 64)};
  const KernelBuildPlan plan = plan_of(runs);
  ASSERT_EQ(plan.compilations.size(), 3u);
  EXPECT_EQ(plan.compilations[0].name, "worker_support");
  EXPECT_EQ(plan.compilations[1],
            (KernelCompilation{"flash_attention_blocks_q41_q64_d64_v48",
                               {"-Os", "-DATTENTION_HEAD_DIMENSION=64", "-DATTENTION_PADDED_HEAD_DIMENSION=64",
                                "-DATTENTION_VALUE_DIMENSION=48", "-DATTENTION_PADDED_VALUE_DIMENSION=64",
                                "-DATTENTION_KEY_BLOCK_COLUMNS=64", "-DATTENTION_SMALL_QUERY_ROWS=41",
                                "-DATTENTION_LARGE_QUERY_ROWS=64", "-DATTENTION_SMALL_KEY_ROWS=25",
                                "-DATTENTION_LARGE_KEY_ROWS=64"},
                               {},
                               "flash_attention_f16.cpp"}));
  // Exports only the combinations that occur, in the order they are first met. No run has 41 query
  // rows with 25 key rows, so there is no small-query small-key entry, and the two 64-row merges
  // share one symbol.
  EXPECT_EQ(plan.compilations[2],
            (KernelCompilation{"flash_attention_blocks_wrapper",
                               {},
                               {"corvane_attention_softmax_large_query_large_key_f16",
                                "corvane_attention_merge_large_query_f16",
                                "corvane_attention_softmax_large_query_small_key_f16",
                                "corvane_attention_softmax_small_query_large_key_f16",
                                "corvane_attention_merge_small_query_f16"},
                               "flash_attention_f16.S"}));
  // Entries are distinct pairs of kernel spec and row count: seven runs less the repeated last
  // one. The two 64-row merges count separately here, because their initial and final flags are
  // part of the spec.
  EXPECT_EQ(plan.attention_block_symbols.size(), 6u);
  EXPECT_EQ(call_symbol(plan, runs[4]), "corvane_attention_softmax_small_query_large_key_f16");
  const auto merge = plan.call(runs[3]);
  ASSERT_TRUE(merge.has_value());
  // Run 3 is a final but not initial block. Since both 64-row merges use one symbol, these flags
  // reach the kernel as scalar words, initial first: 0, 1.
  EXPECT_EQ(merge->second, (std::vector<std::uint32_t>{0, 1}));
}

// Each case gives the smallest set of runs that breaks one planning rule and pins the full
// message, including the count and the limit it reports.
TEST(KernelBuildPlan, PlanningErrors) {
  const low::KernelRun cast = run(TileKernelSpec::Cast{Precision::F16, Precision::F32},
                                  conversion_requirements(row_major(), row_major(Precision::F32)), {dense({8})},
                                  dense({8}));
  const low::KernelRun add = run(TileKernelSpec::Add{}, operator_requirements({}, row_major()),
                                 {dense({8}), dense({8})}, dense({8}));
  const std::string too_many_queries =
      "attention blocks need 3 distinct query row counts, more than the 2 one worklet can express";
  // The GEMM ahead of the cast can be planned; one run without a device kernel still fails the
  // whole plan.
  EXPECT_EQ(plan_error({gemm_run(f16_gemm(GemmKernelMode::Initialize), 64), cast}),
            "kernel Cast { from: F16, to: F32 } has no device implementation");
  EXPECT_EQ(plan_error({add}), "kernel Add has no device implementation");
  // The merge has no softmax beside it, unlike the merges that plan in the test above.
  EXPECT_EQ(plan_error({merge_run(64, true, true)}), "kernel requirements do not match the tile-kernel family");
  // Query rows 64, 41 and 20 are one more than the small and large slots hold; the next case does
  // the same with key rows 64, 25 and 30.
  EXPECT_EQ(plan_error({softmax_run(64, 64), softmax_run(41, 64), softmax_run(20, 64)}), too_many_queries);
  EXPECT_EQ(plan_error({softmax_run(64, 64), softmax_run(64, 25), softmax_run(64, 30)}),
            "attention blocks need 3 distinct key row counts, more than the 2 one worklet can express");
  EXPECT_EQ(plan_error({softmax_run(64, 64, 64), softmax_run(64, 64, 72)}),
            "attention blocks need 2 distinct head dimensions, more than the 1 one worklet can express");
  EXPECT_EQ(plan_error({softmax_run(64, 64), merge_run(64, true, true, 48), merge_run(64, true, true, 40)}),
            "attention blocks need 2 distinct merge shapes, more than the 1 one worklet can express");
  // The output has a row axis, but its extent is 0; a GEMM with zero output rows is refused and
  // does not enter the plan as a row count of 0.
  EXPECT_EQ(plan_error({run(f16_gemm(GemmKernelMode::Initialize), operator_requirements({}, amp(AmpOrder::Output)),
                            {dense({64, 64}), dense({64, 128})}, dense({0, 128}))}),
            "GEMM output view does not have a matrix row axis");

  // An unavailable kernel inside a repeat body is found too.
  low::LowProgram repeated = program({gemm_run(f16_gemm(GemmKernelMode::Initialize), 64), cast});
  // Tile 0 reaches the cast, run 1, only through the repeat's body, so a walk that looked at the
  // top-level work alone would plan without error.
  repeated.tile_work[0].work = {low::TileWork::Kernel(0), low::TileWork::Repeat(0)};
  repeated.repeat_runs.push_back(low::RepeatRun{{}, {}, {}, low::TileWorkList{{low::TileWork::Kernel(1)}, 0}, {}, 2});
  const auto plan = KernelBuildPlan::from_program(repeated);
  ASSERT_FALSE(plan.has_value());
  EXPECT_TRUE(std::holds_alternative<KernelAbiError::Unavailable>(plan.error()));
}

// Tiles hold different runs in different orders; walked on several threads, the tiles must plan
// what one walk over them plans, families, row counts and first-encounter orders included, and
// fail with the failure of the lowest failing tile.
TEST(KernelBuildPlan, PlansAlikeOnOneThreadAndOnSeveral) {
  // A fixed seed draws the same lists in each execution, so a failure can be reproduced.
  std::mt19937 random(20261227);
  std::vector<low::KernelRun> runs;
  for (std::uint32_t rows : {64u, 100u, 128u, 17u, 33u}) {
    runs.push_back(gemm_run(f16_gemm(GemmKernelMode::Initialize), rows));
    runs.push_back(gemm_run(f16_gemm(GemmKernelMode::Accumulate, 64), rows));
  }
  // These blocks use query rows 41 and 64, key rows 25 and 64, one head dimension and one value
  // dimension, so no random selection can exceed what one worklet expresses.
  for (const low::KernelRun& block : {softmax_run(64, 64), merge_run(64, true, false), softmax_run(64, 25),
                                      merge_run(41, false, true), softmax_run(41, 64)}) {
    runs.push_back(block);
  }
  runs.push_back(run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()), {dense({8})},
                     dense({8})));
  runs.push_back(run(TileKernelSpec::Rearrange{amp(AmpOrder::Output).layout, row_major().layout},
                     conversion_requirements(amp(AmpOrder::Output), row_major()), {dense({2, 96})}, dense({2, 96})));
  // Marks the end of the plannable runs. The cast and the add after it have no device kernel, and
  // random draws stay below this index, so they are in the program but on no tile. The plan must
  // still succeed, since only runs reachable from tile work count.
  const std::size_t good = runs.size();
  runs.push_back(run(TileKernelSpec::Cast{Precision::F16, Precision::F32},
                     conversion_requirements(row_major(), row_major(Precision::F32)), {dense({8})}, dense({8})));
  runs.push_back(run(TileKernelSpec::Add{}, operator_requirements({}, row_major()), {dense({8}), dense({8})},
                     dense({8})));
  // One and seven tiles are fewer than the eight workers used below, forty are more, so threads
  // without a tile and threads with several are both covered.
  for (std::uint16_t tiles : {1, 7, 40}) {
    low::LowProgram p = program(runs, tiles);
    for (low::TileWorkList& list : p.tile_work) {
      list.work.clear();
      // Draws zero to three runs, so a tile may have no work or hold the same run twice.
      for (int n = random() % 4; n > 0; --n) list.work.push_back(low::TileWork::Kernel(random() % good));
    }
    SCOPED_TRACE(tiles);
    const auto alone = KernelBuildPlan::from_program(p, 1);
    ASSERT_TRUE(alone.has_value()) << vez_base::to_display(alone.error());
    // Compares the whole plan, including the vectors kept in first-encounter order; merging
    // per-thread results in order of completion would make this fail.
    EXPECT_EQ(KernelBuildPlan::from_program(p, 8), alone);
    // The failure check below uses tiles 10 and 30, which exist only in the largest program.
    if (tiles < 40) continue;
    // Tile 30 gets the add and tile 10 the cast, each after the tile's drawn work. Whichever
    // thread fails first, the cast must be reported, because tile 10 comes first in a single walk.
    p.tile_work[30].work.push_back(low::TileWork::Kernel(static_cast<std::uint32_t>(good + 1)));
    p.tile_work[10].work.push_back(low::TileWork::Kernel(static_cast<std::uint32_t>(good)));
    EXPECT_EQ(vez_base::to_display(KernelBuildPlan::from_program(p, 8).error()),
              "kernel Cast { from: F16, to: F32 } has no device implementation");
  }
}

}  // namespace
}  // namespace vez_codegen::kernel
