/*
 * Builds small kernel runs over eight equal shards and compares the materialized step, or the
 * error text, with an expected string. Fixture owns the shard list, placed addresses and an empty
 * build plan, and its materialize helper turns either outcome into text. The first test covers how
 * row offsets are added to placed and bound addresses. The second gives runs that fail, several of
 * them in more than one way, so that the text also fixes which check comes first.
 */
#include "vez_codegen/kernel/materialize_kernel_run.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/kernel/kernel_test_support.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::kernel {
namespace {

using namespace testing;

// Shards 0..7: row-major F16 [8, 64] blocks, 128 bytes a row.
std::vector<low::LowShard> shards() {
  std::vector<low::LowShard> out;
  for (std::uint32_t i = 0; i < 8; ++i) {
    low::LowShard shard;
    shard.tensor = mid::TensorType{graph::TensorShape{{8, 64}}, row_major()};
    shard.extents = dense({8, 64});
    // The id has to equal the position in the vector, because the list is indexed by shard id.
    shard.id = low::LowShardId{i};
    out.push_back(std::move(shard));
  }
  return out;
}

// Logical and physical ends are equal, so the view has no padding. Fewer than 64 columns leaves a
// gap after each row: rows(5, 0, 2, 32) covers 64 of the 128 bytes in two rows, which makes two
// byte spans instead of one.
low::ShardView rows(std::uint32_t shard, std::uint32_t first, std::uint32_t last,
                    std::uint32_t columns = 64) {
  return low::ShardView{low::LowShardId{shard},
                        {low::ShardExtent{0, first, last, last}, low::ShardExtent{1, 0, columns, columns}}};
}

// An exact F16 GeLU from `input` into `output`.
low::KernelRun gelu(low::ShardView output, low::ShardView input) {
  // The views that run() sets up are replaced below, so the addresses and the element count depend
  // on the two arguments.
  low::KernelRun r = run(TileKernelSpec::Gelu{}, operator_requirements({row_major()}, row_major()), {{}}, {});
  r.output = std::move(output);
  r.operands[0].views[0] = std::move(input);
  return r;
}

struct Fixture {
  std::vector<low::LowShard> shard_list = shards();
  place::ShardAddresses placement;
  KernelBuildPlan plan;
  Fixture() {
    // Shards 6 and 7 stay without an address, for the binding and error cases. A shard takes 8 *
    // 128 = 1024 bytes, so a step of 0x1000 keeps the placed ones apart.
    for (std::uint32_t i = 0; i < 6; ++i) placement.set(low::LowShardId{i}, 0x60000 + 0x1000 * i);
  }
  std::string materialize(const low::KernelRun& r, const PointerBindings& bindings = {}) const {
    const auto step = materialize_kernel_run(r, shard_list, placement, plan, bindings);
    return step ? vez_base::to_debug(TileStep(*step)) : vez_base::to_display(step.error());
  }
};

TEST(MaterializeKernelRun, AddressesAndScalars) {
  Fixture f;
  // The output starts at row 2, which is 2 * 128 = 256 bytes into shard 1. The scalar is the
  // output's element count, 2 * 64 = 128; the input view holds 512.
  EXPECT_EQ(f.materialize(gelu(rows(1, 2, 4), rows(2, 0, 8))),
            vez_base::to_debug(TileStep(TileStep::Compute{"corvane_gelu_exact_f16",
                                                          {TileAddress::Absolute{0x62000}},
                                                          {128},
                                                          {},
                                                          {},
                                                          TileAddress::Absolute{0x61000 + 256}})));

  // A bound shard is reached through its slot even though it has a placed address too.
  const PointerBindings bindings{{low::LowShardId{1}, TileAddress::Pointer{1, 0}},
                                 {low::LowShardId{7}, TileAddress::Pointer{0, 64}}};
  // Shard 7 can be reached through its binding alone. Its row 1 adds 128 bytes to the slot's own
  // offset of 64, and shard 1 adds 256 to an offset of 0.
  EXPECT_EQ(f.materialize(gelu(rows(1, 2, 4), rows(7, 1, 2)), bindings),
            vez_base::to_debug(TileStep(TileStep::Compute{"corvane_gelu_exact_f16",
                                                          {TileAddress::Pointer{0, 64 + 128}},
                                                          {128},
                                                          {},
                                                          {},
                                                          TileAddress::Pointer{1, 256}})));
}

TEST(MaterializeKernelRun, ErrorsInOrder) {
  Fixture f;
  // Row 4 lies 512 bytes in, and 0xFFFFFF00 + 0x200 no longer fits in 32 bits.
  f.placement.set(low::LowShardId{4}, 0xFFFFFF00);
  const low::KernelRun cast = run(TileKernelSpec::Cast{Precision::F16, Precision::F32},
                                  conversion_requirements(row_major(), row_major(Precision::F32)), {dense({8})},
                                  dense({8}));
  // The fixture's plan is left empty, so a GEMM of 96 rows has no entry in it.
  low::KernelRun unplanned_gemm = gemm_run(TileKernelSpec::Gemm{Precision::F16}, 96);
  const struct {
    low::KernelRun run;
    std::string expected;
  } cases[] = {
      {gelu(rows(5, 0, 2, 32), rows(1, 0, 8)), "kernel operand view of shard 5 has 2 physical byte spans"},
      {gelu(rows(1, 0, 8), rows(5, 0, 2, 32)), "kernel operand view of shard 5 has 2 physical byte spans"},
      {gelu(rows(7, 0, 8), rows(1, 0, 8)), "shard 7 has no assigned address"},
      {gelu(low::ShardView{low::LowShardId{9}, dense({8, 64})}, rows(1, 0, 8)), "shard 9 has no assigned address"},
      {gelu(rows(4, 4, 8), rows(1, 0, 8)), "placed kernel address overflowed"},
      // The output's errors come before the operands'.
      {gelu(rows(7, 0, 8), rows(4, 4, 8)), "shard 7 has no assigned address"},
      // Resolving the run comes before any address.
      {[&] {
         // Shard 7 has no address either, so the expected text proves that the missing
         // implementation is reported first.
         low::KernelRun r = cast;
         r.output = rows(7, 0, 8);
         return r;
       }(),
       "kernel Cast { from: F16, to: F32 } has no device implementation"},
      {[&] {
         // 7 * 63 = 441 is odd. The output is also unplaced and has gaps between its rows, yet the
         // element count is the error that must come out.
         return gelu(rows(7, 0, 7, 63), rows(1, 0, 8));
       }(),
       "kernel corvane_gelu_exact_f16 requires an element count divisible by 2, got 441"},
      {unplanned_gemm, "GEMM row count 96 is not present in the compilation plan"},
      {gelu(low::ShardView{low::LowShardId{1}, dense({8, 64, 1})}, rows(1, 0, 8)),
       vez_base::to_display(storage::view_byte_spans(f.shard_list[1], low::ShardView{low::LowShardId{1},
                                                                                      dense({8, 64, 1})})
                                .error())},
  };
  for (const auto& c : cases) EXPECT_EQ(f.materialize(c.run), c.expected) << vez_base::to_debug(c.run);
}

}  // namespace
}  // namespace vez_codegen::kernel
