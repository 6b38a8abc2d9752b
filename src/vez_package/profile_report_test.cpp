/*
 * Checks that counters in an output buffer become the right samples, that broken packages fail
 * with the exact message, and that a written report file reads back equal. profiled_package and
 * runtime_output belong together: the slice offsets in one must agree with the byte positions in
 * the other, so a change to either needs the matching change. The failure cases start from this
 * valid pair and break one thing at a time. The file tests go through real descriptors, a memory
 * file for the round trip and a pipe for the failing write.
 */
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <limits>

#include "vez_package/application.hpp"
#include "vez_package/field_codec.hpp"
#include "vez_package/fixtures_test.hpp"
#include "vez_package/message_io.hpp"
#include "vez_package/profile.capnp.h"

namespace vez_package {
namespace {

// The initialiser follows the field order of ProfileStep: `index` also fills `source`, and the two
// zeros are reserved0 and phase_cycles.
ProfileStep step(std::uint32_t index, std::string name) {
  return ProfileStep{index, index, 0, ProfileStepCategory::work, 0, std::move(name), "gemm", {}, {}};
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  // Lowest byte first, the order in which profile_report loads counters. The vector must already
  // reach `at + 4`, since indexing does not grow it.
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// Output "a" takes bytes [0, 40), "b" none, then the cycle binding with tile 4's counters at
// offset 0 and tile 9's at 16.
Application profiled_package() {
  Application app = Application::default_();
  app.tiles = {fixtures::small_tile(4), fixtures::small_tile(9)};
  // The slices of "a" are listed out of order, so taking the last one's end would give 24 instead
  // of 40. "after" follows the cycle binding and must not shift its start.
  app.outputs = {Binding{"a", "u8", {}, {RegionSlice{4, 0x60000, 24, 16}, RegionSlice{4, 0x61000, 0, 24}}},
                 Binding{"b", "u8", {}, {}},
                 Binding{"profile.cycles", "u32", {}, {RegionSlice{4, 0x62000, 0, 16}, RegionSlice{9, 0x62000, 16, 8}}},
                 Binding{"after", "u8", {}, {RegionSlice{4, 0x63000, 0, 4}}}};
  // Step counts fix the slice sizes above: three steps need 16 bytes, one step needs 8.
  app.profile_tiles = {TileProfilePlan{4, {step(0, "s0"), step(1, "s1"), step(2, "s2")}},
                       TileProfilePlan{9, {step(0, "only")}}};
  return app;
}

std::vector<std::uint8_t> runtime_output() {
  // 40 bytes for "a", 24 for six counters and 4 for "after". The first four counters belong to
  // tile 4, the last two to tile 9.
  std::vector<std::uint8_t> output(40 + 24 + 4, 0);
  const std::uint32_t counters[] = {100, 150, 170, 230, 7, 9};
  for (std::size_t i = 0; i < 6; ++i) put_u32(output, 40 + 4 * i, counters[i]);
  return output;
}

TEST(ProfileReport, PairsEveryTilesCountersWithItsSteps) {
  const Application app = profiled_package();
  auto report = app.profile_report(runtime_output(), 1472);
  ASSERT_TRUE(report) << vez_base::to_display(report.error());
  const auto& plan = app.profile_tiles;
  // Tile 4's four counters make three samples with shared edges. The tile count is passed through
  // as given, not derived from the two profiled tiles.
  const ProfileReport expected{{TileProfile{4,
                                            {CycleSample{plan[0].steps[0], 100, 150}, CycleSample{plan[0].steps[1], 150, 170},
                                             CycleSample{plan[0].steps[2], 170, 230}}},
                                TileProfile{9, {CycleSample{plan[1].steps[0], 7, 9}}}},
                               1472};
  EXPECT_EQ(*report, expected);
}

TEST(ProfileReport, FailsWithoutAFullSliceForEveryPlan) {
  // `change` receives both the package and the buffer, so a case can break either one.
  struct Case {
    const char* name;
    std::function<void(Application&, std::vector<std::uint8_t>&)> change;
    const char* error;
  };
  auto cycles = [](Application& app) -> Binding& { return app.outputs[2]; };
  // profile_report returns at its first failed check, so each case must leave the earlier checks
  // passing. With the output cut to 60 bytes, for example, tile 4's range 40 to 56 still fits and
  // tile 9's, ending at 64, is the one that fails.
  const Case cases[] = {
      {"no cycle binding", [](Application& app, auto&) { app.outputs.erase(app.outputs.begin() + 2); },
       "application has no cycle profile binding"},
      {"cycle binding name differs", [&](Application& app, auto&) { cycles(app).name = "profile.cycles "; },
       "application has no cycle profile binding"},
      {"second plan without a slice", [&](Application& app, auto&) { cycles(app).slices.pop_back(); },
       "cycle profile has no slice for tile 9"},
      {"slice one counter short", [&](Application& app, auto&) { cycles(app).slices[0].size = 12; },
       "cycle profile slice for tile 4 has size 12, expected 16"},
      {"later slice of a tile counts",
       [&](Application& app, auto&) { cycles(app).slices.push_back(RegionSlice{4, 0x64000, 0, 8}); },
       "cycle profile slice for tile 4 has size 8, expected 16"},
      {"counters past the output", [](Application&, auto& output) { output.resize(40 + 24 - 4); },
       "profile binding exceeds runtime output"},
      {"slice offset overflows",
       [&](Application& app, auto&) { cycles(app).slices[1].offset = std::numeric_limits<std::uint64_t>::max() - 8; },
       "profile output range overflow"},
      {"binding sizes overflow",
       [](Application& app, auto&) {
         // This slice's end saturates at the maximum, which still fits when added to a start of 0.
         // Only the one byte of "b" below pushes the running sum over.
         app.outputs[0].slices = {RegionSlice{4, 0x60000, std::numeric_limits<std::uint64_t>::max(), 1}};
         app.outputs[1].slices = {RegionSlice{4, 0x60000, 0, 1}};
       },
       "output binding size overflow"},
  };
  for (const auto& c : cases) {
    // A fresh package and buffer for each case keep one change from leaking into the next.
    Application app = profiled_package();
    auto output = runtime_output();
    c.change(app, output);
    auto report = app.profile_report(output, 1472);
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error(), PackageError::invalid(c.error)) << c.name;
  }
}

TEST(ProfileReport, PackageWithoutPlansStillNeedsTheCycleBinding) {
  Application app = profiled_package();
  app.profile_tiles.clear();
  // An empty buffer is enough, because bounds are tested per plan and there are no plans. The
  // cycle binding is looked up before that loop, so it stays in the package.
  auto report = app.profile_report({}, 64);
  ASSERT_TRUE(report);
  EXPECT_EQ(*report, (ProfileReport{{}, 64}));
}

// The file as an analysis tool sees it.
struct ReadBack {
  // Kept beside the report because ProfileReport has no version field of its own.
  std::uint32_t version;
  ProfileReport report;
};

ReadBack read_report_file(const std::vector<std::uint8_t>& bytes) {
  auto frame = detail::check_frame(bytes);
  if (!frame) throw std::runtime_error(vez_base::to_display(frame.error()));
  // Cap'n Proto reads 8-byte words and needs them aligned, which a byte vector does not promise.
  // The reader refers to this buffer without copying it, so the buffer must outlive the reader.
  auto buffer = detail::WordBuffer::aligned(bytes);
  // The frame gives its length in bytes while the reader takes words, hence the division by 8.
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(buffer.words(), frame->message_bytes / 8),
                                       detail::reader_options(frame->segment_words));
  auto root = reader.getRoot<schema::Profile>();
  ReadBack back{root.getVersion(), {{}, root.getTileCount()}};
  for (auto tile : root.getTiles()) {
    TileProfile profile{tile.getTile(), {}};
    for (auto sample : tile.getSamples()) {
      auto step = detail::read_step(sample.getStep());
      // A helper that returns a value cannot use ASSERT macros, so it throws, which GoogleTest
      // records as a failure of the running test.
      if (!step) throw std::runtime_error(vez_base::to_display(step.error()));
      profile.samples.push_back({*step, sample.getStartCycle(), sample.getEndCycle()});
    }
    back.report.tiles.push_back(std::move(profile));
  }
  return back;
}

TEST(ProfileReport, FileReadsBackAsTheReport) {
  // 0xFFFFFFFF checks that a cycle keeps its full 32 bits, and tile 9 covers an empty sample list.
  ProfileReport report{{TileProfile{4, {CycleSample{fixtures::rich_package().profile_tiles[0].steps[0], 1, 2},
                                        CycleSample{fixtures::rich_package().profile_tiles[0].steps[1], 2, 0xFFFFFFFF}}},
                        TileProfile{9, {}}},
                       1472};
  for (const ProfileReport& written : {report, ProfileReport{{}, 64}}) {
    UniqueFd file = fixtures::memory_file();
    // write() takes the descriptor over and closes it, so a duplicate keeps the memory file alive
    // for reading back.
    const int fd = ::dup(file.get());
    ASSERT_TRUE(written.write(std::move(file)));
    auto bytes = fixtures::file_bytes(fd);
    ::close(fd);
    auto back = read_report_file(bytes);
    // A literal instead of profile_format_version, so that changing the constant fails here.
    EXPECT_EQ(back.version, 4u);
    EXPECT_EQ(back.report, written);
  }
}

TEST(ProfileReport, WriteClosesTheFileAndReportsItsErrors) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  ::close(pipe_fds[0]);
  // With the read end closed, a write raises SIGPIPE, whose default action ends the process before
  // EPIPE could be returned.
  std::signal(SIGPIPE, SIG_IGN);
  auto written = ProfileReport{{}, 1}.write(UniqueFd(pipe_fds[1]));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), PackageError(PackageError::Io{std::error_code(EPIPE, std::system_category())}));
  // fcntl fails on a closed descriptor. This relies on nothing having opened a new one since, as
  // the number could be reused.
  EXPECT_EQ(::fcntl(pipe_fds[1], F_GETFD), -1);  // closed although the write failed
}

}  // namespace
}  // namespace vez_package
