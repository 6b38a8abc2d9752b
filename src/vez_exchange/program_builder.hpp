// One tile's timed exchange program for one phase, built from the rows of the transfers it takes
// part in, each placed at an absolute cycle from the phase-entry sync.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <vector>

#include "vez_exchange/error.hpp"
#include "vez_exchange/words.hpp"

namespace vez_exchange {

class PlanProgramBuilder {
 public:
  // Places the row's body so that each of its words ends `at` + (the row's costs up to it) cycles
  // from the phase start: the gap to the horizon becomes delays, and when `at` lies below the
  // horizon the difference comes off the row's leading delays and first event. Fails, leaving the
  // builder as it was, when the row's first event would not end after the horizon.
  std::expected<void, ExchangeError> append_scheduled_row_at(const ExchangeRow& row, std::uint32_t at);

  // The program closed by the return word, with every one-cycle mux teardown but the last folded
  // into the word after it.
  std::expected<std::vector<std::uint32_t>, ExchangeError> finish() &&;

  // Room for `words` words of program (the return word included), so that a program whose length
  // is known roughly grows without moving.
  void reserve(std::size_t words) { words_.reserve(words); }

  // The program so far, without entry and return words.
  const std::vector<std::uint32_t>& words() const { return words_; }
  // The cycle at which the program so far ends: the sum of the costs of `words`.
  std::uint32_t horizon() const { return horizon_; }

  friend bool operator==(const PlanProgramBuilder&, const PlanProgramBuilder&) = default;

 private:
  std::vector<std::uint32_t> words_;
  std::uint32_t horizon_ = 0;
};

void debug_fmt(std::string& out, const PlanProgramBuilder& builder);

}  // namespace vez_exchange
