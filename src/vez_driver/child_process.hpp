// Running a tool as a child process (the SDK's card reset tool), with the program's environment,
// working folder and standard streams.
//
// The program blocks every signal in its main thread while it drives the card, and a child would
// inherit that mask: a reset tool that can be neither interrupted nor stopped. The child starts
// with an empty signal mask instead.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <system_error>

namespace vez_driver {

// Starts `program` with `arguments` (argv[1] onward) and waits for it, with no time limit; the
// result is the raw wait status, or the operating-system error of the start or the wait.
std::expected<int, std::error_code> run_child_process(const std::string& program,
                                                      std::span<const std::string> arguments);

// "exit status: 1", or "signal: 9 (SIGKILL)" followed by " (core dumped)" when it dumped core.
std::string describe_wait_status(int wait_status);

}  // namespace vez_driver
