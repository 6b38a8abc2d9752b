// Every device source compiles with the defines the kernel build plan gives it and exports exactly
// the symbols it must, with model-call bodies, no named local symbols and no includes.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sim/sdk/lib/sdk_test_support.hpp"

namespace vez_sim {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace vez_sim::testing;

// Names that `static_runtime.S` may leave undefined. The test accepts any subset, so an entry that
// is not referenced does not fail.
const std::set<std::string> absolute_symbols = {
    "corvane_static_worker_sync_context", "corvane_static_worker_stack_base", "corvane_static_prng_seed",
    "corvane_static_program",             "corvane_static_completion",        "corvane_static_host_staging"};

// What one compilation gets and must yield. `exported` has to match exactly, while `may_reference`
// is only an upper bound on the undefined names. `flags` go to the compiler as they are, and their
// `-D` entries are also the defines expected in each model descriptor.
struct DeviceSource {
  std::string file;
  std::vector<std::string> flags;
  std::vector<std::string> exported;  // sorted
  std::set<std::string> may_reference;
};

// Must stay above `gemm_flags`, which is built from it at start-up: globals of one source file are
// initialised from top to bottom. The numbers repeat the defines below: inner dimension 64, 128
// columns, 64 and 100 rows.
const std::string gemm_tag = "k64_c128_r64_r100";
const std::vector<std::string> gemm_flags = {
    "-DGEMM_SMALL_ROWS=64", "-DGEMM_LARGE_ROWS=100", "-DGEMM_OUTPUT_COLUMNS=128", "-DGEMM_INNER_BLOCK_DIMENSION=64",
    "-DGEMM_INIT_SMALL_SYMBOL=corvane_gemm_f32_init_small_rows_" + gemm_tag,
    "-DGEMM_INIT_LARGE_SYMBOL=corvane_gemm_f32_init_large_rows_" + gemm_tag,
    "-DGEMM_ACCUMULATE_SMALL_SYMBOL=corvane_gemm_f32_accumulate_small_rows_" + gemm_tag,
    "-DGEMM_ACCUMULATE_LARGE_SYMBOL=corvane_gemm_f32_accumulate_large_rows_" + gemm_tag, "-DGEMM_ACCUMULATION_BITS=32"};

// The table both coverage and compilation tests walk. A new device source needs an entry here,
// with its exported names in sorted order.
std::vector<DeviceSource> device_sources() {
  std::vector<DeviceSource> out;
  out.push_back({"static_runtime.S",
                 {},
                 {"corvane_copy_strided_u64", "corvane_copy_u64", "corvane_static_assert_equal_u32",
                  "corvane_static_complete", "corvane_static_copy_u16", "corvane_static_copy_u32",
                  "corvane_static_host_run", "corvane_static_patch_row", "corvane_static_patch_word",
                  "corvane_static_repeat_call", "corvane_static_sample_cycle", "corvane_static_start",
                  "corvane_static_worker_barrier", "corvane_static_worker_delay"},
                 absolute_symbols});
  // Small and large row counts differ here (64 and 100), so the file exports four entries: init
  // and accumulate, each for both row counts.
  out.push_back({"gemm_f32_64_amp.S",
                 gemm_flags,
                 {"corvane_gemm_f32_accumulate_large_rows_" + gemm_tag, "corvane_gemm_f32_accumulate_small_rows_" + gemm_tag,
                  "corvane_gemm_f32_init_large_rows_" + gemm_tag, "corvane_gemm_f32_init_small_rows_" + gemm_tag},
                 {}});
  // Both row counts are 128 and `GEMM_SINGLE_ROWS` is set, so only the two small-row entries are
  // exported, although names for the large ones are passed as well.
  out.push_back({"gemm_f16_amp.S",
                 {"-DGEMM_SMALL_ROWS=128", "-DGEMM_LARGE_ROWS=128", "-DGEMM_OUTPUT_COLUMNS=128",
                  "-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_INIT_SMALL_SYMBOL=corvane_gemm_f16_init_small_rows_interleaved_k64_c128_r128_r128",
                  "-DGEMM_INIT_LARGE_SYMBOL=corvane_gemm_f16_init_large_rows_interleaved_k64_c128_r128_r128",
                  "-DGEMM_ACCUMULATE_SMALL_SYMBOL=corvane_gemm_f16_accumulate_small_rows_interleaved_k64_c128_r128_r128",
                  "-DGEMM_ACCUMULATE_LARGE_SYMBOL=corvane_gemm_f16_accumulate_large_rows_interleaved_k64_c128_r128_r128",
                  "-DGEMM_SINGLE_ROWS=1", "-DGEMM_INTERLEAVED_WEIGHTS=1", "-DGEMM_ACCUMULATION_BITS=16"},
                 {"corvane_gemm_f16_accumulate_small_rows_interleaved_k64_c128_r128_r128",
                  "corvane_gemm_f16_init_small_rows_interleaved_k64_c128_r128_r128"},
                 {}});
  out.push_back({"unpack_amp_output_f16.S",
                 {"-DUNPACK_CALL_SYMBOL=corvane_rearrange_amp_output_to_row_major_f16_c128", "-DUNPACK_COLUMNS=128"},
                 {"corvane_rearrange_amp_output_to_row_major_f16_c128"},
                 {}});
  out.push_back({"gelu_f16.S", {}, {"corvane_gelu_exact_f16", "corvane_gelu_output_to_left_f16"}, {}});
  out.push_back({"reduce_add_f16.S",
                 {},
                 {"corvane_reduce_sum_2_f16", "corvane_reduce_sum_3_f16", "corvane_reduce_sum_4_f16"},
                 {}});
  // Shared by the next two entries, so the worklet the `.cpp` exports has the same name as the one
  // the `.S` refers to. Its numbers follow the defines: order 2, 50 logical and 64 physical rows,
  // 16 and 16 columns, 3 matrices, block rows 16.
  const std::string tag = "o2_r50_p64_c16_p16_m3_b16";
  // The exported name is the vertex name with `__runWorklet_` in front. `-O2` is a flag but not a
  // define, so it must not turn up in the descriptor.
  out.push_back({"rearrange_f16.cpp",
                 {"-O2", "-DREARRANGE_TARGET_ORDER=2", "-DREARRANGE_LOGICAL_ROWS=50", "-DREARRANGE_PHYSICAL_ROWS=64",
                  "-DREARRANGE_LOGICAL_COLUMNS=16", "-DREARRANGE_PHYSICAL_COLUMNS=16", "-DREARRANGE_INNER_DIMENSION=16",
                  "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_" + tag, "-DREARRANGE_MATRICES=3",
                  "-DREARRANGE_BLOCK_ROWS=16"},
                 {"__runWorklet_RearrangeRowMajorToAmpF16_" + tag},
                 {}});
  out.push_back({"rearrange_f16.S",
                 {"-DREARRANGE_CALL_SYMBOL=corvane_rearrange_row_major_to_amp_f16_" + tag,
                  "-DREARRANGE_WORKLET_SYMBOL=__runWorklet_RearrangeRowMajorToAmpF16_" + tag},
                 {"corvane_rearrange_row_major_to_amp_f16_" + tag},
                 {"__runWorklet_RearrangeRowMajorToAmpF16_" + tag, "corvane_worker_support"}});
  out.push_back({"rearrange_transposed_right_f16.S",
                 {"-DREARRANGE_CALL_SYMBOL=corvane_rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"},
                 {"corvane_rearrange_row_major_to_amp_f16_o1_r64_p64_c16_p16"},
                 {}});
  // The one export that must be an object symbol instead of a function. The assembly files that
  // call a worklet may refer to it.
  out.push_back({"worker_support.S",
                 {},
                 {"corvane_worker_support"},
                 {"corvane_static_worker_stack_base", "corvane_static_worker_sync_context"}});
  // Ties the worklet to its caller in the same way as the rearrange tag. Its leading parts repeat
  // the defines: 4 matrices, 64 query rows, 729 key rows, dimensions 72 and 72.
  const std::string attention = "m4_q64_k729_d72_v72_3e0d4bc1";
  out.push_back({"flash_attention_online_f16.cpp",
                 {"-DATTENTION_MATRICES=4", "-DATTENTION_QUERY_ROWS=64", "-DATTENTION_KEY_ROWS=729",
                  "-DATTENTION_QUERY_DIMENSION=72", "-DATTENTION_VALUE_DIMENSION=72", "-DATTENTION_SCALE=0.11785113",
                  "-DATTENTION_VERTEX_NAME=FlashAttentionOnlineF16_" + attention},
                 {"__runWorklet_FlashAttentionOnlineF16_" + attention},
                 {}});
  out.push_back({"flash_attention_online_f16.S",
                 {"-DATTENTION_CALL_SYMBOL=corvane_flash_attention_online_f16_" + attention,
                  "-DATTENTION_WORKLET_SYMBOL=__runWorklet_FlashAttentionOnlineF16_" + attention},
                 {"corvane_flash_attention_online_f16_" + attention},
                 {"__runWorklet_FlashAttentionOnlineF16_" + attention, "corvane_worker_support"}});
  // No vertex name is passed, so the worklet has a fixed name and the row counts reach it only
  // through the defines.
  out.push_back({"flash_attention_f16.cpp",
                 {"-Os", "-DATTENTION_HEAD_DIMENSION=72", "-DATTENTION_PADDED_HEAD_DIMENSION=80",
                  "-DATTENTION_VALUE_DIMENSION=72", "-DATTENTION_PADDED_VALUE_DIMENSION=80",
                  "-DATTENTION_KEY_BLOCK_COLUMNS=64", "-DATTENTION_SMALL_QUERY_ROWS=41", "-DATTENTION_LARGE_QUERY_ROWS=64",
                  "-DATTENTION_SMALL_KEY_ROWS=25", "-DATTENTION_LARGE_KEY_ROWS=64"},
                 {"__runWorklet_FlashAttentionBlocksF16"},
                 {}});
  // Two merge entries, one for each query size, and four softmax entries, one for each pairing of
  // query and key size. One worklet name serves them all.
  out.push_back({"flash_attention_f16.S",
                 {},
                 {"corvane_attention_merge_large_query_f16", "corvane_attention_merge_small_query_f16",
                  "corvane_attention_softmax_large_query_large_key_f16",
                  "corvane_attention_softmax_large_query_small_key_f16",
                  "corvane_attention_softmax_small_query_large_key_f16",
                  "corvane_attention_softmax_small_query_small_key_f16"},
                 {"__runWorklet_FlashAttentionBlocksF16", "corvane_worker_support"}});
  return out;
}

// Comparing the sets catches both directions: a file in the folder without an entry, and an entry
// whose file is gone. Being a set, `covered` would also allow one file to have several entries
// with different defines.
TEST(DeviceSources, EveryFileOfTheFolderIsCovered) {
  std::set<std::string> on_disk, covered;
  for (const auto& entry : std::filesystem::directory_iterator(source_dir() / "device"))
    on_disk.insert(entry.path().filename().string());
  for (const auto& s : device_sources()) covered.insert(s.file);
  EXPECT_EQ(on_disk, covered);
}

// Sorts each object's symbols into defined and undefined ones, checks every definition as it
// passes, and compares the collected names at the end.
TEST(DeviceSources, CompileWithTheirDefinesAndExportTheirSymbols) {
  TemporaryFolder folder;
  for (const auto& source : device_sources()) {
    SCOPED_TRACE(source.file);
    auto object = compile(folder, (source_dir() / "device" / source.file).string(), source.flags);
    ASSERT_TRUE(object);
    // An independent ELF reader finds nothing to complain about.
    auto inspected = run({"readelf", "-W", "-h", "-S", "-s", "-r", folder.file("kernel.o")});
    EXPECT_EQ(inspected.exit_code, 0);
    // readelf can print warnings and still exit with 0, so its error stream has to be empty as
    // well.
    EXPECT_EQ(inspected.err, "");
    std::vector<std::string> exported;
    std::set<std::string> referenced;
    for (const auto& sym : object->symbols) {
      // Section symbols are local by nature and must be skipped before the binding check.
      if (sym.type == STT_SECTION) continue;
      // The device linker keeps one table for every name: a named local would collide.
      EXPECT_NE(sym.binding, STB_LOCAL) << sym.name;
      if (sym.section == SHN_UNDEF) {
        referenced.insert(sym.name);
        continue;
      }
      exported.push_back(sym.name);
      EXPECT_EQ(sym.type, sym.name == "corvane_worker_support" ? STT_OBJECT : STT_FUNC) << sym.name;
      // Every body but the start routine is a model call whose descriptor carries the defines.
      if (sym.name == "corvane_static_start") continue;
      auto model = object->model_at(sym);
      ASSERT_TRUE(model) << sym.name;
      // Rebuilds the expected list by dropping other flags and cutting off `-D`:
      // `-DREARRANGE_MATRICES=3` becomes `REARRANGE_MATRICES=3`. Order counts, since vectors are
      // compared.
      std::vector<std::string> defines;
      for (const auto& flag : source.flags)
        if (flag.starts_with("-D")) defines.push_back(flag.substr(2));
      EXPECT_EQ(model->defines, defines) << sym.name;
    }
    // Symbols arrive in the order of their labels, while the table is sorted. Comparing vectors
    // instead of sets also catches a name that is defined twice.
    std::sort(exported.begin(), exported.end());
    EXPECT_EQ(exported, source.exported);
    for (const auto& name : referenced) EXPECT_TRUE(source.may_reference.contains(name)) << name;
    // Each entry has a section of its own, so the link keeps only what its roots reach.
    for (const auto& section : object->sections) {
      // Only executable sections are held to this. The prefix ends in a dot, so code left in plain
      // `.text` fails.
      if (section.flags & SHF_EXECINSTR) {
        EXPECT_TRUE(section.name.starts_with(".text.")) << section.name;
      }
    }
  }
}

TEST(DeviceSources, StartRoutineSetsTheStackSynchronisesAndJumpsToTheProgram) {
  TemporaryFolder folder;
  auto object = compile(folder, (source_dir() / "device/static_runtime.S").string(), {});
  ASSERT_TRUE(object);
  const auto* start = object->section(".text.corvane_static_start");
  ASSERT_TRUE(start);
  // Stops here on a wrong size, because the loop below reads four bytes at a time and needs a
  // multiple of four.
  ASSERT_EQ(start->bytes.size(), 20u);
  std::vector<std::uint32_t> words;
  for (std::size_t i = 0; i < start->bytes.size(); i += 4)
    words.push_back(start->bytes[i] | start->bytes[i + 1] << 8 | start->bytes[i + 2] << 16 |
                    static_cast<std::uint32_t>(start->bytes[i + 3]) << 24);
  // The first word and the last two are what `setzi r11, symbol` and `jump symbol` assemble to
  // when the symbol is unresolved: the address fields are zero and the two relocations below fill
  // them.
  EXPECT_THAT(words, ElementsAre(0x19B00000u, 0x40C00000u, 0x41800001u, 0x19000000u, 0x43000000u));
  // One relocation belongs to the `setzi` at offset 0 and one to the jump's first word at 12. The
  // words between them need none.
  ASSERT_EQ(start->relocations.size(), 2u);
  EXPECT_EQ(start->relocations[0].offset, 0u);
  EXPECT_EQ(start->relocations[0].type, 3u);
  EXPECT_EQ(start->relocations[0].symbol, "corvane_static_worker_stack_base");
  EXPECT_EQ(start->relocations[0].addend, 0x600);  // 0x580E0 + 0x600: the end of the runtime state
  EXPECT_EQ(start->relocations[1].offset, 12u);
  EXPECT_EQ(start->relocations[1].type, 3u);
  EXPECT_EQ(start->relocations[1].symbol, "corvane_static_program");
  EXPECT_EQ(start->relocations[1].addend, 0);
}

// Only `UNPACK_COLUMNS` is passed, so the symbol name is the missing one, although the message
// names both. The compiler is run directly here because the test needs its exit code and error
// text.
TEST(DeviceSources, AMissingDefineStopsTheCompilation) {
  TemporaryFolder folder;
  auto r = run({tool("vezc"), "--target", "vez21", "-DUNPACK_COLUMNS=16",
                (source_dir() / "device/unpack_amp_output_f16.S").string(), "-o", folder.file("k.gp")});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("UNPACK_CALL_SYMBOL and UNPACK_COLUMNS are required"));
}

}  // namespace
}  // namespace vez_sim
