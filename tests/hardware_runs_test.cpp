// Whole runs on the simulated card through the real binary and the stand-in SDK: the reset and
// retry after a device timeout, and the workloads' report lines at the card's full tile count.
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>

#include "hardware_run_fixture.hpp"
#include "sim/sdk/lib/card_state_file.hpp"
#include "vez_base/format.hpp"
#include "vez_package/field_codec.hpp"
#include "vez_package/message_io.hpp"
#include "vez_package/profile.capnp.h"
#include "vez_package/profile_report.hpp"

namespace tovarin_tests {
namespace {

TEST(HardwareRuns, AWedgedCardIsResetOnceAndTheSecondAttemptPasses) {
  Scratch scratch;
  std::ofstream(scratch.root() / "card_state") << vez_sim::card_state_text("wedged");
  Outcome run = run_tovarin(scratch.args("diagnostic", "sim:"), scratch.environment(), scratch.root());
  EXPECT_EQ(run.status, 0) << run.err;
  const auto warnings = events(run.out, "WARN");
  ASSERT_EQ(warnings.size(), 1u) << run.out;
  EXPECT_EQ(warnings[0]["message"], "device timed out; resetting and retrying once");
  EXPECT_EQ(report_lines(run.out),
            "package=" + (scratch.root() / "diagnostic.vezexe").string() + " tiles=1472 hardwareTest=PASS\n");
  EXPECT_FALSE(fs::exists(scratch.root() / "card_state"));
}

TEST(HardwareRuns, TwoTimeoutsEndTheRunAfterOneReset) {
  Scratch scratch;
  Outcome run = run_tovarin(scratch.args("diagnostic", "sim:stuck-batch=1"), scratch.environment(), scratch.root());
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(events(run.out, "WARN").size(), 1u);
  EXPECT_TRUE(run.err.starts_with("Error: hardware execution failed after vez-reset -m\n\nCaused by:\n    0: driver "
                                  "error: device timeout: bootloader batch 1"))
      << run.err;
  EXPECT_EQ(report_lines(run.out), "");
}

// The stress package of each seed passes every on-tile check of every received word.
TEST(HardwareRuns, ExchangeStressPassesWithTheDefaultSeedAndThreeOthers) {
  Scratch scratch;
  for (const char* seed : {"", "1", "42", "18446744073709551615"}) {
    Args extra;
    if (*seed) extra = {"--exchange-seed", seed};
    Outcome run = run_tovarin(scratch.args("exchange-stress", "sim:", extra), scratch.environment(), scratch.root());
    ASSERT_EQ(run.status, 0) << seed << ": " << run.err;
    const std::string hex = *seed ? hex_of(std::stoull(seed)) : "0x4950553231000001";
    EXPECT_NE(run.err.find("exchangeStress seed=" + hex + " cases=128 transfers="), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" activeTiles=64 maxWords=256 maxComputeDelay=2048\n"), std::string::npos) << run.err;
    EXPECT_EQ(report_lines(run.out), "package=" + (scratch.root() / "exchange-stress.vezexe").string() + " seed=" +
                                         hex + " exchangeCases=128 hardwareTest=PASS\n");
  }
}

// Each run builds its package, loads it on a fresh card, runs it and checks the numbers; poison
// fills every tile page first, so no result may depend on memory the program never wrote.
TEST(HardwareRuns, SmokeWorkloadsPassTheirChecksOnTheWholeCard) {
  struct Case {
    std::string workload;
    std::string line_start;
  };
  const Case cases[] = {
      {"mlp-smoke", "mlpNumericalChecks="},
      {"attention-smoke", "attentionNumericalChecks=816 "},
  };
  for (const auto& c : cases) {
    for (const char* device : {"sim:", "sim:poison"}) {
      Scratch scratch;
      Outcome run = run_tovarin(scratch.args(c.workload, device), scratch.environment(), scratch.root());
      EXPECT_EQ(run.status, 0) << c.workload << " " << device << ": " << run.err;
      const std::string lines = report_lines(run.out);
      EXPECT_TRUE(lines.starts_with(c.line_start)) << lines;
      EXPECT_NE(lines.find(" numericalTest=PASS\npackage="), std::string::npos) << lines;
      EXPECT_TRUE(lines.ends_with(" tiles=1472 hardwareTest=PASS\n")) << lines;
    }
  }
}

// gemm-smoke on the whole card; batched-gemm-smoke at 512 execution tiles, the most at which it
// fits (the package still holds every tile's image): its [3, T, 64·T] F16 output takes 384·T
// bytes a tile, so that with its operands and the package support reservation no plan fits from
// 1088 tiles up, and placement refuses the plans chosen from 576 to 1024.
TEST(HardwareRunsSlow, GemmSmokesPassTheirChecks) {
  struct Case {
    const char* workload;
    Args extra;
  };
  for (const Case& c : {Case{"gemm-smoke", {}}, Case{"batched-gemm-smoke", {"--tiles", "512"}}}) {
    Scratch scratch;
    Outcome run = run_tovarin(scratch.args(c.workload, "sim:", c.extra), scratch.environment(), scratch.root());
    EXPECT_EQ(run.status, 0) << c.workload << ": " << run.err;
    const std::string lines = report_lines(run.out);
    EXPECT_TRUE(lines.starts_with("gemmNumericalChecks=")) << lines;
    EXPECT_NE(lines.find(" numericalTest=PASS\npackage="), std::string::npos) << lines;
    EXPECT_TRUE(lines.ends_with(" tiles=1472 hardwareTest=PASS\n")) << lines;
  }
}

// Every checkpoint of a diagnostic run prints its line, in order, before the PASS lines.
void expect_diagnostic_run_passes_every_checkpoint(const char* workload, Args extra = {}) {
  Scratch scratch;
  extra.push_back("--diagnostic-run");
  Outcome run = run_tovarin(scratch.args(workload, "sim:", extra), scratch.environment(), scratch.root());
  EXPECT_EQ(run.status, 0) << workload << ": " << run.err;
  std::istringstream lines(report_lines(run.out));
  std::string line;
  std::size_t checkpoints = 0;
  while (std::getline(lines, line) && line.starts_with("checkpoint=")) {
    EXPECT_TRUE(line.starts_with("checkpoint=" + std::to_string(checkpoints++) + " operation=")) << line;
  }
  EXPECT_GT(checkpoints, 0u) << workload;
  EXPECT_TRUE(line.starts_with("diagnosticCheckpoints=" + std::to_string(checkpoints) + " sampleLimit=") &&
              line.ends_with(" numericalTest=PASS"))
      << workload << ": " << line;
  std::getline(lines, line);
  EXPECT_TRUE(line.ends_with(" tiles=1472 hardwareTest=PASS")) << workload << ": " << line;
}

TEST(HardwareRuns, DiagnosticRunsPassEveryCheckpoint) {
  for (const char* workload : {"mlp-smoke", "attention-smoke"}) expect_diagnostic_run_passes_every_checkpoint(workload);
}

// gemm-smoke's build alone takes most of 20 s.
TEST(HardwareRunsSlow, GemmSmokeDiagnosticRunPassesEveryCheckpoint) {
  expect_diagnostic_run_passes_every_checkpoint("gemm-smoke");
}

// Random inputs reach every element, unlike the benchmarks' own checks, whose uniform inputs
// make attention blind to wrong keys. About 10 s each.
TEST(HardwareRunsSlow, SiglipBenchmarkDiagnosticRunsPassEveryCheckpoint) {
  expect_diagnostic_run_passes_every_checkpoint("siglip-attention-benchmark");
  expect_diagnostic_run_passes_every_checkpoint("siglip-mlp-benchmark");
  expect_diagnostic_run_passes_every_checkpoint("siglip-mlp-benchmark", {"--mlp-blocks", "2"});
}

// The canonical benchmark at its defaults (batch 4 on the whole card), whose plan must keep the
// standard tensors live at once and its exchange rows inside the standard window. With two blocks,
// the body's best plan needs more rows than the window holds to bring each block's output back to
// the next block's layout, and the repeat takes a later plan of its body.
TEST(HardwareRunsSlow, SiglipMlpBenchmarkBuildsAndMeasuresAtItsDefaults) {
  struct Case {
    Args extra;
    const char* workload_line;
  };
  for (const Case& c : {Case{{}, "workload=siglip-mlp-f16-b4-t729-d1152-h4304-n1 benchmark=siglip-mlp-f16 batch=4 "},
                        Case{{"--mlp-blocks", "2"},
                             "workload=siglip-mlp-f16-b4-t729-d1152-h4304-n2 benchmark=siglip-mlp-f16 batch=4 "}}) {
    Scratch scratch;
    Outcome run =
        run_tovarin(scratch.args("siglip-mlp-benchmark", "sim:", c.extra), scratch.environment(), scratch.root());
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string lines = report_lines(run.out);
    EXPECT_TRUE(lines.starts_with(c.workload_line)) << lines;
    EXPECT_NE(lines.find(" maximumAbsoluteError="), std::string::npos) << lines;
    EXPECT_EQ(lines.find(" cycles=0 "), std::string::npos) << lines;
    EXPECT_TRUE(lines.ends_with(" tiles=1472 hardwareTest=PASS\n")) << lines;
  }
}

// The profile file as an analysis tool reads it: its version, the clock frequency (the word the
// report calls its tile count), and the profiled tiles with their samples.
struct ProfileFile {
  std::uint32_t version = 0;
  vez_package::ProfileReport report;
};

ProfileFile read_profile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto frame = vez_package::detail::check_frame(bytes);
  if (!frame) throw std::runtime_error(vez_base::to_display(frame.error()));
  auto buffer = vez_package::detail::WordBuffer::aligned(bytes);
  capnp::FlatArrayMessageReader reader(kj::arrayPtr(buffer.words(), frame->message_bytes / 8),
                                       vez_package::detail::reader_options(frame->segment_words));
  auto root = reader.getRoot<vez_package::schema::Profile>();
  ProfileFile file{root.getVersion(), {{}, root.getTileCount()}};
  for (auto tile : root.getTiles()) {
    vez_package::TileProfile profile{tile.getTile(), {}};
    for (auto sample : tile.getSamples()) {
      auto step = vez_package::detail::read_step(sample.getStep());
      if (!step) throw std::runtime_error(vez_base::to_display(step.error()));
      profile.samples.push_back({*step, sample.getStartCycle(), sample.getEndCycle()});
    }
    file.report.tiles.push_back(std::move(profile));
  }
  return file;
}

TEST(HardwareRuns, GemmBenchmarkMeasuresCyclesAndWritesItsProfile) {
  Scratch scratch;
  const fs::path profile = scratch.root() / "gemm.profile";
  Outcome run = run_tovarin(scratch.args("gemm-benchmark", "sim:", {"--profile-output", profile.string()}),
                            scratch.environment(), scratch.root());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string lines = report_lines(run.out);
  EXPECT_TRUE(lines.starts_with("profile=" + profile.string() + " tiles=1472 samples=")) << lines;
  EXPECT_NE(lines.find(" benchmark=gemm-f16 "), std::string::npos) << lines;
  EXPECT_NE(lines.find(" cycles="), std::string::npos) << lines;
  EXPECT_EQ(lines.find(" cycles=0 "), std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with(" tiles=1472 hardwareTest=PASS\n")) << lines;

  const ProfileFile file = read_profile(profile);
  EXPECT_EQ(file.version, vez_package::profile_format_version);
  EXPECT_EQ(file.report.tile_count, 1'500'000'000u);  // --clock-hz's default
  ASSERT_FALSE(file.report.tiles.empty());
  std::size_t samples = 0;
  for (const auto& tile : file.report.tiles) {
    EXPECT_LT(tile.tile, 1472u);
    for (const auto& sample : tile.samples) {
      EXPECT_LE(sample.start_cycle, sample.end_cycle) << "tile " << tile.tile << " step " << sample.step.name;
    }
    samples += tile.samples.size();
  }
  EXPECT_NE(lines.find(" samples=" + std::to_string(samples) + "\n"), std::string::npos) << lines;
}

TEST(HardwareRuns, SiglipAttentionBenchmarkPassesItsCheck) {
  Scratch scratch;
  Outcome run = run_tovarin(scratch.args("siglip-attention-benchmark", "sim:"), scratch.environment(), scratch.root());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string lines = report_lines(run.out);
  EXPECT_TRUE(lines.starts_with("attentionNumericalChecks=")) << lines;
  EXPECT_NE(lines.find(" numericalTest=PASS\npackage="), std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with(" tiles=1472 hardwareTest=PASS\n")) << lines;
}

// Two batches of the canonical shape build at once, with a profile.
TEST(HardwareRuns, SiglipMlpBenchmarkMeasuresCyclesAndWritesItsProfile) {
  Scratch scratch;
  const fs::path profile = scratch.root() / "mlp.profile";
  Outcome run = run_tovarin(
      scratch.args("siglip-mlp-benchmark", "sim:", {"--mlp-batch", "2", "--profile-output", profile.string()}),
      scratch.environment(), scratch.root());
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string lines = report_lines(run.out);
  EXPECT_TRUE(lines.starts_with("profile=" + profile.string() + " tiles=1472 samples=")) << lines;
  EXPECT_NE(lines.find("\nworkload=siglip-mlp-f16-b2-t729-d1152-h4304-n1 benchmark=siglip-mlp-f16 batch=2 "),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" cycles="), std::string::npos) << lines;
  EXPECT_EQ(lines.find(" cycles=0 "), std::string::npos) << lines;
  EXPECT_TRUE(lines.ends_with(" tiles=1472 hardwareTest=PASS\n")) << lines;
  EXPECT_FALSE(read_profile(profile).report.tiles.empty());
}

}  // namespace
}  // namespace tovarin_tests
