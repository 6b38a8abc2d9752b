// One simulated tile: its memory, its seven hardware contexts and the registers of its debug
// block. Context 0 (the supervisor) runs the tile's program; the workers 1 to 6 exist for the
// debug interface and never run code of their own here, since the native models do the workers'
// share of every kernel.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "sim/card/runtime/host_wait.hpp"
#include "sim/card/tile/instruction.hpp"
#include "sim/card/tile/tile_memory.hpp"
#include "sim/sdk/lib/model_call.hpp"

namespace vez_sim {

inline constexpr std::uint32_t tile_context_count = 7;

// The 4-bit exception code of a context's status value (bits 4 to 7).
enum class Exception : std::uint8_t {
  none = 0,
  pbrk0 = 2,
  pbrk1 = 3,
  exconf = 7,
  invalid_addr = 8,
  invalid_pc = 10,
  invalid_instr = 12,
  exerr = 13,
  memerr = 14,
};

struct Context {
  std::array<std::uint32_t, 16> registers{};
  std::uint32_t pc = 0;
  bool active = false;   // started and not yet halted
  bool stopped = false;  // stopped by the host's stop mask, a breakpoint or a fault
  Exception exception = Exception::none;

  // 0 idle (halted), 1 active, 2 or 3 stopped (3 when it was active).
  std::uint32_t run_state() const { return stopped ? 2u | (active ? 1u : 0u) : (active ? 1u : 0u); }
  std::uint32_t status_value() const { return static_cast<std::uint32_t>(exception) << 4; }
  bool runnable() const { return active && !stopped; }
};

// What stopped a context with an exception, kept for the card's log.
struct TileFault {
  Exception exception = Exception::invalid_instr;
  std::uint32_t pc = 0;
  std::string detail;
};

// Where the supervisor waits between two exchange synchronisations.
struct SyncPoint {
  instruction::SyncKind kind = instruction::SyncKind::idle_entry;  // idle_entry or row_entry
  std::uint32_t control_word = 0;  // register 8 at the phase's sync word
};

// A wrong result planted in one kernel run by the card's `wrong-value` option: the run of `model`
// after `runs_before` earlier runs of it writes 1000 into its first output element.
struct PlantedWrongValue {
  std::string model;
  std::uint32_t runs_before = 0;
};

struct Tile {
  explicit Tile(bool poison = false) : memory(poison) {}

  TileMemory memory;
  std::array<Context, tile_context_count> contexts{};
  std::uint64_t cycles = 0;
  std::optional<SyncPoint> waiting{};  // set while context 0 waits at a synchronisation
  std::optional<HostWait> host_wait{};  // set while context 0 runs host phases
  std::uint32_t phase_control_word = 0;
  std::optional<TileFault> last_fault{};
  // Model-call bodies already decoded, by address: code is never rewritten while a program runs,
  // and a load or reset empties it.
  std::map<std::uint32_t, DecodedModelCall> model_calls{};
  std::optional<PlantedWrongValue> wrong_value{};  // armed by the card when the tile starts

  // Debug block registers the host writes and reads as stored.
  std::uint32_t stop_mask = 0;
  std::uint32_t tdi_instruction = 0;
  std::uint32_t tdi_context = 0;
  std::uint32_t tdi_data = 0;
  std::uint32_t tdi_status = 0;
  std::uint32_t tdi_command = 0;
  std::array<std::uint32_t, 2> exchange_state{};
  std::uint8_t receive_error = 0;  // 3 bits: TileExchangeReceiveError

  Context& supervisor() { return contexts[0]; }
  const Context& supervisor() const { return contexts[0]; }

  // Back to the state after a card reset: memory dropped, every context idle.
  void reset();
  // Starts the supervisor at `entry` with cleared registers.
  void start(std::uint32_t entry);
  // Stops context `ctx` with an exception at `pc`.
  void fault(std::uint32_t ctx, TileFault fault);
  // The context status register of the debug block.
  std::uint32_t status_register() const;
};

}  // namespace vez_sim
