#include "tovarin/main.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovarin {
namespace {

// The status of run_guarded(run) and what it wrote to standard error.
std::pair<int, std::string> guarded(const std::function<int()>& run) {
  std::fflush(stderr);
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) throw std::runtime_error("pipe failed");
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(pipe_ends[1], STDERR_FILENO);
  ::close(pipe_ends[1]);
  const int status = run_guarded(run);
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  return {status, text};
}

// Whatever escapes the run ends with the program's own error line and status 1; a run that
// returns keeps its status and writes nothing more.
TEST(RunGuarded, ExceptionsEndInTheErrorLineAndStatusOne) {
  const std::vector<std::pair<std::function<int()>, std::string>> cases = {
      {[]() -> int { throw std::bad_alloc(); }, "Error: out of memory\n"},
      {[]() -> int {
         std::vector<char> huge;
         huge.reserve(huge.max_size());
         return 0;
       },
       "Error: out of memory\n"},
      {[]() -> int { return static_cast<int>(std::vector<int>(3).at(5)); },
       "Error: vector::_M_range_check: __n (which is 5) >= this->size() (which is 3)\n"},
      {[]() -> int { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); },
       "Error: " + std::make_error_code(std::errc::resource_unavailable_try_again).message() + "\n"},
      {[]() -> int { throw 7; }, "Error: unexpected exception\n"},
      {[] { return 2; }, ""},
  };
  for (const auto& [run, expected] : cases) {
    const auto [status, text] = guarded(run);
    EXPECT_EQ(status, expected.empty() ? 2 : 1) << expected;
    EXPECT_EQ(text, expected);
  }
}

}  // namespace
}  // namespace tovarin
