/*
 * Runs a child through the base library's runner and, separately, words the raw wait status that
 * such a run ends with.
 */
#include "vez_driver/child_process.hpp"

#include <string.h>
#include <sys/wait.h>

#include "vez_base/format.hpp"

namespace vez_driver {

std::expected<vez_base::ChildEnd, std::error_code> run_child_process(const std::string& program,
                                                                     std::span<const std::string> arguments,
                                                                     std::uint64_t time_limit_seconds) {
  return vez_base::run_child({.program = program, .arguments = arguments, .time_limit_seconds = time_limit_seconds});
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return vez_base::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    // Signals without an abbreviation, such as the real-time ones, give null here, and the text
    // then carries the number alone.
    const char* abbreviation = ::sigabbrev_np(signal);
    std::string text = abbreviation ? vez_base::format("signal: {} (SIG{})", signal, abbreviation)
                                    : vez_base::format("signal: {}", signal);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  // Reached by a status that is neither an exit nor a death by signal, such as a stop.
  return vez_base::format("wait status: {}", wait_status);
}

}  // namespace vez_driver
