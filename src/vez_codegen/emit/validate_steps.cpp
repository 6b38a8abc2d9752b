/*
 * Walks a list of tile steps and returns the first broken rule as an Invalid error, or success
 * when there is none. Each step kind has its own check, and a repeat sends its body through the
 * same walk with its pointer count and iteration count as context. That context decides which
 * repeat pointers and exchange patches are acceptable. A separate query tells whether a step, or a
 * step inside a repeat, participates in an exchange.
 */
#include "vez_codegen/emit/validate_steps.hpp"

#include <algorithm>

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"
#include "vez_exchange/words.hpp"

namespace vez_codegen {

namespace {

using Result = std::expected<void, CodegenError>;

std::unexpected<CodegenError> invalid(std::string text) { return std::unexpected<CodegenError>(CodegenError::Invalid{std::move(text)}); }

Result validate_exchange(const ExchangeStep& step, std::optional<RepeatContext> repeat, bool patches_allowed) {
  const auto& program = step.program;
  // The emptiness test must precede back(), which is undefined on an empty program. The return
  // word has to be last, and neither the idle word nor the entry word may appear anywhere in the
  // row.
  bool boundary_ok = step.row_address % 4 == 0 && !program.empty() && program.back() == vez_exchange::return_word &&
                     std::none_of(program.begin(), program.end(), [](std::uint32_t w) {
                       return w == 0x40C00000u || w == vez_exchange::entry_word;
                     });
  if (!boundary_ok) return invalid("exchange phase has an invalid boundary or timed program");
  // A program of one word is just the return word, so it must be marked idle; a longer one must be
  // marked participating.
  if (step.participating != (program.size() != 1)) return invalid("exchange participation does not match timed program");
  if (step.setup && (step.setup->offsets.empty() || step.setup->offsets.size() != step.setup->values.size()))
    return invalid("exchange setup patch has an invalid shape");
  // A patch carries one value per iteration and replaces a word inside the row: with count 4 and a
  // two-word program it needs 4 values and offset 0 or 1. Where patches are not allowed, the list
  // must be empty.
  bool patches_ok = patches_allowed ? std::all_of(step.patches.begin(), step.patches.end(),
                                                  [&](const ExchangePatch& patch) {
                                                    return repeat && patch.values.size() == repeat->count &&
                                                           patch.word_offset < program.size() &&
                                                           patch.table_address % 4 == 0;
                                                  })
                                    : step.patches.empty();
  if (!patches_ok) return invalid("exchange patch has invalid shape or address");
  return {};
}

bool address_available(const TileAddress& address, std::optional<RepeatContext> repeat) {
  const auto* pointer = std::get_if<TileAddress::Pointer>(&address);
  // Addresses that are not pointers pass in every context; a pointer needs an enclosing repeat
  // with a slot at its index.
  return !pointer || (repeat && pointer->index < repeat->pointer_count);
}

Result validate_compute(const TileStep::Compute& step, std::optional<RepeatContext> repeat) {
  if (step.symbol.empty()) return invalid("compute symbol is empty");
  std::size_t arguments = step.operands.size() + step.scalars.size();
  // Operands and scalars share the limit, while the output is not counted. Scalars alone are not
  // enough: at least one operand is required.
  if (step.operands.empty() || arguments > max_call_arguments)
    return invalid(vez_base::format("kernel {} needs {} input/argument registers; 1..={} are supported", step.symbol,
                                    arguments, max_call_arguments));
  bool available = address_available(step.output, repeat) &&
                   std::all_of(step.operands.begin(), step.operands.end(),
                               [&](const TileAddress& operand) { return address_available(operand, repeat); });
  if (!available) return invalid("compute address refers to an unavailable repeat pointer");
  return {};
}

}  // namespace

Result validate_steps(std::span<const TileStep> steps, std::optional<RepeatContext> repeat, bool patches_allowed) {
  for (const auto& step : steps) {
    Result result = std::visit(
        vez_base::Overloaded{
            [&](const TileStep::Exchange& e) { return validate_exchange(e, repeat, patches_allowed); },
            [&](const TileStep::Compute& c) { return validate_compute(c, repeat); },
            [&](const TileStep::Repeat& r) -> Result {
              // Tested before the count and the body, so recursion goes at most one level deep.
              if (repeat) return invalid("nested finalized repeats are not yet supported");
              if (r.count == 0) return invalid("repeat count must be nonzero");
              // The body sees only this repeat's slots and count, and patches become allowed
              // whatever the caller passed.
              return validate_steps(r.body, RepeatContext{r.pointers.size(), r.count}, true);
            },
            [&](const TileStep::Checkpoint& c) -> Result {
              if (c.breakpoint > 1) return invalid("checkpoint breakpoint must be zero or one");
              return {};
            },
        },
        step);
    if (!result) return result;
  }
  return {};
}

bool active_exchange(const TileStep& step) {
  return std::visit(vez_base::Overloaded{
                        [](const TileStep::Exchange& e) { return e.participating; },
                        [](const TileStep::Repeat& r) { return std::any_of(r.body.begin(), r.body.end(), active_exchange); },
                        [](const auto&) { return false; },
                    },
                    step);
}

}  // namespace vez_codegen
