/*
 * Turns placed shards into package bindings, which tell the host what tile, address and byte range
 * hold which part of a tensor. The collectors pick inputs or outputs from the program and hand
 * their shard lists to binding, which walks the shards once, adds up the file offsets and asks
 * slice_layout for the data runs within each slice. Nothing is kept between calls, and the first
 * failing shard ends the call with its error, so a caller gets a full list or none.
 */
#include "vez_codegen/package/bindings.hpp"

#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::package {

namespace {

std::unexpected<PackageBuildError> storage_overflow() {
  return std::unexpected(PackageBuildError(PackageBuildError::Storage{storage::StorageError::Overflow{}}));
}

// The shard's stored bytes, padding included; below 4 GiB.
std::expected<std::uint64_t, PackageBuildError> shard_bytes(const low::LowShard& shard) {
  // A shard without extents keeps this 1 and counts as a single element. An extent that ends
  // before it starts counts as zero elements through the saturating subtraction, instead of
  // wrapping to a huge number.
  std::uint64_t elements = 1;
  for (const low::ShardExtent& extent : shard.extents) {
    const std::uint64_t stored = vez_base::saturating_sub(extent.physical_end, extent.start);
    const auto product = vez_base::checked_mul(elements, stored);
    if (!product) return storage_overflow();
    elements = *product;
  }
  const auto bytes = vez_base::checked_mul<std::uint64_t>(elements, shard.tensor.format.precision.element_bytes());
  // The limit is on the finished byte count: 2^30 elements of 4 bytes make 2^32 bytes and are
  // refused, although the 64-bit product is exact. In binding this check runs before slice_layout,
  // whose data_runs narrows gaps to 32 bits.
  if (!bytes || *bytes > 0xFFFFFFFF) return storage_overflow();
  return *bytes;
}

// Equal spans at equal distances become one run; a storage order's padding recurs per row or
// per band, so a slice needs a few runs where it has thousands of spans.
std::vector<vez_package::DataRun> data_runs(std::span<const storage::ByteSpan> spans) {
  std::vector<vez_package::DataRun> runs;
  for (const storage::ByteSpan& span : spans) {
    // Only the latest run can grow, so spans fold well when they come in rising order. With length
    // 80, offsets 0, 96 and 192 give one run of stride 96 and count 3; a fourth span at 300 lies
    // 108 further on and opens a new run.
    if (!runs.empty()) {
      vez_package::DataRun& run = runs.back();
      const std::uint64_t last = run.offset + std::uint64_t{run.stride} * (run.count - 1);
      // A span at or before the last start must not get past this test, as the unsigned
      // subtraction below would wrap or give a stride of zero.
      if (span.length == run.length && span.offset > last) {
        const std::uint64_t gap = span.offset - last;
        // A run of one span has no distance yet, so the second span of equal length sets the
        // stride, replacing the length that was put there at first.
        if (run.count == 1) {
          run.stride = static_cast<std::uint32_t>(gap);  // below 2^32: both offsets are
          run.count = 2;
          continue;
        }
        if (gap == run.stride) {
          ++run.count;
          continue;
        }
      }
    }
    runs.push_back(vez_package::DataRun{span.offset, span.length, span.length, 1});
  }
  return runs;
}

std::expected<std::vector<vez_package::Binding>, PackageBuildError> input_list(const low::LowProgram& program,
                                                                               const place::Placement& placement,
                                                                               const vez_exchange::Topology& topology,
                                                                               std::uint8_t role_byte) {
  std::vector<vez_package::Binding> bindings;
  for (const low::LowInput& input : program.inputs) {
    if (input.role_byte() != role_byte) continue;
    auto made = binding(program, placement, topology, input.name, input.shards);
    if (!made) return std::unexpected(std::move(made.error()));
    bindings.push_back(std::move(*made));
  }
  return bindings;
}

}  // namespace

std::expected<vez_package::SliceLayout, PackageBuildError> slice_layout(const low::LowShard& shard) {
  vez_package::SliceLayout layout;
  low::ShardView logical = shard.full_view();
  // The window is recorded from the extent as the shard has it, and only then is the view's
  // physical end pulled in to the logical end. The spans are computed from that narrowed view, so
  // of 64 stored rows with 50 of data only the 50 are asked for.
  for (low::ShardExtent& extent : logical.extents) {
    layout.starts.push_back(extent.start);
    layout.logical_ends.push_back(extent.logical_end);
    layout.stored.push_back(extent.stored());
    extent.physical_end = extent.logical_end;
  }
  auto spans = storage::view_byte_spans(shard, logical);
  if (!spans) return std::unexpected(PackageBuildError(PackageBuildError::Storage{spans.error()}));
  layout.data = data_runs(*spans);
  return layout;
}

std::expected<vez_package::Binding, PackageBuildError> binding(const low::LowProgram& program,
                                                               const place::Placement& placement,
                                                               const vez_exchange::Topology& topology,
                                                               std::string name,
                                                               std::span<const low::LowShardId> shards) {
  if (shards.empty()) return std::unexpected(invalid("binding has no shards"));
  // Element type and shape are taken from the first shard alone and later shards are not compared
  // with it, though each one's size follows its own precision. The ids must index program.shards.
  const low::LowShard& first = program.shards.at(shards.front().value);
  vez_package::Binding result;
  result.name = std::move(name);
  result.dtype = std::string(first.tensor.format.precision.element_type());
  result.shape.assign(first.tensor.shape.dimensions.begin(), first.tensor.shape.dimensions.end());
  result.slices.reserve(shards.size());

  std::uint64_t offset = 0;
  for (const low::LowShardId id : shards) {
    const low::LowShard& shard = program.shards.at(id.value);
    const auto size = shard_bytes(shard);
    if (!size) return std::unexpected(std::move(size.error()));
    const auto tile = topology.physical(shard.tile);
    if (!tile) return std::unexpected(PackageBuildError(PackageBuildError::Exchange{tile.error()}));
    const auto address = placement.addresses.find(id);
    if (!address) return std::unexpected(invalid("binding shard is not placed"));
    result.slices.push_back(vez_package::RegionSlice{.tile = *tile, .address = *address, .offset = offset, .size = *size});
    auto layout = slice_layout(shard);
    if (!layout) return std::unexpected(std::move(layout.error()));
    // Slices and layouts grow by one in the same pass, so the same index in both describes the
    // same shard.
    result.layouts.push_back(std::move(*layout));
    const auto next = vez_base::checked_add(offset, *size);
    if (!next) return std::unexpected(invalid("binding file offset overflow"));
    // Offsets advance by the padded size, not by the data bytes alone: sizes 512, 512 and 256
    // start at 0, 512 and 1024.
    offset = *next;
  }
  return result;
}

std::expected<std::vector<vez_package::Binding>, PackageBuildError> input_bindings(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology) {
  return input_list(program, placement, topology, 0);
}

std::expected<std::vector<vez_package::Binding>, PackageBuildError> weight_bindings(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology) {
  return input_list(program, placement, topology, 1);
}

std::expected<std::vector<vez_package::Binding>, PackageBuildError> output_bindings(
    const low::LowProgram& program, const place::Placement& placement, const vez_exchange::Topology& topology) {
  std::vector<vez_package::Binding> bindings;
  bindings.reserve(program.outputs.size());
  for (std::size_t index = 0; index < program.outputs.size(); ++index) {
    // The name comes from the position, so reordering program.outputs renames the bindings. One
    // output without shards fails the whole list.
    auto made = binding(program, placement, topology, vez_base::format("output.{}", index), program.outputs[index].shards);
    if (!made) return std::unexpected(std::move(made.error()));
    bindings.push_back(std::move(*made));
  }
  return bindings;
}

}  // namespace vez_codegen::package
