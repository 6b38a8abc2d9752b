/*
 * Walks rows or whole programs word by word, using word_kind and word_cost to total cycles, blank
 * addresses or find sends.
 */
#include "vez_exchange/words.hpp"

#include "vez_base/checked.hpp"

namespace vez_exchange {

std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words) {
  std::uint32_t total = 0;
  for (std::uint32_t w : words) {
    // A program may be of any length, so the sum is checked instead of wrapping.
    auto sum = vez_base::checked_add(total, word_cost(w));
    if (!sum) return std::unexpected(ExchangeError::Schedule{"plan event horizon overflow"});
    total = *sum;
  }
  return total;
}

std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> out(words.begin(), words.end());
  for (std::uint32_t& w : out) {
    switch (word_kind(w)) {
      // Clears bits 3 to 20, keeping class, length and direction; the PIC mask clears the low 18
      // bits and keeps the advance.
      case WordKind::send: w &= 0x7FE00007u; break;
      case WordKind::pic: w &= 0x63FC0000u; break;
      default: break;
    }
  }
  return out;
}

std::vector<std::uint32_t> sender_instruction_offsets(std::span<const std::uint32_t> words) {
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (word_kind(words[i]) == WordKind::send) offsets.push_back(static_cast<std::uint32_t>(i));
  }
  return offsets;
}

}  // namespace vez_exchange
