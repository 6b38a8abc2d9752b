/*
 * Checks the log output as a reader of standard output would see it. Each case forks a child, sets
 * its logging variables, runs a body that logs, and compares the lines that come back through a
 * pipe. The expectations run in the parent, where a failure is reported normally.
 */
#include "vez_runtime/tracing.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vez_base/log.hpp"

namespace vez_runtime {
namespace {

namespace log = vez_base::log;

// The subscriber is installed once per process, so each case runs in a child process of its
// own with exactly the given logging variables; the child's standard output comes back as lines.
std::vector<std::string> lines_from_child(const std::map<std::string, std::string>& environment,
                                          const std::function<void()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  // Text still buffered here would be copied into the child by fork and then flushed into the pipe
  // as if the child had logged it.
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    ::unsetenv("SPDLOG_LEVEL");
    ::unsetenv("VEZ_LOG_FORMAT");
    // Both variables are unset first, so values inherited from the test's own environment cannot
    // change the result.
    for (const auto& [key, value] : environment) ::setenv(key.c_str(), value.c_str(), 1);
    body();
    // The _exit below does not flush stdio buffers, so unflushed log lines would be lost without
    // this.
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string output;
  char buffer[4096];
  // The loop ends when read returns 0, which needs every write end closed, including the parent's
  // copy above. Reading comes before waitpid because a child that fills the pipe would block while
  // the parent waited for it.
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) output.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<std::string> lines;
  // Splits at newlines without adding an empty last entry: "a\nb\n" gives "a" and "b", then start
  // is 4, the size, and the loop stops. A last line without a newline is kept too.
  for (std::size_t start = 0; start < output.size();) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    lines.push_back(output.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Logs three events that tell the filters apart: info and debug for vez_driver, and info for
// tovarin. The span lives until the function returns, so it surrounds all three.
void log_sample() {
  init_tracing();
  log::Span span(log::Level::info, "vez_driver", "vez_driver.load", {{"tiles", 1472}});
  log::info("vez_driver", "loading application", {{"images", 3u}, {"name", "a \"b\""}});
  log::debug("vez_driver", "submitting application tile batch", {{"batch", 0}});
  log::info("tovarin", "retrying");
}

TEST(InitTracing, DefaultsToInfoTextLines) {
  auto lines = lines_from_child({}, log_sample);
  // The default level drops the debug event and keeps both info events.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("INFO vez_driver.load{tiles=1472}: vez_driver: loading application images=3 name=a \"b\""),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("tovarin: retrying"), std::string::npos) << lines[1];
}

TEST(InitTracing, JsonLinesWithPerTargetFilter) {
  // The general level warn drops tovarin's info event, while the vez_driver entry lets both its
  // info and debug events through. That again makes two lines, but different ones.
  auto lines = lines_from_child({{"VEZ_LOG_FORMAT", "json"}, {"SPDLOG_LEVEL", "warn,vez_driver=debug"}}, log_sample);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& line : lines) {
    auto event = nlohmann::json::parse(line);
    EXPECT_EQ(event["target"], "vez_driver");
    // The name carries the source position; matching up to the colon lets the logging calls move
    // within the file.
    EXPECT_TRUE(event["name"].get<std::string>().starts_with("src/vez_runtime/tracing_test.cpp:")) << line;
    EXPECT_EQ(event["span"]["name"], "vez_driver.load");
    EXPECT_EQ(event["span"]["tiles"], 1472);
  }
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["level"], "INFO");
  EXPECT_EQ(first["fields"]["message"], "loading application");
  EXPECT_EQ(first["fields"]["images"], 3);
  EXPECT_EQ(first["fields"]["name"], "a \"b\"");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["level"], "DEBUG");
}

// The level "loud" does not parse, and the format must match exactly, so upper case or a trailing
// space still gives text.
TEST(InitTracing, FallsBackToInfoTextOnAnythingElse) {
  const std::map<std::string, std::string> environments[] = {
      {{"SPDLOG_LEVEL", "loud"}},
      {{"VEZ_LOG_FORMAT", "JSON"}},
      {{"VEZ_LOG_FORMAT", "json "}},
  };
  for (const auto& environment : environments) {
    auto lines = lines_from_child(environment, log_sample);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_FALSE(lines[0].starts_with("{")) << lines[0];
  }
}

TEST(InitTracing, SecondCallKeepsTheFirstSubscriber) {
  auto lines = lines_from_child({}, [] {
    init_tracing();
    ::setenv("VEZ_LOG_FORMAT", "json", 1);
    ::setenv("SPDLOG_LEVEL", "trace", 1);
    // Had this call taken effect, the debug event would appear as well and the lines would be
    // JSON; one text line shows that the first settings still hold.
    init_tracing();
    log::debug("tovarin", "hidden");
    log::info("tovarin", "shown");
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].starts_with("{")) << lines[0];
}

}  // namespace
}  // namespace vez_runtime
