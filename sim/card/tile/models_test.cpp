// Model calls against the kernel models they stand for: the descriptor's parameters and the
// caller's registers reach the kernel in the places docs/model-calls.md gives them.
#include "sim/card/tile/models.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "sim/card/kernels/gemm.hpp"
#include "sim/card/kernels/rearrange.hpp"

namespace vez_sim {
namespace {

constexpr std::uint32_t call_address = 0x4C010;
// The operand areas start 0x10000 apart and the tests fill 0x4000 bytes of each, so they do not
// overlap.
constexpr std::uint32_t input = 0x60000, output = 0x70000, right = 0x80000;

void fill(Tile& tile, std::uint32_t address, std::uint32_t bytes) {
  for (std::uint32_t i = 0; i < bytes; i += 2) {
    // The bit patterns run from 0x3C00 to below 0x3F00, which as F16 are finite values from 1 up
    // to under 2; byte offset 2 gets 0x3C0E. Read in pairs as F32 they are finite as well.
    const std::uint16_t value = static_cast<std::uint16_t>(0x3C00 + (i * 7) % 0x300);  // small F16 values
    const std::uint8_t pair[2] = {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8)};
    tile.memory.write(address + i, pair);
  }
}

struct Case {
  const char* what;
  std::vector<ModelDescriptor> bodies;  // the called body first; a worklet_call's worklet second
  std::array<std::uint32_t, 16> registers;
  std::function<void(std::span<std::uint8_t>)> direct;  // the kernel run straight on a copy
};

TEST(Models, ParametersAndRegistersReachTheirKernel) {
  const std::uint32_t worklet = 0x4D000;
  const Case cases[] = {
      {"rearrangement worklet, TransposedRight",
       {{"worklet_call", {worklet, 0x4E000}, {}}, {"row_major_to_amp_f16", {1, 50, 64, 16, 16, 16, 2, 0}, {}}},
       {0, 0, output, input},
       [](std::span<std::uint8_t> memory) {
         // Written out by hand so that a swapped index shows: parameter 6, the 2, becomes the
         // matrix count in front of rows and columns, and parameter 5 has no counterpart here.
         ASSERT_TRUE(run_row_major_to_amp_f16(
             memory, {output - tile_memory_start, input - tile_memory_start},
             RowMajorToAmpShape{AmpOrder{AmpOrderKind::TransposedRight, 0}, 2, 50, 64, 16, 16}));
       }},
      {"partial-block rearrangement, its lengths from r4 and r7",
       {{"worklet_call", {worklet, 0x4E000}, {}}, {"row_major_to_amp_f16", {1, 0, 64, 0, 80, 16, 1, 0}, {}}},
       {0, 0, output, input, 25, 64, 1, 72, 80},
       [](std::span<std::uint8_t> memory) {
         // Zeros in parameters 1 and 3 make the model take 25 logical rows from r4 and 72 logical
         // columns from r7; the physical 64 and 80 still come from the parameters.
         ASSERT_TRUE(run_row_major_to_amp_f16(
             memory, {output - tile_memory_start, input - tile_memory_start},
             RowMajorToAmpShape{AmpOrder{AmpOrderKind::TransposedRight, 0}, 1, 25, 64, 72, 80}));
       }},
      {"GEMM F16 accumulate",
       {{"gemm_f16", {1, 32, 64, 64, 32}, {}}},
       {0, 0, output, input, right},
       [](std::span<std::uint8_t> memory) {
         // Parameter 0 is 1, so the product is added to what the output holds; both tiles need the
         // same starting output for the results to agree.
         ASSERT_TRUE(run_gemm(memory, GemmShape{GemmElement::F16, GemmMode::Accumulate, 32, 64, 64},
                              {output - tile_memory_start, input - tile_memory_start, right - tile_memory_start}));
       }},
  };
  for (const auto& c : cases) {
    Tile tile, expected;
    for (Tile* t : {&tile, &expected}) {
      fill(*t, input, 0x4000);
      fill(*t, right, 0x4000);
      fill(*t, output, 0x4000);
    }
    // The worklet must be in memory before the run, since its body is decoded from there on the
    // first call.
    if (c.bodies.size() > 1) tile.memory.write(worklet, encode_model_call(c.bodies[1]));
    tile.contexts[0].registers = c.registers;
    auto outcome = run_model(tile, 0, c.bodies[0], call_address);
    ASSERT_TRUE(outcome) << c.what << ": " << outcome.error().detail;
    EXPECT_EQ(outcome->return_address, call_address + 4) << c.what;
    c.direct(expected.memory.window());
    // The compared area is larger than these results, so a stray write just behind the output
    // shows up too.
    std::vector<std::uint8_t> got(0x4000), want(0x4000);
    tile.memory.read(output, got);
    expected.memory.read(output, want);
    EXPECT_EQ(got, want) << c.what;
  }
}

// A planted wrong value spoils exactly one run: the one after `runs_before` earlier runs of its
// model (other models' runs do not count), whose first output element becomes 1000.
TEST(Models, APlantedWrongValueSpoilsTheFirstOutputElementOfOneRun) {
  struct Case {
    const char* model;
    std::vector<std::uint8_t> spoiled;  // 1000 as the output's element format
  };
  // 1000 is 0x63D0 in F16 and 0x447A0000 in F32, listed here from the lowest byte up.
  const Case cases[] = {
      {"gemm_f16", {0xD0, 0x63}},
      {"gemm_f32", {0x00, 0x00, 0x7A, 0x44}},
  };
  for (const Case& c : cases) {
    // Parameter 0 is 0, so a run overwrites the output instead of adding to it; the spoiled
    // element is gone again after the next run.
    const ModelDescriptor gemm{c.model, {0, 32, 64, 64, 32}, {}};
    const ModelDescriptor other{c.model == std::string("gemm_f16") ? "gemm_f32" : "gemm_f16", {0, 32, 64, 64, 32}, {}};
    Tile tile, expected;
    for (Tile* t : {&tile, &expected}) {
      fill(*t, input, 0x4000);
      fill(*t, right, 0x4000);
      t->contexts[0].registers = {0, 0, output, input, right};
    }
    // One earlier run is let through, so run 0 matches, run 1 is spoiled and run 2 matches again.
    tile.wrong_value = PlantedWrongValue{c.model, 1};
    std::vector<std::uint8_t> got(0x4000), want(0x4000);
    for (int run = 0; run < 3; ++run) {
      ASSERT_TRUE(run_model(tile, 0, other, call_address));
      ASSERT_TRUE(run_model(expected, 0, other, call_address));
      ASSERT_TRUE(run_model(tile, 0, gemm, call_address));
      ASSERT_TRUE(run_model(expected, 0, gemm, call_address));
      tile.memory.read(output, got);
      expected.memory.read(output, want);
      if (run == 1) std::ranges::copy(c.spoiled, want.begin());
      EXPECT_EQ(got, want) << c.model << " run " << run;
    }
    EXPECT_FALSE(tile.wrong_value) << c.model;
  }
  EXPECT_TRUE(is_kernel_model("attention_blocks_f16"));
  EXPECT_FALSE(is_kernel_model("copy_u16"));
}

TEST(Models, UnknownModelsAndBadOperandsFaultAtTheCall) {
  Tile tile;
  auto unknown = run_model(tile, 0, {"no_such_model", {}, {}}, call_address);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().exception, Exception::invalid_instr);
  EXPECT_EQ(unknown.error().detail, "model no_such_model is not simulated");
  // The destination begins near the top of tile memory and the copy runs over its end. The kernel
  // detects this, not the model's own address checks, so the exception is memerr rather than
  // invalid_addr.
  tile.contexts[0].registers[2] = 0xE7FF0;
  tile.contexts[0].registers[3] = 0x60000;
  tile.contexts[0].registers[4] = 8;
  auto outside = run_model(tile, 0, {"copy_u32", {}, {}}, call_address);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().exception, Exception::memerr);
  EXPECT_EQ(outside.error().pc, call_address);
}

}  // namespace
}  // namespace vez_sim
