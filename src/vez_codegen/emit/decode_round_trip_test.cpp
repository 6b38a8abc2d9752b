/*
 * Checks emission by decoding its output. One test sends each shape from emission_shapes through
 * emit and decode_steps and compares the steps. The other decodes the raw operations to inspect
 * host-phase calls, which decode_steps strips and so cannot check.
 */
#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/emit/decoded_steps.hpp"
#include "vez_codegen/emit/emission_shapes.hpp"

namespace vez_codegen {
namespace {

using namespace testing;

TEST(DecodeRoundTrip, EveryEmittedShapeReadsBackToItsSteps) {
  for (const auto& shape : emission_shapes()) {
    SCOPED_TRACE(shape.name);
    auto generated = emit(shape.program, shape_symbols(), shape.host, shape.options);
    ASSERT_TRUE(generated) << vez_base::to_display(generated.error());
    // Counted from the source program, since the code does not mark where a call's operands stop
    // and its scalars begin.
    OperandCounts counts;
    collect_operand_counts(shape.program.steps, counts);
    auto decoded = decode_steps(*generated, shape_symbols(), shape.options, shape.program.tile, counts);
    ASSERT_TRUE(decoded) << decoded.error();
    // Only the source side is put in canonical form; the reader already assigns lone samples that
    // way.
    EXPECT_EQ(*decoded, canonical(shape.program)) << vez_base::to_debug(*decoded);
  }
}

TEST(DecodeRoundTrip, HostPhaseCallsKeepTheirRuns) {
  const auto shapes = emission_shapes();
  const auto& shape = *std::find_if(shapes.begin(), shapes.end(), [](const auto& s) { return s.name == "host-phase runs"; });
  auto generated = emit(shape.program, shape_symbols(), shape.host, shape.options);
  ASSERT_TRUE(generated);
  vez_sim::RoutineNames names;
  for (const auto& [name, address] : shape_symbols()) names.emplace(address, name);
  auto words = vez_sim::code_words(generated->code);
  auto ops = vez_sim::decode_program(words, shape.options.base, names);
  ASSERT_TRUE(ops) << vez_base::to_display(ops.error());
  // (routine, run length, register 3, register 4 or 0)
  std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>> calls;
  for (const auto& op : *ops) {
    const auto* call = std::get_if<vez_sim::TileOperation::Call>(&op);
    if (!call || call->form != vez_sim::instruction::CallForm::runtime) continue;
    // An unset register reads as 0, which covers repeat_call with its two arguments. A register
    // holding a stack word would make std::get throw.
    auto value = [&](int r) {
      return call->registers[r] ? std::get<vez_sim::register_value::Constant>(*call->registers[r]).value : 0;
    };
    calls.emplace_back(call->routine, value(2), value(3), value(4));
  }
  using Call = std::tuple<std::string, std::uint32_t, std::uint32_t, std::uint32_t>;
  // Four input phases give three calls: the two active ones sharing code 0x56100 merge into a run
  // of 2.
  EXPECT_EQ(calls, (std::vector<Call>{{"corvane_static_host_run", 1, 0x57000, 0x56000},
                                      {"corvane_static_host_run", 2, 0x5700C, 0x56100},
                                      {"corvane_static_repeat_call", 1, 0x55000, 0},
                                      {"corvane_static_host_run", 1, 0x57024, 0x56200},
                                      {"corvane_static_repeat_call", 2, 0x55000, 0}}));
}

}  // namespace
}  // namespace vez_codegen
