// The simulated card's persistent state file (docs/stand-in-sdk.md). The variable that names it
// may name any file, so the file begins with a header line of its own, and the card and vez-reset
// only ever rewrite or remove a file that carries it: one the card wrote.
#pragma once

#include <string>
#include <string_view>

namespace vez_sim {

inline constexpr std::string_view card_state_header = "vez-sim-card-state 1\n";

enum class CardStateFile {
  absent,
  empty,        // a card fresh from reset; vez-reset leaves it, the card may replace it
  cut,          // a regular file holding only the start of the header: a write cut short
  ours,         // a regular file (not a link) that begins with the header
  not_regular,  // a folder, a link, a node
  other,        // a regular file the card did not write
};

struct CardStateFacts {
  CardStateFile kind = CardStateFile::absent;
  std::string text;  // the whole content when `kind` is `ours`
};

// What stands at `path`, never following a link nor blocking on a FIFO.
CardStateFacts card_state_facts(const char* path);

// The content of a state file that records `words` (one a line) after the header.
std::string card_state_text(std::string_view words);

}  // namespace vez_sim
