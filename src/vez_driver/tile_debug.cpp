// The tile debug interface: run states, stopping and releasing contexts, and single instructions
// executed in a context (TDI) to reach its machine registers and the tile's memory.
//
// Every operation leaves a context as it found it: one it had to stop is released again, one that
// was already stopped (at a breakpoint, say) stays stopped, and the $m0/$m1 it borrows for memory
// access are put back.
#include <chrono>

#include "vez_base/format.hpp"
#include "vez_driver/device.hpp"
#include "vez_driver/registers.hpp"
#include "vez_package/records.hpp"

namespace vez_driver {

namespace {

namespace tdi {
constexpr std::uint32_t copy_m0_to_data = 0x43008070;  // + i · 2^20 copies $m(i)
// The instruction above with i = 1: 0x43008070 + 0x100000.
constexpr std::uint32_t copy_m1_to_data = 0x43108070;
constexpr std::uint32_t load_m0_from_data = 0x41000070;
constexpr std::uint32_t load_m1_from_data = 0x41010070;
// This and the next instruction overwrite $m0, so its old value has to be saved first;
// `read_through_m0` does that.
constexpr std::uint32_t copy_pc_to_m0 = 0x41000000;
constexpr std::uint32_t copy_status_to_m0 = 0x41000001;
// Memory access takes its address from $m1 and moves the word through $m0, which is why both
// registers are borrowed around it.
constexpr std::uint32_t load_m0_from_memory_at_m1 = 0x01F01000;
constexpr std::uint32_t store_m0_to_memory_at_m1 = 0x4F10F000;
}  // namespace tdi

// Limits one wait, not a whole operation: each TDI instruction and each stop request starts its
// own deadline.
constexpr std::chrono::milliseconds tdi_timeout{100};
// Index 16 would carry out of the register field of the copy instruction: 0x43008070 + (16 << 20)
// is 0x44008070, a different instruction.
constexpr std::uint32_t highest_m_register = 15;

using Words = std::vector<std::uint32_t>;

template <class T>
using Result = std::expected<T, DriverError>;

DriverError context_out_of_range() { return DriverError::invalid("tile context out of range"); }

// Bits of a register for a context that may lie beyond it: shifts past 31 read as 0.
std::uint32_t bits_at(std::uint32_t value, std::uint32_t shift) { return shift < 32 ? value >> shift : 0; }
// A context past 31 gives an empty mask, because shifting a 32-bit value by 32 or more is
// undefined.
std::uint32_t context_bit(std::uint32_t ctx) { return ctx < 32 ? std::uint32_t{1} << ctx : 0; }
// Each context has two status bits and the upper one means stopped: context 3 is tested at bit 7.
bool is_stopped(std::uint32_t status, std::uint32_t ctx) { return bits_at(status, 2 * ctx + 1) & 1; }
// Both bits of the pair as a number from 0 to 3; context 2 with status 0x20 gives 2, which
// `is_stopped` also counts as stopped.
std::uint32_t run_state(std::uint32_t status, std::uint32_t ctx) { return bits_at(status, 2 * ctx) & 3; }

// The last address accepted is four bytes before the end, so the whole word lies in memory.
// Subtracting from the constant, not adding to `address`, keeps an address near 2^32 from wrapping
// round to a small one.
bool is_tile_word_address(std::uint32_t address) {
  return address % 4 == 0 && address >= vez_package::tile_memory_base && address <= vez_package::tile_memory_end - 4;
}

// One tile's debug block, reached after the tile number has been checked, so that every offset
// below passes the window's bounds check.
class Block {
 public:
  // Refuses tile 5120 and beyond, naming the offset of `first_register`, the first register of
  // the block the operation would touch.
  static Result<Block> of(const Device& device, std::uint16_t tile, std::uint32_t first_register) {
    // Computed before the check because the error message needs it; a 16-bit tile cannot overflow
    // it. Tile 5120 gives 0x30000 + 0x50000 = 0x80000, so an operation naming `stop_mask` is
    // refused with offset 0x80004.
    const std::uint32_t base = reg::tile_debug_base + reg::tile_debug_stride * tile;
    if (tile >= reg::tile_count_limit) {
      return std::unexpected(DriverError::invalid(vez_base::format("configuration offset 0x{:x}", base + first_register)));
    }
    return Block(device, base);
  }

  // The result is dereferenced without a test, which relies on `of` having checked the tile and on
  // `offset` staying inside the 64-byte block.
  std::uint32_t read(std::uint32_t offset) const { return *device_.read_config(base_ + offset); }
  void write(std::uint32_t offset, std::uint32_t value) const { (void)device_.write_config(base_ + offset, value); }
  // Deadlines run on the backend's clock, not the system's, so a backend with a virtual clock
  // decides when a wait expires. The polling loops never sleep; such a clock has to advance on
  // register accesses for a timeout to be reached.
  std::chrono::nanoseconds now() const { return device_.backend().now(); }

 private:
  // Private so that `of`, with its tile check, is the only way to get a block for a new tile.
  Block(const Device& device, std::uint32_t base) : device_(device), base_(base) {}
  // Only a reference: a block must not outlive its device. The operations below create one per
  // call and drop it on return.
  const Device& device_;
  std::uint32_t base_;
};

// Runs one instruction in a context through the TDI registers: command, context and instruction
// are stored, then the status is polled until the busy bit clears. The context is neither checked
// nor stopped here; that is up to the caller.
Result<void> execute(const Block& block, std::uint32_t ctx, std::uint32_t instruction) {
  block.write(reg::tile::tdi_command, reg::tile::tdi_execute);
  block.write(reg::tile::tdi_context, ctx);
  block.write(reg::tile::tdi_instruction, instruction);
  const auto deadline = block.now() + tdi_timeout;
  while (true) {
    const std::uint32_t status = block.read(reg::tile::tdi_status);
    // The error bits count only once busy is clear: status 0x9 keeps polling, 0x1 fails and 0x0
    // succeeds.
    if (!(status & reg::tile::tdi_busy)) {
      if (status & reg::tile::tdi_error_mask) {
        return std::unexpected(
            DriverError::invalid(vez_base::format("TDI instruction failed with status 0x{:x}", status)));
      }
      return {};
    }
    // Tested after the status read, so an instruction that finished is accepted even if the
    // deadline has passed meanwhile.
    if (block.now() >= deadline) return std::unexpected(DriverError::timeout("TDI instruction"));
  }
}

// Executes `instruction` and takes the TDI data register.
Result<std::uint32_t> execute_and_read(const Block& block, std::uint32_t ctx, std::uint32_t instruction) {
  // After a failure the data register is not read, since it could still hold the value of an
  // earlier instruction.
  if (auto ok = execute(block, ctx, instruction); !ok) return std::unexpected(std::move(ok.error()));
  return block.read(reg::tile::tdi_data);
}

// The load instruction takes its operand from the TDI data register, so the value has to be stored
// there before the instruction runs. `load` selects the target, $m0 or $m1.
Result<void> put_m_register(const Block& block, std::uint32_t ctx, std::uint32_t load, std::uint32_t value) {
  block.write(reg::tile::tdi_data, value);
  return execute(block, ctx, load);
}

// Puts $m1, then $m0 back; the first failure stops.
Result<void> restore_m01(const Block& block, std::uint32_t ctx, std::uint32_t m0, std::uint32_t m1) {
  if (auto ok = put_m_register(block, ctx, tdi::load_m1_from_data, m1); !ok) return ok;
  return put_m_register(block, ctx, tdi::load_m0_from_data, m0);
}

// The context's own register values, held on the host while memory access overwrites them.
struct SavedM01 {
  std::uint32_t m0;
  std::uint32_t m1;
};

// Both instructions only copy into the data register and leave $m0 and $m1 unchanged, so a failure
// here needs no restore.
Result<SavedM01> save_m01(const Block& block, std::uint32_t ctx) {
  auto m0 = execute_and_read(block, ctx, tdi::copy_m0_to_data);
  if (!m0) return std::unexpected(std::move(m0.error()));
  auto m1 = execute_and_read(block, ctx, tdi::copy_m1_to_data);
  if (!m1) return std::unexpected(std::move(m1.error()));
  return SavedM01{*m0, *m1};
}

// Runs `borrow` with $m0 and $m1 saved, and puts them back afterwards whether it succeeded or
// not; its error wins over the restore's.
template <class T, class Borrow>
Result<T> with_borrowed_m01(const Block& block, std::uint32_t ctx, Borrow borrow) {
  auto saved = save_m01(block, ctx);
  // Without both saved values there is nothing to put back, so `borrow` does not run at all.
  if (!saved) return std::unexpected(std::move(saved.error()));
  Result<T> result = borrow();
  auto restored = restore_m01(block, ctx, saved->m0, saved->m1);
  // A failed restore turns a success into an error: a word that was read correctly is dropped,
  // because the context no longer holds its own registers.
  if (result && !restored) return std::unexpected(std::move(restored.error()));
  return result;
}

// Stops a running context: sets its stop request and spins until its stopped bit shows.
Result<void> stop_context(const Block& block, std::uint32_t ctx, std::uint32_t stop_mask) {
  // The bit is added to the mask as read, which keeps the stop requests of other contexts: mask
  // 0x2 and context 3 give 0xA.
  block.write(reg::tile::stop_mask, stop_mask | context_bit(ctx));
  const auto deadline = block.now() + tdi_timeout;
  while (!is_stopped(block.read(reg::tile::context_status), ctx)) {
    if (block.now() >= deadline) return std::unexpected(DriverError::timeout("stopping tile context"));
  }
  return {};
}

// Undoes `stop_context`; `stop_mask` must be the value read before the stop. The mask goes back
// first, so that this call's stop request is gone by the time the context is released. If the
// context's bit was already in the saved mask, someone else had asked for the stop and no release
// is sent. With mask 0x2, context 3 is released by writing 0x8, while context 1 is not released.
void restart_context(const Block& block, std::uint32_t ctx, std::uint32_t stop_mask) {
  block.write(reg::tile::stop_mask, stop_mask);
  if (!(stop_mask & context_bit(ctx))) block.write(reg::tile::release, context_bit(ctx));
}

// The stop protocol around `body`, given the context status as just read.
template <class T, class Body>
Result<T> in_stopped_context(const Block& block, std::uint32_t ctx, std::uint32_t status, Body body) {
  // An already stopped context skips the whole protocol: neither the stop mask nor the release
  // register is touched, so it stays at its breakpoint.
  if (is_stopped(status, ctx)) return body();
  const std::uint32_t stop_mask = block.read(reg::tile::stop_mask);
  if (auto ok = stop_context(block, ctx, stop_mask); !ok) return std::unexpected(std::move(ok.error()));
  // The result is kept, not returned directly, so that the context is restarted after a failed
  // body too.
  Result<T> result = body();
  restart_context(block, ctx, stop_mask);
  return result;
}

// For callers that have not read the context status yet; costs one more register read.
template <class T, class Body>
Result<T> in_stopped_context(const Block& block, std::uint32_t ctx, Body body) {
  return in_stopped_context<T>(block, ctx, block.read(reg::tile::context_status), body);
}

// $m0 after `instruction`, keeping $m0 as it was.
Result<std::uint32_t> read_through_m0(const Block& block, std::uint32_t ctx, std::uint32_t instruction) {
  // The value can leave the context only through $m0 and the data register, so the steps are: save
  // $m0, let `instruction` overwrite it, copy it out, load the saved value back.
  auto saved = execute_and_read(block, ctx, tdi::copy_m0_to_data);
  if (!saved) return saved;
  if (auto ok = execute(block, ctx, instruction); !ok) return std::unexpected(std::move(ok.error()));
  auto value = execute_and_read(block, ctx, tdi::copy_m0_to_data);
  if (!value) return value;
  // If $m0 cannot be put back, the caller gets that error instead of the value.
  if (auto ok = put_m_register(block, ctx, tdi::load_m0_from_data, *saved); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return value;
}

// Reads one word by loading its address into $m1, fetching the word into $m0 and copying $m0 out.
// With the save and restore around it, that is seven TDI instructions per word. The address, the
// context number and the run state are left to the caller to check.
Result<std::uint32_t> word_in_context(const Block& block, std::uint32_t ctx, std::uint32_t address) {
  return with_borrowed_m01<std::uint32_t>(block, ctx, [&]() -> Result<std::uint32_t> {
    if (auto ok = put_m_register(block, ctx, tdi::load_m1_from_data, address); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    if (auto ok = execute(block, ctx, tdi::load_m0_from_memory_at_m1); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return execute_and_read(block, ctx, tdi::copy_m0_to_data);
  });
}

}  // namespace

// A single register read that does not disturb the context; a running context may have moved on by
// the time the caller looks at the result.
std::expected<std::uint32_t, DriverError> Device::tile_context_state(std::uint16_t tile, std::uint32_t ctx) const {
  auto block = Block::of(*this, tile, reg::tile::context_status);
  if (!block) return std::unexpected(std::move(block.error()));
  return run_state(block->read(reg::tile::context_status), ctx);
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, DriverError> Device::tile_exchange_state(
    std::uint16_t tile) const {
  auto block = Block::of(*this, tile, reg::tile::exchange_state_first);
  if (!block) return std::unexpected(std::move(block.error()));
  // The two registers are read one after the other, so the pair is not a snapshot of a single
  // moment.
  const std::uint32_t first = block->read(reg::tile::exchange_state_first);
  return std::pair{first, block->read(reg::tile::exchange_state_second)};
}

std::expected<TileExchangeReceiveError, DriverError> Device::tile_exchange_receive_error(std::uint16_t tile) const {
  auto block = Block::of(*this, tile, reg::tile::context_status);
  if (!block) return std::unexpected(std::move(block.error()));
  // The error code is the three bits 27 to 29 of the context status register: 0x18000000 gives 3.
  return TileExchangeReceiveError((block->read(reg::tile::context_status) >> 27) & 7);
}

std::expected<void, DriverError> Device::clear_tile_exception(std::uint16_t tile, std::uint32_t ctx) const {
  if (ctx >= tile_context_count) return std::unexpected(context_out_of_range());
  auto block = Block::of(*this, tile, reg::tile::release);
  if (!block) return std::unexpected(std::move(block.error()));
  // Releases just this context. Its state is not read first and the stop mask stays as it is.
  block->write(reg::tile::release, context_bit(ctx));
  return {};
}

// The raw form of `execute`: the context is not stopped and no register is saved, so the caller
// has to arrange both when the instruction needs them. Only the tile number is checked.
std::expected<void, DriverError> Device::execute_tile_instruction(std::uint16_t tile, std::uint32_t ctx,
                                                                  std::uint32_t instruction) const {
  auto block = Block::of(*this, tile, reg::tile::tdi_command);
  if (!block) return std::unexpected(std::move(block.error()));
  return execute(*block, ctx, instruction);
}

// The program counter and $m reads take any context by their contract; one beyond the seven
// would only spin to the stop timeout, so it is refused like the status read's.
std::expected<std::uint32_t, DriverError> Device::read_tile_context_status(std::uint16_t tile,
                                                                           std::uint32_t ctx) const {
  if (ctx >= tile_context_count) return std::unexpected(context_out_of_range());
  auto block = Block::of(*this, tile, reg::tile::stop_mask);
  if (!block) return std::unexpected(std::move(block.error()));
  return in_stopped_context<std::uint32_t>(*block, ctx,
                                           [&] { return read_through_m0(*block, ctx, tdi::copy_status_to_m0); });
}

std::expected<std::uint32_t, DriverError> Device::read_tile_program_counter(std::uint16_t tile,
                                                                            std::uint32_t ctx) const {
  if (ctx >= tile_context_count) return std::unexpected(context_out_of_range());
  auto block = Block::of(*this, tile, reg::tile::stop_mask);
  if (!block) return std::unexpected(std::move(block.error()));
  return in_stopped_context<std::uint32_t>(*block, ctx,
                                           [&] { return read_through_m0(*block, ctx, tdi::copy_pc_to_m0); });
}

std::expected<std::uint32_t, DriverError> Device::read_tile_m_register(std::uint16_t tile, std::uint32_t ctx,
                                                                       std::uint32_t index) const {
  if (ctx >= tile_context_count) return std::unexpected(context_out_of_range());
  auto block = Block::of(*this, tile, reg::tile::stop_mask);
  if (!block) return std::unexpected(std::move(block.error()));
  return in_stopped_context<std::uint32_t>(*block, ctx, [&]() -> Result<std::uint32_t> {
    // Checked inside the body, so a bad index on a running context still stops and restarts it,
    // and a bad context or tile or a failed stop is reported first.
    if (index > highest_m_register) return std::unexpected(DriverError::invalid("M register index out of range"));
    // Index 5 gives 0x43508070. The copy goes straight to the data register, so unlike the status
    // and program counter reads it has no $m0 to save.
    return execute_and_read(*block, ctx, tdi::copy_m0_to_data + (index << 20));
  });
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word(std::uint16_t tile, std::uint32_t address) const {
  // Works through context 0 without the idle shortcut, so that context is briefly stopped unless
  // it already was.
  return read_tile_word_from_context(tile, 0, address, false);
}

std::expected<std::uint32_t, DriverError> Device::read_tile_word_from_context(std::uint16_t tile, std::uint32_t ctx,
                                                                              std::uint32_t address,
                                                                              bool direct_if_idle) const {
  // Address, context and tile are all checked before the first register access, so a refused call
  // leaves the tile untouched.
  if (!is_tile_word_address(address)) {
    return std::unexpected(DriverError::invalid(vez_base::format("invalid tile memory address 0x{:x}", address)));
  }
  if (ctx >= tile_context_count) return std::unexpected(context_out_of_range());
  auto block = Block::of(*this, tile, reg::tile::stop_mask);
  if (!block) return std::unexpected(std::move(block.error()));
  const std::uint32_t status = block->read(reg::tile::context_status);
  // With `direct_if_idle` an idle context is used as it is, with no stop request or release;
  // without it, an idle context goes through the stop protocol like a running one.
  if (is_stopped(status, ctx) || (direct_if_idle && run_state(status, ctx) == run_state_idle)) {
    return word_in_context(*block, ctx, address);
  }
  // Hands over the status already read, so both decisions rest on the same value and the register
  // is not read twice.
  return in_stopped_context<std::uint32_t>(*block, ctx, status, [&] { return word_in_context(*block, ctx, address); });
}

// For a caller that has already stopped the context and wants several words without a stop and
// release around each. It checks only the tile number, so address and context must be valid
// beforehand.
std::expected<std::uint32_t, DriverError> Device::read_tile_word_in_context(std::uint16_t tile, std::uint32_t ctx,
                                                                            std::uint32_t address) const {
  auto block = Block::of(*this, tile, reg::tile::tdi_command);
  if (!block) return std::unexpected(std::move(block.error()));
  return word_in_context(*block, ctx, address);
}

std::expected<void, DriverError> Device::write_tile_word_from_stopped_context(std::uint16_t tile, std::uint32_t ctx,
                                                                              std::uint32_t address,
                                                                              std::uint32_t value) const {
  if (!is_tile_word_address(address)) return std::unexpected(DriverError::invalid("tile memory write address is invalid"));
  if (ctx >= tile_context_count) return std::unexpected(context_out_of_range());
  auto block = Block::of(*this, tile, reg::tile::stop_mask);
  if (!block) return std::unexpected(std::move(block.error()));
  // A running context is accepted too: it is stopped for the store and released afterwards. An
  // error does not prove that memory is unchanged, since the store may have worked and only the
  // restore of $m0 and $m1 failed.
  return in_stopped_context<void>(*block, ctx, [&] {
    // Once $m0 and $m1 are borrowed they go back on every path, a failed store included.
    return with_borrowed_m01<void>(*block, ctx, [&]() -> Result<void> {
      if (auto ok = put_m_register(*block, ctx, tdi::load_m1_from_data, address); !ok) return ok;
      if (auto ok = put_m_register(*block, ctx, tdi::load_m0_from_data, value); !ok) return ok;
      return execute(*block, ctx, tdi::store_m0_to_memory_at_m1);
    });
  });
}

std::expected<std::vector<std::uint32_t>, DriverError> Device::read_tile_words_from_inactive_context(
    std::uint16_t tile, std::uint32_t ctx, std::uint32_t start, std::uint32_t count) const {
  if (ctx == 0) return std::unexpected(DriverError::invalid("inactive SRAM diagnostic requires a worker context"));
  if (ctx >= tile_context_count) return std::unexpected(context_out_of_range());
  // Keeps 4 * count within 32 bits: 0x3FFFFFFF words are 0xFFFFFFFC bytes, while 0x40000000 words
  // would wrap to 0 and look like an empty range.
  if (count > 0x3FFFFFFF) return std::unexpected(DriverError::invalid("tile diagnostic size overflow"));
  std::uint32_t end;
  if (__builtin_add_overflow(start, 4 * count, &end)) {
    return std::unexpected(DriverError::invalid("tile diagnostic range overflow"));
  }
  // `end` is exclusive and may equal the end of memory. Its alignment needs no test, as it differs
  // from `start` by a multiple of 4. A count of 0 passes and yields an empty vector.
  if (start % 4 != 0 || start < vez_package::tile_memory_base || end > vez_package::tile_memory_end) {
    return std::unexpected(
        DriverError::invalid(vez_base::format("invalid tile memory range 0x{:x}..0x{:x}", start, end)));
  }
  auto block = Block::of(*this, tile, reg::tile::stop_mask);
  if (!block) return std::unexpected(std::move(block.error()));
  // Only an active context is stopped; in any other state it is used as it is and gets no release
  // at the end.
  const bool active = run_state(block->read(reg::tile::context_status), ctx) == run_state_active;
  std::uint32_t stop_mask = 0;
  if (active) {
    stop_mask = block->read(reg::tile::stop_mask);
    // One stop covers the whole range, so the words are read without the context running in
    // between.
    if (auto ok = stop_context(*block, ctx, stop_mask); !ok) return std::unexpected(std::move(ok.error()));
  }
  Result<Words> words = Words{};
  words->reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    // Each word saves and restores $m0 and $m1 on its own, so the context's registers are back in
    // place between words.
    auto word = word_in_context(*block, ctx, start + 4 * i);
    if (!word) {
      // The error replaces the words read so far, so the caller never gets a partial range. The
      // loop is left with `break`, not `return`, because the restart below still has to run.
      words = std::unexpected(std::move(word.error()));
      break;
    }
    words->push_back(*word);
  }
  if (active) restart_context(*block, ctx, stop_mask);
  return words;
}

// Lets a caller that saved $m0 and $m1 itself put them back, $m1 first. The context must still be
// able to execute instructions, as it is not stopped here.
std::expected<void, DriverError> Device::restore_tile_m01(std::uint16_t tile, std::uint32_t ctx, std::uint32_t m0,
                                                          std::uint32_t m1) const {
  auto block = Block::of(*this, tile, reg::tile::tdi_data);
  if (!block) return std::unexpected(std::move(block.error()));
  return restore_m01(*block, ctx, m0, m1);
}

}  // namespace vez_driver
