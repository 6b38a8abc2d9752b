/*
 * Turns 32-bit instruction words into typed values and renders those values and decoding errors as
 * text. A caller with a block of code uses the address-based decoder, which checks the address,
 * picks the word and hands it to the word decoder. Nothing is executed here and no state is kept,
 * so the same word gives the same result wherever it lies; the address only goes into the error.
 */
#include "sim/card/tile/instruction.hpp"

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_sim {

namespace {

constexpr std::uint8_t field(std::uint32_t word, int shift) { return static_cast<std::uint8_t>((word >> shift) & 15); }

// Calls and branches hold a word address of 19 bits.
constexpr std::uint32_t code_target(std::uint32_t word) { return (word & 0x7FFFFu) << 2; }

}  // namespace

namespace instruction {
// The enumerator's number indexes the table, so the names must stay in the order of the enum; the
// other two tables below depend on this too.
void debug_fmt(std::string& out, CallForm form) {
  static constexpr const char* names[] = {"Kernel", "Runtime", "Barrier"};
  out += names[static_cast<int>(form)];
}
void debug_fmt(std::string& out, SyncKind kind) {
  static constexpr const char* names[] = {"PhaseSync", "PhaseWait", "ParticipatingSync", "Idle", "IdleEntry", "RowEntry"};
  out += names[static_cast<int>(kind)];
}
}  // namespace instruction

void debug_fmt(std::string& out, DecodeError::Kind kind) {
  static constexpr const char* names[] = {"UnknownWord", "OutOfCode", "Unexpected", "UnknownValue"};
  out += names[static_cast<int>(kind)];
}

// Tries whole words first, then calls and branches by their upper 13 bits, then the forms with
// register fields. A word that matches none is an error, never a guess.
std::expected<Instruction, DecodeError> decode_instruction(std::uint32_t word, std::uint32_t address) {
  using namespace instruction;
  switch (word) {
    case 0x43000000: return JumpRegister{};
    case 0x41801000: return Checkpoint{0};
    case 0x41801001: return Checkpoint{1};
    case 0x438080A4: return Sync{SyncKind::phase_sync};
    case 0x43F080A7: return Sync{SyncKind::phase_wait};
    case 0x438080A6: return Sync{SyncKind::participating_sync};
    case 0x40C00000: return Sync{SyncKind::idle};
    case 0x41800001: return Sync{SyncKind::idle_entry};
    case 0x41800003: return Sync{SyncKind::row_entry};
    default: break;
  }
  // The low 19 bits are the word address. For example 0x18A13004 is a kernel call with word
  // address 0x13004, so its target is byte address 0x4C010. A word with bit 19 set matches none of
  // these cases.
  switch (word & 0xFFF80000u) {
    case 0x18A00000: return Call{CallForm::kernel, code_target(word)};
    case 0x18900000: return Call{CallForm::runtime, code_target(word)};
    case 0x18700000: return Call{CallForm::barrier, code_target(word)};
    case 0x13000000: return BranchZero{code_target(word)};
    default: break;
  }
  // The next three forms together build a constant. For 0x586E0 in register 11, 0x19B00058 sets
  // 0x58, 0x42BBA00C shifts it to 0x58000 and 0x22BB06E0 adds 0x6E0.
  if ((word & 0xFF000000u) == 0x19000000u) return SetImmediate{field(word, 20), word & 0xFFFFFu};
  // Source and destination are separate fields, but the decoded value has room for one register,
  // so a word in which they differ is reported as unknown.
  if ((word & 0xFF00FFFFu) == 0x4200A00Cu && field(word, 20) == field(word, 16)) return ShiftLeft12{field(word, 20)};
  if ((word & 0xFF000000u) == 0x22000000u && field(word, 20) == field(word, 16))
    return AddImmediate{field(word, 20), static_cast<std::int16_t>(word & 0xFFFFu)};
  // The slot counts words, not bytes, and has 12 bits, so it reaches 4095.
  if ((word & 0xFFF0F000u) == 0x01B0F000u) return LoadStack{field(word, 16), static_cast<std::uint16_t>(word & 0xFFFu)};
  if ((word & 0xFFFFF000u) == 0x4FB0F000u) return StoreStack{static_cast<std::uint16_t>(word & 0xFFFu)};
  return std::unexpected(DecodeError{DecodeError::Kind::unknown_word, address, word});
}

std::expected<Instruction, DecodeError> decode_instruction_at(std::span<const std::uint32_t> code, std::uint32_t base,
                                                             std::uint32_t address) {
  // For an address below the base this wraps to a huge number, which does no harm because the next
  // check refuses such an address before the offset is used as an index.
  std::uint64_t offset = std::uint64_t{address} - base;
  // Alignment is measured against the base. With a base of 0x4C010, address 0x4C014 gives offset 4
  // and word 1, while 0x4C012 is refused. Empty code refuses every address.
  if (address < base || address % 4 != base % 4 || offset / 4 >= code.size())
    return std::unexpected(DecodeError{DecodeError::Kind::out_of_code, address, 0});
  return decode_instruction(code[offset / 4], address);
}

// The decoders above return only the first two kinds; the other two are errors of a sequence or of
// register values, which a single word cannot show.
void display_fmt(std::string& out, const DecodeError& error) {
  switch (error.kind) {
    case DecodeError::Kind::unknown_word:
      vez_base::format_to(out, "unknown instruction word 0x{:08x} at 0x{:x}", error.word, error.address);
      break;
    case DecodeError::Kind::out_of_code: vez_base::format_to(out, "address 0x{:x} is outside the code", error.address); break;
    case DecodeError::Kind::unexpected:
      vez_base::format_to(out, "instruction word 0x{:08x} at 0x{:x} breaks its sequence", error.word, error.address);
      break;
    case DecodeError::Kind::unknown_value:
      vez_base::format_to(out, "instruction word 0x{:08x} at 0x{:x} needs a register of unknown value", error.word,
                          error.address);
      break;
  }
}

void debug_fmt(std::string& out, const DecodeError& error) {
  vez_base::debug_record(out, "DecodeError", "kind", error.kind,
                         "address", error.address, "word", error.word);
}

void instruction::debug_fmt(std::string& out, const Instruction& instruction) {
  using vez_base::debug_record;
  // There is no catch-all case, so a new instruction type does not compile until it gets its own
  // line here.
  std::visit(vez_base::Overloaded{
                 [&](const SetImmediate& i) { debug_record(out, "SetImmediate", "register", i.register_, "value", i.value); },
                 [&](const ShiftLeft12& i) { debug_record(out, "ShiftLeft12", "register", i.register_); },
                 [&](const AddImmediate& i) { debug_record(out, "AddImmediate", "register", i.register_, "value", i.value); },
                 [&](const LoadStack& i) { debug_record(out, "LoadStack", "register", i.register_, "slot", i.slot); },
                 [&](const StoreStack& i) { debug_record(out, "StoreStack", "slot", i.slot); },
                 [&](const Call& i) {
                   debug_record(out, "Call", "form", i.form, "target", i.target);
                 },
                 [&](const BranchZero& i) { debug_record(out, "BranchZero", "target", i.target); },
                 [&](const JumpRegister&) { out += "JumpRegister"; },
                 [&](const Checkpoint& i) { debug_record(out, "Checkpoint", "breakpoint", i.breakpoint); },
                 [&](const Sync& i) { vez_base::debug_tuple(out, "Sync", i.kind); },
             },
             instruction);
}

}  // namespace vez_sim
