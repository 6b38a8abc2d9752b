// The device runtime and kernels compiled with the stand-in SDK through the cache, inspected and
// linked for one tile, as the package builder does it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "vez_base/format.hpp"
#include "vez_elf/link.hpp"
#include "vez_elf/relocation.hpp"
#include "vez_elf/toolchain.hpp"

namespace vez_elf {
namespace {

namespace fs = std::filesystem;

// Routines the runtime object must define; they are used again as link roots.
const std::vector<std::string> runtime_routines = {
    "corvane_static_complete",     "corvane_static_worker_barrier", "corvane_static_patch_row",
    "corvane_static_patch_word",   "corvane_static_sample_cycle",   "corvane_static_host_run",
    "corvane_static_repeat_call",  "corvane_static_copy_u16",       "corvane_static_copy_u32",
    "corvane_copy_u64",            "corvane_copy_strided_u64",      "corvane_static_worker_delay",
    "corvane_static_assert_equal_u32"};

// Absolute addresses for one tile. Two of them follow the tile number in steps of 8: tile 1471
// gets 11768 for the sync context and 11776 for the seed. `code` becomes the program's address,
// and the rest are the same for each tile.
std::map<std::string, std::uint32_t> tile_symbols(std::uint32_t tile, std::uint32_t code) {
  return {{"corvane_static_worker_sync_context", tile * 8}, {"corvane_static_worker_stack_base", 0x580E0},
          {"corvane_static_prng_seed", tile * 8 + 8},       {"corvane_static_program", code},
          {"corvane_static_completion", 0x58000},           {"corvane_static_host_staging", 0x50180}};
}

// Gives a test its own empty kernel cache by pointing VEZ_KERNEL_CACHE at a fresh temporary
// directory, and puts the variable back afterwards, so results do not depend on objects cached by
// earlier runs.
class SdkEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    toolchain_ = Toolchain::from_sdk(fs::path(VEZ_ELF_TEST_BINARY_DIR) / "sdk");
    device_ = fs::path(VEZ_ELF_TEST_SOURCE_DIR) / "device";
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/vez-elf-sdk-XXXXXX";
    // A failure leaves SetUp here, with cache_ still empty and the environment untouched.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    cache_ = pattern;
    const char* previous = std::getenv("VEZ_KERNEL_CACHE");
    // Copied before setenv, which may invalidate the pointer from getenv. The optional keeps an
    // unset variable apart from an empty one.
    previous_ = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("VEZ_KERNEL_CACHE", cache_.c_str(), 1);
  }
  void TearDown() override {
    // Empty means SetUp stopped early; going on would unset a variable that was never saved.
    if (cache_.empty()) return;
    fs::remove_all(cache_);
    if (previous_) {
      ::setenv("VEZ_KERNEL_CACHE", previous_->c_str(), 1);
    } else {
      ::unsetenv("VEZ_KERNEL_CACHE");
    }
  }

  // Compiles through the cache, inspects the artifact and returns the object's bytes. It uses
  // EXPECT because ASSERT needs a void function, so a failed compile is recorded and yields an
  // empty vector. `summary` is filled only if the inspection succeeds.
  std::vector<std::uint8_t> compile(const std::string& file, const std::string& name,
                                    const std::vector<std::string>& flags, ObjectSummary* summary = nullptr) {
    auto artifact = toolchain_.compile(device_ / file, name, flags);
    EXPECT_TRUE(artifact) << vez_base::to_display(artifact.error());
    if (!artifact) return {};
    auto inspected = artifact->inspect();
    EXPECT_TRUE(inspected) << vez_base::to_display(inspected.error());
    if (summary && inspected) *summary = *inspected;
    return read_whole_file(artifact->object).value();
  }

  Toolchain toolchain_;
  fs::path device_, cache_;
  std::optional<std::string> previous_;
};

TEST_F(SdkEndToEnd, RuntimeAndKernelsCompileInspectAndLinkForATile) {
  ObjectSummary runtime_summary;
  std::vector<std::vector<std::uint8_t>> objects;
  objects.push_back(compile("static_runtime.S", "static_runtime", {}, &runtime_summary));
  EXPECT_EQ(runtime_summary.architecture, "VEZ");
  for (const std::string& routine : runtime_routines) {
    // binary_search relies on the sorted order in which inspect_object leaves the defined names.
    EXPECT_TRUE(std::binary_search(runtime_summary.defined.begin(), runtime_summary.defined.end(), routine))
        << routine;
  }
  for (const std::string& symbol : runtime_summary.undefined) {
    // Only the names are looked up, so tile and code can be 0.
    EXPECT_TRUE(tile_symbols(0, 0).contains(symbol)) << symbol;  // only the builder's absolute symbols
  }

  const std::vector<std::string> gemm_flags = {
      "-DGEMM_SMALL_ROWS=8",         "-DGEMM_LARGE_ROWS=16",
      "-DGEMM_OUTPUT_COLUMNS=32",    "-DGEMM_INNER_BLOCK_DIMENSION=64",
      "-DGEMM_INIT_SMALL_SYMBOL=gemm_init_8",       "-DGEMM_INIT_LARGE_SYMBOL=gemm_init_16",
      "-DGEMM_ACCUMULATE_SMALL_SYMBOL=gemm_acc_8", "-DGEMM_ACCUMULATE_LARGE_SYMBOL=gemm_acc_16",
      "-DGEMM_ACCUMULATION_BITS=16"};
  ObjectSummary gemm_summary;
  objects.push_back(compile("gemm_f16_amp.S", "gemm", gemm_flags, &gemm_summary));
  // gemm_acc_16 precedes gemm_acc_8 because names compare by bytes, and '1' is below '8'.
  EXPECT_EQ(gemm_summary.defined,
            (std::vector<std::string>{"gemm_acc_16", "gemm_acc_8", "gemm_init_16", "gemm_init_8"}));
  objects.push_back(compile("gelu_f16.S", "gelu", {}));

  // A second compile of the same source is a hit and gives the same object.
  EXPECT_EQ(compile("gemm_f16_amp.S", "gemm again", gemm_flags), objects[1]);

  std::vector<std::string> roots = runtime_routines;
  roots.insert(roots.end(), gemm_summary.defined.begin(), gemm_summary.defined.end());
  roots.push_back("corvane_gelu_exact_f16");
  // Below 1 << 20, so OR-ing it into 0x19000000 further down leaves the top bits alone.
  const std::uint32_t code = 0x60000;
  // The two address pairs are the ranges that the root addresses are checked against below.
  LinkOptions options{{{0x4C018, 0x50000}, {0x5C000, 0x80000}}, "corvane_static_start", roots,
                      tile_symbols(1471, code), 0x4C000};
  auto linked = link(objects, options);
  ASSERT_TRUE(linked) << vez_base::to_display(linked.error());
  EXPECT_EQ(linked->entry, 0x4C018u);
  EXPECT_LT(linked->entry, 0x100000u);
  for (const std::string& root : roots) {
    ASSERT_TRUE(linked->symbols.contains(root)) << root;
    const std::uint32_t address = linked->symbols.at(root);
    EXPECT_EQ(address % 4, 0u) << root;
    EXPECT_TRUE((address >= 0x4C018 && address < 0x50000) || (address >= 0x5C000 && address < 0x80000)) << root;
  }
  EXPECT_EQ(linked->symbols.at("corvane_static_prng_seed"), 11776u);
  // The start routine sets the supervisor stack from the per-tile stack base and jumps to the
  // tile's own program: both values come from relocations against absolute symbols.
  EXPECT_EQ(*read_u32(linked->image, 0), 0x19B586E0u);
  bool jumps_to_program = false;
  // Looks at the words at offsets 4 to 28, so the jump may move within the first eight words. The
  // second bound keeps read_u32 inside a shorter image, so its result can be dereferenced.
  for (std::uint64_t offset = 4; offset + 4 <= 32 && offset + 4 <= linked->image.size(); offset += 4) {
    jumps_to_program = jumps_to_program || *read_u32(linked->image, offset) == (0x19000000u | code);
  }
  EXPECT_TRUE(jumps_to_program);
  // Linking another tile changes only relocated words, not the layout.
  options.absolute_symbols = tile_symbols(0, 0x5C000);
  auto other = link(objects, options);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->segments, linked->segments);
  // Only the sizes are compared, since words that hold tile addresses may differ.
  EXPECT_EQ(other->image.size(), linked->image.size());
}

}  // namespace
}  // namespace vez_elf
