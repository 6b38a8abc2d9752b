// Running one SDK tool as a child process and judging how it ended.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "vez_base/format.hpp"
#include "vez_elf/toolchain.hpp"

extern char** environ;

namespace vez_elf {
namespace {

// The usual abbreviations of Linux's signals, by number.
std::string_view signal_name(int signal) {
  static constexpr std::string_view names[] = {
      "",        "SIGHUP",  "SIGINT",    "SIGQUIT", "SIGILL",  "SIGTRAP", "SIGABRT", "SIGBUS",
      "SIGFPE",  "SIGKILL", "SIGUSR1",   "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM",
      "SIGSTKFLT", "SIGCHLD", "SIGCONT", "SIGSTOP", "SIGTSTP", "SIGTTIN", "SIGTTOU", "SIGURG",
      "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGWINCH", "SIGIO",  "SIGPWR",  "SIGSYS"};
  if (signal <= 0 || signal >= static_cast<int>(std::size(names))) return {};
  return names[signal];
}

// The child starts with no signal blocked and SIGPIPE at its default, whatever the caller's
// thread has blocked or ignored (the hardware run blocks every signal).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
};

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::string exit_status_text(int status) {
  if (WIFEXITED(status)) return vez_base::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    std::string text = vez_base::format("signal: {}", signal);
    if (auto name = signal_name(signal); !name.empty()) vez_base::format_to(text, " ({})", name);
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return vez_base::format("unrecognised wait status: {:#x}", status);
}

std::expected<void, ElfError> run(const ToolCommand& command, std::string_view tool_name) {
  std::vector<std::string> arguments;
  arguments.reserve(command.arguments.size() + 1);
  arguments.push_back(command.program.native());
  arguments.insert(arguments.end(), command.arguments.begin(), command.arguments.end());
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  FileActions actions;
  if (command.standard_output >= 0) {
    if (int error = posix_spawn_file_actions_adddup2(actions.get(), command.standard_output, STDOUT_FILENO)) {
      return std::unexpected(path_error("start", command.program, std::error_code(error, std::system_category())));
    }
  }
  const SpawnAttributes attributes;
  pid_t pid = 0;
  if (int error = posix_spawn(&pid, command.program.c_str(), actions.get(), attributes.get(), argv.data(), environ)) {
    return std::unexpected(path_error("start", command.program, std::error_code(error, std::system_category())));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(ElfError::last_os_error());
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return std::unexpected(ElfError::tool(vez_base::format("{} exited with {}", tool_name, exit_status_text(status))));
}

}  // namespace vez_elf
