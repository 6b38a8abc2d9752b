// A hand-built low-level program with its placement, for the exchange lowering tests: shards of
// 1-byte elements (a shard of n elements is n bytes) at chosen addresses. Included by tests only.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "vez_base/debug.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_codegen/exchange/pending_transfer.hpp"

namespace vez_codegen::exchange {

inline void PrintTo(const ExchangeLoweringError& error, std::ostream* out) { *out << vez_base::to_debug(error); }
inline void PrintTo(const PendingTransfer& transfer, std::ostream* out) { *out << vez_base::to_debug(transfer); }

namespace testing {

using low::LowShardId;
using low::ShardOrigin;

struct Fixture {
  low::LowProgram program;
  place::Placement placement;
  vez_exchange::Topology topology = vez_exchange::Topology::k600();

  explicit Fixture(std::uint16_t tiles) {
    program.tile_count = tiles;
    for (std::uint16_t t = 0; t < tiles; ++t) program.tile_work.push_back(low::TileWorkList{{}, t});
  }

  // A shard of `bytes` elements on `tile`, placed at `address` unless that is 0. `element_order`
  // decides which span order an exchange with it uses.
  LowShardId shard(std::uint16_t tile, std::uint32_t bytes, std::uint32_t address,
                   ShardOrigin origin = ShardOrigin::Staging(),
                   mid::ElementOrder element_order = mid::ElementOrder::RowMajor) {
    const LowShardId id{static_cast<std::uint32_t>(program.shards.size())};
    mid::Layout layout;
    layout.order = element_order;
    const mid::TensorType type{graph::TensorShape{{bytes}}, mid::TensorFormat{mid::Precision::F8F143(0), layout}};
    program.shards.push_back(low::LowShard{type, {low::ShardExtent{0, 0, bytes, bytes}}, origin, id, tile});
    if (address != 0) placement.addresses.set(id, address);
    return id;
  }

  // A rows × columns shard in row-major order, placed at `address`.
  LowShardId matrix(std::uint16_t tile, std::uint32_t rows, std::uint32_t columns, std::uint32_t address) {
    LowShardId id = shard(tile, rows * columns, address);
    low::LowShard& s = program.shards[id.value];
    s.tensor.shape = graph::TensorShape{{rows, columns}};
    s.extents = low::ShardExtents{low::ShardExtent{0, 0, rows, rows}, low::ShardExtent{1, 0, columns, columns}};
    return id;
  }

  // Elements [start, end) of a shard; the whole shard by default.
  low::ShardView view(LowShardId shard, std::uint32_t start = 0, std::uint32_t end = 0) const {
    low::ShardView v = program.shards[shard.value].full_view();
    if (end != 0) v.extents[0] = low::ShardExtent{0, start, end, end};
    return v;
  }

  // A phase of the given exchanges, every tile taking part.
  low::ExchangePhaseId phase(std::vector<low::LogicalExchange> exchanges) {
    low::ExchangePhaseId id{static_cast<std::uint32_t>(program.exchange_phases.size())};
    program.exchange_phases.push_back(low::ExchangePhase{id, std::move(exchanges), {}});
    for (low::TileWorkList& list : program.tile_work) list.work.push_back(low::TileWork::Exchange(id));
    return id;
  }

  std::expected<std::vector<PhysicalExchangePhase>, ExchangeLoweringError> lower(bool diagnostics = false,
                                                                                  std::size_t workers = 1) const {
    return lower_exchanges(program, placement, topology, diagnostics, workers);
  }

  std::vector<PendingTransfer> transfers(low::ExchangePhaseId phase) const {
    auto resolved = resolve_phase(program, placement.addresses, program.exchange_phases[phase.value]);
    EXPECT_TRUE(resolved) << vez_base::to_debug(resolved.error());
    return resolved ? coalesce_pending_transfers(std::move(resolved->transfers)) : std::vector<PendingTransfer>{};
  }
};

}  // namespace testing
}  // namespace vez_codegen::exchange
