// Runs the real `tovarin` binary as a child process, the way a user's shell would.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tovarin_tests {

struct Outcome {
  int status = -1;  // exit status, or -1 when the child did not exit normally
  int signal = 0;   // the signal that ended it, when one did
  std::string out;
  std::string err;
};

// What the child may use: an address-space limit in bytes (0: none) and a wall-clock limit in
// seconds after which it is killed (0: none), for runs that must end however a fault behaves.
// It may also run as another user (0: as the caller).
struct ChildLimits {
  std::uint64_t address_space = 0;
  unsigned seconds = 0;
  uid_t user = 0;
};

// Runs tovarin with `args` (after the program name) in `directory`, with exactly the
// variables of `environment` ("NAME=value"), and waits for it. `meanwhile`, when set, is called
// with the child's process id on a thread of its own while the child runs (to signal it, say).
Outcome run_tovarin(const std::vector<std::string>& args, const std::vector<std::string>& environment,
                    const std::filesystem::path& directory, const ChildLimits& limits = {},
                    const std::function<void(pid_t)>& meanwhile = {});

}  // namespace tovarin_tests
