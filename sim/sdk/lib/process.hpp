// Runs a program as a child process with an argument vector (never through a shell), optionally
// capturing its standard output and error.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vez_sim {

struct ProcessOptions {
  bool capture_out = false;
  bool capture_err = false;
  // Exactly these "NAME=value" variables when set; else the caller's environment.
  std::optional<std::vector<std::string>> environment;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when the child ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

// argv[0] is looked up on PATH when it has no slash. The error text says why the child could not
// be started or waited for.
std::expected<ProcessResult, std::string> run_process(const std::vector<std::string>& argv,
                                                      const ProcessOptions& options = {});

}  // namespace vez_sim
