#include "sim/card/card_state.hpp"

#include <fcntl.h>
#include <unistd.h>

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
  // A new file, or one the card wrote before; anything else is not the card's to change, and the
  // wedge then lasts as long as the card object.
  int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC;
  switch (card_state_facts(path).kind) {
    case CardStateFile::absent:
      flags |= O_CREAT | O_EXCL;
      break;
    case CardStateFile::ours:
      flags |= O_TRUNC;
      break;
    default:
      return;
  }
  const int fd = ::open(path, flags, 0666);
  if (fd < 0) return;
  const std::string text = card_state_text(wedged_text);
  [[maybe_unused]] const ssize_t written = ::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace vez_sim
