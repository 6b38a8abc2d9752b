// The tile core on hand-assembled words: control flow, the stack, calls into model bodies and
// the ways a context stops.
#include "sim/card/tile/tile_core.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "sim/card/tile/debug_interface.hpp"
#include "sim/sdk/lib/model_call.hpp"

namespace vez_sim {
namespace {

constexpr std::uint32_t code = 0x4C010;
// Routines start 0xFF0 bytes above the code, which leaves room for 1020 program words before the
// two overlap.
constexpr std::uint32_t routines = 0x4D000;

// The value shares the word with the register number, so it must stay below 0x100000; larger
// addresses need shl12.
std::uint32_t setzi(unsigned r, std::uint32_t v) { return 0x19000000u | r << 20 | v; }
// The cast to 16 bits keeps a negative value's sign bits out of the register and opcode fields: -8
// becomes 0xFFF8.
std::uint32_t add(unsigned r, std::int16_t v) { return 0x22000000u | r << 20 | r << 16 | static_cast<std::uint16_t>(v); }
std::uint32_t shl12(unsigned r) { return 0x4200A00Cu | r << 20 | r << 16; }
std::uint32_t ld_stack(unsigned r, unsigned slot) { return 0x01B0F000u | r << 16 | slot; }
std::uint32_t st_stack(unsigned slot) { return 0x4FB0F000u | slot; }
// Targets are stored as word numbers, so they must be multiples of 4: 0x4C800 becomes 0x13200.
std::uint32_t call(std::uint32_t target) { return 0x18A00000u | target >> 2; }
std::uint32_t brz(std::uint32_t target) { return 0x13000000u | target >> 2; }
constexpr std::uint32_t jump = 0x43000000;

struct Fixture {
  Tile tile;
  std::uint32_t next_routine = routines;

  std::uint32_t routine(const ModelDescriptor& d) {
    const std::uint32_t at = next_routine;
    const auto body = encode_model_call(d);
    tile.memory.write(at, body);
    // Rounds up to the next multiple of 16, so a 20-byte body takes 32 bytes and the following
    // routine starts aligned.
    next_routine += static_cast<std::uint32_t>((body.size() + 15) / 16 * 16);
    return at;
  }
  // Starting the tile clears the supervisor's registers, so a test sets them through program
  // words; memory written beforehand stays.
  void program(const std::vector<std::uint32_t>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) tile.memory.store32(code + 4 * static_cast<std::uint32_t>(i), words[i]);
    tile.start(code);
  }
  // The address must be readable, as the result is dereferenced unchecked.
  std::uint32_t word(std::uint32_t address) { return *tile.memory.load32(address); }
};

TEST(TileCore, CountedLoopOverTheStackRunsItsBodyEveryIteration) {
  Fixture f;
  const std::uint32_t complete = f.routine({"complete", {0x58000}, {}});
  const std::uint32_t copy = f.routine({"copy_u32", {}, {}});
  f.tile.memory.store32(0x60000, 0xC0FFEE);
  // Three iterations copy one word from 0x60000 to 0x70000 + 4 · i: slot 1 holds the destination.
  const std::uint32_t body = code + 4 * 7;
  f.program({
      setzi(11, 0x586E0), add(11, -8),         // a two-word frame
      setzi(0, 3), st_stack(0),                // iterations left
      setzi(0, 0x70), shl12(0), st_stack(1),   // destination 0x70000
      /* body */ ld_stack(2, 1), setzi(3, 0x60000), setzi(4, 1), call(copy),
      ld_stack(0, 1), add(0, 4), st_stack(1),  // next destination
      ld_stack(0, 0), add(0, -1), st_stack(0), brz(body + 4 * 13),
      setzi(0, body), jump,
      /* exit */ add(11, 8), setzi(0, complete), jump,
  });
  EXPECT_EQ(run_supervisor(f.tile, 10'000), CoreOutcome::halted);
  // The destinations are 0x70000, 0x70004 and 0x70008; the zero at 0x7000C shows that no fourth
  // iteration ran. Register 11 back at its first value shows that the frame was released.
  for (std::uint32_t i = 0; i < 3; ++i) EXPECT_EQ(f.word(0x70000 + 4 * i), 0xC0FFEEu) << i;
  EXPECT_EQ(f.word(0x7000C), 0u);
  EXPECT_EQ(f.word(0x58000), 1u);
  EXPECT_EQ(f.tile.supervisor().registers[11], 0x586E0u);
  EXPECT_EQ(f.tile.supervisor().run_state(), 0u);
}

TEST(TileCore, HalfwordCopyTableReturnsBehindItsEntries) {
  Fixture f;
  const std::uint32_t complete = f.routine({"complete", {0x58000}, {}});
  const std::uint32_t copy = f.routine({"copy_u16", {}, {}});
  // In little-endian order the halfword at 0x60000 is 0xAAAA and the one at 0x60002 is 0xBBBB, so
  // the two entries pick the halves apart.
  f.tile.memory.store32(0x60000, 0xBBBBAAAA);
  // Register 4 gives two entries, four words behind the call at code + 4. The routine must return
  // to code + 24; returning to code + 8 would run the first entry as an instruction.
  f.program({setzi(4, 2), call(copy), 0x60000, 0x60010, 0x60002, 0x60020, setzi(0, complete), jump});
  EXPECT_EQ(run_supervisor(f.tile, 100), CoreOutcome::halted);
  EXPECT_EQ(f.word(0x60010), 0xAAAAu);
  EXPECT_EQ(f.word(0x60020), 0xBBBBu);
}

TEST(TileCore, CycleSamplesCountWhatRanBeforeThem) {
  Fixture f;
  const std::uint32_t complete = f.routine({"complete", {0x58000}, {}});
  const std::uint32_t sample = f.routine({"sample_cycle", {}, {}});
  // Register 2 holds the address that receives the sample, so it is set anew before the second
  // call.
  f.program({setzi(2, 0x58004), call(sample), setzi(0, 0), setzi(0, 0), setzi(2, 0x58008), call(sample),
             setzi(0, complete), jump});
  EXPECT_EQ(run_supervisor(f.tile, 100), CoreOutcome::halted);
  const std::uint32_t start = f.word(0x58004), end = f.word(0x58008);
  EXPECT_GT(start, 0u);
  EXPECT_GT(end, start + 3);  // the instructions between the samples, and the first call
}

TEST(TileCore, CheckpointsAndSynchronisationsHandOverToTheCard) {
  Fixture f;
  f.program({setzi(8, 0x61000), 0x438080A4, 0x43F080A7, 0x40C00000, 0x41800001, 0x41801001});
  EXPECT_EQ(run_supervisor(f.tile, 100), CoreOutcome::waiting);
  ASSERT_TRUE(f.tile.waiting);
  EXPECT_EQ(f.tile.waiting->control_word, 0x61000u);
  // The test plays the card's part here: while waiting is set, run_supervisor returns idle without
  // running a word.
  f.tile.waiting.reset();
  EXPECT_EQ(run_supervisor(f.tile, 100), CoreOutcome::stopped);
  EXPECT_EQ(f.tile.supervisor().exception, Exception::pbrk1);
  EXPECT_EQ(f.tile.supervisor().pc, code + 20);  // at the marker word
  EXPECT_EQ(f.tile.supervisor().run_state(), 3u);
  // Released as it is, the marker stops the context again; with the host's word over it, the
  // context runs on.
  write_debug_register(f.tile, debug_block::release, 1);
  EXPECT_EQ(run_supervisor(f.tile, 100), CoreOutcome::stopped);
  EXPECT_EQ(f.tile.supervisor().pc, code + 20);
  f.tile.memory.store32(code + 20, 0x19E00000);
  write_debug_register(f.tile, debug_block::release, 1);
  // A budget of one runs just the replaced word, since no program follows it.
  EXPECT_EQ(run_supervisor(f.tile, 1), CoreOutcome::running);
  EXPECT_EQ(f.tile.supervisor().pc, code + 24);
}

TEST(TileCore, WorkerDelayOnlyLetsTimePass) {
  Fixture f;
  const std::uint32_t complete = f.routine({"complete", {0x58000}, {}});
  const std::uint32_t delay = f.routine({"worker_delay", {7, 0x5800C}, {}});
  f.tile.memory.store32(0x60000, 0xABCD);
  // Registers 2 and 3 both hold 0x60000, whose word must come through unchanged, while register 4
  // asks for 5000 cycles.
  f.program({setzi(2, 0x60000), setzi(3, 0x60000), setzi(4, 5000), call(delay), setzi(0, complete), jump});
  const auto before = f.tile.cycles;
  EXPECT_EQ(run_supervisor(f.tile, 100), CoreOutcome::halted);
  EXPECT_GE(f.tile.cycles - before, 5000u);
  EXPECT_EQ(f.word(0x60000), 0xABCDu);
}

TEST(TileCore, FaultsStopTheContextAtTheWordThatFaulted) {
  struct Case {
    std::vector<std::uint32_t> words;
    std::uint32_t pc;
    Exception exception;
  };
  // The cases need the routine's address before their own fixtures exist. A new fixture hands out
  // the same first address, so the probe's value holds for them too.
  Fixture probe;
  const std::uint32_t unsimulated = probe.routine({"no_such_model", {}, {}});
  // A bad jump is found at the next fetch, so its fault names the target 0x100 and not the jump.
  // The stack store goes to 0x4BFFC, just under 0x4C000. The last case copies eight words from
  // 0xE7FF0, which would end at 0xE8010, and the fault names the call at code + 12.
  const Case cases[] = {
      {{0xDEADBEEF}, code, Exception::invalid_instr},
      {{setzi(0, 0x100), jump}, 0x100, Exception::invalid_pc},
      {{setzi(11, 0x4C000), add(11, -4), st_stack(0)}, code + 8, Exception::invalid_addr},
      {{call(0x4C800)}, code, Exception::invalid_pc},  // no routine there
      {{call(unsimulated)}, code, Exception::invalid_instr},
      {{setzi(2, 0x60000), setzi(3, 0xE7FF0), setzi(4, 8), call(unsimulated + 0x100)}, code + 12, Exception::memerr},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.routine({"no_such_model", {}, {}});
    f.tile.memory.write(unsimulated + 0x100, encode_model_call({"copy_u32", {}, {}}));
    f.program(c.words);
    EXPECT_EQ(run_supervisor(f.tile, 100), CoreOutcome::stopped) << &c - cases;
    EXPECT_EQ(f.tile.supervisor().pc, c.pc) << &c - cases;
    EXPECT_EQ(f.tile.supervisor().exception, c.exception) << &c - cases;
    // A fault sets stopped but leaves active alone, so the context reads as state 3 and not as
    // halted.
    EXPECT_TRUE(f.tile.supervisor().active);
  }
}

TEST(TileCore, EndlessLoopStaysActiveWhenItsBudgetRunsOut) {
  Fixture f;
  f.program({setzi(0, code), jump});
  EXPECT_EQ(run_supervisor(f.tile, 1000), CoreOutcome::running);
  EXPECT_EQ(f.tile.supervisor().run_state(), 1u);
}

TEST(DebugInterface, InstructionWordsAndTheirErrors) {
  Fixture f;
  // The words are executed for a context that is not running, so context 2 is stopped first; the
  // started supervisor at the end is refused for that reason.
  f.tile.contexts[2].stopped = true;
  f.tile.contexts[2].pc = 0x4C123;
  f.tile.tdi_data = 0x4C010;
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x41010070), TdiError::none);  // $m1 := data
  f.tile.memory.store32(0x4C010, 77);
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x01F01000), TdiError::none);  // $m0 := [$m1]
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x43008070), TdiError::none);
  EXPECT_EQ(f.tile.tdi_data, 77u);
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x41000000), TdiError::none);  // $m0 := pc
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x43008070), TdiError::none);
  EXPECT_EQ(f.tile.tdi_data, 0x4C123u);
  // Register 1 still holds the address, so reading memory and the program counter through register
  // 0 left it alone.
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x43108070), TdiError::none);  // data := $m1
  EXPECT_EQ(f.tile.tdi_data, 0x4C010u);

  f.tile.contexts[2].registers[1] = 0xE8000;
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x01F01000), TdiError::bad_address);
  // The same store word as in st_stack, but with register 1 as its base instead of 11, so it meets
  // the bad address as well.
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x4F10F000), TdiError::bad_address);
  EXPECT_EQ(execute_tdi(f.tile, 2, 0x12345678), TdiError::unknown_word);
  // Contexts are numbered 0 to 6, so 7 is the first number refused.
  EXPECT_EQ(execute_tdi(f.tile, 7, 0x41000000), TdiError::bad_context);
  f.tile.start(code);
  EXPECT_EQ(execute_tdi(f.tile, 0, 0x41000000), TdiError::context_running);
}

TEST(DebugInterface, StopMaskStopsAndReleaseRunsOnOnlyWithoutAStopRequest) {
  Tile tile;
  tile.start(code);
  EXPECT_EQ(read_debug_register(tile, debug_block::context_status), 1u);
  write_debug_register(tile, debug_block::stop_mask, 1);
  EXPECT_EQ(read_debug_register(tile, debug_block::context_status), 3u);
  EXPECT_FALSE(write_debug_register(tile, debug_block::release, 1));  // still requested
  // Clearing the mask only withdraws the request; the context stays stopped until the release that
  // follows.
  write_debug_register(tile, debug_block::stop_mask, 0);
  EXPECT_TRUE(write_debug_register(tile, debug_block::release, 1));
  EXPECT_EQ(read_debug_register(tile, debug_block::context_status), 1u);
  tile.receive_error = 3;
  EXPECT_EQ(read_debug_register(tile, debug_block::context_status) >> 27, 3u);
}

}  // namespace
}  // namespace vez_sim
