// The transfers of one exchange phase before scheduling: every logical exchange resolved into
// byte-exact chunks between placed tile addresses, each small enough for one row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include "vez_codegen/exchange/exchange_lowering_error.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/place/shard_addresses.hpp"

namespace vez_codegen::exchange {

// The most bytes one row can carry: max_exchange_count words.
inline constexpr std::uint32_t max_chunk_bytes = 4 * vez_exchange::max_exchange_count;

struct TransferReceiver {
  std::uint16_t tile = 0;
  std::uint32_t address = 0;
  friend bool operator==(const TransferReceiver&, const TransferReceiver&) = default;
};

// One chunk of one logical exchange.
struct PendingTransfer {
  std::uint16_t sender_tile = 0;
  std::uint32_t sender_address = 0;
  low::LowShardId source_shard;
  std::uint32_t source_offset = 0;  // bytes into the source shard's storage
  std::vector<TransferReceiver> receivers;  // one per destination view, in destination order
  std::uint32_t words = 0;  // 1 to max_exchange_count
  friend bool operator==(const PendingTransfer&, const PendingTransfer&) = default;
};

void debug_fmt(std::string& out, const TransferReceiver& receiver);
void debug_fmt(std::string& out, const PendingTransfer& transfer);

// The chunks of one logical exchange, appended to `out` in source order.
std::expected<void, ExchangeLoweringError> resolve_logical_exchange(const low::LowProgram& program,
                                                                    const place::ShardAddresses& addresses,
                                                                    const low::LogicalExchange& exchange,
                                                                    std::vector<PendingTransfer>& out);

// The chunks of every logical exchange of the phase, in exchange order, with the index of the
// logical exchange each comes from. Exchanges are resolved on `workers` threads; the error is that
// of the first failing exchange.
struct ResolvedPhase {
  std::vector<PendingTransfer> transfers;
  std::vector<std::uint32_t> exchange_of;  // parallel to `transfers`
};
std::expected<ResolvedPhase, ExchangeLoweringError> resolve_phase(const low::LowProgram& program,
                                                                 const place::ShardAddresses& addresses,
                                                                 const low::ExchangePhase& phase,
                                                                 std::size_t workers = 1);

// `ReadWriteOverlap` when bytes one logical exchange sends are bytes another one receives on the
// same tile: the card sends what a tile holds when the phase starts, so no order of the transfers
// would forward the received bytes. Tiles are checked on `workers` threads.
class TileAccesses;
std::expected<void, ExchangeLoweringError> check_read_write_overlap(const ResolvedPhase& phase,
                                                                    const TileAccesses& accesses,
                                                                    std::size_t workers = 1);

// The largest number of (transfer, receiver) pairs that write the same tile, address and length.
std::uint64_t maximum_identical_destinations(const TileAccesses& accesses, std::size_t workers = 1);



// Merges each transfer into the one kept before it when it continues that one on the sender and on
// every receiver, up to the row limit.
std::vector<PendingTransfer> coalesce_pending_transfers(std::vector<PendingTransfer> transfers);

}  // namespace vez_codegen::exchange
