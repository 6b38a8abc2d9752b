// The device runtime and kernels compiled through the kernel cache and linked for one tile, as the
// package builder does it: the relocated words of the start routine and of the model-call
// descriptors carry that tile's values, and the link keeps only what its roots reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sim/sdk/lib/sdk_test_support.hpp"
#include "vez_base/format.hpp"
#include "vez_elf/link.hpp"
#include "vez_elf/toolchain.hpp"

namespace vez_sim {
namespace {

using ::testing::ElementsAre;
using namespace vez_sim::testing;

// Roots for the first test, handed to the linker by name. A routine missing here stays in the
// image only if another root reaches it.
const std::vector<std::string> runtime_routines = {
    "corvane_static_complete",    "corvane_static_worker_barrier", "corvane_static_patch_row",
    "corvane_static_patch_word",  "corvane_static_sample_cycle",   "corvane_static_host_run",
    "corvane_static_repeat_call", "corvane_static_copy_u16",       "corvane_static_copy_u32",
    "corvane_copy_u64",           "corvane_copy_strided_u64",      "corvane_static_worker_delay",
    "corvane_static_assert_equal_u32"};

// One tag feeds the wrapper name, the worklet name and the vertex name in objects(), which keeps
// the three in step. Its 50, 64, 16, 16 and 2 repeat the row, column and matrix defines there, so
// change them together. It has to stand above its users, because constants in one file are built
// in the order they are written.
const std::string tag = "o0_r50_p64_c16_p16_m2";
const std::string wrapper = "corvane_rearrange_row_major_to_amp_f16_" + tag;
const std::string worklet = "__runWorklet_RearrangeRowMajorToAmpF16_" + tag;
const std::string gemm_init_small = "corvane_gemm_f16_init_small_rows_k64_c128_r64_r64";

class LinkedRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* previous = std::getenv("VEZ_KERNEL_CACHE");
    // The old value is copied into a string because setenv may invalidate the pointer from getenv.
    // previous_ stays empty if the variable was unset, which is how TearDown chooses between
    // restoring and unsetting it.
    if (previous != nullptr) previous_ = previous;
    setenv("VEZ_KERNEL_CACHE", cache_.file("cache").c_str(), 1);
  }
  void TearDown() override {
    if (previous_) setenv("VEZ_KERNEL_CACHE", previous_->c_str(), 1);
    else unsetenv("VEZ_KERNEL_CACHE");
  }

  // Returns the object's bytes, or an empty vector once a failure is recorded. ASSERT macros need
  // a void function, hence EXPECT with an explicit return. The streamed text is evaluated only
  // when a check fails, so error() is not called on a success.
  std::vector<std::uint8_t> compile(const std::string& file, const std::vector<std::string>& flags) {
    auto artifact = toolchain_.compile(source_dir() / "device" / file, file, flags);
    EXPECT_TRUE(artifact) << vez_base::to_display(artifact.error());
    if (!artifact) return {};
    auto inspected = artifact->inspect();
    EXPECT_TRUE(inspected) << vez_base::to_display(inspected.error());
    auto bytes = read_file(artifact->object.string());
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
  }

  // Both tests link this same set of objects and differ only in their roots, so what the image
  // holds depends on the roots alone.
  std::vector<std::vector<std::uint8_t>> objects() {
    return {compile("static_runtime.S", {}),
            compile("gemm_f16_amp.S",
                    {"-DGEMM_SMALL_ROWS=64", "-DGEMM_LARGE_ROWS=64", "-DGEMM_OUTPUT_COLUMNS=128",
                     "-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_INIT_SMALL_SYMBOL=" + gemm_init_small,
                     "-DGEMM_INIT_LARGE_SYMBOL=corvane_gemm_f16_init_large_rows_k64_c128_r64_r64",
                     "-DGEMM_ACCUMULATE_SMALL_SYMBOL=corvane_gemm_f16_accumulate_small_rows_k64_c128_r64_r64",
                     "-DGEMM_ACCUMULATE_LARGE_SYMBOL=corvane_gemm_f16_accumulate_large_rows_k64_c128_r64_r64",
                     "-DGEMM_SINGLE_ROWS=1", "-DGEMM_ACCUMULATION_BITS=32"}),
            compile("rearrange_f16.cpp",
                    {"-O2", "-DREARRANGE_TARGET_ORDER=0", "-DREARRANGE_LOGICAL_ROWS=50",
                     "-DREARRANGE_PHYSICAL_ROWS=64", "-DREARRANGE_LOGICAL_COLUMNS=16",
                     "-DREARRANGE_PHYSICAL_COLUMNS=16", "-DREARRANGE_INNER_DIMENSION=16",
                     "-DREARRANGE_VERTEX_NAME=RearrangeRowMajorToAmpF16_" + tag, "-DREARRANGE_MATRICES=2",
                     "-DREARRANGE_BLOCK_ROWS=0"}),
            compile("rearrange_f16.S",
                    {"-DREARRANGE_CALL_SYMBOL=" + wrapper, "-DREARRANGE_WORKLET_SYMBOL=" + worklet}),
            compile("worker_support.S", {})};
  }

  // Tile index 5 with its program at 0x60000, as the package builder links it.
  static vez_elf::LinkOptions options(std::vector<std::string> roots) {
    // The fields are filled by position, so their order must follow LinkOptions. The named values
    // are what the relocated parameter words must show later: corvane_static_completion is 0x58000
    // here and comes back as the one parameter of corvane_static_complete.
    return vez_elf::LinkOptions{{{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                                "corvane_static_start",
                                std::move(roots),
                                {{"corvane_static_worker_sync_context", 40},
                                 {"corvane_static_worker_stack_base", 0x580E0},
                                 {"corvane_static_prng_seed", 48},
                                 {"corvane_static_program", 0x60000},
                                 {"corvane_static_completion", 0x58000},
                                 {"corvane_static_host_staging", 0x50180}},
                                0x4C000};
  }

  // The result runs from the address to the end of the whole image, not of its segment, as subspan
  // gets no length; decode_model_call finds the body's end from its size word. A segment's end is
  // exclusive: one at 0x4C018 of size 0x10 covers up to 0x4C027. The span points into the image,
  // which must outlive it.
  static std::span<const std::uint8_t> at(const vez_elf::LinkedImage& image, std::uint32_t address) {
    for (const auto& s : image.segments)
      if (address >= s.address && address < s.address + s.size)
        return std::span(image.image).subspan(s.offset + (address - s.address));
    ADD_FAILURE() << "address " << address << " is in no segment";
    return {};
  }

  // If the body does not decode, the failure names the symbol and an empty descriptor comes back,
  // so the test goes on and the caller's parameter check fails as well.
  static ModelDescriptor model(const vez_elf::LinkedImage& image, const std::string& symbol) {
    auto decoded = decode_model_call(at(image, image.symbols.at(symbol)));
    EXPECT_TRUE(decoded) << symbol << ": " << decoded.error();
    return decoded ? decoded->descriptor : ModelDescriptor{};
  }

  // Members are built before SetUp runs, so toolchain_ is created while the environment still has
  // the caller's cache setting, and the compiles come after the change.
  TemporaryFolder cache_;
  std::optional<std::string> previous_;
  vez_elf::Toolchain toolchain_ = vez_elf::Toolchain::from_sdk(sdk_dir());
};

TEST_F(LinkedRuntime, RelocatedWordsCarryTheTilesValues) {
  // Works on a copy, since the list is shared. The worklet is not added as a root, so finding it
  // in the image shows that the link followed the wrapper's reference.
  auto roots = runtime_routines;
  roots.insert(roots.end(), {gemm_init_small, wrapper});
  auto linked = vez_elf::link(objects(), options(roots));
  ASSERT_TRUE(linked) << vez_base::to_display(linked.error());
  ASSERT_EQ(linked->entry, 0x4C018u);

  auto start = at(*linked, linked->entry);
  std::vector<std::uint32_t> words;
  // Joins the first 20 bytes into five little-endian words. The top byte is widened to unsigned
  // before its shift, which makes the whole expression unsigned.
  for (std::size_t i = 0; i < 20; i += 4)
    words.push_back(start[i] | start[i + 1] << 8 | start[i + 2] << 16 | static_cast<std::uint32_t>(start[i + 3]) << 24);
  EXPECT_THAT(words, ElementsAre(0x19B586E0u, 0x40C00000u, 0x41800001u, 0x19060000u, 0x43000000u));

  EXPECT_THAT(model(*linked, "corvane_static_complete").parameters, ElementsAre(0x58000u));
  EXPECT_THAT(model(*linked, "corvane_static_worker_barrier").parameters, ElementsAre(40u));
  // 48 is the value given to corvane_static_prng_seed, and 0x5800C is 12 bytes past the 0x58000
  // given to corvane_static_completion.
  EXPECT_THAT(model(*linked, "corvane_static_worker_delay").parameters, ElementsAre(48u, 0x5800Cu));
  EXPECT_THAT(model(*linked, "corvane_static_host_run").parameters, ElementsAre(0x50180u));
  // These words follow the compile flags, not the symbol table: 128 is GEMM_OUTPUT_COLUMNS and 32
  // is GEMM_ACCUMULATION_BITS.
  EXPECT_THAT(model(*linked, gemm_init_small).parameters, ElementsAre(0u, 64u, 64u, 128u, 32u));

  // The wrapper names its worklet and the worker pool in other objects; both are kept for it.
  const auto call = model(*linked, wrapper);
  EXPECT_EQ(call.model, "worklet_call");
  EXPECT_THAT(call.parameters, ElementsAre(linked->symbols.at(worklet), linked->symbols.at("corvane_worker_support")));
  const auto rearrange = model(*linked, worklet);
  EXPECT_EQ(rearrange.model, "row_major_to_amp_f16");
  // The eight words match the numeric REARRANGE defines in objects(), from the target order 0 to
  // the block rows 0.
  EXPECT_THAT(rearrange.parameters, ElementsAre(0u, 50u, 64u, 16u, 16u, 16u, 2u, 0u));
  EXPECT_THAT(model(*linked, "corvane_worker_support").parameters, ElementsAre(0x580E0u, 40u));
}

TEST_F(LinkedRuntime, KeepsOnlyTheRoutinesItsRootsReach) {
  // corvane_static_start is not a root here but is still expected, because options names it as the
  // entry.
  const auto link_options = options({"corvane_static_complete"});
  auto linked = vez_elf::link(objects(), link_options);
  ASSERT_TRUE(linked) << vez_base::to_display(linked.error());
  std::vector<std::string> placed;
  // Names from the absolute table have fixed values and no code of their own, so they are left out
  // of the comparison.
  for (const auto& [name, address] : linked->symbols)
    if (!link_options.absolute_symbols.contains(name)) placed.push_back(name);
  EXPECT_THAT(placed, ElementsAre("corvane_static_complete", "corvane_static_start"));
}

}  // namespace
}  // namespace vez_sim
