/*
 * Runs the host sequence against a test rig whose card answers requests and holds registers that a
 * test can set beforehand. Presetting the tile's status to 1 makes it count as not halted, which
 * gives the diagnostics a known text to look for. Each failure is provoked at a different step,
 * and the tests check where its dump ends up: on standard error under the name of the failed step,
 * or inside the error chain.
 */
#include "tovarin/host_run.hpp"

#include <gtest/gtest.h>

#include "vez_driver/requests.hpp"
#include "vez_driver/testing/rig.hpp"

namespace tovarin {
namespace {

using vez_package::HostCall;
using vez_package::HostSlice;

constexpr std::uint16_t tile = 3;
// For tile 3 this is 0x30000 + 192 = 0x300c0.
constexpr std::uint32_t status_register = 0x30000 + 64 * tile;

// One tile; a "run" call with one input batch and one output batch on a data page.
vez_package::Application one_tile_package(bool with_run_call) {
  // The weights stay empty, so no "initialize" call is made and the package needs to describe
  // none.
  vez_package::Application package;
  package.tiles.push_back({.physical_tile = tile});
  auto& exchange = package.host_exchange;
  exchange.command_page = 0;
  exchange.command_offset = 8;
  // Page 0 carries the command and page 1 the data. Both slices of the call name page 1 and a
  // length of 4, which matches the four input bytes in `run_on` and the output size expected at
  // the end.
  exchange.pages = {{0, 4096}, {1, 4096}};
  exchange.attach = {0, 1};
  // Left out, the session can still start, but looking up "run" fails.
  if (with_run_call) {
    HostCall run;
    run.name = "run";
    run.command = 0xC0DE;
    run.phases = 3;
    run.inputs = {HostSlice{1, 0, 0, 4}};
    run.outputs = {HostSlice{1, 64, 0, 4}};
    run.input_batch_ends = {1};
    run.output_batch_ends = {1};
    exchange.calls.push_back(run);
  }
  return package;
}

struct Outcome {
  std::expected<std::vector<std::uint8_t>, Error> result;
  std::string stderr_text;
};

Outcome run_on(vez_driver::testing::Rig& rig, const vez_package::Application& package) {
  const std::vector<std::uint8_t> input{1, 2, 3, 4};
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this call alone, so text written while the rig is set up
  // does not count.
  auto result = run_initialized_program(rig.device, package, {}, input, 0);
  return {std::move(result), ::testing::internal::GetCapturedStderr()};
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One tile with status 1 gives a one in the second place of the counts and the pair (3, 1). The
// text stops inside the context, whose remaining values the tests leave open.
const std::string stopped_tile_summary = "counts=[0, 1, 0, 0] firstUnexpected=[(3, 1)] contexts=[(3, 1, ";

TEST(HostRun, FailedStartWritesOneStartDumpAndReturnsTheDriverError) {
  auto rig = vez_driver::testing::make_rig();
  vez_driver::testing::answer_like_a_card(*rig.card);
  rig.card->registers[status_register] = 1;
  // Attaching the host buffer belongs to the session's start, so this error ends the run before
  // any call is made.
  rig.card->fail_ioctl(vez_driver::request::attach_host_buffer, EIO);
  auto outcome = run_on(rig, one_tile_package(true));
  ASSERT_FALSE(outcome.result);
  EXPECT_TRUE(outcome.result.error().find<vez_driver::DriverError>());
  EXPECT_EQ(occurrences(outcome.stderr_text, "startFailureDiagnostics=" + stopped_tile_summary), 1u);
  EXPECT_EQ(occurrences(outcome.stderr_text, "runFailureDiagnostics="), 0u);
  EXPECT_EQ(outcome.stderr_text.back(), '\n');
}

TEST(HostRun, FailedRunCallWritesARunDump) {
  auto rig = vez_driver::testing::make_rig();
  vez_driver::testing::answer_like_a_card(*rig.card);
  rig.card->registers[status_register] = 1;
  // The start succeeds here, so only the dump named after the run may appear.
  auto outcome = run_on(rig, one_tile_package(false));
  ASSERT_FALSE(outcome.result);
  EXPECT_EQ(outcome.result.error().message(), "invalid device data: unknown host call run");
  EXPECT_EQ(occurrences(outcome.stderr_text, "runFailureDiagnostics=" + stopped_tile_summary), 1u);
  EXPECT_EQ(occurrences(outcome.stderr_text, "startFailureDiagnostics="), 0u);
}

TEST(HostRun, FailedCompletionCarriesItsDumpAsContextAndWritesNothing) {
  auto rig = vez_driver::testing::make_rig();
  vez_driver::testing::answer_like_a_card(*rig.card);
  rig.card->registers[status_register] = 1;
  auto outcome = run_on(rig, one_tile_package(true));
  ASSERT_FALSE(outcome.result);
  const auto& chain = outcome.result.error().chain();
  // Two links: the dump as context outside, the failed wait inside. The dump's counts agree with
  // those of the wait because both see the same preset status.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_TRUE(chain[0].message.starts_with("deviceFailureDiagnostics=" + stopped_tile_summary)) << chain[0].message;
  EXPECT_EQ(chain[1].message, "supervisors did not halt: counts=[0, 1, 0, 0] firstUnexpected=[(3, 1)]");
  EXPECT_EQ(outcome.stderr_text, "");
  // The completion mark went to 0x3030 once the run call was through.
  EXPECT_GE(rig.card->count(vez_driver::testing::Access::Kind::write, 0x3030), 1u);
}

TEST(HostRun, HaltedTilesGiveTheCollectedOutput) {
  auto rig = vez_driver::testing::make_rig();
  vez_driver::testing::answer_like_a_card(*rig.card);
  // No status is preset, so the wait succeeds and the four bytes of the output slice are
  // collected.
  auto outcome = run_on(rig, one_tile_package(true));
  ASSERT_TRUE(outcome.result) << outcome.result.error().report();
  EXPECT_EQ(outcome.result->size(), 4u);
  EXPECT_EQ(outcome.stderr_text, "");
}

}  // namespace
}  // namespace tovarin
