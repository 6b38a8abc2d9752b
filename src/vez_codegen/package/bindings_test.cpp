/*
 * Checks how bindings are derived from hand-built programs: slice offsets and sizes, element type,
 * error texts, and the selection of inputs, weights and outputs. Each test fills a fresh Fixture
 * through add, which creates a shard and normally places it too, then compares the result of the
 * binding functions with values worked out by hand.
 */
#include "vez_codegen/package/bindings.hpp"

#include <gtest/gtest.h>

#include "vez_base/format.hpp"
#include "vez_codegen/kernel/kernel_test_support.hpp"

namespace vez_codegen::package {
namespace {

using kernel::testing::dense;
using kernel::testing::extents;
using kernel::testing::row_major;
using low::LowShardId;
using mid::Precision;
using vez_package::RegionSlice;

// Logical tiles 0, 1 and 2 are physical tiles 5, 9 and 2.
struct Fixture {
  low::LowProgram low;
  place::Placement placement;
  // The position in this list is the logical tile and the entry is the physical one. The result is
  // dereferenced unchecked, so the list has to be one that new_ accepts.
  vez_exchange::Topology topology = *vez_exchange::Topology::new_({5, 9, 2});

  // The id is the shard's index in low.shards, which is how binding looks it up. The address
  // follows from the id as well, so the third shard lies at 0x62000; with `placed` false the shard
  // exists but has no address.
  LowShardId add(std::vector<std::uint32_t> shape, std::vector<low::ShardExtent> shard_extents, std::uint16_t tile,
                 Precision precision = Precision::F16, bool placed = true) {
    const LowShardId id{static_cast<std::uint32_t>(low.shards.size())};
    low.shards.push_back(low::LowShard{.tensor = mid::TensorType{graph::TensorShape{std::move(shape)}, row_major(precision)},
                                       .extents = std::move(shard_extents),
                                       .origin = {},
                                       .id = id,
                                       .tile = tile});
    if (placed) placement.addresses.set(id, 0x60000 + 0x1000 * id.value);
    return id;
  }

  // Gives the displayed error, or "ok" when the binding is made, so a test that expects a failure
  // shows a readable difference if none comes.
  std::string failure(std::vector<LowShardId> shards) const {
    const auto made = binding(low, placement, topology, "t", shards);
    return made ? "ok" : vez_base::to_display(made.error());
  }
};

// The shards are added on logical tiles 2, 0 and 1, so the physical tiles read 2, 5 and 9 and a
// sort by tile would show. At 2 bytes an element, 256 elements take 512 bytes, which puts the
// third slice at 1024 with 256 bytes.
TEST(PackageBinding, SlicesLieBackToBackInShardOrder) {
  Fixture f;
  const std::vector<LowShardId> shards{f.add({640}, dense({256}), 2), f.add({640}, dense({256}), 0),
                                       f.add({640}, dense({128}), 1)};
  const auto made = binding(f.low, f.placement, f.topology, "x", shards);
  ASSERT_TRUE(made) << vez_base::to_display(made.error());
  EXPECT_EQ(made->name, "x");
  EXPECT_EQ(made->dtype, "f16");
  EXPECT_EQ(made->shape, (std::vector<std::uint32_t>{640}));
  EXPECT_EQ(made->slices, (std::vector<RegionSlice>{{.tile = 2, .address = 0x60000, .offset = 0, .size = 512},
                                                    {.tile = 5, .address = 0x61000, .offset = 512, .size = 512},
                                                    {.tile = 9, .address = 0x62000, .offset = 1024, .size = 256}}));
}

// The 64 x 48 stored elements are 3072, so the F32 slice takes 12288 bytes and the F16 one 6144.
// Counting only the 50 x 40 data elements would give 8000 for the first. The binding's dtype is
// that of the first shard, even with the second one differing.
TEST(PackageBinding, SizeCountsPhysicalExtentsAndEachShardsOwnPrecision) {
  Fixture f;
  // 64 x 48 stored elements of which 50 x 40 hold data; then an F16 shard behind an F32 one.
  const std::vector<LowShardId> shards{f.add({50, 40}, extents({{50, 64}, {40, 48}}), 0, Precision::F32),
                                       f.add({50, 40}, extents({{50, 64}, {40, 48}}), 0, Precision::F16)};
  const auto made = binding(f.low, f.placement, f.topology, "x", shards);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->dtype, "f32");
  EXPECT_EQ(made->slices[0].size, 64u * 48 * 4);
  EXPECT_EQ(made->slices[1].size, 6144u);
  EXPECT_EQ(made->slices[1].offset, 64u * 48 * 4);
}

// Each bad shard breaks one rule only, so the message shows which check refused it: `far` is
// placed but its tile 7 is beyond the three-entry table, and `unplaced` has a valid tile. `huge`
// needs 2^30 times 4 bytes, one more than the largest size allowed.
TEST(PackageBinding, FailuresCarryTheirExactMessages) {
  Fixture f;
  const LowShardId fine = f.add({4}, dense({4}), 0);
  const LowShardId unplaced = f.add({4}, dense({4}), 0, Precision::F16, false);
  const LowShardId far = f.add({4}, dense({4}), 7);
  const LowShardId huge = f.add({1u << 30}, dense({1u << 30}), 0, Precision::F32);
  EXPECT_EQ(f.failure({}), "invalid package build: binding has no shards");
  EXPECT_EQ(f.failure({fine, unplaced}), "invalid package build: binding shard is not placed");
  EXPECT_EQ(f.failure({fine, far}), "exchange encoding failed: logical tile 7 is out of range");
  EXPECT_EQ(f.failure({huge}), "storage layout failed: tensor storage size overflowed");
}

TEST(PackageBinding, CollectorsSelectByRoleAndNameOutputsByIndex) {
  Fixture f;
  const LowShardId a = f.add({4}, dense({4}), 0);
  const LowShardId b = f.add({4}, dense({4}), 1);
  const LowShardId c = f.add({4}, dense({4}), 2);
  using graph::GraphInputRole;
  // The parameter stands between the two host inputs, so the test sees both that it is left out
  // and that the inputs around it keep their order.
  f.low.inputs = {low::LowInput{"tokens", {a}, {}, false, GraphInputRole::HostInput},
                  low::LowInput{"w0", {b}, {}, false, GraphInputRole::Parameter},
                  low::LowInput{"mask", {c}, {}, false, GraphInputRole::HostInput}};
  f.low.outputs = {low::LowValue{{c}, {}}, low::LowValue{{a, b}, {}}};

  // Dereferences the expected it is given, so it may be called only after the assertion that all
  // three lists were made.
  const auto names = [](const auto& bindings) {
    std::vector<std::string> out;
    for (const auto& binding : *bindings) out.push_back(binding.name);
    return out;
  };
  const auto inputs = input_bindings(f.low, f.placement, f.topology);
  const auto weights = weight_bindings(f.low, f.placement, f.topology);
  const auto outputs = output_bindings(f.low, f.placement, f.topology);
  ASSERT_TRUE(inputs && weights && outputs);
  EXPECT_EQ(names(inputs), (std::vector<std::string>{"tokens", "mask"}));
  EXPECT_EQ(names(weights), (std::vector<std::string>{"w0"}));
  EXPECT_EQ(names(outputs), (std::vector<std::string>{"output.0", "output.1"}));
  EXPECT_EQ((*outputs)[1].slices.size(), 2u);

  // The first two outputs are still good, yet the added one without shards makes the whole call
  // fail.
  f.low.outputs.push_back(low::LowValue{{}, {}});
  const auto failed = output_bindings(f.low, f.placement, f.topology);
  ASSERT_FALSE(failed);
  EXPECT_EQ(vez_base::to_display(failed.error()), "invalid package build: binding has no shards");
}

}  // namespace
}  // namespace vez_codegen::package
