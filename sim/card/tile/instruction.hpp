// The tile core's control instructions, one 32-bit word each, as the card reads them.
//
// Registers are 4-bit fields; register 11 is the stack pointer. A 32-bit constant arrives as three
// instructions: set the upper 20 bits, shift left by 12, add the low 12 bits.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>

namespace vez_sim {

namespace instruction {
// register := value (20 bits).
struct SetImmediate {
  std::uint8_t register_ = 0;
  std::uint32_t value = 0;
  friend bool operator==(const SetImmediate&, const SetImmediate&) = default;
};
// register := register << 12.
struct ShiftLeft12 {
  std::uint8_t register_ = 0;
  friend bool operator==(const ShiftLeft12&, const ShiftLeft12&) = default;
};
// register := register + value (signed 16 bits); on register 11 it moves the stack.
struct AddImmediate {
  std::uint8_t register_ = 0;
  std::int16_t value = 0;
  friend bool operator==(const AddImmediate&, const AddImmediate&) = default;
};
// register := stack word `slot` (at register 11 + 4 * slot).
struct LoadStack {
  std::uint8_t register_ = 0;
  std::uint16_t slot = 0;
  friend bool operator==(const LoadStack&, const LoadStack&) = default;
};
// stack word `slot` := register 0.
struct StoreStack {
  std::uint16_t slot = 0;
  friend bool operator==(const StoreStack&, const StoreStack&) = default;
};
enum class CallForm : std::uint8_t { kernel, runtime, barrier };
struct Call {
  CallForm form = CallForm::kernel;
  std::uint32_t target = 0;
  friend bool operator==(const Call&, const Call&) = default;
};
// Continue at `target` when register 0 is zero.
struct BranchZero {
  std::uint32_t target = 0;
  friend bool operator==(const BranchZero&, const BranchZero&) = default;
};
// Continue at the address in register 0.
struct JumpRegister {
  friend bool operator==(const JumpRegister&, const JumpRegister&) = default;
};
struct Checkpoint {
  std::uint8_t breakpoint = 0;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};
// The fixed words that bracket a tile's entry into an exchange phase.
enum class SyncKind : std::uint8_t {
  phase_sync,          // 0x438080A4
  phase_wait,          // 0x43F080A7
  participating_sync,  // 0x438080A6
  idle,                // 0x40C00000
  idle_entry,          // 0x41800001
  row_entry,           // 0x41800003, the exchange row entry word
};
struct Sync {
  SyncKind kind = SyncKind::phase_sync;
  friend bool operator==(const Sync&, const Sync&) = default;
};
}  // namespace instruction

using Instruction = std::variant<instruction::SetImmediate, instruction::ShiftLeft12, instruction::AddImmediate,
                                 instruction::LoadStack, instruction::StoreStack, instruction::Call,
                                 instruction::BranchZero, instruction::JumpRegister, instruction::Checkpoint,
                                 instruction::Sync>;

// What the decoder could not read: the word and its address.
struct DecodeError {
  enum class Kind : std::uint8_t {
    unknown_word,   // no instruction has this encoding
    out_of_code,    // the address lies outside the code words
    unexpected,     // a known instruction where the sequence allows another
    unknown_value,  // a register the sequence needs holds no known value
  };
  Kind kind = Kind::unknown_word;
  std::uint32_t address = 0;
  std::uint32_t word = 0;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

void display_fmt(std::string& out, const DecodeError& error);
void debug_fmt(std::string& out, const DecodeError& error);
namespace instruction {
void debug_fmt(std::string& out, const Instruction& instruction);
void debug_fmt(std::string& out, CallForm form);
void debug_fmt(std::string& out, SyncKind kind);
}  // namespace instruction

std::expected<Instruction, DecodeError> decode_instruction(std::uint32_t word, std::uint32_t address = 0);

// The instruction at `address` of code whose first word lies at `base`.
std::expected<Instruction, DecodeError> decode_instruction_at(std::span<const std::uint32_t> code, std::uint32_t base,
                                                             std::uint32_t address);

}  // namespace vez_sim
