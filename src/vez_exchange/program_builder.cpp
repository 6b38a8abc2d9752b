#include "vez_exchange/program_builder.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"

namespace vez_exchange {

namespace {

std::unexpected<ExchangeError> schedule_error(std::string_view text) {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{text});
}

constexpr std::string_view overlapping = "overlapping tile exchange roles";
constexpr std::string_view not_a_delay = "first scheduled event is not a delay";

// Takes `horizon` cycles off the front of a word sequence fed to it word by word, so that its
// words keep their end cycles once appended after a program that already ends at `horizon`. The
// kept words go straight to `out`.
class Absorber {
 public:
  Absorber(std::vector<std::uint32_t>& out, std::uint32_t horizon)
      : out_(out), horizon_(horizon), shortened_(horizon == 0) {}

  // Empty, or the reason the sequence cannot follow the program.
  std::optional<std::string_view> feed(std::uint32_t w) {
    if (shortened_) {
      out_.push_back(w);
      return std::nullopt;
    }
    const std::uint32_t cost = word_cost(w);
    switch (word_kind(w)) {
      case WordKind::delay:
        if (cost <= horizon_) {
          horizon_ -= cost;
        } else {
          out_.push_back(delay_word(cost - horizon_));
          shortened_ = true;
        }
        break;
      case WordKind::pic:
        if (cost <= horizon_) return overlapping;
        out_.push_back((w & ~(0x7Fu << 19)) | ((cost - horizon_ - 1) << 19));
        shortened_ = true;
        break;
      case WordKind::xpic:
        if (cost <= horizon_) return overlapping;
        out_.push_back((w & ~(0xFFFu << 14)) | ((cost - horizon_ - 1) << 14));
        shortened_ = true;
        break;
      case WordKind::send:
      case WordKind::continuation:
        return cost > horizon_ ? not_a_delay : overlapping;
      default:
        out_.push_back(w);
        break;
    }
    return std::nullopt;
  }

  // Empty when the whole horizon was taken off.
  std::optional<std::string_view> close() const {
    if (!shortened_ && horizon_ > 0) return overlapping;
    return std::nullopt;
  }

 private:
  std::vector<std::uint32_t>& out_;
  std::uint32_t horizon_;
  bool shortened_;
};

// The word after a folded one-cycle teardown takes over its cycle.
std::expected<std::uint32_t, ExchangeError> add_one_cycle(std::uint32_t w) {
  switch (word_kind(w)) {
    case WordKind::delay:
      if ((w & 0x7FFFFu) == 0x7FFFFu) return schedule_error("delay advance overflow");
      return w + 1;
    case WordKind::pic:
      if (((w >> 19) & 0x7Fu) == 0x7Fu) return schedule_error("PIC delay advance overflow");
      return w + (1u << 19);
    case WordKind::xpic:
      if (((w >> 14) & 0xFFFu) == 0xFFFu) return schedule_error("XPIC delay advance overflow");
      return w + (1u << 14);
    default:
      return schedule_error(not_a_delay);
  }
}

}  // namespace

std::expected<void, ExchangeError> PlanProgramBuilder::append_scheduled_row_at(const ExchangeRow& row,
                                                                               std::uint32_t at) {
  if (row[0] != entry_word) return schedule_error("exchange row entry");
  auto body_end = std::find(row.begin() + 1, row.end(), return_word);
  if (body_end == row.end()) return schedule_error("exchange row return");

  // The words after the return are never run, so they take no part in the timing.
  std::uint32_t duration = 0;
  for (auto w = row.begin() + 1; w != body_end; ++w) duration += word_cost(*w);
  auto end = vez_base::checked_add(at, duration);
  if (!end) return schedule_error("exchange row offset overflow");

  // The row's words follow the delays that lead up to `at`; rows are many and short, so they go
  // straight onto the program, which is cut back when they do not fit.
  const std::size_t before = words_.size();
  Absorber absorber(words_, horizon_);
  std::optional<std::string_view> refused;
  for (std::uint32_t left = at; left > 0 && !refused;) {
    std::uint32_t cycles = std::min(left, max_delay_cycles);
    refused = absorber.feed(delay_word(cycles));
    left -= cycles;
  }
  for (auto w = row.begin() + 1; w != body_end && !refused; ++w) refused = absorber.feed(*w);
  if (!refused) refused = absorber.close();
  if (refused) {
    words_.resize(before);
    return schedule_error(*refused);
  }
  horizon_ = *end;
  return {};
}

std::expected<std::vector<std::uint32_t>, ExchangeError> PlanProgramBuilder::finish() && {
  // The last teardown closes the mux for good and stays; earlier one-cycle teardowns are folded
  // into the word after them, working backwards so each sees its follower after later folds.
  auto last_teardown = std::find_if(words_.rbegin(), words_.rend(), is_teardown);
  const bool has_teardown = last_teardown != words_.rend();
  const auto terminal = static_cast<std::size_t>(words_.rend() - last_teardown) - 1;
  std::vector<std::uint32_t> program = std::move(words_);
  if (has_teardown) {
    // Folded in place from the back: the words kept so far are program[kept..], and the one a
    // fold lands on is program[kept]; a word is only written over once it has been read.
    std::size_t kept = program.size();
    for (std::size_t i = program.size(); i-- > 0;) {
      std::uint32_t w = program[i];
      if (i < terminal && is_one_event_teardown(w)) {
        auto folded = add_one_cycle(program[kept]);
        if (!folded) return std::unexpected(folded.error());
        program[kept] = *folded;
      } else {
        program[--kept] = w;
      }
    }
    program.erase(program.begin(), program.begin() + static_cast<std::ptrdiff_t>(kept));
  }
  program.push_back(return_word);
  return program;
}

void debug_fmt(std::string& out, const PlanProgramBuilder& builder) {
  vez_base::debug_record(out, "PlanProgramBuilder", "words", builder.words(), "horizon", builder.horizon());
}

}  // namespace vez_exchange
