// Exchange instruction words: their classes, fields and cycle costs.
//
// An exchange program is a list of 32-bit words that a tile runs from the phase-entry sync on,
// one timed event after another; every word has an exact cycle cost.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "vez_exchange/error.hpp"

namespace vez_exchange {

inline constexpr std::uint32_t entry_word = 0x41800003;
inline constexpr std::uint32_t return_word = 0x43A00000;
// A teardown is an XPIC word that closes the incoming mux; this one lasts a single cycle.
inline constexpr std::uint32_t teardown_word = 0x64000640;

inline constexpr std::uint32_t max_delay_cycles = 0x80000;
inline constexpr std::uint32_t max_pic_advance = 128;
inline constexpr std::uint32_t max_xpic_advance = 4096;
// Words one send moves; a longer transfer adds one continuation word.
inline constexpr std::uint32_t send_word_limit = 64;
// The largest byte address the 18-bit word-address fields of send and PIC words hold.
inline constexpr std::uint32_t max_field_address = 0xFFFFC;

// Row: the entry word, up to seven body words, the return word, zeros up to nine words.
inline constexpr std::size_t row_words = 9;
using ExchangeRow = std::array<std::uint32_t, row_words>;

// Word classes, tested in this order; the first match decides.
enum class WordKind : std::uint8_t { entry, return_, delay, pic, xpic, continuation, send, other };

constexpr WordKind word_kind(std::uint32_t w) {
  if (w == entry_word) return WordKind::entry;
  if (w == return_word) return WordKind::return_;
  if ((w & 0xFFF80000u) == 0x40A00000u) return WordKind::delay;
  if ((w & 0xFC000000u) == 0x60000000u) return WordKind::pic;
  if ((w & 0xFC000000u) == 0x64000000u) return WordKind::xpic;
  if ((w & 0xF8000000u) == 0x70000000u) return WordKind::continuation;
  if ((w & 0xF8000000u) == 0x78000000u) return WordKind::send;
  return WordKind::other;
}

constexpr std::uint32_t continuation_extra_words(std::uint32_t w) {
  return ((w >> 21) & 0x3Fu) | (((w >> 14) & 0x3Fu) << 6);
}

// Cycles the word's event advances the tile's program (0 for words without an event).
constexpr std::uint32_t word_cost(std::uint32_t w) {
  switch (word_kind(w)) {
    case WordKind::delay: return (w & 0x7FFFFu) + 1;
    case WordKind::pic: return ((w >> 19) & 0x7Fu) + 1;
    case WordKind::xpic: return ((w >> 14) & 0xFFFu) + 1;
    case WordKind::continuation: return continuation_extra_words(w) + 1;
    case WordKind::send: return ((w >> 21) & 0x3Fu) + 1;
    default: return 0;
  }
}

// A delay of `cycles` cycles, 1 to max_delay_cycles.
constexpr std::uint32_t delay_word(std::uint32_t cycles) { return 0x40A00000u | (cycles - 1); }

// A PIC word from its raw advance field (advance - 1) and word address field.
constexpr std::uint32_t pic_word(std::uint32_t advance_field, std::uint32_t address_field) {
  return 0x60000000u | ((advance_field & 0x7Fu) << 19) | (address_field & 0x3FFFFu);
}

// An XPIC word from its raw advance field (advance - 1) and mux selection.
constexpr std::uint32_t xpic_word(std::uint32_t advance_field, std::uint32_t selection) {
  return 0x64000000u | ((advance_field & 0xFFFu) << 14) | (selection & 0x1FFFu);
}

// The send of the first min(count, 64) words of a transfer, with address field 0.
constexpr std::uint32_t send_word(std::uint32_t count, std::uint32_t direction) {
  std::uint32_t words = count < send_word_limit ? count : send_word_limit;
  return 0x78000000u | ((words - 1) << 21) | (direction & 7u);
}

// The continuation that moves the words of a transfer beyond the first 64 (count above 64).
constexpr std::uint32_t continuation_word(std::uint32_t count, std::uint32_t direction) {
  std::uint32_t c = count - (send_word_limit + 1);
  return 0x70000000u | ((c & 63u) << 21) | (((c >> 6) & 63u) << 14) | (direction & 7u);
}

// Any teardown, whatever its advance (bit 13 is ignored).
constexpr bool is_teardown(std::uint32_t w) { return (w & 0xFC001FFFu) == teardown_word; }
constexpr bool is_one_event_teardown(std::uint32_t w) { return (w & ~(1u << 13)) == teardown_word; }

// The cycle of the last event of a row or program, counted from its start.
std::expected<std::uint32_t, ExchangeError> plan_event_cycles(std::span<const std::uint32_t> words);

// The words with the address fields of send and PIC words cleared, so that rows differing only in
// their addresses compare equal.
std::vector<std::uint32_t> normalized_exchange_address_words(std::span<const std::uint32_t> words);

// Indices of the send words, in increasing order (continuations excluded).
std::vector<std::uint32_t> sender_instruction_offsets(std::span<const std::uint32_t> words);

}  // namespace vez_exchange
