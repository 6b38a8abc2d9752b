/*
 * Classifies what stands at a path by checking the name, then the opened descriptor, then the
 * content against the header that `card_state_text` puts in front of the words it is given.
 */
#include "sim/sdk/lib/card_state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vez_sim {

CardStateFacts card_state_facts(const char* path) {
  struct stat facts;
  if (::lstat(path, &facts) != 0) return {errno == ENOENT ? CardStateFile::absent : CardStateFile::not_regular, {}};
  if (!S_ISREG(facts.st_mode)) return {CardStateFile::not_regular, {}};
  // The path may change after `lstat`, so the open itself refuses links and does not wait on a
  // FIFO, and `fstat` checks the type again.
  const int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {CardStateFile::not_regular, {}};
  // Zeroed so that a failed `fstat` counts as not regular.
  struct stat opened{};
  std::string text;
  if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode)) {
    // The state is a few words: a file much longer than that is not one the card wrote.
    char buffer[256];
    // At exactly 256 bytes one more read tells a file that ends there from a longer one, which is
    // `other`.
    for (ssize_t n; text.size() <= sizeof buffer && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (!S_ISREG(opened.st_mode)) return {CardStateFile::not_regular, {}};
  if (text.empty() && opened.st_size == 0) return {CardStateFile::empty, {}};
  if (card_state_header.starts_with(text) && text.size() < card_state_header.size()) return {CardStateFile::cut, {}};
  if (!text.starts_with(card_state_header) || text.size() > 256) return {CardStateFile::other, {}};
  return {CardStateFile::ours, std::move(text)};
}

std::string card_state_text(std::string_view words) {
  std::string text(card_state_header);
  text += words;
  text += '\n';
  return text;
}

}  // namespace vez_sim
