#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "sim/sdk/lib/card_state_file.hpp"
#include "sim/sdk/lib/tools.hpp"

namespace vez_sim {

int reset_main(std::span<char*> args) {
  if (args.size() != 2 || std::string_view(args[1]) != "-m") {
    std::fputs("vez-reset: error: bad command line\nusage: vez-reset -m\n", stderr);
    return 2;
  }
  // Without a simulated card's state file there is nothing to reset.
  const char* path = std::getenv(card_state_variable);
  if (path == nullptr || *path == '\0') return 0;
  // Only a state file the card wrote goes: never a directory, what a symbolic link points at, or
  // a file of somebody else's that the variable happens to name.
  switch (card_state_facts(path).kind) {
    case CardStateFile::absent:
    case CardStateFile::empty:
      return 0;
    case CardStateFile::not_regular:
      std::fprintf(stderr, "vez-reset: error: %s: not a regular file\n", path);
      return 1;
    case CardStateFile::other:
      std::fprintf(stderr, "vez-reset: error: %s: not a simulated card state file\n", path);
      return 1;
    case CardStateFile::cut:
    case CardStateFile::ours:
      break;
  }
  if (unlink(path) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "vez-reset: error: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace vez_sim
