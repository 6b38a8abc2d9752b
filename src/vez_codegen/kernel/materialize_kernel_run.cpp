/*
 * Turns a kernel run into a compute step: the build plan supplies the symbol and scalar words,
 * then the output and each operand are resolved to a tile address. An address is a base plus the
 * view's byte offset within its shard, where a pointer binding takes precedence over the fixed
 * placement. The first failure ends the work and no partial step is returned.
 */
#include "vez_codegen/kernel/materialize_kernel_run.hpp"

#include "vez_base/checked.hpp"
#include "vez_codegen/storage/view_spans.hpp"

namespace vez_codegen::kernel {

namespace {

using E = KernelMaterializationError;

std::expected<TileAddress, KernelMaterializationError> view_address(const low::ShardView& view,
                                                                    std::span<const low::LowShard> shards,
                                                                    const place::ShardAddresses& placement,
                                                                    const PointerBindings& bindings) {
  const std::uint32_t shard = view.shard.value;
  // The id is used as an index just below, and std::span does not promise a bounds check.
  if (shard >= shards.size()) return std::unexpected<E>(E::UnplacedShard{shard});
  const auto spans = storage::view_byte_spans(shards[shard], view);
  if (!spans) return std::unexpected<E>(E::Storage{spans.error()});
  // A step holds one address per view, which can describe only one contiguous stretch of bytes.
  // This test also rules out an empty list before front() is called.
  if (spans->size() != 1) return std::unexpected<E>(E::FragmentedView{shard, spans->size()});
  const std::uint32_t offset = spans->front().offset;

  // A bound shard never reaches the placement lookup, so it needs no placed address.
  if (const auto bound = bindings.find(view.shard); bound != bindings.end()) {
    if (const auto* pointer = std::get_if<TileAddress::Pointer>(&bound->second)) {
      // Only the offset moves; the pointer index is kept. A pointer offset of 16 and a view offset
      // of 32 give the same index with offset 48.
      const auto sum = vez_base::checked_add(pointer->offset, offset);
      if (!sum) return std::unexpected<E>(E::AddressOverflow{});
      return TileAddress::Pointer{pointer->index, *sum};
    }
    // Whatever is not a Pointer must be Absolute here, as std::get throws for any other
    // alternative.
    const auto sum = vez_base::checked_add(std::get<TileAddress::Absolute>(bound->second).address, offset);
    if (!sum) return std::unexpected<E>(E::AddressOverflow{});
    return TileAddress::Absolute{*sum};
  }
  const auto placed = placement.find(view.shard);
  if (!placed) return std::unexpected<E>(E::UnplacedShard{shard});
  const auto sum = vez_base::checked_add(*placed, offset);
  if (!sum) return std::unexpected<E>(E::AddressOverflow{});
  return TileAddress::Absolute{*sum};
}

}  // namespace

std::expected<TileStep::Compute, KernelMaterializationError> materialize_kernel_run(
    const low::KernelRun& run, std::span<const low::LowShard> shards, const place::ShardAddresses& placement,
    const KernelBuildPlan& plan, const PointerBindings& bindings) {
  using Result = std::expected<TileStep::Compute, KernelMaterializationError>;
  // The plan is consulted before any address, so a run it refuses reports an Abi error even if its
  // shards are also unplaced.
  auto call = plan.call(run);
  if (!call) return Result(std::unexpect, std::in_place_type<E::Abi>, std::move(call.error()));
  TileStep::Compute step;
  // The plan hands back a view, so the step takes its own copy of the name.
  step.symbol = std::string(call->first);
  step.scalars = std::move(call->second);
  auto output = view_address(run.output, shards, placement, bindings);
  if (!output) return std::unexpected(std::move(output.error()));
  step.output = *output;
  step.operands.reserve(run.operands.size());
  for (const low::KernelOperand& operand : run.operands) {
    // The address comes from the operand's first view alone, and front() requires that there is
    // one. Operands are appended in run order, which keeps step.operands[i] matched to
    // run.operands[i].
    auto address = view_address(operand.views.front(), shards, placement, bindings);
    if (!address) return std::unexpected(std::move(address.error()));
    step.operands.push_back(*address);
  }
  return step;
}

}  // namespace vez_codegen::kernel
