/*
 * Tests of the tile debug calls on `Device`, run against a card that records register traffic and
 * answers from scripted values. `TileRig` adds a small model of context run states, so stop and
 * release requests change what later status reads return. The tests then compare register writes
 * with expected lists, in which order matters: stop, save borrowed registers, work, restore, clear
 * the stop request, release. Values scripted for the data register are consumed in the order the
 * calls read it, so a script mirrors the sequence of saves and results.
 */
#include <gtest/gtest.h>

#include "vez_driver/device.hpp"
#include "vez_driver/testing/rig.hpp"

namespace vez_driver {
namespace {

using testing::Access;
using testing::error_text;
using testing::make_rig;
using testing::RecordingBackend;
using testing::write_of;

// Tile blocks are 64 bytes apart, so tile 3 starts at 0x30000 + 0xC0 = 0x300C0 and its stop
// register is at 0x300C4.
constexpr std::uint16_t tile = 3;
constexpr std::uint32_t base = 0x30000 + 64 * tile;
constexpr std::uint32_t status_reg = base + 0x00, stop_reg = base + 0x04, instruction_reg = base + 0x0C,
                        context_reg = base + 0x10, release_reg = base + 0x18, data_reg = base + 0x1C,
                        tdi_status_reg = base + 0x20, command_reg = base + 0x24;

// A tile whose contexts stop when asked and run on when released; TDI instructions complete at
// once unless scripted otherwise.
struct TileRig {
  testing::Rig rig = make_rig();

  // `status` is the whole status word, two bits per context, so a test can set up several contexts
  // at once by OR-ing `active` and `stopped` values.
  explicit TileRig(std::uint32_t status) {
    rig.card->registers[status_reg] = status;
    rig.card->on_write = [](RecordingBackend& card, std::uint32_t offset, std::uint32_t value) {
      auto& state = card.registers[status_reg];
      for (std::uint32_t ctx = 0; ctx < 7; ++ctx) {
        // Context 2 owns bits 4 and 5: its field is 0x30, active is 0x10 and stopped is 0x20.
        const std::uint32_t field = 3u << (2 * ctx);
        // A stop request affects a context only while it is active. An idle one keeps state 0, and
        // clearing the register with 0 changes no state.
        if (offset == stop_reg && (value >> ctx & 1) && (state & field) == (1u << 2 * ctx)) {
          state = (state & ~field) | (2u << 2 * ctx);
        }
        // Release sets the state to active whatever it was before, so a needless release would
        // show up in the final state.
        if (offset == release_reg && (value >> ctx & 1)) state = (state & ~field) | (1u << 2 * ctx);
      }
    };
  }
  const Device& device() const { return rig.device; }
  std::vector<Access> writes() const { return rig.card->writes(); }
  // Keeps just the instruction words, in order, for tests where the data and command stores don't
  // matter.
  std::vector<std::uint32_t> instructions() const {
    std::vector<std::uint32_t> out;
    for (const auto& w : writes()) {
      if (w.offset == instruction_reg) out.push_back(static_cast<std::uint32_t>(w.value));
    }
    return out;
  }
};

std::uint32_t active(std::uint32_t ctx) { return 1u << (2 * ctx); }
std::uint32_t stopped(std::uint32_t ctx) { return 2u << (2 * ctx); }

// The stores of one TDI instruction.
void execute(std::vector<Access>& out, std::uint32_t ctx, std::uint32_t instruction) {
  // The instruction store comes last, after the command and the context it applies to. The
  // expected lists rely on this exact order.
  out.push_back(write_of(command_reg, 6));
  out.push_back(write_of(context_reg, ctx));
  out.push_back(write_of(instruction_reg, instruction));
}

TEST(TileDebug, TileNumbersNameTheFirstRegisterTouched) {
  auto rig = make_rig();
  const Device& device = rig.device;
  // Tile 5119's block starts at 0x7FFC0, the last one below 0x80000. Tile 5120 gives 0x30000 + 64
  // * 5120 = 0x80000, which is refused.
  EXPECT_TRUE(device.tile_context_state(5119, 0));
  EXPECT_EQ(error_text(device.tile_context_state(5120, 0)), "invalid device data: configuration offset 0x80000");
  EXPECT_EQ(error_text(device.tile_exchange_receive_error(5120)), "invalid device data: configuration offset 0x80000");
  // The offset in the message shows which register a call reaches first: here the stop register at
  // +0x04, for the exception clear the release register at +0x18.
  EXPECT_EQ(error_text(device.read_tile_program_counter(5120, 0)), "invalid device data: configuration offset 0x80004");
  EXPECT_EQ(error_text(device.read_tile_words_from_inactive_context(5120, 1, 0x4C000, 1)),
            "invalid device data: configuration offset 0x80004");
  EXPECT_EQ(error_text(device.clear_tile_exception(5120, 0)), "invalid device data: configuration offset 0x80018");
  // 0x30000 + 64 * 65535 + 0x24 = 0x42FFE4, so the largest 16-bit tile number doesn't wrap round
  // to a valid offset. The command register is the first one touched.
  EXPECT_EQ(error_text(device.execute_tile_instruction(65535, 0, 0)),
            "invalid device data: configuration offset 0x42ffe4");
  EXPECT_EQ(error_text(device.tile_exchange_state(5120)), "invalid device data: configuration offset 0x80028");
  EXPECT_EQ(rig.card->log.size(), 1u);  // only tile 5119's status read
}

TEST(TileDebug, StateReadsDecodeTheStatusWord) {
  auto rig = make_rig();
  // 0xC00 sets bits 10 and 11, the field of context 5, to 3. The 5 placed at bit 27 is the receive
  // error `DataBreak`; both share one status word.
  rig.card->registers[status_reg] = 0x0000'0C00 | (5u << 27);
  rig.card->registers[base + 0x28] = 11;
  rig.card->registers[base + 0x2C] = 22;
  for (std::uint32_t ctx = 0; ctx < 7; ++ctx) EXPECT_EQ(rig.device.tile_context_state(tile, ctx), ctx == 5 ? 3u : 0u);
  EXPECT_EQ(rig.device.tile_exchange_receive_error(tile), TileExchangeReceiveError::DataBreak);
  EXPECT_EQ(vez_base::to_display(TileExchangeReceiveError::DataBreak), "DataBreak");
  EXPECT_EQ(rig.device.tile_exchange_state(tile), (std::pair<std::uint32_t, std::uint32_t>{11, 22}));
  EXPECT_TRUE(rig.card->writes().empty());
  // The exception sits in bits 4 to 7: 0x30 gives 3, and 0xE5 below gives 14 because the low four
  // bits are dropped.
  EXPECT_EQ(tile_exception_of_status(0x30), TileException::Pbrk1);
  EXPECT_EQ(vez_base::to_display(tile_exception_of_status(0xE5)), "TEXCPT_MEMERR");
  EXPECT_EQ(vez_base::to_display(TileException::None), "TEXCPT_NONE");
}

TEST(TileDebug, ReadingARunningContextStopsAndReleasesIt) {
  // Context 0 runs as well, and the expected stop and release masks name context 2 alone (0x4), so
  // other contexts must not be disturbed.
  TileRig t(active(2) | active(0));
  t.rig.card->script(data_reg, {0xAAAA, 0x4C123});  // saved $m0, then the program counter
  EXPECT_EQ(t.device().read_tile_program_counter(tile, 2), 0x4C123u);
  // The first data read saves $m0 and the second returns the program counter, which travels
  // through $m0. That is why the saved 0xAAAA has to be written back before the context runs
  // again.
  std::vector<Access> expected = {write_of(stop_reg, 0x4)};
  execute(expected, 2, 0x43008070);
  execute(expected, 2, 0x41000000);
  execute(expected, 2, 0x43008070);
  expected.push_back(write_of(data_reg, 0xAAAA));
  execute(expected, 2, 0x41000070);
  // The stop request is cleared before the release, and both follow the restore. Releasing earlier
  // would let the context run with a borrowed value in $m0.
  expected.push_back(write_of(stop_reg, 0));
  expected.push_back(write_of(release_reg, 0x4));
  EXPECT_EQ(t.writes(), expected);
  EXPECT_EQ(t.device().tile_context_state(tile, 2), 1u);
}

TEST(TileDebug, AContextAlreadyStoppedIsLeftStopped) {
  TileRig t(stopped(4));
  // The request bit of context 4 (1 << 4) is already set by whoever stopped it, and the read must
  // leave it alone.
  t.rig.card->registers[stop_reg] = 0x10;
  t.rig.card->script(data_reg, {1, 0x31});
  ASSERT_TRUE(t.device().read_tile_context_status(tile, 4));
  // The sequence matches the program counter read except for the second instruction, 0x41000001 in
  // place of 0x41000000.
  EXPECT_EQ(t.instructions(), (std::vector<std::uint32_t>{0x43008070, 0x41000001, 0x43008070, 0x41000070}));
  EXPECT_EQ(t.rig.card->count(Access::Kind::write, stop_reg), 0u);
  EXPECT_EQ(t.rig.card->count(Access::Kind::write, release_reg), 0u);
  EXPECT_EQ(t.device().tile_context_state(tile, 4), 2u);
}

TEST(TileDebug, MRegisterIndexIsCheckedInsideTheStoppedContext) {
  TileRig t(active(1));
  // 16 is the first index out of range. The check runs after the stop, so the error path still has
  // to clear the request and release the context, with no instruction in between.
  EXPECT_EQ(error_text(t.device().read_tile_m_register(tile, 1, 16)),
            "invalid device data: M register index out of range");
  EXPECT_EQ(t.writes(), (std::vector<Access>{write_of(stop_reg, 0x2), write_of(stop_reg, 0), write_of(release_reg, 0x2)}));

  TileRig s(stopped(1));
  // One scripted value is enough: reading an M register borrows nothing, so there is no save or
  // restore.
  s.rig.card->script(data_reg, {77});
  EXPECT_EQ(s.device().read_tile_m_register(tile, 1, 15), 77u);
  // The register index goes into bits 20 to 23: 0x43008070 with 15 << 20 gives 0x43F08070, just as
  // $m1 gives 0x43108070 below.
  EXPECT_EQ(s.instructions(), std::vector<std::uint32_t>{0x43F08070});
}

TEST(TileDebug, WordReadsRestoreTheBorrowedRegistersAlsoAfterAFailure) {
  TileRig t(stopped(0));
  t.rig.card->script(data_reg, {0x1000, 0x2000, 0xCAFE});  // $m0, $m1, the word
  EXPECT_EQ(t.device().read_tile_word(tile, 0xE7FFC), 0xCAFEu);
  // $m1 takes the address and $m0 receives the word, so both are saved first. They go back in
  // reverse order, $m1 and then $m0.
  std::vector<Access> expected;
  execute(expected, 0, 0x43008070);
  execute(expected, 0, 0x43108070);
  expected.push_back(write_of(data_reg, 0xE7FFC));
  execute(expected, 0, 0x41010070);
  execute(expected, 0, 0x01F01000);
  execute(expected, 0, 0x43008070);
  expected.push_back(write_of(data_reg, 0x2000));
  execute(expected, 0, 0x41010070);
  expected.push_back(write_of(data_reg, 0x1000));
  execute(expected, 0, 0x41000070);
  EXPECT_EQ(t.writes(), expected);

  // The memory load fails; $m1 and $m0 still go back and the load's error wins.
  TileRig f(stopped(0));
  // There is no third value, because the failed load means the word is never read out of $m0.
  f.rig.card->script(data_reg, {0x1000, 0x2000});
  // One status belongs to each instruction, so the fourth entry, 0x4, falls on the load
  // 0x01F01000.
  f.rig.card->script(tdi_status_reg, {0, 0, 0, 0x4, 0});
  EXPECT_EQ(error_text(f.device().read_tile_word(tile, 0x4C000)),
            "invalid device data: TDI instruction failed with status 0x4");
  // The 0x43008070 that would fetch the loaded word is absent; the two restoring instructions
  // follow the load directly.
  EXPECT_EQ(f.instructions(),
            (std::vector<std::uint32_t>{0x43008070, 0x43108070, 0x41010070, 0x01F01000, 0x41010070, 0x41000070}));
}

TEST(TileDebug, AFailedWriteStillRestoresTheBorrowedRegisters) {
  TileRig t(stopped(3));
  t.rig.card->script(data_reg, {0x1000, 0x2000});
  ASSERT_TRUE(t.device().write_tile_word_from_stopped_context(tile, 3, 0x50000, 0x1234));
  // The address goes into $m1 and the value into $m0, each through the data register, before the
  // store 0x4F10F000. Both registers are then restored from the saved values.
  std::vector<Access> expected;
  execute(expected, 3, 0x43008070);
  execute(expected, 3, 0x43108070);
  expected.push_back(write_of(data_reg, 0x50000));
  execute(expected, 3, 0x41010070);
  expected.push_back(write_of(data_reg, 0x1234));
  execute(expected, 3, 0x41000070);
  execute(expected, 3, 0x4F10F000);
  expected.push_back(write_of(data_reg, 0x2000));
  execute(expected, 3, 0x41010070);
  expected.push_back(write_of(data_reg, 0x1000));
  execute(expected, 3, 0x41000070);
  EXPECT_EQ(t.writes(), expected);

  // Loading the value into $m0 fails after $m1 already holds the address.
  TileRig f(active(3));
  f.rig.card->script(data_reg, {0x1000, 0x2000});
  f.rig.card->script(tdi_status_reg, {0, 0, 0, 0x1, 0});
  EXPECT_EQ(error_text(f.device().write_tile_word_from_stopped_context(tile, 3, 0x50000, 0x1234)),
            "invalid device data: TDI instruction failed with status 0x1");
  const auto writes = f.writes();
  // Guards the iterator arithmetic below, which steps back ten entries from the end.
  ASSERT_GE(writes.size(), 10u);
  // The store 0x4F10F000 doesn't appear: once $m0 failed to load, writing memory would store a
  // wrong value.
  EXPECT_EQ(f.instructions(),
            (std::vector<std::uint32_t>{0x43008070, 0x43108070, 0x41010070, 0x41000070, 0x41010070, 0x41000070}));
  // Ten stores make up the tail: two data writes, two instructions of three stores each, the
  // cleared stop request and the release of context 3 (1 << 3).
  std::vector<Access> restore = {write_of(data_reg, 0x2000)};
  execute(restore, 3, 0x41010070);
  restore.push_back(write_of(data_reg, 0x1000));
  execute(restore, 3, 0x41000070);
  restore.push_back(write_of(stop_reg, 0));
  restore.push_back(write_of(release_reg, 0x8));
  EXPECT_EQ(std::vector<Access>(writes.end() - 10, writes.end()), restore);
}

TEST(TileDebug, AddressesAndRangesStayInsideTileMemory) {
  // Tile memory runs from 0x4C000 up to, but not including, 0xE8000. The last word is therefore at
  // 0xE7FFC, and addresses must be multiples of 4.
  TileRig t(stopped(0) | stopped(1));
  EXPECT_TRUE(t.device().read_tile_word(tile, 0xE7FFC));
  EXPECT_EQ(error_text(t.device().read_tile_word(tile, 0xE8000)),
            "invalid device data: invalid tile memory address 0xe8000");
  EXPECT_EQ(error_text(t.device().read_tile_word(tile, 0x4BFFC)),
            "invalid device data: invalid tile memory address 0x4bffc");
  EXPECT_EQ(error_text(t.device().read_tile_word(tile, 0x4C002)),
            "invalid device data: invalid tile memory address 0x4c002");
  EXPECT_EQ(error_text(t.device().write_tile_word_from_stopped_context(tile, 1, 0xE8000, 0)),
            "invalid device data: tile memory write address is invalid");
  struct Case {
    std::uint32_t ctx, start, count;
    std::string error;
  };
  // Four words from 0xE7FF0 end exactly at 0xE8000 and pass; a fifth would end at 0xE8004.
  // 0x40000000 words need 2^32 bytes, which overflows 32 bits, while eight words from 0xFFFFFFF0
  // have a valid size but an end that overflows.
  const std::vector<Case> cases = {
      {1, 0xE7FF0, 4, ""},
      {1, 0xE7FF0, 5, "invalid device data: invalid tile memory range 0xe7ff0..0xe8004"},
      {1, 0x4BFFC, 1, "invalid device data: invalid tile memory range 0x4bffc..0x4c000"},
      {1, 0x4C002, 1, "invalid device data: invalid tile memory range 0x4c002..0x4c006"},
      {0, 0x4C000, 1, "invalid device data: inactive SRAM diagnostic requires a worker context"},
      {1, 0x4C000, 0x40000000, "invalid device data: tile diagnostic size overflow"},
      {1, 0xFFFFFFF0, 8, "invalid device data: tile diagnostic range overflow"},
  };
  for (const auto& c : cases) {
    auto words = t.device().read_tile_words_from_inactive_context(tile, c.ctx, c.start, c.count);
    // An empty expected text stands for success, as in the first case.
    EXPECT_EQ(error_text(words), c.error);
    if (words) {
      EXPECT_EQ(words->size(), c.count);
    }
  }
}

TEST(TileDebug, InactiveReadsStopAnActiveContextOnceForTheWholeRange) {
  TileRig t(active(6));
  // A count of zero still stops and releases the context (mask 1 << 6 = 0x40), though no
  // instruction is issued.
  auto empty = t.device().read_tile_words_from_inactive_context(tile, 6, 0x4C000, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_EQ(t.writes(), (std::vector<Access>{write_of(stop_reg, 0x40), write_of(stop_reg, 0), write_of(release_reg, 0x40)}));

  TileRig r(active(6));
  // Three data reads per word: saved $m0, saved $m1, then the word itself. The registers are thus
  // borrowed and restored anew for each word, while the stop spans the whole range.
  r.rig.card->script(data_reg, {1, 2, 10, 1, 2, 11, 1, 2, 12});
  EXPECT_EQ(r.device().read_tile_words_from_inactive_context(tile, 6, 0x60000, 3),
            (std::vector<std::uint32_t>{10, 11, 12}));
  // Two writes to the stop register are one stop: the request and its clearing.
  EXPECT_EQ(r.rig.card->count(Access::Kind::write, stop_reg), 2u);
  EXPECT_EQ(r.rig.card->count(Access::Kind::write, release_reg), 1u);

  TileRig idle(0);  // an idle context is read as it is
  ASSERT_TRUE(idle.device().read_tile_words_from_inactive_context(tile, 6, 0x60000, 1));
  EXPECT_EQ(idle.rig.card->count(Access::Kind::write, stop_reg), 0u);
}

TEST(TileDebug, DirectReadsOfAnIdleContextSkipTheStop) {
  TileRig t(0);
  // No data is scripted, so this checks success and the missing stop request, not the word
  // returned.
  ASSERT_TRUE(t.device().read_tile_word_from_context(tile, 2, 0x4C000, true));
  EXPECT_EQ(t.rig.card->count(Access::Kind::write, stop_reg), 0u);
}

TEST(TileDebug, InstructionsAndStopsFailOrTimeOut) {
  auto rig = make_rig();
  // Status 0x8 means still busy and is polled again; 0x2 ends the wait as a failure.
  rig.card->script(tdi_status_reg, {0x8, 0x8, 0x2});
  EXPECT_EQ(error_text(rig.device.execute_tile_instruction(tile, 1, 0x41000000)),
            "invalid device data: TDI instruction failed with status 0x2");
  EXPECT_EQ(rig.card->of_kind(Access::Kind::sleep).size(), 0u);

  auto busy = make_rig();
  // The status stays busy for good, so the wait must end by the card's clock, after at least 100
  // ms and without sleeping between polls.
  busy.card->registers[tdi_status_reg] = 0x8;
  EXPECT_EQ(error_text(busy.device.execute_tile_instruction(tile, 1, 0)), "device timeout: TDI instruction");
  EXPECT_GE(busy.card->clock, std::chrono::milliseconds(100));
  EXPECT_EQ(busy.card->of_kind(Access::Kind::sleep).size(), 0u);

  // This plain rig has no write hook, so the stop request never changes the status word and the
  // call gives up before issuing an instruction.
  auto stuck = make_rig();  // a context that never stops
  stuck.card->registers[status_reg] = active(1);
  EXPECT_EQ(error_text(stuck.device.read_tile_program_counter(tile, 1)), "device timeout: stopping tile context");
  EXPECT_EQ(stuck.card->writes(), std::vector<Access>{write_of(stop_reg, 0x2)});  // the request stays set

  // Contexts are numbered 0 to 6, so 7 is the first one refused.
  EXPECT_EQ(error_text(rig.device.clear_tile_exception(tile, 7)), "invalid device data: tile context out of range");
  EXPECT_EQ(error_text(rig.device.read_tile_context_status(tile, 7)), "invalid device data: tile context out of range");
  ASSERT_TRUE(rig.device.clear_tile_exception(tile, 3));
  // Clearing an exception ends with a write to the release register, here 1 << 3 for context 3.
  EXPECT_EQ(rig.card->writes().back(), write_of(release_reg, 0x8));
}

}  // namespace
}  // namespace vez_driver
