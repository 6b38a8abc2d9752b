/*
 * Runs the supervisor one word at a time until its step budget ends or something else has to act.
 * step_once fetches the word at the program counter and either runs a model body natively or
 * decodes the word and applies it to registers and memory. An empty result means carry on; an
 * outcome ends the run. The handlers move the program counter themselves, and whether they do so
 * before returning decides at which word a later run resumes. A synchronisation or host wait
 * leaves its mark in the tile, which must be cleared before the core runs again.
 */
#include "sim/card/tile/tile_core.hpp"

#include <variant>

#include "sim/card/tile/models.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_sim {

namespace {

constexpr std::uint8_t stack_pointer = 11;
constexpr std::uint8_t control_register = 8;

class Core {
 public:
  explicit Core(Tile& tile) : tile_(tile), c_(tile.supervisor()) {}

  CoreOutcome run(std::uint64_t budget) {
    if (!c_.runnable() || tile_.waiting || tile_.host_wait) return CoreOutcome::idle;
    // The budget counts words, not cycles: a whole model run is one step, however many cycles it
    // adds.
    for (std::uint64_t step = 0; step < budget; ++step) {
      if (auto outcome = step_once()) return *outcome;
    }
    return CoreOutcome::running;
  }

 private:
  // The fault takes the current program counter, so a handler must call this before moving it;
  // otherwise the fault would name the wrong word.
  CoreOutcome stop(Exception exception, std::string detail) {
    tile_.fault(0, TileFault{exception, c_.pc, std::move(detail)});
    return CoreOutcome::stopped;
  }

  // The model supplies the return address, since it need not be the word after the call: a
  // halfword copy table returns behind its entries. After a halt the program counter stays where
  // it was.
  CoreOutcome finish(const ModelOutcome& outcome) {
    tile_.cycles += outcome.cycles;
    if (outcome.halt) {
      c_.active = false;
      return CoreOutcome::halted;
    }
    c_.pc = outcome.return_address;
    return CoreOutcome::running;
  }

  // One instruction; an outcome when the context no longer runs.
  std::optional<CoreOutcome> step_once() {
    auto word = tile_.memory.load32(c_.pc);
    if (!word) return stop(Exception::invalid_pc, vez_base::format("program counter 0x{:x} is outside tile memory", c_.pc));
    tile_.cycles += 1;
    if (*word == model_call_word) {
      // Reached by a jump: only a body that never returns may be entered so.
      auto call = model_call_at(tile_, c_.pc);
      if (!call) return stop(call.error().exception, call.error().detail);
      auto outcome = run_model(tile_, 0, (*call)->descriptor, c_.pc);
      if (!outcome) return stop(outcome.error().exception, outcome.error().detail);
      // A jump leaves no return address, so a model that would return has nowhere to go. Whether
      // it halts is known only from its outcome, hence the check after the run.
      if (!outcome->halt) {
        return stop(Exception::invalid_pc,
                    vez_base::format("model {} at 0x{:x} was jumped to, not called", (*call)->descriptor.model, c_.pc));
      }
      return finish(*outcome);
    }
    auto decoded = decode_instruction(*word, c_.pc);
    if (!decoded) return stop(Exception::invalid_instr, vez_base::to_display(decoded.error()));
    auto& r = c_.registers;
    using namespace instruction;
    return std::visit(
        vez_base::Overloaded{
            [&](const SetImmediate& i) -> std::optional<CoreOutcome> {
              r[i.register_] = i.value;
              c_.pc += 4;
              return std::nullopt;
            },
            [&](const ShiftLeft12& i) -> std::optional<CoreOutcome> {
              r[i.register_] <<= 12;
              c_.pc += 4;
              return std::nullopt;
            },
            [&](const AddImmediate& i) -> std::optional<CoreOutcome> {
              // The immediate is widened with its sign and added modulo 2^32, so -8 turns 0x586E0
              // into 0x586D8.
              r[i.register_] += static_cast<std::uint32_t>(static_cast<std::int32_t>(i.value));
              c_.pc += 4;
              return std::nullopt;
            },
            [&](const LoadStack& i) -> std::optional<CoreOutcome> {
              const std::uint32_t address = r[stack_pointer] + 4u * i.slot;
              auto value = tile_.memory.load32(address);
              if (!value) return stop(Exception::invalid_addr, vez_base::format("stack load from 0x{:x}", address));
              r[i.register_] = *value;
              c_.pc += 4;
              return std::nullopt;
            },
            [&](const StoreStack& i) -> std::optional<CoreOutcome> {
              const std::uint32_t address = r[stack_pointer] + 4u * i.slot;
              if (!tile_.memory.store32(address, r[0]))
                return stop(Exception::invalid_addr, vez_base::format("stack store to 0x{:x}", address));
              c_.pc += 4;
              return std::nullopt;
            },
            [&](const Call& i) -> std::optional<CoreOutcome> {
              // The target's first word is tested before decoding, so a call into anything but a
              // model body is reported as a bad program counter.
              auto target = tile_.memory.load32(i.target);
              if (!target || *target != model_call_word) {
                return stop(Exception::invalid_pc,
                            vez_base::format("call target 0x{:x} is no routine outside an exchange phase", i.target));
              }
              auto call = model_call_at(tile_, i.target);
              if (!call) return stop(call.error().exception, call.error().detail);
              auto outcome = run_model(tile_, 0, (*call)->descriptor, c_.pc);
              if (!outcome) return stop(outcome.error().exception, outcome.error().detail);
              auto result = finish(*outcome);
              if (result == CoreOutcome::halted) return result;
              // finish has already moved the program counter to the return address, so once the
              // host wait is cleared the next run continues behind the call and does not repeat
              // it.
              if (tile_.host_wait) return CoreOutcome::waiting;
              return std::nullopt;
            },
            [&](const BranchZero& i) -> std::optional<CoreOutcome> {
              c_.pc = r[0] == 0 ? i.target : c_.pc + 4;
              return std::nullopt;
            },
            [&](const JumpRegister&) -> std::optional<CoreOutcome> {
              c_.pc = r[0];
              return std::nullopt;
            },
            [&](const Checkpoint& i) -> std::optional<CoreOutcome> {
              // The context stops at the marker word: the host writes a harmless word over it
              // (0x19E00000) before it releases the context, which then runs on from there.
              c_.stopped = true;
              c_.exception = i.breakpoint == 0 ? Exception::pbrk0 : Exception::pbrk1;
              return CoreOutcome::stopped;
            },
            [&](const Sync& i) -> std::optional<CoreOutcome> {
              // Moved before the switch, so that a context parked here resumes behind the
              // synchronisation. A checkpoint, in contrast, stays on its word.
              c_.pc += 4;
              switch (i.kind) {
                case SyncKind::phase_sync: tile_.phase_control_word = r[control_register]; return std::nullopt;
                case SyncKind::phase_wait:
                case SyncKind::participating_sync:
                case SyncKind::idle: return std::nullopt;
                case SyncKind::idle_entry:
                case SyncKind::row_entry:
                  // The control word was saved at phase_sync because register 8 may be rewritten
                  // before the entry is reached. It is cleared afterwards so that it cannot carry
                  // into the next phase.
                  tile_.waiting = SyncPoint{i.kind, tile_.phase_control_word};
                  tile_.phase_control_word = 0;
                  return CoreOutcome::waiting;
              }
              return std::nullopt;
            },
        },
        *decoded);
  }

  Tile& tile_;
  Context& c_;
};

}  // namespace

CoreOutcome run_supervisor(Tile& tile, std::uint64_t step_budget) { return Core(tile).run(step_budget); }

}  // namespace vez_sim
