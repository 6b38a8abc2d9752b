/*
 * Forks and execs the binary named by TOVARIN_BINARY, gathers its output through two pipes and
 * turns its wait status into an Outcome. The argument arrays are built before the fork, so the
 * child only rewires descriptors, applies its limits and execs. The parent reads until both pipes
 * end, then reaps the child.
 */
#include "subprocess.hpp"

#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#ifndef TOVARIN_BINARY
#error "TOVARIN_BINARY must name the tovarin executable"
#endif

namespace tovarin_tests {
namespace {

// The pointers alias `strings`, which must outlive them unchanged; execve needs the closing null.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Outcome run_tovarin(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                    const std::filesystem::path& directory, const ChildLimits& limits,
                    const std::function<void(pid_t)>& meanwhile_run) {
  std::vector<std::string> argv{TOVARIN_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> envp = environment;
  std::vector<char*> argv_c = c_strings(argv);
  std::vector<char*> envp_c = c_strings(envp);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    // Setup failures reach the caller as exit statuses 124 to 127. _exit skips the exit handlers
    // and stdio buffers copied from the parent.
    if (::chdir(directory.c_str()) != 0) ::_exit(126);
    if (limits.address_space != 0) {
      const rlimit space{limits.address_space, limits.address_space};
      if (::setrlimit(RLIMIT_AS, &space) != 0) ::_exit(125);
    }
    // Groups go first: after setuid the child may no longer change them.
    if (limits.user != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(limits.user) != 0 || ::setuid(limits.user) != 0)) {
      ::_exit(124);
    }
    // The alarm outlives exec; its default action ends the child.
    if (limits.seconds != 0) ::alarm(limits.seconds);
    ::execve(argv_c[0], argv_c.data(), envp_c.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  std::thread meanwhile;
  if (meanwhile_run) meanwhile = std::thread(meanwhile_run, pid);

  Outcome outcome;
  // Both pipes are drained together so that a child filling one of them cannot stall.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&outcome.out, &outcome.err};
  int open = 2;
  // A pipe ends only when every holder of its write end has closed it, including processes the
  // child started.
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buffer[8192];
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the other slot keeps its index and sink.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (meanwhile.joinable()) meanwhile.join();
  // Exit 3 gives status 3, signal 0; death by SIGALRM leaves status -1, signal 14.
  if (WIFEXITED(status)) outcome.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace tovarin_tests
