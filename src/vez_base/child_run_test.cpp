/*
 * Runs real /bin/sh scripts through `run_child` and checks both what it returns and what is left
 * running afterwards. Scripts that should time out write the id of a background sleeper to a file,
 * and the test then looks that process up in /proc to see that the kill reached the whole group
 * and not just the shell. The checks rely on Linux's /proc and on wall-clock time, so the bounds
 * on time are generous.
 */
#include "vez_base/child_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace vez_base {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::expected<ChildEnd, std::error_code> shell(const std::string& script, std::uint64_t limit) {
  // The command only holds a span over the arguments, so they need a named vector that outlives
  // the call.
  const std::vector<std::string> arguments = {"-c", script};
  return run_child({.program = "/bin/sh", .arguments = arguments, .time_limit_seconds = limit});
}

// Whether the process is gone, or a zombie nobody has reaped yet.
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  // The state letter follows the command name in parentheses, as in "12 (sleep) Z". The name may
  // itself hold a parenthesis, so the last one is searched for.
  const auto close = text.rfind(')');
  return text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// A child that ends in time is judged by its status; one still running at its limit is ended
// with its whole process group (a sleeper it started in the background included), at the limit
// and not much later.
TEST(ChildRun, AChildPastItsLimitIsEndedWithItsGroup) {
  const fs::path folder = fs::temp_directory_path() / ("vez_child_run_" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  const fs::path sleeper = folder / "sleeper";
  struct Case {
    std::string script;
    std::uint64_t limit;
    bool timed_out;
    int exit_code;
  };
  // The last two cases differ in who leads the group: a shell that waits, or a sleep that has
  // replaced the shell. The exit code of a timed-out case is not looked at.
  const Case cases[] = {
      {"exit 0", 1, false, 0},
      {"exit 7", 60, false, 7},
      {"sleep 0.2; exit 3", 5, false, 3},
      {"sleep 300 & echo $! > " + sleeper.native() + "; wait", 1, true, 0},
      {"sleep 300 & echo $! > " + sleeper.native() + "; exec sleep 300", 2, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Without this, a script that failed to write its id would be judged by the previous case's
    // sleeper.
    fs::remove(sleeper);
    const auto started = Clock::now();
    auto ended = shell(c.script, c.limit);
    const auto took = Clock::now() - started;
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(ended->timed_out, c.timed_out);
    if (!c.timed_out) {
      ASSERT_TRUE(WIFEXITED(ended->wait_status));
      EXPECT_EQ(WEXITSTATUS(ended->wait_status), c.exit_code);
      continue;
    }
    EXPECT_GE(took, std::chrono::seconds(c.limit));
    // Far below the 300 seconds of the sleeps, so waiting for one to finish by itself would fail
    // here.
    EXPECT_LT(took, std::chrono::seconds(c.limit + 20));
    ASSERT_TRUE(WIFSIGNALED(ended->wait_status));
    EXPECT_EQ(WTERMSIG(ended->wait_status), SIGKILL);
    std::ifstream recorded(sleeper);
    pid_t background = 0;
    recorded >> background;
    ASSERT_GT(background, 0);
    // `run_child` reaps only the group's leader, so the sleeper may take a moment longer to
    // disappear.
    const auto until = Clock::now() + std::chrono::seconds(10);
    while (!has_ended(background) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(has_ended(background)) << background;
  }
  fs::remove_all(folder);
}

TEST(ChildRun, AProgramThatCannotStartIsTheSystemsError) {
  auto missing = run_child({.program = "/nonexistent/tool", .time_limit_seconds = 1});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace vez_base
