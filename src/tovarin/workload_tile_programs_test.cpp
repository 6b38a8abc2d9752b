// Every graph workload on the whole card, through the stages after planning: each execution
// tile's program lowers, passes step validation and emits, and the card's decoder reads the
// emitted code back to exactly the steps it came from.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "tovarin/tile_program_stages_testing.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/emit/decoded_steps.hpp"
#include "vez_codegen/emit/validate_steps.hpp"

namespace tovarin {
namespace {

namespace codegen = vez_codegen;

// The first failure of every failing tile, in tile order.
std::vector<std::string> round_trip_failures(const testing::TileProgramStages& stages) {
  const codegen::RuntimeSymbols symbols = testing::stand_in_symbols(stages.kernels);
  const codegen::EmitOptions options{.base = 0x5C400};
  const std::uint16_t tiles = stages.lowering->execution_tiles();
  std::vector<std::string> failures(tiles);
  vez_base::parallel_indices(tiles, vez_base::worker_count(tiles), [&](std::size_t, std::size_t t) {
    const auto tile = static_cast<std::uint16_t>(t);
    auto fail = [&](std::string_view stage, const auto& error) {
      failures[t] = vez_base::format("tile {} {}: {}", tile, stage, error);
    };
    auto program = stages.lowering->lower_tile(tile);
    if (!program) return fail("lowering", vez_base::to_display(program.error()));
    if (auto valid = codegen::validate_steps(program->steps, std::nullopt, false); !valid) {
      return fail("validation", vez_base::to_display(valid.error()));
    }
    auto generated = codegen::emit(*program, symbols, {}, options);
    if (!generated) return fail("emission", vez_base::to_display(generated.error()));
    codegen::testing::OperandCounts counts;
    codegen::testing::collect_operand_counts(program->steps, counts);
    auto decoded = codegen::testing::decode_steps(*generated, symbols, options, tile, counts);
    if (!decoded) return fail("decoding", decoded.error());
    if (*decoded != codegen::testing::canonical(*program)) fail("round trip", "decoded steps differ");
  });
  std::erase(failures, std::string());
  if (failures.size() > 5) failures.resize(5);
  return failures;
}

struct Workload {
  std::string name;
  std::vector<std::string> options;
};

// batched-gemm-smoke does not fit the card's memory at 1472 tiles; it runs on 64 of them, and the
// other 1408 execution tiles get the programs of tiles without a schedule. siglip-mlp-benchmark's
// first plan at its default batch has row tables that fill the data window, and only the package
// build plans again; these stages plan once, so they take a batch of 2.
const Workload workloads[] = {
    {"gemm-smoke", {}},
    {"batched-gemm-smoke", {"--tiles", "64"}},
    {"mlp-smoke", {}},
    {"attention-smoke", {}},
    {"gemm-benchmark", {}},
    {"siglip-mlp-benchmark", {"--mlp-batch", "2"}},
    {"siglip-attention-benchmark", {}},
};

TEST(WorkloadTileProgramsSlow, EveryTileLowersEmitsAndDecodesBack) {
  for (const Workload& workload : workloads) {
    SCOPED_TRACE(workload.name);
    std::unique_ptr<testing::TileProgramStages> stages;
    try {
      stages = testing::tile_program_stages(workload.name, workload.options);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      continue;
    }
    if (stages->tables_overlap_data) {
      ::testing::Test::RecordProperty(workload.name, vez_base::format("exchange tables of {} bytes overlap the tensors",
                                                                      stages->exchange_table_bytes));
    }
    EXPECT_EQ(round_trip_failures(*stages), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace tovarin
