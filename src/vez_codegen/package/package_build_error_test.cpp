/*
 * Checks the text of wrapped errors, the absent source of `Invalid`, and the log event that
 * build_phase writes for a phase that succeeds and for one that fails. The events are read back as
 * parsed JSON from a capture object that is set up before the phases run.
 */
#include "vez_codegen/package/package_build_error.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "vez_base/format.hpp"
#include "vez_codegen/package/phase_log_capture.hpp"

namespace vez_codegen::package {
namespace {

TEST(PackageBuildError, MessagesWrapTheInnerErrorsText) {
  struct Case {
    PackageBuildError error;
    std::string message;
  };
  // The last case goes through the converting constructor, so a memory layout error is expected
  // under the `Invalid` prefix.
  const Case cases[] = {
      {invalid("exchange row size overflow"), "invalid package build: exchange row size overflow"},
      {PackageBuildError::Elf{vez_elf::ElfError::link("undefined symbol x")},
       "ELF processing failed: " + vez_base::to_display(vez_elf::ElfError::link("undefined symbol x"))},
      {PackageBuildError::Exchange{vez_exchange::ExchangeError::Tile{1472}},
       "exchange encoding failed: logical tile 1472 is out of range"},
      {PackageBuildError::Integer{}, "integer conversion failed: out of range integral type conversion attempted"},
      {PackageBuildError::Io{std::make_error_code(std::errc::no_such_file_or_directory)},
       "I/O error: No such file or directory"},
      {memory::MemoryLayoutError{memory::MemoryLayoutError::Overlap{"host exchange aperture", 0x50000, 0x54000}},
       "invalid package build: tile-memory region host exchange aperture at 0x50000..0x54000 overlaps another "
       "allocation"},
  };
  for (const auto& c : cases) EXPECT_EQ(vez_base::to_display(c.error), c.message);
  EXPECT_FALSE(error_source(invalid("x")).has_value());
  // Case 2 is the exchange error: its source is the same message without the prefix.
  EXPECT_EQ(error_source(cases[2].error), "logical tile 1472 is out of range");
  EXPECT_EQ(vez_base::to_debug(invalid("x")), "Invalid(\"x\")");
}

TEST(BuildPhase, LogsOneFinishedEventOnEitherOutcome) {
  testing::PhaseLogCapture capture;
  auto fast = build_phase("lower_mid", [] { return std::expected<int, PackageBuildError>(7); });
  auto slow = build_phase("plan_kernels", []() -> std::expected<int, PackageBuildError> {
    // sleep_for waits at least this long, and the log cuts to whole milliseconds, so 12 is the
    // lowest value the event can hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(12));
    return std::unexpected(invalid("no"));
  });
  ASSERT_EQ(fast, 7);
  ASSERT_EQ(slow.error(), invalid("no"));
  const auto events = capture.phase_events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["target"], "vez_codegen::package");
  EXPECT_EQ(events[0]["level"], "INFO");
  EXPECT_EQ(events[0]["span"]["name"], "vez_codegen.package.phase");
  EXPECT_EQ(events[0]["span"]["phase"], "lower_mid");
  // A phase that just returns a constant takes less than a millisecond, which is cut to 0.
  EXPECT_EQ(events[0]["fields"]["elapsed_ms"], 0);
  EXPECT_EQ(events[0]["fields"]["success"], true);
  EXPECT_EQ(events[1]["fields"]["phase"], "plan_kernels");
  EXPECT_GE(events[1]["fields"]["elapsed_ms"].get<int>(), 12);
  EXPECT_EQ(events[1]["fields"]["success"], false);
}

}  // namespace
}  // namespace vez_codegen::package
