/*
 * Turns three binding lists into a host exchange plan and one program per tile. Each list is cut
 * into chunks and batched into phases, with one set of tile ranks for all three, so a tile keeps
 * its slot throughout. Host-to-tile chunks are then redirected to the staging address, everything
 * is tried against the packet encoder, and the phases are joined in the order weights, inputs,
 * outputs. Every tile is planned over that joined list, and its result is cut apart again at the
 * same two boundaries.
 */
#include "vez_codegen/host/host_plan.hpp"

#include <atomic>
#include <iterator>
#include <limits>
#include <optional>

#include "vez_base/checked.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/host/tile_host_program.hpp"
#include "vez_exchange/host_transfer.hpp"

namespace vez_codegen::host {

namespace {

using package::fail;
using package::integer_error;
using package::PackageBuildError;


// Pages, calls and the staging address keep their defaults, which tells this plan apart from one
// whose bindings hold no bytes.
HostPackagePlan empty_plan(std::uint16_t tile_count, std::uint32_t code_base) {
  HostPackagePlan plan;
  plan.programs.resize(tile_count);
  plan.segments.resize(tile_count);
  plan.code_end = code_base;
  return plan;
}

// Page 1 has one slot per tile with data and never fewer than one: three tiles give 12288 bytes,
// none still gives 4096.
std::vector<vez_package::HostPage> pages(std::size_t tiles_with_data) {
  return {vez_package::HostPage{.id = 0, .size = host_slot_bytes},
          vez_package::HostPage{.id = 1, .size = std::uint64_t{host_slot_bytes} * std::max<std::uint64_t>(tiles_with_data, 1)}};
}

// A dry run of the encoder; the packets are dropped and only the error matters.
std::expected<void, vez_exchange::ExchangeError> encodable(const Transfer& t) {
  const auto chunks = t.direction == TransferDirection::HostToTile
                          ? vez_exchange::plan_host_to_tile(t.tile, t.tile_address, t.host_offset, t.length)
                          : vez_exchange::plan_tile_to_host(t.tile, t.tile_address, t.host_offset, t.length);
  if (!chunks) return std::unexpected(chunks.error());
  return {};
}

// Proves that the card's host packets can carry every chunk before any tile is planned; the
// transfers are checked side by side, and the first that fails, in phase order, is reported.
std::expected<void, PackageBuildError> check_encodable(std::span<const Phase> phases) {
  std::vector<const Transfer*> transfers;
  for (const Phase& phase : phases) {
    for (const Transfer& t : phase.transfers) transfers.push_back(&t);
  }
  // The transfer count stands for no failure, as it is one past the last index.
  std::atomic<std::size_t> first_failure{transfers.size()};
  vez_base::parallel_indices(transfers.size(), vez_base::worker_count(transfers.size() / 256),
                             [&](std::size_t, std::size_t k) {
                               // The stored index only ever falls, so a stale read is too high at
                               // worst and costs a needless check; it cannot hide an earlier
                               // failure.
                               if (k >= first_failure.load(std::memory_order_relaxed) || encodable(*transfers[k])) return;
                               // Lowers the stored index to k unless a smaller one is already
                               // there. A failed exchange reloads `seen`, so the loop ends once k
                               // is stored or beaten.
                               for (std::size_t seen = first_failure.load(); k < seen;) {
                                 if (first_failure.compare_exchange_weak(seen, k)) break;
                               }
                             });
  if (first_failure.load() == transfers.size()) return {};
  // Workers record only the index, so the error is produced again here.
  auto failed = encodable(*transfers[first_failure.load()]);
  return std::unexpected(PackageBuildError(PackageBuildError::Exchange{failed.error()}));
}

// Host-to-tile chunks land at the staging address and are copied to where they belong.
void stage(std::vector<Phase>& phases) {
  for (Phase& phase : phases) {
    for (Transfer& t : phase.transfers) {
      // The real destination has to be saved before the address is overwritten.
      t.copy_destination = t.tile_address;
      t.tile_address = staging_address;
    }
  }
}

}  // namespace

std::expected<HostPackagePlan, PackageBuildError> plan(std::span<const vez_package::Binding> weights,
                                                       std::span<const vez_package::Binding> inputs,
                                                       std::span<const vez_package::Binding> outputs,
                                                       std::uint16_t tile_count, std::uint32_t code_base,
                                                       std::span<const std::vector<DataRange>> data_ranges) {
  // Tiles index this list directly further down, so the sizes must match; the check also comes
  // before the shortcut for empty lists.
  if (data_ranges.size() != tile_count) return fail("host plan has no data ranges for every tile");
  if (weights.empty() && inputs.empty() && outputs.empty()) return empty_plan(tile_count, code_base);

  // Each list counts its host buffer from 0, so weights, inputs and outputs have separate offsets.
  std::uint64_t weight_offset = 0;
  auto weight_chunks = collect(weights, TransferDirection::HostToTile, weight_offset);
  if (!weight_chunks) return std::unexpected(std::move(weight_chunks.error()));
  std::uint64_t input_offset = 0;
  auto input_chunks = collect(inputs, TransferDirection::HostToTile, input_offset);
  if (!input_chunks) return std::unexpected(std::move(input_chunks.error()));
  std::uint64_t output_offset = 0;
  auto output_chunks = collect(outputs, TransferDirection::TileToHost, output_offset);
  if (!output_chunks) return std::unexpected(std::move(output_chunks.error()));

  // The tiles with data, ranked in ascending order; marked in a table rather than a set, as a
  // large plan has a chunk for every few kilobytes of every tile.
  std::vector<bool> has_data(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, false);
  // The table has an entry for every 16-bit tile number, so no chunk can index past it.
  for (const auto* chunks : {&*weight_chunks, &*input_chunks, &*output_chunks}) {
    for (const PendingTransfer& t : *chunks) has_data[t.tile] = true;
  }
  std::map<std::uint16_t, std::uint32_t> ranks;
  for (std::size_t tile = 0; tile < has_data.size(); ++tile) {
    if (!has_data[tile]) continue;
    auto rank = vez_base::narrow<std::uint32_t>(ranks.size());
    if (!rank) return integer_error();
    // Tiles come in ascending order, so the end is the right hint. Data on tiles 5, 7 and 9 gives
    // ranks 0, 1 and 2.
    ranks.emplace_hint(ranks.end(), static_cast<std::uint16_t>(tile), *rank);
  }
  const std::size_t data_tiles = ranks.size();

  auto weight_batches = batch(std::move(*weight_chunks), ranks);
  if (!weight_batches) return std::unexpected(std::move(weight_batches.error()));
  auto input_batches = batch(std::move(*input_chunks), ranks);
  if (!input_batches) return std::unexpected(std::move(input_batches.error()));
  auto output_batches = batch(std::move(*output_chunks), ranks);
  if (!output_batches) return std::unexpected(std::move(output_batches.error()));
  // These counts are where the joined phase list is divided later.
  const std::size_t w = weight_batches->phases.size();
  const std::size_t i = input_batches->phases.size();
  const std::size_t o = output_batches->phases.size();

  // Staging precedes the encoder check because the packets will carry the staging address, not the
  // final one. Output chunks are left alone and are read from their own address.
  stage(weight_batches->phases);
  stage(input_batches->phases);
  for (const auto* phases : {&weight_batches->phases, &input_batches->phases, &output_batches->phases}) {
    if (auto checked = check_encodable(*phases); !checked) return std::unexpected(std::move(checked.error()));
  }

  std::vector<Phase> all_phases;
  all_phases.reserve(w + i + o);
  // Only the slices and batch ends of the three lists are needed after this.
  for (auto* phases : {&weight_batches->phases, &input_batches->phases, &output_batches->phases}) {
    all_phases.insert(all_phases.end(), std::make_move_iterator(phases->begin()), std::make_move_iterator(phases->end()));
  }

  HostPackagePlan result;
  result.programs.reserve(tile_count);
  result.segments.reserve(tile_count);
  result.code_end = code_base;
  // Each tile's plan stands alone; they are made side by side and taken in tile order, so the
  // first tile that fails is the one reported.
  std::vector<std::optional<std::expected<TileHostPlan, PackageBuildError>>> tile_plans(tile_count);
  vez_base::parallel_indices(tile_count, vez_base::worker_count(tile_count), [&](std::size_t, std::size_t tile) {
    // Each index writes only its own element, so the workers need no lock.
    tile_plans[tile] = plan_tile(static_cast<std::uint16_t>(tile), all_phases, code_base, data_ranges[tile]);
  });
  for (std::uint16_t tile = 0; tile < tile_count; ++tile) {
    auto& tile_plan = *tile_plans[tile];
    if (!tile_plan) return std::unexpected(std::move(tile_plan.error()));
    auto& phases = tile_plan->phases;
    HostProgram program;
    // With w = 2, i = 3 and o = 1, phases 0 and 1 are weights, 2 to 4 inputs and 5 the output.
    // This holds only while a tile's plan has an entry for every joined phase, idle ones included.
    program.initialize_phases.assign(phases.begin(), phases.begin() + static_cast<std::ptrdiff_t>(w));
    program.input_phases.assign(phases.begin() + static_cast<std::ptrdiff_t>(w),
                                phases.begin() + static_cast<std::ptrdiff_t>(w + i));
    program.output_phases.assign(phases.begin() + static_cast<std::ptrdiff_t>(w + i), phases.end());
    result.programs.push_back(std::move(program));
    result.segments.push_back(std::move(tile_plan->segments));
    result.code_end = std::max(result.code_end, tile_plan->code_end);
  }

  if (w > 0) {
    // The bound keeps the doubled count below within 32 bits.
    if (w > 0x7FFFFFFF) return integer_error();
    result.exchange.calls.push_back(vez_package::HostCall{.name = "initialize",
                                                          .command = 0,
                                                          .phases = static_cast<std::uint32_t>(2 * w),
                                                          .invocations = 1,
                                                          .inputs = std::move(weight_batches->slices),
                                                          .outputs = {},
                                                          .input_batch_ends = std::move(weight_batches->batch_ends),
                                                          .output_batch_ends = {}});
  }
  // Here 0x80000000 is still allowed, because twice that less one is exactly the 32-bit maximum.
  if (i + o > 0x80000000) return integer_error();
  // This call is present even without input or output phases. Three phases count as 5, and zero
  // needs its own case because 2 * 0 - 1 would wrap.
  result.exchange.calls.push_back(vez_package::HostCall{
      .name = "run",
      .command = 0,
      .phases = i + o == 0 ? 0 : static_cast<std::uint32_t>(2 * (i + o) - 1),
      .invocations = 1,
      .inputs = std::move(input_batches->slices),
      .outputs = std::move(output_batches->slices),
      .input_batch_ends = std::move(input_batches->batch_ends),
      .output_batch_ends = std::move(output_batches->batch_ends)});

  // Below 2^52 tiles the data page size, 4096 bytes each, stays under 2^64.
  if (data_tiles >= (std::size_t{1} << 52)) return fail("host page arena overflow");
  result.exchange.pages = pages(data_tiles);
  result.exchange.attach = {0, 1};
  result.exchange.command_offset = 0;
  result.exchange.startup_mark = startup_mark;
  result.exchange.command_page = 0;
  result.staging_address = staging_address;
  return result;
}

}  // namespace vez_codegen::host
