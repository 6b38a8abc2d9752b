// Running one SDK tool as a child process and judging how it ended.
#include <sys/wait.h>

#include <iterator>

#include "vez_base/child_run.hpp"
#include "vez_base/format.hpp"
#include "vez_elf/toolchain.hpp"

namespace vez_elf {
namespace {

// The usual abbreviations of Linux's signals, by number.
std::string_view signal_name(int signal) {
  // The position in the table is the signal number, so entries must stay in numeric order. Slot 0
  // is empty because no signal has that number.
  static constexpr std::string_view names[] = {
      "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",  "SIGPWR",  "SIGSYS"};
  // Numbers outside 1 to 31 yield an empty view, which exit_status_text reads as having no name:
  // 40 becomes "signal: 40" without brackets.
  if (signal <= 0 || signal >= static_cast<int>(std::size(names))) return {};
  return names[signal];
}

}  // namespace

std::string exit_status_text(int status) {
  // The two kinds of end are tested first because WEXITSTATUS and WTERMSIG mean something only for
  // their own kind. Status 512 gives exit code 2.
  if (WIFEXITED(status)) return vez_base::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = vez_base::format("signal: {}", signal);
    if (auto name = signal_name(signal); !name.empty()) vez_base::format_to(text, " ({})", name);
    // The core flag belongs to a death by signal, so it is read only here: 139 is signal 11 plus
    // 0x80.
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return vez_base::format("unrecognised wait status: {:#x}", status);
}

std::expected<void, ElfError> run(const ToolCommand& command, std::string_view tool_name) {
  auto ended = vez_base::run_child({.program = command.program.native(),
                                    .arguments = command.arguments,
                                    .standard_output = command.standard_output,
                                    .time_limit_seconds = command.time_limit_seconds});
  if (!ended) return std::unexpected(path_error("start", command.program, ended.error()));
  // The time limit is judged before the wait status, since a child killed for overrunning would
  // otherwise be reported as ended by a signal.
  if (ended->timed_out) {
    return std::unexpected(ElfError::tool(vez_base::format("{} did not finish within {} seconds and was ended",
                                                           tool_name, command.time_limit_seconds)));
  }
  const int status = ended->wait_status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(vez_base::format("{} exited with {}", tool_name, exit_status_text(status))));
}

}  // namespace vez_elf
