// Running a tool as a child process (the SDK's card reset tool), with the program's environment,
// working folder and standard streams, within a time limit (vez_base/child_run.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <system_error>

#include "vez_base/child_run.hpp"

namespace vez_driver {

// Starts `program` with `arguments` (argv[1] onward) and waits for it, at most
// `time_limit_seconds`: past that its process group is killed. The result is how it ended, or the
// operating-system error of the start or the wait.
std::expected<vez_base::ChildEnd, std::error_code> run_child_process(const std::string& program,
                                                                     std::span<const std::string> arguments,
                                                                     std::uint64_t time_limit_seconds);

// "exit status: 1", or "signal: 9 (SIGKILL)" followed by " (core dumped)" when it dumped core.
std::string describe_wait_status(int wait_status);

}  // namespace vez_driver
