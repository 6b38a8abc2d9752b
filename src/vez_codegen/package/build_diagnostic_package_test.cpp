/*
 * Checks diagnostic_tensor on a small program made by hand: which shards it lists, the tiles and
 * addresses it gives them, and the errors for a missing value, address or tile. A single test
 * changes the fixture step by step, so the order of its statements matters.
 */
#include "vez_codegen/package/build_diagnostic_package.hpp"

#include <gtest/gtest.h>

namespace vez_codegen::package {
namespace {

// The topology knows two logical tiles, 0 as physical 7 and 1 as physical 9. Shards 0 and 2 both
// sit on logical tile 0, the deferred shard 1 on tile 1.
struct Fixture {
  mid::MidGraph mid;
  low::LowProgram low;
  place::Placement placement;
  vez_exchange::Topology topology = vez_exchange::Topology::new_({7, 9}).value();

  // One mid value (graph value 4) with three shards: placed on tile 1, superseded, and placed.
  Fixture() {
    mid::MidValue value;
    value.id = mid::MidValueId{0};
    value.graph_value = graph::ValueId{4};
    value.tensor_type.shape.dimensions = {2, 3};
    mid.values.push_back(value);
    for (std::uint32_t i = 0; i < 3; ++i) {
      low::LowShard shard;
      shard.id = low::LowShardId{i};
      shard.tile = static_cast<std::uint16_t>(i % 2);
      shard.origin = i == 1 ? low::ShardOrigin::Deferred(mid::MidValueId{0}) : low::ShardOrigin::Value(mid::MidValueId{0});
      low.shards.push_back(shard);
    }
    // Id 9 has no shard behind it, and shard 1 gets no address below, so the lookup succeeds only
    // if both are passed over.
    low.values.push_back({{low::LowShardId{0}, low::LowShardId{1}, low::LowShardId{2}, low::LowShardId{9}},
                          mid::MidValueId{0}});
    placement.addresses.set(low::LowShardId{0}, 0x60000);
    placement.addresses.set(low::LowShardId{2}, 0x64000);
  }
};

TEST(DiagnosticTensor, ListsThePlacedShardsOfAValueOnTheirPhysicalTiles) {
  Fixture f;
  auto tensor = diagnostic_tensor(f.mid, f.low, f.placement, f.topology, mid::MidValueId{0}, "x");
  ASSERT_TRUE(tensor.has_value());
  EXPECT_EQ(tensor->shape, (std::vector<std::uint32_t>{2, 3}));
  EXPECT_EQ(tensor->value, 4u);
  EXPECT_EQ(tensor->name, "x");
  ASSERT_EQ(tensor->shards.size(), 2u);  // the superseded shard and the unknown id are left out
  EXPECT_EQ(tensor->shards[0].address, 0x60000u);
  EXPECT_EQ(tensor->shards[0].physical_tile, 7u);
  EXPECT_EQ(tensor->shards[1].shard.id, low::LowShardId{2});
  EXPECT_EQ(tensor->shards[1].physical_tile, 7u);

  // The copy becomes mid-level value 1, which no entry of low.values names: the tensor is made but
  // has no shards. Id 2 is then the first one outside the graph.
  f.mid.values.push_back(f.mid.values[0]);
  EXPECT_TRUE(diagnostic_tensor(f.mid, f.low, f.placement, f.topology, mid::MidValueId{1}, {})->shards.empty());
  EXPECT_EQ(diagnostic_tensor(f.mid, f.low, f.placement, f.topology, mid::MidValueId{2}, {}).error(),
            invalid("diagnostic mid-level value is missing"));
  // Replacing the address table leaves shard 0 without an address. Both addresses are set again
  // before the next step, because the address is looked up before the tile and would hide the tile
  // error.
  f.placement.addresses = place::ShardAddresses(3);
  EXPECT_EQ(diagnostic_tensor(f.mid, f.low, f.placement, f.topology, mid::MidValueId{0}, {}).error(),
            invalid("diagnostic shard placement is missing"));
  f.placement.addresses.set(low::LowShardId{0}, 0x60000);
  f.placement.addresses.set(low::LowShardId{2}, 0x64000);
  f.low.shards[2].tile = 2;
  EXPECT_EQ(diagnostic_tensor(f.mid, f.low, f.placement, f.topology, mid::MidValueId{0}, {}).error(),
            PackageBuildError(PackageBuildError::Exchange{vez_exchange::ExchangeError::Tile{2}}));
}

}  // namespace
}  // namespace vez_codegen::package
