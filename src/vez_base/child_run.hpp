// Running another program as a child process within a time limit.
//
// Each child leads a process group of its own, so that one that hangs is ended together with
// whatever it started (a compiler driver's own children, a script's sleep): when its time is up
// the whole group is killed. Every group still running is known, so that a program ended by a
// signal can end its children too (`end_running_children`) instead of leaving a compiler writing
// into a cache.
//
// The child starts with no signal blocked and SIGPIPE at its default, whatever the calling thread
// has blocked or ignored: a program that drives a card blocks every signal in its main thread, and
// a child inheriting that mask could be neither interrupted nor stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace vez_base {

struct ChildCommand {
  std::string program = {};
  std::span<const std::string> arguments = {};  // argv[1] onward
  int standard_output = -1;                 // a descriptor to become its standard output, or the program's own
  std::uint64_t time_limit_seconds = 0;     // how long it may run before its group is killed
};

struct ChildEnd {
  int wait_status = 0;     // as waitpid gives it
  bool timed_out = false;  // its time was up and its group was killed
};

// Starts the child and waits for it to end or for its time to be up. The error is the operating
// system's, of the start or of the wait.
std::expected<ChildEnd, std::error_code> run_child(const ChildCommand& command);

// Kills the process group of every child `run_child` is waiting for, and refuses to start any
// more: for a program on its way out of a signal. It takes a lock, so it is called from a thread
// that waited for the signal, not from a signal handler.
void end_running_children();

}  // namespace vez_base
