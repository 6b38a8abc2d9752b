/*
 * Runs real shell children and checks how their endings are worded, that a child starts with no
 * signals blocked, and that a failed start is told apart from a failed run. A small helper turns a
 * script into a wait status, which the tests then hand to the describing function.
 */
#include "vez_driver/child_process.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "vez_driver/device.hpp"

namespace vez_driver {
namespace {

std::expected<int, std::error_code> shell(const std::string& script) {
  const std::vector<std::string> arguments = {"-c", script};
  auto ended = run_child_process("/bin/sh", arguments, 60);
  if (!ended) return std::unexpected(ended.error());
  EXPECT_FALSE(ended->timed_out) << script;
  return ended->wait_status;
}

TEST(ChildProcess, StartsWithAnEmptySignalMaskWhileTheCallerBlocksEverySignal) {
  // A signal mask belongs to one thread, so the blocking is done on a short-lived thread and the
  // test runner's own mask stays as it was.
  std::thread([] {
    ASSERT_TRUE(block_device_interrupt_signals());
    // A child that inherited the mask would not die of its own signal.
    auto status = shell("kill -USR1 $$; exit 0");
    ASSERT_TRUE(status);
    EXPECT_EQ(describe_wait_status(*status), "signal: 10 (SIGUSR1)");
  }).join();
}

TEST(ChildProcess, ReportsExitStatusesSignalsAndStartFailures) {
  auto exited = shell("exit 3");
  ASSERT_TRUE(exited);
  EXPECT_EQ(describe_wait_status(*exited), "exit status: 3");
  auto killed = shell("kill -KILL $$");
  ASSERT_TRUE(killed);
  EXPECT_EQ(describe_wait_status(*killed), "signal: 9 (SIGKILL)");
  // This status is put together by hand, so the core dump wording is tested without a real dump.
  EXPECT_EQ(describe_wait_status(SIGSEGV | WCOREFLAG), "signal: 11 (SIGSEGV) (core dumped)");

  auto missing = run_child_process("/nonexistent/bin/vez-reset", std::vector<std::string>{"-m"}, 60);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::error_code(ENOENT, std::system_category()));
}

}  // namespace
}  // namespace vez_driver
