/*
 * Spawns a child, collects the requested output through pipes and then reaps it. The parent closes
 * its write ends before reading, since otherwise the pipes would never report end of file. It
 * reads to the end before waiting, since a child blocked on a full pipe would never exit.
 */
#include "sim/sdk/lib/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace vez_sim {
namespace {

// An end of -1 is not open. The destructor closes whatever is left, so the early returns in
// run_process release their descriptors.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() { close_both(); }
  void close_read() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
  void close_both() {
    close_read();
    close_write();
  }
};

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options) {
  if (argv.empty()) return std::unexpected("no program to run");
  Pipe out, err;
  for (auto [want, p] : {std::pair{options.capture_out, &out}, std::pair{options.capture_err, &err}}) {
    if (!want) continue;
    int fds[2];
    // O_CLOEXEC closes the original descriptors in the child at exec. The copies made by dup2 do
    // not inherit the flag, so the child keeps just 1 and 2.
    if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
    p->read = fds[0];
    p->write = fds[1];
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out.write >= 0) posix_spawn_file_actions_adddup2(&actions, out.write, 1);
  if (err.write >= 0) posix_spawn_file_actions_adddup2(&actions, err.write, 2);

  std::vector<char*> args;
  // The pointers borrow from argv's strings, which outlive the spawn; the const_cast only
  // satisfies the C signature.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  // A set but empty list gives an array holding only the null, so the child starts with no
  // variables.
  if (options.environment) {
    for (const auto& e : *options.environment) env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);
  }
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(),
                                   options.environment ? env.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) return std::unexpected(argv[0] + ": " + std::strerror(spawned));
  out.close_write();
  err.close_write();

  ProcessResult result;
  // poll ignores negative descriptors, so a stream that is not captured starts out as finished.
  std::array<pollfd, 2> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // Only stops the polling; the descriptor itself is closed by its Pipe.
        fds[i].fd = -1;
      }
    }
  }
  int status = 0;
  // A signal handled by the parent can interrupt the wait, which is then repeated so the child is
  // still reaped.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return std::unexpected(errno_text("waitpid"));
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

}  // namespace vez_sim
