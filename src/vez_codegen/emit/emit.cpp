/*
 * Turns a tile program into the bytes a tile runs and the exchange rows to be placed with them.
 * emit validates the steps, then writes host phases, samples and steps, in a loop if there are
 * several invocations, and ends with a jump to the completion routine. StepEmitter writes the
 * steps in order; for a repeat it makes a second emitter that appends to the same code and row
 * list. Loop counts and repeat pointers live on the stack, with the count of the innermost loop in
 * word 0. The first failure ends emission with a CodegenError.
 */
#include "vez_codegen/emit/emit.hpp"

#include <algorithm>
#include <limits>

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

// Evaluates an expression yielding std::expected and returns its error from the enclosing function.
#define EMIT_TRY(expr) \
  if (auto result_ = (expr); !result_) return std::unexpected(std::move(result_).error())
// ... or binds its value to `name`.
#define EMIT_TRY_BIND(name, expr) \
  auto name##_result = (expr);    \
  if (!name##_result) return std::unexpected(std::move(name##_result).error()); \
  auto name = *name##_result

namespace vez_codegen {

namespace {

using Result = std::expected<void, CodegenError>;

// Returns the bare unexpected value, which converts to every std::expected with this error type,
// whatever its value type.
std::unexpected<CodegenError> invalid(std::string text) {
  return std::unexpected<CodegenError>(CodegenError::Invalid{std::move(text)});
}

// Kept in 64 bits so that sizes and address sums are compared before they are narrowed.
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// A single-halfword copy between absolute addresses, which joins a copy table.
bool is_table_copy(const TileStep& step) {
  const auto* compute = std::get_if<TileStep::Compute>(&step);
  return compute && compute->symbol == runtime_routine::copy_u16 && compute->operands.size() == 1 &&
         std::holds_alternative<TileAddress::Absolute>(compute->operands[0]) &&
         std::holds_alternative<TileAddress::Absolute>(compute->output) && compute->scalars.size() == 1 &&
         compute->scalars[0] == 1;
}

// Throws on a pointer address, so it may be used only on steps that is_table_copy accepted.
std::uint32_t absolute_of(const TileAddress& address) { return std::get<TileAddress::Absolute>(address).address; }

Result emit_sample(TileCode& code, const RuntimeSymbols& symbols, std::optional<std::uint32_t> sample) {
  if (!sample) return {};
  return emit_cycle_sample(code, symbols, *sample);
}

// Appends to a code buffer and row list owned by the caller, both held by reference and required
// to outlive it. repeat_ describes the innermost enclosing repeat and is empty at the top level.
class StepEmitter {
 public:
  StepEmitter(TileCode& code, std::uint16_t tile, const RuntimeSymbols& symbols, std::optional<std::uint32_t> barrier,
              std::vector<PlacedExchangeRow>& rows, std::optional<RepeatContext> repeat, std::uint32_t base)
      : code_(code), tile_(tile), symbols_(symbols), barrier_(barrier), rows_(rows), repeat_(repeat), base_(base) {}

  Result steps(std::span<const TileStep> steps) {
    for (std::size_t i = 0; i < steps.size();) {
      if (is_table_copy(steps[i])) {
        std::size_t end = i + 1;
        // A run of copies stops at any sample between two members, because the table is one call
        // and cannot be interrupted. If the second of three copies has an end sample, the first
        // two share a table and the third gets its own.
        while (end < steps.size() && !std::get<TileStep::Compute>(steps[end - 1]).end_sample &&
               is_table_copy(steps[end]) && !std::get<TileStep::Compute>(steps[end]).start_sample)
          ++end;
        EMIT_TRY(copy_table(steps.subspan(i, end - i)));
        i = end;
        continue;
      }
      EMIT_TRY(std::visit([&](const auto& s) { return step(s); }, steps[i]));
      ++i;
    }
    return {};
  }

 private:
  Result step(const ExchangeStep& s) {
    // Comes before any argument is loaded, as the sample call itself uses register 2. The other
    // step kinds keep the same order.
    EMIT_TRY(emit_sample(code_, symbols_, s.start_sample));
    // Both kinds of patch are applied before the call of the row below, so that the row runs with
    // its patched words.
    if (s.setup) {
      EMIT_TRY_BIND(patch_row, symbol(symbols_, runtime_routine::patch_row));
      EMIT_TRY(code_.setzi(2, s.row_address));
      EMIT_TRY(code_.setzi(3, s.setup->offsets_address));
      EMIT_TRY(code_.setzi(4, s.setup->values_address));
      if (s.setup->values.size() > u32_max) return invalid("exchange setup patch is too large");
      EMIT_TRY(code_.setzi(5, static_cast<std::uint32_t>(s.setup->values.size())));
      EMIT_TRY(code_.call(CallForm::runtime, patch_row));
    }
    if (!s.patches.empty()) {
      EMIT_TRY_BIND(patch_word, symbol(symbols_, runtime_routine::patch_word));
      for (const auto& patch : s.patches) {
        // The limit is the largest word offset whose byte offset fits in 32 bits: 4 * 0x3FFFFFFF =
        // 0xFFFFFFFC. The sum with the row address can still exceed that range and is checked
        // separately.
        if (patch.word_offset > 0x3FFFFFFF) return invalid("exchange patch offset overflow");
        std::uint64_t word_address = std::uint64_t{s.row_address} + 4 * std::uint64_t{patch.word_offset};
        if (word_address > u32_max) return invalid("exchange patch address overflow");
        EMIT_TRY(code_.setzi(2, static_cast<std::uint32_t>(word_address)));
        EMIT_TRY(code_.setzi(3, patch.table_address));
        // Stack word 0 is the count of passes remaining, which is only so inside a repeat body.
        // With a count of 2, the routine gets 2 and then 1 here, and the total 2 in register 5.
        code_.word(tile_word::load_r4_stack0);
        EMIT_TRY(code_.setzi(5, repeat_ ? repeat_->count : 0));
        EMIT_TRY(code_.call(CallForm::runtime, patch_word));
      }
    }
    EMIT_TRY(code_.setzi(8, s.control_word));
    code_.word(tile_word::exchange_sync_a);
    code_.word(tile_word::exchange_sync_b);
    if (s.participating) {
      // The barrier is resolved by the caller, so its absence shows up only when a participating
      // exchange needs it.
      if (!barrier_) return invalid(vez_base::format("missing runtime symbol {}", runtime_routine::worker_barrier));
      EMIT_TRY(code_.call(CallForm::barrier, *barrier_));
      code_.word(tile_word::set_r8_one);
      code_.word(tile_word::exchange_sync_participating);
      code_.word(tile_word::exchange_entry);
    } else {
      code_.word(tile_word::exchange_idle);
      code_.word(tile_word::exchange_entry_idle);
    }
    // The exchange row is itself the call target, so it must be placed at exactly this address.
    EMIT_TRY(code_.call(CallForm::kernel, s.row_address));
    EMIT_TRY(emit_sample(code_, symbols_, s.end_sample));
    // Rows and patch lists are only collected here. The same row may be added many times; emit
    // merges equal ones at the end.
    rows_.push_back({s.program, s.row_address});
    if (s.setup) {
      rows_.push_back({s.setup->offsets, s.setup->offsets_address});
      rows_.push_back({s.setup->values, s.setup->values_address});
    }
    for (const auto& patch : s.patches) rows_.push_back({patch.values, patch.table_address});
    return {};
  }

  Result step(const TileStep::Compute& s) {
    EMIT_TRY(emit_sample(code_, symbols_, s.start_sample));
    // Output in register 2, operands from 3, scalars straight after. Two operands and two scalars
    // thus fill registers 3 to 6, and the decoder needs the operand count to separate them again.
    EMIT_TRY(emit_address(code_, 2, s.output));
    std::size_t n = s.operands.size();
    for (std::size_t i = 0; i < n; ++i) EMIT_TRY(emit_address(code_, static_cast<std::uint8_t>(3 + i), s.operands[i]));
    for (std::size_t j = 0; j < s.scalars.size(); ++j)
      EMIT_TRY(code_.setzi(static_cast<std::uint8_t>(3 + n + j), s.scalars[j]));
    auto target = symbols_.find(s.symbol);
    if (target == symbols_.end())
      return invalid(vez_base::format("tile {} references missing kernel symbol {}", tile_, s.symbol));
    EMIT_TRY(code_.call(CallForm::kernel, target->second));
    return emit_sample(code_, symbols_, s.end_sample);
  }

  // Emits one call for the whole run, with the number of copies in register 4. Only the outer
  // samples are written; steps has made sure that no member has one in between.
  Result copy_table(std::span<const TileStep> run) {
    const auto& first = std::get<TileStep::Compute>(run.front());
    const auto& last = std::get<TileStep::Compute>(run.back());
    EMIT_TRY(emit_sample(code_, symbols_, first.start_sample));
    if (run.size() > u32_max) return invalid("halfword copy table is too large");
    EMIT_TRY_BIND(copy, symbol(symbols_, runtime_routine::copy_u16));
    EMIT_TRY(code_.setzi(4, static_cast<std::uint32_t>(run.size())));
    EMIT_TRY(code_.call(CallForm::kernel, copy));
    // The table lies in the code right after the call, as a source and a destination word for each
    // copy, so nothing may be emitted between the call and these words.
    for (const auto& member : run) {
      const auto& c = std::get<TileStep::Compute>(member);
      code_.word(absolute_of(c.operands[0]));
      code_.word(absolute_of(c.output));
    }
    return emit_sample(code_, symbols_, last.end_sample);
  }

  Result step(const TileStep::Repeat& s) {
    EMIT_TRY(emit_sample(code_, symbols_, s.start_sample));
    // One word for the count and one for each pointer, rounded up to 8 bytes. No pointers or one
    // give 8, two give 16.
    std::uint64_t frame = (4 + 4 * std::uint64_t{s.pointers.size()} + 7) / 8 * 8;
    if (frame > 0x8000) return std::unexpected(CodegenError::operand("add immediate operand"));
    auto frame_bytes = static_cast<std::int32_t>(frame);
    EMIT_TRY(code_.stack_adjust(-frame_bytes));
    EMIT_TRY(code_.setzi(0, s.count));
    EMIT_TRY(code_.st32(0));
    for (std::size_t k = 0; k < s.pointers.size(); ++k) {
      EMIT_TRY(code_.setzi(0, s.pointers[k].start));
      EMIT_TRY(code_.st32(static_cast<std::uint32_t>(k + 1)));
    }
    // Taken after the count and pointers are stored; a loop start any earlier would reset them on
    // each pass.
    EMIT_TRY_BIND(loop_start, code_.address(base_));
    // The body sees only this repeat's context. Its pointer indices refer to the new frame, since
    // an inner stack adjustment moves the outer slots away from their word numbers.
    StepEmitter body(code_, tile_, symbols_, barrier_, rows_, RepeatContext{s.pointers.size(), s.count}, base_);
    EMIT_TRY(body.steps(s.body));
    // Strides are added after the body, so the first pass uses the start values. Start 0x60000
    // with stride 0x40 gives 0x60000, then 0x60040.
    for (std::size_t k = 0; k < s.pointers.size(); ++k) {
      auto slot = static_cast<std::uint32_t>(k + 1);
      EMIT_TRY(code_.ld32(0, slot));
      EMIT_TRY(code_.add(0, s.pointers[k].stride));
      EMIT_TRY(code_.st32(slot));
    }
    EMIT_TRY(count_down_loop(code_, loop_start));
    // The loop's exit branch lands here, so the frame is released once, after the last pass.
    EMIT_TRY(code_.stack_adjust(frame_bytes));
    return emit_sample(code_, symbols_, s.end_sample);
  }

  // Only the breakpoint reaches the code. The step's operation and samples are left out, which is
  // why the round-trip tests clear them.
  Result step(const TileStep::Checkpoint& s) {
    code_.checkpoint(s.breakpoint);
    return {};
  }

 public:
  // Decrements stack word 0 and goes back to the loop start until it reaches zero.
  Result count_down_loop(TileCode& code, std::uint32_t loop_start) {
    // The count is decremented and stored before the test, so the body runs at least once. A count
    // of 2 stores 1 and jumps back, then stores 0 and leaves.
    code.word(tile_word::load_r0_stack0);
    code.word(tile_word::decrement_r0);
    code.word(tile_word::store_r0_stack0);
    // The exit address is known only once the jump behind it has been written, so the branch is
    // left open and filled in afterwards.
    std::size_t branch = code.brz_placeholder();
    EMIT_TRY(code.jump(loop_start));
    EMIT_TRY_BIND(after, code.address(base_));
    return code.fill_brz(branch, after);
  }

 private:
  TileCode& code_;
  std::uint16_t tile_;
  const RuntimeSymbols& symbols_;
  std::optional<std::uint32_t> barrier_;
  std::vector<PlacedExchangeRow>& rows_;
  std::optional<RepeatContext> repeat_;
  std::uint32_t base_;
};

}  // namespace

std::expected<std::uint32_t, CodegenError> symbol(const RuntimeSymbols& symbols, std::string_view name) {
  auto found = symbols.find(name);
  if (found == symbols.end()) return invalid(vez_base::format("missing runtime symbol {}", name));
  return found->second;
}

std::expected<void, CodegenError> emit_address(TileCode& code, std::uint8_t register_, const TileAddress& address) {
  return std::visit(vez_base::Overloaded{
                        [&](const TileAddress::Absolute& a) { return code.setzi(register_, a.address); },
                        [&](const TileAddress::Pointer& p) -> Result {
                          // Word 0 of the frame is the loop count, so pointer k is loaded from
                          // word k + 1. The offset is added in the register and the stored pointer
                          // stays unchanged.
                          EMIT_TRY(code.ld32(register_, std::uint32_t{p.index} + 1));
                          return code.add(register_, p.offset);
                        },
                    },
                    address);
}

std::expected<void, CodegenError> emit_cycle_sample(TileCode& code, const RuntimeSymbols& symbols,
                                                    std::uint32_t address) {
  EMIT_TRY_BIND(sample, symbol(symbols, runtime_routine::sample_cycle));
  EMIT_TRY(code.setzi(2, address));
  return code.call(CallForm::kernel, sample);
}

std::expected<void, CodegenError> emit_host_phases(TileCode& code, const RuntimeSymbols& symbols,
                                                   std::span<const HostPhase> phases) {
  if (phases.empty()) return {};
  bool any_inactive = std::any_of(phases.begin(), phases.end(), [](const HostPhase& p) { return !p.active; });
  bool any_active = std::any_of(phases.begin(), phases.end(), [](const HostPhase& p) { return p.active; });
  std::uint32_t repeat_call = 0;
  std::uint32_t host_run = 0;
  // Each routine is looked up only if a phase needs it, so a program with only active phases does
  // not require repeat_call.
  if (any_inactive) {
    EMIT_TRY_BIND(address, symbol(symbols, runtime_routine::repeat_call));
    repeat_call = address;
  }
  if (any_active) {
    EMIT_TRY_BIND(address, symbol(symbols, runtime_routine::host_run));
    host_run = address;
  }
  for (std::size_t i = 0; i < phases.size();) {
    const HostPhase& first = phases[i];
    std::size_t end = i + 1;
    // Active phases join a run only while their code address stays the same. Two phases with code
    // 0x56100 and tables 0x5700C and 0x57018 become one call of length 2, given only the first
    // table address.
    while (end < phases.size() && phases[end].active == first.active &&
           (!first.active || phases[end].code_address == first.code_address))
      ++end;
    if (end - i > u32_max) return invalid("host run overflow");
    auto length = static_cast<std::uint32_t>(end - i);
    EMIT_TRY(code.setzi(2, length));
    if (first.active) {
      if (!first.run_table) return invalid("active host phase has no run table");
      EMIT_TRY(code.setzi(3, *first.run_table));
      EMIT_TRY(code.setzi(4, first.code_address));
      EMIT_TRY(code.call(CallForm::runtime, host_run));
    } else {
      EMIT_TRY(code.setzi(3, first.code_address));
      EMIT_TRY(code.call(CallForm::runtime, repeat_call));
    }
    i = end;
  }
  return {};
}

std::expected<void, CodegenError> emit_steps(TileCode& code, std::uint16_t tile, std::span<const TileStep> steps,
                                             const RuntimeSymbols& symbols, std::optional<std::uint32_t> barrier,
                                             std::vector<PlacedExchangeRow>& rows, std::optional<RepeatContext> repeat,
                                             std::uint32_t base) {
  return StepEmitter(code, tile, symbols, barrier, rows, repeat, base).steps(steps);
}

std::expected<GeneratedProgram, CodegenError> emit(const TileProgram& program, const RuntimeSymbols& symbols,
                                                   const HostProgram& host, const EmitOptions& options) {
  // The invocation loop decrements before it tests, so a count of zero has no valid encoding.
  if (options.invocations == 0) return invalid("invocation count must be nonzero");
  EMIT_TRY(validate_steps(program.steps, std::nullopt, false));
  EMIT_TRY_BIND(complete, symbol(symbols, runtime_routine::complete));

  TileCode code;
  std::vector<PlacedExchangeRow> rows;
  EMIT_TRY(emit_host_phases(code, symbols, host.initialize_phases));
  bool looped = options.invocations != 1;
  // Reserves 8 bytes for the count, the same frame as a repeat without pointers; decode_steps
  // checks for this size. Initialize phases stand before it and run once, while input and output
  // phases run in every invocation.
  if (looped) {
    EMIT_TRY(code.stack_adjust(-8));
    EMIT_TRY(code.setzi(0, options.invocations));
    EMIT_TRY(code.st32(0));
  }
  EMIT_TRY_BIND(loop_start, code.address(options.base));
  EMIT_TRY(emit_host_phases(code, symbols, host.input_phases));
  EMIT_TRY(emit_sample(code, symbols, options.start_sample));
  std::optional<std::uint32_t> barrier;
  // Resolved only if some step needs it, so a program without such an exchange can be emitted
  // without the barrier symbol.
  if (std::any_of(program.steps.begin(), program.steps.end(), active_exchange)) {
    EMIT_TRY_BIND(address, symbol(symbols, runtime_routine::worker_barrier));
    barrier = address;
  }
  StepEmitter top(code, program.tile, symbols, barrier, rows, std::nullopt, options.base);
  EMIT_TRY(top.steps(program.steps));
  EMIT_TRY(emit_sample(code, symbols, options.end_sample));
  EMIT_TRY(emit_host_phases(code, symbols, host.output_phases));
  if (looped) {
    EMIT_TRY(top.count_down_loop(code, loop_start));
    EMIT_TRY(code.stack_adjust(8));
  }
  EMIT_TRY(code.jump(complete));
  // The address is discarded; the call is made so that a failure to form the end address is
  // reported.
  EMIT_TRY(code.address(options.base));

  std::map<std::uint32_t, std::vector<std::uint32_t>> by_address;
  for (auto& row : rows) {
    // try_emplace leaves its argument unmoved when the key exists, so row.words is still whole for
    // the comparison below. Equal rows collapse into one and differing ones are an error.
    auto [at, inserted] = by_address.try_emplace(row.address, std::move(row.words));
    if (!inserted && at->second != row.words) return invalid("different exchange rows share an address");
  }
  GeneratedProgram generated;
  generated.code.reserve(code.words.size() * 4);
  // Words are written lowest byte first: 0x0004C100 becomes 00 C1 04 00.
  for (std::uint32_t w : code.words)
    for (int shift = 0; shift < 32; shift += 8) generated.code.push_back(static_cast<std::uint8_t>(w >> shift));
  generated.rows.reserve(by_address.size());
  // The map yields the rows in ascending address order, whatever the order of the steps.
  for (auto& [address, words] : by_address) generated.rows.push_back({std::move(words), address});
  return generated;
}

void debug_fmt(std::string& out, const HostPhase& phase) {
  vez_base::debug_record(out, "HostPhase", "run_table", phase.run_table, "code_address", phase.code_address, "active",
                         phase.active);
}

void debug_fmt(std::string& out, const HostProgram& program) {
  vez_base::debug_record(out, "HostProgram", "initialize_phases", program.initialize_phases, "input_phases",
                         program.input_phases, "output_phases", program.output_phases);
}

void debug_fmt(std::string& out, const PlacedExchangeRow& row) {
  vez_base::debug_record(out, "PlacedExchangeRow", "words", row.words, "address", row.address);
}

void debug_fmt(std::string& out, const GeneratedProgram& program) {
  vez_base::debug_record(out, "GeneratedProgram", "code", program.code, "rows", program.rows);
}

}  // namespace vez_codegen
