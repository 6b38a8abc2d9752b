#include "vez_driver/child_process.hpp"

#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>

#include <cerrno>
#include <vector>

#include "vez_base/format.hpp"

extern char** environ;

namespace vez_driver {

namespace {
std::error_code os_error(int error) { return std::error_code(error, std::system_category()); }

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;

  int unblock_all_signals() {
    if (!ok_) return ENOMEM;
    sigset_t none;
    sigemptyset(&none);
    if (int error = ::posix_spawnattr_setsigmask(&attributes_, &none)) return error;
    return ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK);
  }
  const posix_spawnattr_t* get() const { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};
}  // namespace

std::expected<int, std::error_code> run_child_process(const std::string& program,
                                                      std::span<const std::string> arguments) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  SpawnAttributes attributes;
  if (int error = attributes.unblock_all_signals()) return std::unexpected(os_error(error));
  pid_t child = 0;
  if (int error = ::posix_spawn(&child, program.c_str(), nullptr, attributes.get(), argv.data(), environ)) {
    return std::unexpected(os_error(error));
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
  return status;
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return vez_base::format("exit status: {}", WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status)) {
    const int signal = WTERMSIG(wait_status);
    const char* abbreviation = ::sigabbrev_np(signal);
    std::string text = abbreviation ? vez_base::format("signal: {} (SIG{})", signal, abbreviation)
                                    : vez_base::format("signal: {}", signal);
    if (WCOREDUMP(wait_status)) text += " (core dumped)";
    return text;
  }
  return vez_base::format("wait status: {}", wait_status);
}

}  // namespace vez_driver
