#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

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
  struct stat st{};
  if (lstat(path, &st) != 0) {
    if (errno == ENOENT) return 0;
    std::fprintf(stderr, "vez-reset: error: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  // Only the state file itself goes: never a directory, nor what a symbolic link points at.
  if (!S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "vez-reset: error: %s: not a regular file\n", path);
    return 1;
  }
  if (unlink(path) != 0 && errno != ENOENT) {
    std::fprintf(stderr, "vez-reset: error: %s: %s\n", path, std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace vez_sim
