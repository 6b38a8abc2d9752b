#include "vez_base/child_run.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

extern char** environ;

namespace vez_base {
namespace {

std::error_code os_error(int error) { return {error, std::system_category()}; }

// The process groups of the children being waited for. A group is listed from before its leader
// can run until its leader has ended, and only then reaped, so a kill never reaches a reused id.
class RunningChildren {
 public:
  // Starts the child under the lock, so that an `end_all` either sees it or comes before it.
  std::expected<pid_t, std::error_code> start(const std::string& program, char* const* argv,
                                              const posix_spawn_file_actions_t* actions,
                                              const posix_spawnattr_t* attributes) {
    std::lock_guard lock(mutex_);
    if (ending_) return std::unexpected(os_error(ECANCELED));
    pid_t pid = 0;
    if (int error = ::posix_spawn(&pid, program.c_str(), actions, attributes, argv, environ)) {
      return std::unexpected(os_error(error));
    }
    groups_.insert(pid);
    return pid;
  }
  void ended(pid_t pid) {
    std::lock_guard lock(mutex_);
    groups_.erase(pid);
  }
  void end_all() {
    std::lock_guard lock(mutex_);
    ending_ = true;
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
  }

 private:
  std::mutex mutex_;
  std::set<pid_t> groups_;
  bool ending_ = false;
};

RunningChildren& running_children() {
  static RunningChildren children;
  return children;
}

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int set_up() {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    if (int error = ::posix_spawnattr_setsigmask(&attributes_, &none)) return error;
    if (int error = ::posix_spawnattr_setsigdefault(&attributes_, &defaults)) return error;
    if (int error = ::posix_spawnattr_setpgroup(&attributes_, 0)) return error;
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                                        POSIX_SPAWN_SETPGROUP);
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;

  int set_standard_output(int fd) {
    if (!ok_) return ENOMEM;
    return fd < 0 ? 0 : ::posix_spawn_file_actions_adddup2(&actions_, fd, STDOUT_FILENO);
  }
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

// The moment `seconds` from now, or the clock's end when that lies beyond it.
std::chrono::steady_clock::time_point deadline_after(std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (seconds >= static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// Whether the child has ended, leaving it to be reaped.
std::expected<bool, std::error_code> has_ended(pid_t pid) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid != 0;
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

std::expected<ChildEnd, std::error_code> run_child(const ChildCommand& command) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& argument : command.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes attributes;
  if (int error = attributes.set_up()) return std::unexpected(os_error(error));
  FileActions actions;
  if (int error = actions.set_standard_output(command.standard_output)) return std::unexpected(os_error(error));
  const auto deadline = deadline_after(command.time_limit_seconds);
  auto started = running_children().start(command.program, argv.data(), actions.get(), attributes.get());
  if (!started) return std::unexpected(started.error());
  const pid_t pid = *started;

  // Polled, finely at first: most tools end within milliseconds. A killed child is still ours
  // until it is reaped, so its group can be killed and the entry dropped before the reap.
  auto pause = std::chrono::microseconds(200);
  bool timed_out = false;
  std::error_code wait_error;
  for (;;) {
    auto ended = has_ended(pid);
    if (ended && *ended) break;
    if (!ended) wait_error = ended.error();
    if (!ended || std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      timed_out = ended.has_value();
      break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(20'000));
  }
  running_children().ended(pid);
  const int status = reap(pid);
  if (wait_error) return std::unexpected(wait_error);
  return ChildEnd{status, timed_out};
}

void end_running_children() { running_children().end_all(); }

}  // namespace vez_base
