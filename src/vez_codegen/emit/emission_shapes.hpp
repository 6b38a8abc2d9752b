// Tile programs of every shape that emission distinguishes, shared by the emission tests and the
// decoder round trips.
#pragma once

#include <string>
#include <vector>

#include "vez_codegen/emit/emit.hpp"
#include "vez_codegen/emit/test_steps.hpp"

namespace vez_codegen::testing {

// Each routine has its own address, so the decoder can map a call target back to one name. The
// table is built once and shared by reference.
inline const RuntimeSymbols& shape_symbols() {
  static const RuntimeSymbols symbols{
      {"corvane_static_complete", 0x4C100},     {"corvane_static_worker_barrier", 0x4C200},
      {"corvane_static_patch_row", 0x4C300},    {"corvane_static_patch_word", 0x4C400},
      {"corvane_static_sample_cycle", 0x4C500}, {"corvane_static_host_run", 0x4C600},
      {"corvane_static_repeat_call", 0x4C700},  {"corvane_static_copy_u16", 0x4C800},
      {"corvane_static_copy_u32", 0x4C900},     {"gemm_f16_init", 0x4D000},
      {"gemm_f16_accumulate", 0x4D100},
  };
  return symbols;
}

// The defaults describe a single invocation without host phases or samples unless a shape
// overrides them. The default base is 0x5C400, above all addresses in shape_symbols.
struct EmissionShape {
  std::string name;
  TileProgram program;
  HostProgram host{};
  EmitOptions options{.base = 0x4C400 + 0x10000};
};

// An active phase must carry a run table, as emission refuses a run that starts without one; an
// inactive phase has only its code address.
inline HostPhase active_phase(std::uint32_t run_table, std::uint32_t code) { return {run_table, code, true}; }
inline HostPhase inactive_phase(std::uint32_t code) { return {std::nullopt, code, false}; }

inline ExchangeStep with_setup(ExchangeStep step, std::vector<std::uint32_t> offsets, std::uint32_t offsets_address,
                               std::vector<std::uint32_t> values, std::uint32_t values_address) {
  step.setup = ExchangeSetupPatch{std::move(offsets), offsets_address, std::move(values), values_address};
  return step;
}

inline std::vector<EmissionShape> emission_shapes() {
  const std::uint32_t send = 0x78000001;
  auto kernel = compute("gemm_f16_accumulate", {absolute(0x60000), absolute(0x61000)}, {64, 3}, absolute(0x62000));
  auto sampled_copy = halfword_copy(0x60002, 0x61002);
  // This end sample splits the copy table, because no sample call can stand between two table
  // entries.
  sampled_copy.end_sample = 0x58010;
  auto body_exchange = exchange({send, return_word}, 0x70000);
  // Two values for a repeat of 2, one for each pass; the table address 0x70010 lies clear of the
  // two-word row at 0x70000.
  body_exchange.patches = {ExchangePatch{{send, send | 0x100}, 0x70010, 0}};

  std::vector<EmissionShape> shapes;
  // Without steps the code is still not empty: it holds the jump to the completion routine.
  shapes.push_back({"empty", {}});
  shapes.push_back({"three invocations", {.steps = {kernel}, .tile = 1}, {}, {.base = 0x5C400, .invocations = 3}});
  shapes.push_back({"exchanges participating or not",
                    {.steps = {active_exchange(0x70000), idle_exchange(0x70010), exchange({send, return_word}, 0x70020,
                                                                                        0x61000)},
                     .tile = 2}});
  shapes.push_back({"idle exchanges only", {.steps = {idle_exchange(0x70000), idle_exchange(0x70000)}}});
  shapes.push_back({"setup patch",
                    {.steps = {with_setup(exchange({0x78000000, return_word}, 0x70000), {0}, 0x70008, {send},
                                          0x7000C)}}});
  // Two pointers and the count take 12 bytes, rounded up to a frame of 16. The second stride,
  // 0x10000, does not fit in 16 bits.
  shapes.push_back({"row patches in a repeat",
                    {.steps = {repeat(2, {{0x60000, 0x40}, {0x61000, 0x10000}},
                                      {body_exchange, compute("gemm_f16_init", {pointer(0), pointer(1, 0x20)}, {7},
                                                              pointer(1, 0x8))})}}});
  // The frame holds only the count here, 4 bytes rounded up to 8.
  shapes.push_back({"repeat without pointers", {.steps = {repeat(5, {}, {kernel, checkpoint(9, 0)})}}});
  // Four copies give three calls: a table of two, a table of one after the sample, and a plain
  // compute call for the last, whose count of 3 keeps it out of a table.
  shapes.push_back({"halfword copy tables",
                    {.steps = {halfword_copy(0x60000, 0x61000), sampled_copy, halfword_copy(0x60004, 0x61004),
                               compute("corvane_static_copy_u16", {absolute(0x60010)}, {3}, absolute(0x61010))}}});
  // A single-halfword copy through a repeat pointer takes the plain call shape, count 1 in register 4.
  shapes.push_back({"halfword copy through a pointer",
                    {.steps = {repeat(3, {{0x60000, 2}},
                                      {compute("corvane_static_copy_u16", {pointer(0)}, {1}, absolute(0x61000))})}}});
  // Covers each way a run of phases ends: a change of code address, a change between active and
  // inactive, and the end of the list. The two output phases merge into one call of length 2.
  shapes.push_back({"host-phase runs",
                    {.steps = {checkpoint(4, 1)}},
                    {.initialize_phases = {active_phase(0x57000, 0x56000)},
                     .input_phases = {active_phase(0x5700C, 0x56100), active_phase(0x57018, 0x56100),
                                      inactive_phase(0x55000), active_phase(0x57024, 0x56200)},
                     .output_phases = {inactive_phase(0x55000), inactive_phase(0x55000)}}});
  // Samples 0x58024 and 0x58028 meet between the steps and must read back as an end and a start.
  // The invocation samples in the options add a further one at each outer edge.
  shapes.push_back({"samples everywhere",
                    {.steps = {[&] {
                                 auto s = active_exchange(0x70000);
                                 s.start_sample = 0x58020;
                                 s.end_sample = 0x58024;
                                 return TileStep(s);
                               }(),
                               [&] {
                                 auto r = repeat(2, {{0x60000, 4}}, {compute("gemm_f16_init", {pointer(0)}, {}, absolute(0x62000))});
                                 r.start_sample = 0x58028;
                                 r.end_sample = 0x5802C;
                                 return TileStep(r);
                               }()}},
                    {},
                    {.start_sample = 0x58004, .end_sample = 0x58008, .base = 0x5C400}});
  // The row is collected twice with equal words, so emit must keep one copy and not report a
  // conflict.
  shapes.push_back({"one row at one address twice",
                    {.steps = {active_exchange(0x70000), kernel, active_exchange(0x70000)}}});
  return shapes;
}

}  // namespace vez_codegen::testing
