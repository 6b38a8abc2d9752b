#include "sim/card/card_state.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sim/sdk/lib/card_state_file.hpp"
#include "sim/sdk/lib/tools.hpp"

namespace vez_sim {

namespace {
constexpr const char* wedged_text = "wedged";

const char* state_path() {
  const char* path = std::getenv(card_state_variable);
  return path != nullptr && *path != '\0' ? path : nullptr;
}
}  // namespace

bool card_state_wedged() {
  const char* path = state_path();
  if (path == nullptr) return false;
  const CardStateFacts facts = card_state_facts(path);
  return facts.kind == CardStateFile::ours && facts.text == card_state_text(wedged_text);
}

void record_wedged_card_state() {
  const char* path = state_path();
  if (path == nullptr) return;
  // A new file, or one the card wrote before (whole, cut short, or empty); anything else is not
  // the card's to change, and the wedge then lasts as long as the card object.
  switch (card_state_facts(path).kind) {
    case CardStateFile::absent:
    case CardStateFile::empty:
    case CardStateFile::cut:
    case CardStateFile::ours:
      break;
    default:
      return;
  }
  // Written whole beside the file and renamed over it, so that a kill or a full disk leaves the
  // old state, never an empty or half-written file.
  std::uint64_t nonce = 0;
  if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(nonce));
  const std::string temporary = std::string(path) + suffix;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return;
  const std::string text = card_state_text(wedged_text);
  bool written = true;
  for (std::size_t done = 0; written && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), path) != 0) ::unlink(temporary.c_str());
}

}  // namespace vez_sim
