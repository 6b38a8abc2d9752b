/*
 * Drives retry_after_reset without a card. A scripted attempt supplies the outcomes, a temporary
 * SDK folder supplies a shell script in place of the reset tool, and a log subscriber gathers the
 * warnings. The tests then look at what is left behind: how often the attempt was called, which
 * lines the script wrote, and which error chain came back. The folder has to outlive the call,
 * because the tool is started from it and its record is read afterwards.
 */
#include "tovarin/hardware_attempt.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "vez_base/log.hpp"
#include "vez_driver/driver_error.hpp"
#include "vez_runtime/runtime_error.hpp"

namespace tovarin {
namespace {

namespace fs = std::filesystem;
using vez_driver::DriverError;

// An SDK folder whose reset tool records its arguments and ends with `exit_code`.
struct FakeSdk {
  fs::path root;

  // Without an exit code the bin folder stays empty, so starting the tool fails because the file
  // does not exist. The process id and test name in the path keep test processes running side by
  // side apart.
  explicit FakeSdk(std::optional<int> exit_code) {
    root = fs::temp_directory_path() / ("tovarin-sdk-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The script appends to its record, so a folder left by an earlier process with the same id
    // would add false resets.
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    if (!exit_code) return;
    const fs::path tool = root / "bin/vez-reset";
    // Appending gives one line per run, so two resets would read "-m\n-m\n". The stream is a
    // temporary, closed at the end of this statement; Linux refuses to execute a file that is
    // still open for writing.
    std::ofstream(tool) << "#!/bin/sh\necho \"$@\" >> \"" << (root / "resets").string() << "\"\nexit " << *exit_code
                        << "\n";
    fs::permissions(tool, fs::perms::owner_all);
  }
  ~FakeSdk() { fs::remove_all(root); }

  // A tool that never ran leaves no file, and the failed read then gives an empty string.
  std::string resets() const {
    std::ifstream in(root / "resets");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

// The WARN events of target "tovarin" while it lives.
struct WarnCapture {
  std::vector<nlohmann::json> events;
  // Declared after `events` so that it is destroyed first: its callback writes to them through
  // `this`.
  vez_base::log::ScopedSubscriber scope{std::make_shared<vez_base::log::Subscriber>(
      *vez_base::log::Filter::parse("warn"), vez_base::log::Format::json, [this](std::string_view line) {
        auto event = nlohmann::json::parse(line);
        if (event["target"] == "tovarin") events.push_back(event);
      })};
};

// The timeout lies innermost, beneath two contexts and the runtime error's own link, so looking at
// the outermost error alone would miss it.
Error device_timeout() {
  return Error::from(vez_runtime::RuntimeError(DriverError::timeout("host call run phase 3/8: HSP mark 1")))
      .context("run workload")
      .context("attempt one");
}

// An attempt that answers from a list, one result a call.
struct ScriptedAttempt {
  std::vector<std::expected<void, Error>> results;
  std::size_t calls = 0;
  Attempt attempt() {
    // Calls are counted in the struct, so copies of the function share one count. An attempt
    // beyond the script makes `at` throw instead of reading past the end.
    return [this]() -> std::expected<void, Error> { return results.at(calls++); };
  }
};

TEST(RetryAfterReset, ATimeoutResetsOnceAndASecondAttemptPasses) {
  FakeSdk sdk(0);
  WarnCapture warnings;
  ScriptedAttempt script{{std::unexpected(device_timeout()), {}}};
  EXPECT_TRUE(retry_after_reset(sdk.root, script.attempt()));
  EXPECT_EQ(script.calls, 2u);
  EXPECT_EQ(sdk.resets(), "-m\n");
  ASSERT_EQ(warnings.events.size(), 1u);
  EXPECT_EQ(warnings.events[0]["fields"]["message"], "device timed out; resetting and retrying once");
  EXPECT_EQ(warnings.events[0]["fields"]["error"], "attempt one");
}

TEST(RetryAfterReset, TwoTimeoutsEndAfterOneResetWithTheSecondChain) {
  FakeSdk sdk(0);
  // The extra "second" context tells the two chains apart, so the report shows which of them was
  // kept.
  ScriptedAttempt script{{std::unexpected(device_timeout()), std::unexpected(device_timeout().context("second"))}};
  auto result = retry_after_reset(sdk.root, script.attempt());
  ASSERT_FALSE(result);
  EXPECT_EQ(script.calls, 2u);
  EXPECT_EQ(sdk.resets(), "-m\n");
  EXPECT_EQ(result.error().report(),
            "hardware execution failed after vez-reset -m\n\nCaused by:\n"
            "    0: second\n    1: attempt one\n    2: run workload\n"
            "    3: driver error: device timeout: host call run phase 3/8: HSP mark 1\n"
            "    4: device timeout: host call run phase 3/8: HSP mark 1");
}

TEST(RetryAfterReset, FailuresWithoutADeviceTimeoutAreNeverRetried) {
  FakeSdk sdk(0);
  WarnCapture warnings;
  for (const char* message : {"GEMM numerical verification failed after 4 checks: [(0, 0, 1, 15360, 0)]",
                              "supervisors did not halt: counts=[0, 1, 0, 0] firstUnexpected=[(0, 1)]"}) {
    ScriptedAttempt script{{std::unexpected(Error(message).context("deviceFailureDiagnostics=x"))}};
    auto result = retry_after_reset(sdk.root, script.attempt());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error(message).context("deviceFailureDiagnostics=x"));
    EXPECT_EQ(script.calls, 1u);
  }
  // This one is a driver error too, but of another kind: the type alone must not cause a reset.
  ScriptedAttempt invalid{{std::unexpected(Error::from(DriverError::invalid("HSP mark out of range")))}};
  EXPECT_FALSE(retry_after_reset(sdk.root, invalid.attempt()));
  EXPECT_EQ(invalid.calls, 1u);
  EXPECT_EQ(sdk.resets(), "");
  EXPECT_TRUE(warnings.events.empty());
}

TEST(RetryAfterReset, AResetToolThatFailsEndsTheRunWithoutASecondAttempt) {
  struct Case {
    std::optional<int> exit_code;
    std::string report;  // with {} for the tool's path
  };
  const Case cases[] = {
      {std::nullopt, "run {} -m\n\nCaused by:\n    No such file or directory"},
      {1, "{} -m exited with exit status: 1"},
  };
  // The scripted second result is a success, so a retry after the failed reset would turn the
  // result into a pass and be noticed.
  for (const auto& c : cases) {
    FakeSdk sdk(c.exit_code);
    ScriptedAttempt script{{std::unexpected(device_timeout()), {}}};
    auto result = retry_after_reset(sdk.root, script.attempt());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().report(), vez_base::format(c.report, (sdk.root / "bin/vez-reset").string()));
    EXPECT_EQ(script.calls, 1u);
  }
}

}  // namespace
}  // namespace tovarin
