// The hardware attempt on the simulated card: load, completion polling, and the reset-and-retry
// around a device timeout, with a stand-in reset tool that records its runs.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/card/capture.hpp"
#include "sim/card/registration.hpp"
#include "sim/card/tile_image_fixture.hpp"
#include "sim/sdk/lib/card_state_file.hpp"
#include "sim/sdk/lib/tools.hpp"
#include "tovarin/completion.hpp"
#include "tovarin/graph_attempt.hpp"
#include "tovarin/hardware_attempt.hpp"

namespace tovarin {
namespace {

using vez_sim::testing::TileProgram;

// Googletest builds a new fixture for each test, so each one starts with its own fake SDK folder,
// capture and bootloader bytes. The process id in the folder's name keeps test processes that run
// side by side apart.
class CardAttemptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vez_sim::register_simulated_card();
    sdk_ = std::filesystem::temp_directory_path() / ("tovarin_attempt_" + std::to_string(getpid()));
    std::filesystem::create_directories(sdk_ / "bin");
    state_ = sdk_ / "card_state";
    // Only a run of the reset tool creates this file, so until then it does not exist.
    runs_ = sdk_ / "reset_runs";
    // Records each run and clears the card's state file, as the SDK's tool does.
    std::ofstream tool(sdk_ / "bin/vez-reset");
    // The log's path is written into the script here, but the state file's path is read from the
    // environment when the script runs, so the tool has to inherit the variable set below.
    tool << "#!/bin/sh\necho \"$1\" >> '" << runs_.string() << "'\nrm -f \"$VEZ_SIM_CARD_STATE\"\n";
    // Closing flushes the script to disk, and Linux refuses to execute a file that is still open
    // for writing.
    tool.close();
    // A file made by ofstream has no execute bit, and without one the tool could not be started.
    std::filesystem::permissions(sdk_ / "bin/vez-reset", std::filesystem::perms::owner_all);
    ::setenv(vez_sim::card_state_variable, state_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv(vez_sim::card_state_variable);
    // The next test in this process uses the same path, so a log or card state left here would
    // leak into its counts.
    std::filesystem::remove_all(sdk_);
  }

  // The "diagnostic" workload's attempt: load, then wait for every tile to halt.
  std::expected<void, Error> attempt(std::string_view device, const vez_package::Application& package) {
    // The card lives only as long as this call, so a retry opens and loads from the beginning.
    auto card = open_and_load_once(device, capture_, package, bootloader_, 0);
    if (!card) return std::unexpected(std::move(card.error()));
    return diagnose_completion(*card, package, 0);
  }
  // Counts the runs whose first argument was exactly "-m". A missing log gives no lines and so
  // counts as 0.
  int reset_runs() const {
    std::ifstream in(runs_);
    int lines = 0;
    for (std::string line; std::getline(in, line);) lines += line == "-m";
    return lines;
  }

  std::filesystem::path sdk_, state_, runs_;
  std::vector<std::uint8_t> capture_ = vez_sim::encode_capture(vez_sim::simulated_card_configuration());
  std::vector<std::uint8_t> bootloader_ = vez_sim::testing::bootloader_elf();
};

TEST_F(CardAttemptTest, DiagnosticPackageRunsToItsHalt) {
  for (std::uint32_t tiles : {64u, 1472u}) {
    const auto package = vez_sim::testing::package_of(tiles, TileProgram::halting());
    auto run = attempt("sim:", package);
    // Googletest evaluates the streamed message only when the check fails, so error() is not
    // called on a run that succeeded.
    EXPECT_TRUE(run) << run.error().report();
  }
}

TEST_F(CardAttemptTest, TilesThatDoNotHaltFailTheCompletionWaitWithoutARetry) {
  const auto package = vez_sim::testing::package_of(64, TileProgram::faulting());
  // The attempt is passed as a callable because the retry may have to run it a second time.
  auto run = retry_after_reset(sdk_, [&] { return attempt("sim:", package); });
  ASSERT_FALSE(run);
  // All 64 tiles are counted in the last of the four places, index 3, which is also the second
  // number of each pair. The list of pairs ends after tiles 0 to 15, although all 64 are
  // unexpected.
  EXPECT_EQ(run.error().report(),
            "supervisors did not halt: counts=[0, 0, 0, 64] firstUnexpected=[(0, 3), (1, 3), (2, 3), (3, 3), (4, 3), "
            "(5, 3), (6, 3), (7, 3), (8, 3), (9, 3), (10, 3), (11, 3), (12, 3), (13, 3), (14, 3), (15, 3)] "
            "firstStopped=(0, 3, Ok(" + std::to_string(vez_sim::testing::image_address + 12) + "))");
  EXPECT_EQ(reset_runs(), 0);
}

TEST_F(CardAttemptTest, StuckBatchIsResetOnceAndNamedWithItsStep) {
  const auto package = vez_sim::testing::package_of(128, TileProgram::halting());
  // The fault is part of the device name, which the reset tool does not touch, so the second
  // attempt hits it again and the retry ends in failure.
  auto run = retry_after_reset(sdk_, [&] { return attempt("sim:stuck-batch=1", package); });
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().report(),
            "hardware execution failed after vez-reset -m\n\nCaused by:\n"
            "    0: driver error: device timeout: bootloader batch 1: HSP register 0x302c: expected 0, "
            "observed 1\n"
            "    1: device timeout: bootloader batch 1: HSP register 0x302c: expected 0, observed 1");
  // One run shows that the failure of the second attempt does not lead to another reset.
  EXPECT_EQ(reset_runs(), 1);
}

TEST_F(CardAttemptTest, WedgedCardPassesAfterTheReset) {
  // Here the fault is in the state file, which the tool deletes, so the second attempt finds it
  // gone. The temporary stream closes at the end of the statement, before the attempt begins.
  std::ofstream(state_) << vez_sim::card_state_text("wedged");
  const auto package = vez_sim::testing::package_of(64, TileProgram::halting());
  auto run = retry_after_reset(sdk_, [&] { return attempt("sim:", package); });
  EXPECT_TRUE(run) << run.error().report();
  EXPECT_EQ(reset_runs(), 1);
}


// What only made the package is let go once the package is on the card, each time it gets there,
// and before the card's work starts; an attempt whose load fails never gets there.
TEST_F(CardAttemptTest, TheBuildIsLetGoOnlyOnceThePackageIsOnTheCard) {
  struct Case {
    const char* device;
    std::uint32_t tiles;
    bool wedged;
    // How often the release callback should run, counted over both attempts.
    int loads;
  };
  // The wedged card expects 1 and not 2, because its first attempt fails before the package is
  // loaded. The stuck batch fails both loads and expects 0.
  for (const Case& c : {Case{"sim:", 64, false, 1}, Case{"sim:", 1472, true, 1},
                        Case{"sim:stuck-batch=1", 128, false, 0}}) {
    std::filesystem::remove(state_);
    if (c.wedged) std::ofstream(state_) << vez_sim::card_state_text("wedged");
    Arguments arguments;
    arguments.sdk = sdk_;
    arguments.device = c.device;
    arguments.package = "/tmp/g.vezexe";
    arguments.timeout_seconds = 10;
    const RunValues values{static_cast<std::uint16_t>(c.tiles), 0, 0, {}, {}};
    const auto package = vez_sim::testing::package_of(c.tiles, TileProgram::halting());
    vez_base::BackgroundRelease release;
    int loads = 0;
    std::vector<int> loads_seen_by_steps;
    ::testing::internal::CaptureStdout();
    auto run = run_graph_on_card(arguments, values, package, capture_, bootloader_, PlannedBindings{}, release,
                                 [&] { ++loads; }, [&](const vez_driver::Device& device) {
                                   // Keeps the count as it stood when the card's work began. A 1
                                   // here proves that the release came first.
                                   loads_seen_by_steps.push_back(loads);
                                   return diagnose_completion(device, package, 0);
                                 });
    // Capturing ends before the checks, since googletest allows one stdout capture at a time and
    // the next case starts another.
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(loads, c.loads) << c.device;
    EXPECT_EQ(run.has_value(), c.loads == 1) << c.device << (run ? "" : run.error().report());
    if (c.loads == 1) {
      EXPECT_EQ(loads_seen_by_steps, std::vector<int>{1}) << c.device;
      EXPECT_EQ(out, "package=/tmp/g.vezexe tiles=" + std::to_string(c.tiles) + " hardwareTest=PASS\n");
    } else {
      EXPECT_TRUE(loads_seen_by_steps.empty()) << c.device;
    }
  }
}

}  // namespace
}  // namespace tovarin

namespace tovarin {
namespace {

TEST_F(CardAttemptTest, SelfStartingPackagesLoadWithMarkZeroAndReportWhereTheyStopped) {
  // This entry point takes file paths where the other attempts take bytes, so the fixture's data
  // is written out first. Building the string from iterators keeps any zero bytes.
  std::ofstream(sdk_ / "capture") << std::string(capture_.begin(), capture_.end());
  std::ofstream(sdk_ / "bootloader") << std::string(bootloader_.begin(), bootloader_.end());
  auto package = vez_sim::testing::package_of(64, TileProgram::halting());
  package.host_exchange.startup_mark = 77;  // not used: such a package always loads with mark 0
  auto context = [](const vez_driver::Device&) { return std::string("random exchange failure; stoppedRows=[]"); };
  auto run = [&](const vez_package::Application& application) {
    ::testing::internal::CaptureStdout();
    auto result = run_exchange_stress_on_card(sdk_, "sim:", sdk_ / "capture", sdk_ / "bootloader", "/tmp/s.vezexe", 0,
                                              0x4950553231000001ull, 12, application, context);
    return std::pair{std::move(result), ::testing::internal::GetCapturedStdout()};
  };
  auto [passed, out] = run(package);
  EXPECT_TRUE(passed) << passed.error().report();
  EXPECT_EQ(out, "package=/tmp/s.vezexe seed=0x4950553231000001 exchangeCases=12 hardwareTest=PASS\n");

  auto [failed, nothing] = run(vez_sim::testing::package_of(64, TileProgram::faulting()));
  ASSERT_FALSE(failed);
  // The context text is the outer error and the completion failure its cause, which makes two
  // links.
  EXPECT_EQ(failed.error().chain().size(), 2u);
  EXPECT_EQ(failed.error().message(), "random exchange failure; stoppedRows=[]");
  EXPECT_TRUE(failed.error().chain()[1].message.starts_with("supervisors did not halt: counts=[0, 0, 0, 64]"));
  EXPECT_EQ(nothing, "");
  // Covers both runs: a tile that stops wrongly is not a timeout, so it leads to no reset.
  EXPECT_EQ(reset_runs(), 0);
}

}  // namespace
}  // namespace tovarin
