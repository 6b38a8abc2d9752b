// Every graph workload planned, lowered, placed and its exchanges lowered; each exchange phase then
// runs on the card's exchange fabric with the source shards filled with known bytes, and every
// destination view must hold exactly the bytes of its logical exchange's source view.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "sim/card/fabric/exchange_fabric.hpp"
#include "sim/card/fabric/paged_tile_memory.hpp"
#include "tovarin/lowered_workload_testing.hpp"
#include "vez_base/debug.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_sim {
namespace {

namespace low = vez_codegen::low;
namespace storage = vez_codegen::storage;

// The known byte at one address of one tile: shards that share storage see the same bytes.
std::uint8_t known_byte(std::uint16_t tile, std::uint32_t address) {
  std::uint32_t h = (address * 2654435761u) ^ (tile * 40503u + 0x9E37u);
  return static_cast<std::uint8_t>(h ^ (h >> 13) ^ (h >> 24));
}

// The spans of a view in the order its exchange pairs them with the other side. A multicast's
// destinations mostly have one shape, so the last answer is kept.
const std::vector<storage::ByteSpan>& spans_of(const low::LowShard& shard, const low::ShardView& view,
                                               bool storage_order) {
  thread_local struct {
    std::optional<std::tuple<vez_codegen::mid::TensorType, std::vector<low::ShardExtent>, std::vector<low::ShardExtent>, bool>> key;
    std::vector<storage::ByteSpan> spans;
  } last;
  auto key = std::tuple(shard.tensor, shard.extents, view.extents, storage_order);
  if (last.key != key) {
    auto spans = storage_order ? storage::view_byte_spans(shard, view) : storage::logical_view_byte_spans(shard, view);
    EXPECT_TRUE(spans);
    last.spans = spans.value_or(std::vector<storage::ByteSpan>{});
    last.key = std::move(key);
  }
  return last.spans;
}

// The bytes of a view in the order its exchange pairs them with the other side.
std::vector<std::uint8_t> view_bytes(PagedTileMemory& memory, const low::LowProgram& program,
                                     const vez_codegen::place::Placement& placement, const low::ShardView& view,
                                     bool storage_order) {
  const low::LowShard& shard = program.shards[view.shard.value];
  std::vector<std::uint8_t> out;
  const std::uint32_t base = placement.addresses.at(shard.id);
  for (const storage::ByteSpan& span : spans_of(shard, view, storage_order)) {
    std::vector<std::uint8_t> piece = memory.read(shard.tile, base + span.offset, span.length);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

void check_phase(const low::LowProgram& program, const vez_codegen::place::Placement& placement,
                 const vez_exchange::Topology& topology, const low::ExchangePhase& phase,
                 const vez_codegen::exchange::PhysicalExchangePhase& physical) {
  PagedTileMemory memory(program.tile_count);
  for (const low::LogicalExchange& exchange : phase.exchanges) {
    const low::LowShard& source = program.shards[exchange.source.shard.value];
    const std::uint32_t base = placement.addresses.at(source.id);
    std::vector<std::uint8_t> bytes(storage::storage_bytes(source).value());
    for (std::uint32_t i = 0; i < bytes.size(); ++i) bytes[i] = known_byte(source.tile, base + i);
    memory.write(source.tile, base, bytes);
  }
  std::vector<FabricTile> tiles;
  for (std::uint16_t t = 0; t < program.tile_count; ++t) {
    tiles.push_back(FabricTile{*topology.physical(t), physical.rows[t], physical.control_words[t]});
  }
  auto run = run_exchange_phase(tiles, memory);
  ASSERT_TRUE(run) << "phase " << phase.id.value << ": " << vez_base::to_display(run.error());
  for (const low::LogicalExchange& exchange : phase.exchanges) {
    const auto& order = program.shards[exchange.source.shard.value].tensor.format.layout.order;
    bool storage_order = true;
    for (const low::ShardView& d : exchange.destinations) {
      storage_order = storage_order && program.shards[d.shard.value].tensor.format.layout.order == order;
    }
    const std::vector<std::uint8_t> sent = view_bytes(memory, program, placement, exchange.source, storage_order);
    for (const low::ShardView& destination : exchange.destinations) {
      ASSERT_EQ(view_bytes(memory, program, placement, destination, storage_order), sent)
          << "phase " << phase.id.value << ": " << vez_base::to_debug(exchange.source) << " into "
          << vez_base::to_debug(destination);
    }
  }
}

void check_workload(const std::string& name, std::vector<std::string> options) {
  SCOPED_TRACE(name);
  const auto started = std::chrono::steady_clock::now();
  const tovarin::testing::LoweredWorkload workload = tovarin::testing::lowered_workload(name, options);
  const vez_codegen::low::LowProgram* program = &workload.low;
  const std::vector<vez_codegen::memory::AddressRange> ranges{{0x586E0, 0x80000}};
  auto placement = vez_codegen::place::place_with_standard_ranges(*program, ranges);
  ASSERT_TRUE(placement) << vez_base::to_display(placement.error());
  const vez_exchange::Topology topology = vez_exchange::Topology::k600();
  const auto lowering = std::chrono::steady_clock::now();
  auto phases = vez_codegen::exchange::lower_exchanges(*program, *placement, topology, false);
  ASSERT_TRUE(phases) << vez_base::to_display(phases.error());
  const auto lowered = std::chrono::steady_clock::now();
  ASSERT_EQ(phases->size(), program->exchange_phases.size());
  for (std::size_t p = 0; p < phases->size(); ++p) {
    check_phase(*program, *placement, topology, program->exchange_phases[p], (*phases)[p]);
    if (::testing::Test::HasFatalFailure()) return;
  }
  using ms = std::chrono::milliseconds;
  std::printf("%s: %zu phases, exchange lowering %lld ms, total %lld ms\n", name.c_str(), phases->size(),
              static_cast<long long>(std::chrono::duration_cast<ms>(lowered - lowering).count()),
              static_cast<long long>(std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - started).count()));
}

// Tens of seconds: ctest runs these under the label "slow".
TEST(ExchangeFabricWorkloadsSlow, SmokeWorkloadsOnTheWholeCard) {
  for (const char* name : {"diagnostic", "gemm-smoke", "mlp-smoke", "attention-smoke"}) check_workload(name, {});
  // Its output alone does not fit the whole card's tiles.
  check_workload("batched-gemm-smoke", {"--tiles", "64"});
}

TEST(ExchangeFabricWorkloadsSlow, BenchmarkWorkloadsOnTheWholeCard) {
  for (const char* name : {"gemm-benchmark", "siglip-mlp-benchmark", "siglip-attention-benchmark"}) {
    check_workload(name, {});
  }
}

}  // namespace
}  // namespace vez_sim
