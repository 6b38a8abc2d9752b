// Runs the real `tovarin` binary as a child process, the way a user's shell would.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace tovarin_tests {

struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  std::string out;
  std::string err;
};

// Runs tovarin with `args` (after the program name) in `directory`, with exactly the
// variables of `environment` ("NAME=value"), and waits for it.
Outcome run_tovarin(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                    const std::filesystem::path& directory);

}  // namespace tovarin_tests
