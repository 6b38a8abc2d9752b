// Test support: reads emitted code back through the card's decoder into tile steps, so that a test
// can compare them with the steps the code came from.
//
// Two things the code does not carry are put in a canonical form on both sides (`canonical`): a
// checkpoint's graph operation and samples, and a lone cycle sample between two steps, which reads
// as the start sample of the second (emission gives the same words for either reading).
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "sim/card/tile/program_decoder.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/emit/emit.hpp"

namespace vez_codegen::testing {

using OperandCounts = std::map<std::string, std::size_t, std::less<>>;

// The operand count of every compute symbol of the program (kernels have one per symbol).
inline void collect_operand_counts(std::span<const TileStep> steps, OperandCounts& counts) {
  // StepReader needs these counts because an operand address and a scalar both decode to a plain
  // register constant. A symbol met again overwrites its earlier count, so all its uses must
  // agree. Repeat bodies add to the same map.
  for (const auto& step : steps) {
    if (const auto* c = std::get_if<TileStep::Compute>(&step)) counts[c->symbol] = c->operands.size();
    if (const auto* r = std::get_if<TileStep::Repeat>(&step)) collect_operand_counts(r->body, counts);
  }
}

// Works on its own copy of the steps and applies the same rules at each nesting level. No sample
// moves across the edge of a repeat body.
inline std::vector<TileStep> canonical_steps(std::vector<TileStep> steps) {
  // Relies on every step alternative having both sample fields, and returns pointers so that the
  // caller can change them in place.
  auto samples = [](TileStep& step) {
    return std::visit([](auto& s) { return std::pair{&s.start_sample, &s.end_sample}; }, step);
  };
  for (auto& step : steps) {
    if (auto* c = std::get_if<TileStep::Checkpoint>(&step)) {
      c->operation = 0;
      c->start_sample.reset();
      c->end_sample.reset();
    }
    if (auto* r = std::get_if<TileStep::Repeat>(&step)) r->body = canonical_steps(std::move(r->body));
  }
  // Runs after the loop above has cleared the checkpoints. If step A ends with sample 0x58010 and
  // step B has no start, the swap empties A's end and gives B the start. If both are set they
  // stay, since two adjacent samples can be told apart.
  for (std::size_t i = 1; i < steps.size(); ++i) {
    // A lone sample in front of a checkpoint stays the end of the step before, because a
    // checkpoint emits no samples. StepReader's settle follows the same rule.
    if (std::holds_alternative<TileStep::Checkpoint>(steps[i])) continue;
    auto [previous_start, previous_end] = samples(steps[i - 1]);
    auto [start, end] = samples(steps[i]);
    if (*previous_end && !*start) std::swap(*previous_end, *start);
  }
  return steps;
}

inline TileProgram canonical(TileProgram program) {
  program.steps = canonical_steps(std::move(program.steps));
  return program;
}

// Rebuilds steps from one level of decoded operations. Samples and patch calls come before the
// step they belong to, so they are held as pending state until that step is built. Each repeat
// body gets its own reader.
class StepReader {
 public:
  using Result = std::expected<std::vector<TileStep>, std::string>;

  // Rows are indexed by address because the code refers to exchange rows and patch lists by
  // address alone. emit returns one row per address, so emplace drops nothing.
  StepReader(const GeneratedProgram& generated, const OperandCounts& counts) : counts_(counts) {
    for (const auto& row : generated.rows) rows_.emplace(row.address, row.words);
  }

  Result steps(const std::vector<vez_sim::TileOperation>& ops) {
    std::vector<TileStep> steps;
    std::vector<std::uint32_t> samples;
    // A start sample already settled but not yet claimed; the next step built takes it through
    // std::exchange, which empties it again.
    std::optional<std::uint32_t> start;
    std::optional<ExchangeSetupPatch> setup;
    std::vector<std::pair<std::uint32_t, ExchangePatch>> patches;  // (word address, patch)
    // Samples met since the last step: one is the next step's start, two end the last and start the next.
    auto settle = [&](bool checkpoint) -> std::expected<void, std::string> {
      // Two samples need a step on each side. With no step before them the first has no owner, and
      // before a checkpoint the second has none.
      if (samples.size() > 2 || (samples.size() == 2 && (steps.empty() || checkpoint)))
        return std::unexpected("samples in an impossible place");
      // With samples {0x58024, 0x58028} between two steps, the first becomes the end of the
      // previous step and the second is kept in start. One sample alone goes to the next step,
      // unless that is a checkpoint, where it closes the previous step.
      if (samples.size() == 2 || (checkpoint && samples.size() == 1)) {
        if (steps.empty()) return std::unexpected("sample before a checkpoint");
        *std::visit([](auto& s) { return &s.end_sample; }, steps.back()) = samples.front();
      }
      // Left untouched when no samples are waiting. An exchange's start sample is settled at its
      // first patch call and must survive until the exchange itself arrives.
      if (!checkpoint && !samples.empty()) start = samples.back();
      samples.clear();
      return {};
    };
    for (const auto& op : ops) {
      if (const auto* call = std::get_if<vez_sim::TileOperation::Call>(&op)) {
        // Tested by name first: a sample is emitted as a kernel call and would otherwise reach the
        // compute branch.
        if (call->routine == runtime_routine::sample_cycle) {
          auto address = constant(call->registers[2]);
          if (!address) return std::unexpected("sample without address");
          samples.push_back(*address);
          continue;
        }
        if (auto r = settle(false); !r) return std::unexpected(r.error());
        if (call->routine == runtime_routine::patch_row) {
          // These are the registers that the setup part of the exchange emission loads: row in 2,
          // offsets list in 3, values list in 4, length in 5.
          auto row = constant(call->registers[2]), offsets = constant(call->registers[3]),
               values = constant(call->registers[4]), count = constant(call->registers[5]);
          if (!row || !offsets || !values || !count) return std::unexpected("setup patch without its registers");
          // An address without a row yields an empty list through operator[]. For the values list,
          // the length check below then reports it unless the count is zero too.
          setup = ExchangeSetupPatch{rows_[*offsets], *offsets, rows_[*values], *values};
          if (setup->values.size() != *count) return std::unexpected("setup patch length differs from its list");
        } else if (call->routine == runtime_routine::patch_word) {
          auto word = constant(call->registers[2]), table = constant(call->registers[3]),
               count = constant(call->registers[5]);
          // Register 4 must be the load of stack word 0, the passes remaining, and register 5 the
          // count of the enclosing repeat. Outside a repeat body repeat_count_ is empty, so the
          // patch is refused.
          auto remaining = call->registers[4];
          if (!word || !table || remaining != vez_sim::RegisterValue(vez_sim::register_value::StackWord{0, 0}) ||
              !repeat_count_ || count != repeat_count_)
            return std::unexpected("row patch without its registers");
          // The offset stays 0 until the exchange supplies the row address that it is measured
          // from.
          patches.push_back({*word, ExchangePatch{rows_[*table], *table, 0}});
        } else if (!call->table.empty()) {
          // One table call becomes one step per entry. The first copy takes the pending start
          // sample and the exchange leaves none for the others, matching how emission samples only
          // around the whole table.
          for (const auto& entry : call->table) {
            TileStep::Compute copy{.symbol = std::string(runtime_routine::copy_u16),
                                   .operands = {TileAddress::Absolute{entry.source}},
                                   .scalars = {1},
                                   .output = TileAddress::Absolute{entry.destination}};
            copy.start_sample = std::exchange(start, std::nullopt);
            steps.push_back(std::move(copy));
          }
        } else {
          auto compute = this->compute(*call);
          if (!compute) return std::unexpected(compute.error());
          compute->start_sample = std::exchange(start, std::nullopt);
          steps.push_back(std::move(*compute));
        }
      } else if (const auto* exchange = std::get_if<vez_sim::TileOperation::Exchange>(&op)) {
        if (auto r = settle(false); !r) return std::unexpected(r.error());
        ExchangeStep step{.program = rows_[exchange->row_address],
                          .row_address = exchange->row_address,
                          .setup = std::exchange(setup, std::nullopt),
                          .control_word = exchange->control_word,
                          .participating = exchange->participating};
        for (auto& [word, patch] : patches) {
          // Undoes the address sum of emission: word 0x7000C in a row at 0x70000 is offset 3.
          patch.word_offset = (word - exchange->row_address) / 4;
          step.patches.push_back(std::move(patch));
        }
        patches.clear();
        step.start_sample = std::exchange(start, std::nullopt);
        steps.push_back(std::move(step));
      } else if (const auto* checkpoint = std::get_if<vez_sim::TileOperation::Checkpoint>(&op)) {
        if (auto r = settle(true); !r) return std::unexpected(r.error());
        TileStep::Checkpoint step;
        step.breakpoint = checkpoint->breakpoint;
        steps.push_back(step);
      } else if (const auto* loop = std::get_if<vez_sim::TileOperation::Loop>(&op)) {
        if (auto r = settle(false); !r) return std::unexpected(r.error());
        // Samples inside the loop are settled by the body's own reader; those before it belong to
        // the repeat as a whole.
        auto body = steps_of_body(loop->body, loop->count);
        if (!body) return std::unexpected(body.error());
        TileStep::Repeat repeat{.body = std::move(*body), .count = loop->count};
        for (const auto& slot : loop->slots) repeat.pointers.push_back({slot.start, slot.stride});
        repeat.start_sample = std::exchange(start, std::nullopt);
        steps.push_back(std::move(repeat));
      } else {
        return std::unexpected("jump inside the steps");
      }
    }
    // No step follows, so one remaining sample closes the last step. Two samples, or one without a
    // step, fall through to the dangling error.
    if (samples.size() == 1 && !steps.empty()) {
      *std::visit([](auto& s) { return &s.end_sample; }, steps.back()) = samples.front();
      samples.clear();
    }
    if (!samples.empty() || setup || !patches.empty()) return std::unexpected("dangling sample or patch");
    return steps;
  }

 private:
  // Copying the reader carries the rows and operand counts along, while the count is replaced:
  // patches inside a nested repeat are checked against the innermost one.
  Result steps_of_body(const std::vector<vez_sim::TileOperation>& body, std::uint32_t count) {
    StepReader reader(*this);
    reader.repeat_count_ = count;
    return reader.steps(body);
  }

  // Gives nothing both for an unset register and for one loaded from the stack, so callers reject
  // either with one test.
  static std::optional<std::uint32_t> constant(const std::optional<vez_sim::RegisterValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* c = std::get_if<vez_sim::register_value::Constant>(&*value)) return c->value;
    return std::nullopt;
  }

  // The inverse of emit_address. Stack word 0 holds the loop count and is no pointer; word k + 1
  // holds pointer k, so slot 2 with offset 0x20 reads as pointer 1 plus 0x20.
  static std::optional<TileAddress> address(const std::optional<vez_sim::RegisterValue>& value) {
    if (!value) return std::nullopt;
    if (const auto* c = std::get_if<vez_sim::register_value::Constant>(&*value)) return TileAddress::Absolute{c->value};
    const auto& s = std::get<vez_sim::register_value::StackWord>(*value);
    if (s.slot == 0) return std::nullopt;
    return TileAddress::Pointer{static_cast<std::uint16_t>(s.slot - 1), s.offset};
  }

  // Only kernel-form calls to a named routine qualify. Register 2 is the output, and the registers
  // from 3 hold the operands, then the scalars.
  std::expected<TileStep::Compute, std::string> compute(const vez_sim::TileOperation::Call& call) {
    if (call.form != vez_sim::instruction::CallForm::kernel || call.routine.empty())
      return std::unexpected(vez_base::format("call of 0x{:x} is no compute step", call.target));
    auto count = counts_.find(call.routine);
    if (count == counts_.end()) return std::unexpected("no operand count for " + call.routine);
    TileStep::Compute step{.symbol = call.routine};
    auto output = address(call.registers[2]);
    if (!output) return std::unexpected("compute without output");
    step.output = *output;
    // The highest register set ends the argument list, and a gap below it is an error. With an
    // operand count of 2 and registers 3 to 6 set, 3 and 4 are operands, 5 and 6 scalars.
    std::size_t last = 2;
    for (std::size_t r = 3; r < 16; ++r)
      if (call.registers[r]) last = r;
    for (std::size_t r = 3; r <= last; ++r) {
      if (r < 3 + count->second) {
        auto operand = address(call.registers[r]);
        if (!operand) return std::unexpected("compute operand missing");
        step.operands.push_back(*operand);
      } else {
        auto scalar = constant(call.registers[r]);
        if (!scalar) return std::unexpected("compute scalar missing");
        step.scalars.push_back(*scalar);
      }
    }
    return step;
  }

  // Held by reference, so the map must outlive the reader and its copies.
  const OperandCounts& counts_;
  std::map<std::uint32_t, std::vector<std::uint32_t>> rows_;
  std::optional<std::uint32_t> repeat_count_;  // the enclosing repeat's count inside a body
};

// The steps of an emitted program, with the host-phase calls, the invocation loop, the invocation
// samples and the final jump taken away.
inline std::expected<TileProgram, std::string> decode_steps(const GeneratedProgram& generated,
                                                            const RuntimeSymbols& symbols, const EmitOptions& options,
                                                            std::uint16_t tile, const OperandCounts& counts) {
  // The decoder looks routines up by address, so the symbol table is turned round. Two names at
  // one address would leave only the first.
  vez_sim::RoutineNames names;
  for (const auto& [name, address] : symbols) names.emplace(address, name);
  auto words = vez_sim::code_words(generated.code);
  auto decoded = vez_sim::decode_program(words, options.base, names);
  if (!decoded) return std::unexpected(vez_base::to_display(decoded.error()));
  std::vector<vez_sim::TileOperation> ops = std::move(*decoded);
  const auto* jump = ops.empty() ? nullptr : std::get_if<vez_sim::TileOperation::Jump>(&ops.back());
  if (!jump || jump->target != symbols.at(std::string(runtime_routine::complete)))
    return std::unexpected("no final jump to the completion routine");
  ops.pop_back();
  auto is_host_call = [](const vez_sim::TileOperation& op) {
    const auto* call = std::get_if<vez_sim::TileOperation::Call>(&op);
    return call && (call->routine == runtime_routine::host_run || call->routine == runtime_routine::repeat_call);
  };
  auto strip_host_calls = [&](std::vector<vez_sim::TileOperation>& seq) {
    while (!seq.empty() && is_host_call(seq.front())) seq.erase(seq.begin());
    while (!seq.empty() && is_host_call(seq.back())) seq.pop_back();
  };
  // With an invocation loop this removes just the initialize calls before it, as input and output
  // calls lie in the loop body. Without one it removes all three groups.
  strip_host_calls(ops);
  if (options.invocations != 1) {
    const auto* loop = ops.size() == 1 ? std::get_if<vez_sim::TileOperation::Loop>(&ops[0]) : nullptr;
    // Frame 8 with no slots is what emit reserves for the invocation count. A repeat without
    // pointers has the same form, which is why the loop is looked for only when
    // options.invocations is not 1.
    if (!loop || loop->count != options.invocations || !loop->slots.empty() || loop->frame != 8)
      return std::unexpected("no invocation loop");
    // Copied out before the assignment, because loop points into ops and would be destroyed by it.
    auto body = loop->body;
    ops = std::move(body);
    strip_host_calls(ops);
  }
  auto is_sample = [](const vez_sim::TileOperation& op, std::uint32_t address) {
    const auto* call = std::get_if<vez_sim::TileOperation::Call>(&op);
    return call && call->routine == runtime_routine::sample_cycle &&
           call->registers[2] == vez_sim::RegisterValue(vez_sim::register_value::Constant{address});
  };
  // Host calls must be gone by now, since emission puts the invocation samples inside them. Left
  // in place, an invocation sample would be read as belonging to the first or last step. In
  // "samples everywhere", 0x58004 is dropped here and 0x58020 remains as the first step's start.
  if (options.start_sample) {
    if (ops.empty() || !is_sample(ops.front(), *options.start_sample)) return std::unexpected("no start sample");
    ops.erase(ops.begin());
  }
  if (options.end_sample) {
    if (ops.empty() || !is_sample(ops.back(), *options.end_sample)) return std::unexpected("no end sample");
    ops.pop_back();
  }
  auto steps = StepReader(generated, counts).steps(ops);
  if (!steps) return std::unexpected(steps.error());
  return TileProgram{std::move(*steps), tile};
}

}  // namespace vez_codegen::testing
