/*
 * Turns a tile's work list into steps in list order, stopping at the first error. `lower_work`
 * handles scheduled tiles and calls `lower_repeat` for a repeat, which checks the iterated inputs,
 * assigns their pointer slots and calls `lower_work` again for the body with those slots as
 * bindings. Copies resolve their addresses through the bindings first and the placement second.
 * `lower_inactive_work` walks the same kind of list for tiles without a schedule and keeps the
 * exchanges, repeats and checkpoints.
 */
#include "vez_codegen/tile/lower_work.hpp"

#include "vez_base/checked.hpp"

namespace vez_codegen::tile {

namespace {

using E = TileLoweringError;

// Patches hold one value per iteration, so they are kept just for an exchange inside a repeat
// body; elsewhere there is no iteration to select a value.
ExchangeStep exchange_step(const PlacedExchange& placed, bool with_patches) {
  ExchangeStep step;
  step.program = placed.program;
  step.row_address = placed.row_address;
  step.setup = placed.setup;
  if (with_patches) step.patches = placed.patches;
  step.control_word = placed.control_word;
  step.participating = placed.participating;
  return step;
}

// A shard's address plus `offset`: through its pointer slot when the enclosing repeat moves it,
// so that a copy of an iterated argument follows the iteration as kernels and exchanges do.
std::optional<TileAddress> copy_address(const WorkLowering& context, const kernel::PointerBindings& bindings,
                                        low::LowShardId shard, std::uint32_t offset) {
  // A pointer binding wins over the placement even when the shard also has a fixed address; using
  // that address would touch the same memory in every iteration. A binding of another kind falls
  // through to the placement.
  if (const auto bound = bindings.find(shard); bound != bindings.end()) {
    if (const auto* pointer = std::get_if<TileAddress::Pointer>(&bound->second)) {
      // The copy's offset is added to the slot's own offset, and a sum past 32 bits yields no
      // address instead of wrapping.
      const auto sum = vez_base::checked_add(pointer->offset, offset);
      if (!sum) return std::nullopt;
      return TileAddress::Pointer{pointer->index, *sum};
    }
  }
  const auto placed = context.placement.find(shard);
  if (!placed) return std::nullopt;
  const auto sum = vez_base::checked_add(*placed, offset);
  if (!sum) return std::nullopt;
  return TileAddress::Absolute{*sum};
}

// Both addresses are resolved before a routine is chosen, so a copy with a bad address and a bad
// size fails on the address. Either way the caller receives InvalidLocalCopy with the copy's full
// description.
std::expected<TileStep, TileLoweringError> lower_local_copy(const WorkLowering& context,
                                                            const kernel::PointerBindings& bindings,
                                                            const low::LocalCopy& copy, std::uint16_t list_tile) {
  const auto invalid = [&](std::uint16_t tile) {
    return std::unexpected<E>(E::InvalidLocalCopy{tile, copy.source, copy.source_offset, copy.destination,
                                                  copy.destination_offset, copy.bytes});
  };
  const auto source = copy_address(context, bindings, copy.source, copy.source_offset);
  const auto destination = copy_address(context, bindings, copy.destination, copy.destination_offset);
  if (!source || !destination) {
    // The error names the source shard's tile, which can differ from the list's tile. The range
    // check comes first because an unknown shard id must not index `shards`; the list's tile then
    // stands in.
    const bool known = copy.source.value < context.low.shards.size();
    return invalid(known ? context.low.shards[copy.source.value].tile : list_tile);
  }
  auto call = local_copy_call(copy);
  if (!call) return invalid(list_tile);
  return TileStep::Compute{std::string(call->routine), {*source}, std::move(call->scalars), {}, {}, *destination};
}

// A slot can describe an iterated input just by a start and a stride, so the input's blocks must
// really lie at that spacing. With a first block at 0x60000 and a stride of 0x100, source 2 must
// be placed at 0x60200.
std::expected<TileStep, TileLoweringError> lower_repeat(const WorkLowering& context, const low::RepeatRun& run) {
  kernel::PointerBindings bindings;
  std::vector<RepeatPointer> pointers;
  for (std::size_t k = 0; k < run.iterated.size(); ++k) {
    const low::RepeatIterated& binding = run.iterated[k];
    if (binding.sources.empty()) return std::unexpected<E>(E::InvalidRepeat{});
    const auto first = context.placement.find(binding.sources.front());
    if (!first) return std::unexpected<E>(E::InvalidRepeat{});
    for (std::size_t n = 0; n < binding.sources.size(); ++n) {
      const auto iteration = vez_base::narrow<std::uint32_t>(n);
      if (!iteration) return std::unexpected<E>(E::Overflow{});
      const auto step = vez_base::checked_mul(*iteration, binding.stride);
      const auto expected = step ? vez_base::checked_add(*first, *step) : std::nullopt;
      if (!expected) return std::unexpected<E>(E::Overflow{});
      // An unplaced source gives an empty result, which differs from the expected address, so it
      // is rejected here together with misplaced ones.
      if (context.placement.find(binding.sources[n]) != expected) return std::unexpected<E>(E::InvalidRepeat{});
    }
    // Slot numbers are stored in 16 bits, so 65535 is the highest usable index.
    if (k >= 65536) return std::unexpected<E>(E::Overflow{});
    // This needs its own check: with a single source the spacing loop compares just the first
    // block with itself and accepts whatever stride is given.
    if (binding.stride % 4 != 0) return std::unexpected<E>(E::InvalidRepeat{});
    // The binding refers to the slot by `k`, so exactly one pointer must be pushed per iterated
    // input for the index to match its position in `pointers`.
    bindings.insert_or_assign(binding.argument, TileAddress::Pointer{static_cast<std::uint16_t>(k), 0});
    pointers.push_back(RepeatPointer{*first, binding.stride});
  }
  // The body sees just this repeat's bindings. Passing true keeps the exchange patches and makes a
  // repeat inside the body an error.
  auto body = lower_work(context, run.body, bindings, true);
  if (!body) return std::unexpected(std::move(body.error()));
  for (const TileStep& step : *body) {
    if (const auto* exchange = std::get_if<TileStep::Exchange>(&step)) {
      for (const ExchangePatch& patch : exchange->patches) {
        // A patch must supply exactly one value per iteration; three values for a count of two are
        // rejected.
        if (patch.values.size() != run.count) return std::unexpected<E>(E::InvalidRepeat{});
      }
    }
  }
  return TileStep::Repeat{std::move(pointers), std::move(*body), {}, {}, run.count};
}

// Shared by scheduled and inactive tiles, so that both emit the same marker for the same work
// item.
TileStep checkpoint_step(const low::TileWork& work) {
  return TileStep::Checkpoint{{}, {}, work.index(), work.payload()};
}

}  // namespace

std::optional<CopyCall> local_copy_call(const low::LocalCopy& copy) {
  const std::uint32_t bytes = copy.bytes;
  if (const auto* strided = std::get_if<low::LocalCopyPattern::Strided>(&copy.pattern)) {
    // An overflowing product is empty and equals no byte count: 0x10000 rows of 0x10000 bytes do
    // not pass as a copy of 0 bytes.
    const auto total = vez_base::checked_mul(strided->rows, strided->row_bytes);
    if (strided->rows >= 2 && strided->row_bytes != 0 && strided->row_bytes % 8 == 0 && total == bytes) {
      // The row length is passed in units of 8 bytes, while the strides go through unchanged: four
      // rows of 16 bytes give 2 and 4.
      return CopyCall{"corvane_copy_strided_u64",
                      {strided->row_bytes / 8, strided->rows, strided->source_stride, strided->destination_stride}};
    }
    // A strided copy must not fall through to the contiguous routines below, which would ignore
    // its gaps.
    return std::nullopt;
  }
  // The scalars are the number of 48-byte blocks and the 8-byte units left over: 104 bytes give 2
  // and 1. Shorter or less aligned sizes go on to the word routines, so 40 bytes become 10 words.
  if (bytes >= 48 && bytes % 8 == 0) return CopyCall{"corvane_copy_u64", {bytes / 48, (bytes / 8) % 6}};
  // Zero is divisible by four, so without this test it would become a call that copies zero words.
  if (bytes == 0) return std::nullopt;
  if (bytes % 4 == 0) return CopyCall{"corvane_static_copy_u32", {bytes / 4}};
  if (bytes % 2 == 0) return CopyCall{"corvane_static_copy_u16", {bytes / 2}};
  return std::nullopt;
}

std::expected<std::vector<TileStep>, TileLoweringError> lower_work(const WorkLowering& context,
                                                                   const low::TileWorkList& list,
                                                                   const kernel::PointerBindings& bindings,
                                                                   bool inside_repeat) {
  using Kind = low::TileWork::Kind;
  const low::LowProgram& low = context.low;
  std::vector<TileStep> steps;
  steps.reserve(list.work.size());
  for (const low::TileWork& work : list.work) {
    switch (work.kind()) {
      case Kind::Exchange: {
        const low::ExchangePhaseId id{work.index()};
        const auto placed = context.placed_rows.find(id);
        // The phase must be known to the program and also have a row placed on this tile; either
        // one missing gives the same error.
        if (!context.phases_by_id.contains(id) || placed == context.placed_rows.end()) {
          return std::unexpected<E>(E::UnknownExchange{});
        }
        steps.emplace_back(exchange_step(placed->second, inside_repeat));
        break;
      }
      case Kind::LocalCopy: {
        auto step = lower_local_copy(context, bindings, low.local_copies[work.index()], list.tile);
        if (!step) return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
        break;
      }
      case Kind::Kernel: {
        auto step = kernel::materialize_kernel_run(low.kernel_runs[work.index()], low.shards, context.placement,
                                                   context.kernels, bindings);
        if (!step) {
          return std::expected<std::vector<TileStep>, E>(std::unexpect, std::in_place_type<E::Kernel>,
                                                         std::move(step.error()));
        }
        steps.emplace_back(std::move(*step));
        break;
      }
      case Kind::Repeat: {
        // Checked before lowering, which limits the recursion through `lower_repeat` to one level.
        if (inside_repeat) return std::unexpected<E>(E::NestedRepeat{});
        auto step = lower_repeat(context, low.repeat_runs[work.index()]);
        if (!step) return std::unexpected(std::move(step.error()));
        steps.push_back(std::move(*step));
        break;
      }
      case Kind::Checkpoint:
        steps.push_back(checkpoint_step(work));
        break;
    }
  }
  return steps;
}

std::expected<std::vector<TileStep>, TileLoweringError> lower_inactive_work(const low::LowProgram& low,
                                                                            const low::TileWorkList& list,
                                                                            const PlacedRows& placed_rows) {
  using Kind = low::TileWork::Kind;
  std::vector<TileStep> steps;
  for (const low::TileWork& work : list.work) {
    switch (work.kind()) {
      case Kind::Exchange: {
        const auto placed = placed_rows.find(low::ExchangePhaseId{work.index()});
        if (placed == placed_rows.end()) return std::unexpected<E>(E::UnknownExchange{});
        // Patches are dropped here even within a repeat body, unlike on a scheduled tile.
        steps.emplace_back(exchange_step(placed->second, false));
        break;
      }
      case Kind::LocalCopy:
      case Kind::Kernel:
        break;
      case Kind::Repeat: {
        const low::RepeatRun& run = low.repeat_runs[work.index()];
        // The body is lowered by the same function, so its copies and kernels disappear too. The
        // repeat stays even if nothing is left in it.
        auto body = lower_inactive_work(low, run.body, placed_rows);
        if (!body) return std::unexpected(std::move(body.error()));
        // No pointers are needed because no remaining step addresses shard data, but the count is
        // kept so that the body's exchanges and checkpoints occur as often as in the template
        // list.
        steps.emplace_back(TileStep::Repeat{{}, std::move(*body), {}, {}, run.count});
        break;
      }
      case Kind::Checkpoint:
        steps.push_back(checkpoint_step(work));
        break;
    }
  }
  return steps;
}

}  // namespace vez_codegen::tile
