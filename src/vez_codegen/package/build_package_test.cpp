/*
 * Runs the package builder end to end on a small graph and checks both the finished package and
 * the log written on the way. A capture opened before a build collects its phase events, which are
 * matched against the expected phase list, and its messages, which show whether cached kernels
 * were reused. The cases cover refused tile counts, the memory layout of each tile, recovery from
 * a spoiled cache entry, profiling outputs, and a build that stops inside a phase.
 */
#include "vez_codegen/package/build_package.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "vez_base/format.hpp"
#include "vez_codegen/package/build_diagnostic_package.hpp"
#include "vez_codegen/package/package_test_support.hpp"
#include "vez_codegen/package/phase_log_capture.hpp"
#include "vez_elf/toolchain.hpp"

namespace vez_codegen::package {
namespace {

using testing::PhaseLogCapture;

// Order matters, since the captured outcomes are compared with this list as a whole.
// `size_exchange_tables` stands here twice, once after the provisional exchange lowering and once
// after the lowering that follows storage placement.
const std::vector<std::string> every_phase = {
    "lower_mid",        "lower_tiles",     "compile_runtime",   "plan_kernels",        "compile_kernels",
    "link_runtime",     "plan_exchange_storage",               "lower_exchanges_provisional",
    "size_exchange_tables",                "size_tile_code",    "place_storage",       "lower_exchanges",
    "size_exchange_tables",                "prepare_tile_code", "emit_tile_code",      "build_tile_images"};

std::vector<std::string> binding_names(const std::vector<vez_package::Binding>& bindings) {
  std::vector<std::string> names;
  for (const auto& binding : bindings) names.push_back(binding.name);
  return names;
}

class BuildPackage : public testing::SdkBuild {};

// Each refused count breaks the rule differently: 0 is a multiple of 64 but zero, 63 is no
// multiple, 1536 is 24 * 64 but above the limit, and 65535 is the largest value the type holds. An
// empty phase log proves the check comes before any work.
TEST_F(BuildPackage, RejectsTileCountsBeforeAnyPhase) {
  const std::string message = "invalid package build: tile count must be a nonzero multiple of 64 and at most 1472";
  for (std::uint16_t tiles : {0, 63, 1536, 65535}) {
    PhaseLogCapture capture;
    auto built = build_package(gemm_graph(), config(tiles));
    ASSERT_FALSE(built) << tiles;
    EXPECT_EQ(vez_base::to_display(built.error()), message);
    EXPECT_TRUE(capture.phase_events().empty());
  }
  // Both ends of the accepted range, 64 and 23 * 64 = 1472, go straight to the check, which spares
  // two full builds.
  for (std::uint16_t tiles : {64, 1472}) EXPECT_TRUE(check_tile_count(tiles)) << tiles;
}

TEST_F(BuildPackage, RunsEveryPhaseAndCoversEveryTileOfTheCard) {
  PhaseLogCapture capture;
  auto built = build_package(gemm_graph(), config(64));
  ASSERT_TRUE(built) << vez_base::to_display(built.error());
  EXPECT_EQ(capture.phase_outcomes(), every_phase);
  for (const auto& event : capture.phase_events()) {
    EXPECT_EQ(event["span"]["name"], "vez_codegen.package.phase");
    EXPECT_TRUE(event["fields"]["elapsed_ms"].is_number_unsigned());
  }
  const auto& app = *built;
  // The graph is built for 64 tiles, yet the package must describe all 1472, in physical order, so
  // that an index into `tiles` is also the tile number.
  ASSERT_EQ(app.tiles.size(), 1472u);
  for (std::size_t i = 0; i < app.tiles.size(); ++i) {
    const auto& tile = app.tiles[i];
    ASSERT_EQ(tile.physical_tile, i);
    EXPECT_EQ(tile.entry_address, 0x4C010u);
    EXPECT_EQ(tile.completion_address, 0x58000u);
    EXPECT_EQ(tile.segments.front().address, 0x4C010u);
    // The last segment covers the start of the runtime state: 0x58000 + 0x6E0 = 0x586E0, exactly
    // where the window for standard data begins. Only four bytes of content are stored for it.
    EXPECT_EQ(tile.segments.back(), (vez_package::Segment{0x58000, 0x6E0, {0, 0, 0, 0}, 3}));
    // The tile loader streams no further than this.
    for (const auto& segment : tile.segments) EXPECT_LE(segment.address + segment.memory_size, 0xE7BB0u);
  }
  EXPECT_EQ(binding_names(app.inputs), std::vector<std::string>{"x"});
  EXPECT_EQ(binding_names(app.weights), std::vector<std::string>{"w"});
  EXPECT_EQ(binding_names(app.outputs), (std::vector<std::string>{"output.0", "completion"}));
  // The completion output is the four bytes at 0x58000, the same address as each tile's
  // `completion_address`, and it comes last among the outputs.
  EXPECT_EQ(app.outputs.back(), (vez_package::Binding{"completion", "u32", {1}, {{0, 0x58000, 0, 4}}}));
  EXPECT_EQ(app.entry_points, (std::vector<vez_package::EntryPoint>{{"run", 0, 0}}));
  EXPECT_TRUE(app.profile_tiles.empty());
  bool support_event = false;
  for (const auto& line : capture.lines()) support_event |= line["fields"]["message"] == "allocated package support memory";
  EXPECT_TRUE(support_event);
}

// Counts exact matches of the whole message, each comparison adding 0 or 1.
std::size_t count_messages(const PhaseLogCapture& capture, std::string_view message) {
  std::size_t count = 0;
  for (const auto& line : capture.lines()) count += line["fields"]["message"] == message;
  return count;
}

// An entry whose object is another entry's (a sound VEZ object, so it passes the cache's
// inspection) fails the link; the build rebuilds its objects once and succeeds, and the cache is
// sound again: the next build is all hits. Which entry is spoiled, and with whose object, varies.
TEST_F(BuildPackage, ACachedObjectThatFailsToLinkIsRebuiltOnce) {
  // The choice follows gtest's seed, so the same seed draws the same numbers again.
  std::mt19937 random(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  auto first = build_package(gemm_graph(), config(64));
  ASSERT_TRUE(first) << vez_base::to_display(first.error());
  std::vector<std::filesystem::path> objects;
  for (const auto& entry : std::filesystem::directory_iterator(scratch_ / "cache")) {
    objects.push_back(entry.path() / "kernel.o");
  }
  // Directory iteration has no specified order; without sorting, the same seed could pick
  // different entries.
  std::sort(objects.begin(), objects.end());
  // With fewer than two objects there is no donor, and the remainder by `objects.size() - 1` below
  // would divide by zero.
  ASSERT_GE(objects.size(), 2u);
  const std::size_t spoiled = random() % objects.size();
  // The offset from the spoiled entry lies between 1 and size - 1, so the donor is never the
  // spoiled entry itself. With 5 objects, entry 3 spoiled and a draw of 2, the donor is (3 + 1 +
  // 2) % 5 = 1.
  const std::size_t donor = (spoiled + 1 + random() % (objects.size() - 1)) % objects.size();
  // Must be read before the copy overwrites it; the bytes are compared again after the rebuild.
  const auto original = vez_elf::read_whole_file(objects[spoiled]).value();
  std::filesystem::copy_file(objects[donor], objects[spoiled], std::filesystem::copy_options::overwrite_existing);
  {
    PhaseLogCapture capture;
    auto second = build_package(gemm_graph(), config(64));
    ASSERT_TRUE(second) << vez_base::to_display(second.error());
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(count_messages(capture, "cached kernel objects failed to link; rebuilding them"), 1u);
  }
  EXPECT_EQ(vez_elf::read_whole_file(objects[spoiled]).value(), original);
  PhaseLogCapture capture;
  ASSERT_TRUE(build_package(gemm_graph(), config(64)));
  EXPECT_EQ(count_messages(capture, "cached kernel objects failed to link; rebuilding them"), 0u);
  EXPECT_EQ(count_messages(capture, "compiling kernel"), 0u);
}

TEST_F(BuildPackage, ProfilingAddsCycleOutputsButNeverToADiagnosticBuild) {
  auto profiled = build_package(gemm_graph(), config(64, true));
  ASSERT_TRUE(profiled) << vez_base::to_display(profiled.error());
  // The profile outputs sit between the graph's output and `completion`, which stays last.
  EXPECT_EQ(binding_names(profiled->outputs),
            (std::vector<std::string>{"output.0", "profile.start-cycle", "profile.cycles", "profile.end-cycle",
                                      "completion"}));
  EXPECT_FALSE(profiled->profile_tiles.empty());

  // Profiling is requested here too, so the missing cycle outputs show that the diagnostic build
  // overrides the setting.
  auto diagnostic = build_diagnostic_package(gemm_graph(), config(64, true));
  ASSERT_TRUE(diagnostic) << vez_base::to_display(diagnostic.error());
  EXPECT_EQ(binding_names(diagnostic->application.outputs), (std::vector<std::string>{"output.0", "completion"}));
  EXPECT_TRUE(diagnostic->application.profile_tiles.empty());
  ASSERT_EQ(diagnostic->inputs.size(), 2u);
  EXPECT_EQ(diagnostic->inputs[0].name, "x");
  EXPECT_EQ(diagnostic->inputs[0].shape, (std::vector<std::uint32_t>{256, 256}));
  EXPECT_FALSE(diagnostic->inputs[0].shards.empty());
  ASSERT_EQ(diagnostic->checkpoints.size(), 1u);
  EXPECT_EQ(diagnostic->checkpoints[0].operation, 0u);
  EXPECT_EQ(diagnostic->checkpoints[0].breakpoint, 0u);
  EXPECT_FALSE(diagnostic->checkpoints[0].tensors[0].name.has_value());
}

TEST_F(BuildPackage, AFailingPhaseLogsItsFailureAndEndsTheBuild) {
  PackageConfig missing_kernels = config(64);
  missing_kernels.kernel_dir = scratch_;
  PhaseLogCapture capture;
  auto built = build_package(gemm_graph(), missing_kernels);
  ASSERT_FALSE(built);
  EXPECT_TRUE(std::holds_alternative<PackageBuildError::Elf>(built.error())) << vez_base::to_display(built.error());
  auto outcomes = capture.phase_outcomes();
  // `compile_kernels` is the fifth phase in `every_phase`: four phases finish, the fifth is
  // recorded with a trailing `!`, and nothing follows it.
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_EQ(outcomes.back(), "compile_kernels!");
}

}  // namespace
}  // namespace vez_codegen::package
