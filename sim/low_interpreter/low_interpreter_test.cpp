#include "sim/low_interpreter/low_interpreter.hpp"

#include <gtest/gtest.h>

#include "sim/low_interpreter/numerical_test_support.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/low/operator_test_support.hpp"

namespace vez_sim {
namespace {

namespace low = vez_codegen::low;
namespace mid = vez_codegen::mid;
using low::testing::ProgramBuilder;
using mid::MidValueId;
using testing::f16_mismatch;
using testing::generated;
using testing::host_gemm;

struct Lowered {
  low::LowProgram program;
  std::string error;
};

Lowered lower(const mid::MidGraph& graph, std::uint16_t tiles) {
  auto program = low::lower_to_tiles(graph, low::testing::config(tiles));
  if (!program) return {{}, vez_base::to_display(program.error())};
  EXPECT_EQ(low::testing::invariant_violations(*program), std::vector<std::string>{});
  return {std::move(*program), {}};
}

// Runs the program on the given inputs and returns the value, or fails the test.
std::vector<float> run(const low::LowProgram& program, const std::vector<std::pair<MidValueId, std::vector<float>>>& inputs,
                       MidValueId output, InterpreterOptions options = {}) {
  LowInterpreter interpreter(program, options);
  for (const auto& [value, data] : inputs) {
    auto written = interpreter.write_value(value, data);
    EXPECT_TRUE(written) << vez_base::to_display(written.error());
  }
  auto ran = interpreter.run();
  EXPECT_TRUE(ran) << vez_base::to_display(ran.error());
  if (!ran) return {};
  auto read = interpreter.read_value(output);
  EXPECT_TRUE(read) << vez_base::to_display(read.error());
  return read ? *read : std::vector<float>{};
}

struct GemmCase {
  std::uint32_t m, k, n;
  std::uint16_t tiles;
  std::uint32_t inner_block, column_block;
};

// Rows of A and C split over the tiles, B's column blocks spread over them: every tile computes its
// rows against every column block, most of them staged from other tiles.
TEST(LowInterpreter, RowSplitGemmMatchesTheHostProduct) {
  for (const GemmCase& c : {GemmCase{64, 128, 256, 4, 64, 64}, GemmCase{48, 192, 128, 2, 64, 64},
                            GemmCase{64, 64, 128, 8, 64, 64}}) {
    ProgramBuilder b;
    const MidValueId a = b.value({c.m, c.k}, mid::Layout::amp_left(64, c.tiles));
    const MidValueId w = b.value({c.k, c.n}, mid::Layout::amp_right(64, c.tiles));
    const MidValueId out = b.value({c.m, c.n}, mid::Layout::amp_output_grid(64, c.tiles, c.tiles, 1, false));
    b.input("a", a);
    b.input("w", w, false, vez_codegen::graph::GraphInputRole::Parameter);
    b.graph.operations.push_back(low::testing::gemm_operation(b, a, w, out, c.inner_block, c.column_block));
    b.graph.outputs = {out};
    const Lowered lowered = lower(b.graph, c.tiles);
    ASSERT_EQ(lowered.error, "");
    const auto av = generated(std::size_t{c.m} * c.k, 1);
    const auto wv = generated(std::size_t{c.k} * c.n, 2);
    const auto got = run(lowered.program, {{a, av}, {w, wv}}, out);
    EXPECT_EQ(f16_mismatch(got, host_gemm(av, wv, c.m, c.k, c.n)), "") << c.m << "x" << c.k << "x" << c.n;
  }
}

}  // namespace
}  // namespace vez_sim
