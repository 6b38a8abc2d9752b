/*
 * Executes a lowered program on byte images of the tile memories. Construction fixes an address
 * for the placed shards and allocates each tile's bytes; write_value then scatters a dense host
 * tensor into shards, run executes the work lists, and read_value gathers a result back. A failure
 * during construction is kept in error_ and returned by each of those three calls. Running cuts
 * the tiles' lists at exchanges, repeats and checkpoints, executes the local stretches in parallel
 * by tile, and joins the workers before anything crosses tiles. Shard bytes are found through
 * address_, which repeats rebind while they iterate.
 */
#include "sim/low_interpreter/low_interpreter.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include "sim/card/fabric/exchange_fabric.hpp"
#include "sim/card/kernels/attention_blocks.hpp"
#include "sim/card/kernels/copy.hpp"
#include "sim/card/kernels/element_io.hpp"
#include "sim/card/kernels/flash_attention.hpp"
#include "sim/card/kernels/gelu.hpp"
#include "sim/card/kernels/gemm.hpp"
#include "sim/card/kernels/rearrange.hpp"
#include "sim/card/kernels/reduce.hpp"
#include "vez_base/debug.hpp"
#include "vez_codegen/exchange/lower_exchanges.hpp"
#include "vez_codegen/storage/view_spans.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_sim {

namespace low = vez_codegen::low;
namespace mid = vez_codegen::mid;
namespace storage = vez_codegen::storage;
namespace memory = vez_codegen::memory;
namespace place = vez_codegen::place;

namespace {

// Start alignment of each operand in a kernel's scratch memory, in bytes.
constexpr std::uint64_t kAlignment = 64;
// Kernels may read a little past their operands; every buffer keeps that much behind it.
constexpr std::uint32_t kTail = 64;
// Stored low byte first, the pair reads as the F16 pattern 0x7E00, a NaN, so arithmetic on memory
// that was not written tends to show up in the results.
constexpr std::uint8_t kPoisonLow = 0x00;
constexpr std::uint8_t kPoisonHigh = 0x7E;

// Rounds up to a multiple of kAlignment: 0 stays 0, 64 stays 64, 100 becomes 128.
std::uint64_t round_up(std::uint64_t n) { return (n + kAlignment - 1) / kAlignment * kAlignment; }

// Counts padding as well as logical elements, since it multiplies the stored lengths. An empty
// extent list gives 1, the size of a scalar.
std::uint64_t stored_elements(std::span<const low::ShardExtent> extents) {
  std::uint64_t n = 1;
  for (const low::ShardExtent& e : extents) n *= e.stored();
  return n;
}

// Serves both kernels without a model and calls whose operand count, options or layout a model
// does not take; the text is the debug form of the whole spec.
InterpreterError unsupported(const mid::TileKernelSpec& spec) {
  return InterpreterError::UnsupportedKernel{vez_base::to_debug(spec)};
}

// Orders that are not AMP orders give nullopt. The cast carries the kind over by number, so the
// two enums have to number their kinds alike.
std::optional<AmpOrder> model_order(const mid::ElementOrder& order) {
  if (!order.amp()) return std::nullopt;
  return AmpOrder{static_cast<AmpOrderKind>(order.amp()->kind()), order.amp()->block()};
}

// Visits the elements of a view's logical region in row-major order, giving each one's index in
// the dense host tensor of the value.
template <class Visit>
void for_each_dense_index(std::span<const low::ShardExtent> extents, std::span<const std::uint32_t> shape,
                          Visit&& visit) {
  const std::size_t rank = extents.size();
  // Strides belong to the whole value, not to the shard: shape {2, 3, 4} gives {12, 4, 1}. The
  // shape must have at least as many axes as the extents.
  std::vector<std::uint64_t> strides(rank, 1);
  for (std::size_t i = rank; i-- > 1;) strides[i - 1] = strides[i] * shape[i];
  // One empty axis empties the whole region. The walk below tests an outer axis only after using
  // its first index, so without this check it would visit elements outside the region.
  for (const low::ShardExtent& e : extents) {
    if (e.start >= e.logical_end) return;
  }
  std::vector<std::uint32_t> at(rank);
  for (std::size_t i = 0; i < rank; ++i) at[i] = extents[i].start;
  while (true) {
    std::uint64_t base = 0;
    for (std::size_t i = 0; i + 1 < rank; ++i) base += at[i] * strides[i];
    // A scalar has one element and no last axis, so it has to leave before extents[rank - 1] is
    // read.
    if (rank == 0) {
      visit(0);
      return;
    }
    for (std::uint32_t c = extents[rank - 1].start; c < extents[rank - 1].logical_end; ++c) visit(base + c);
    // The last axis was walked by the loop above, so the carry starts one axis further out. With
    // shape {4, 5}, rows 1 to 2 and columns 0 to 1, the visits are 5, 6, 10, 11.
    std::size_t axis = rank - 1;
    while (axis-- > 0) {
      if (++at[axis] < extents[axis].logical_end) break;
      at[axis] = extents[axis].start;
    }
    // When axis 0 wraps too, the failed loop test still decrements axis past zero to the largest
    // size_t. For rank 1 this happens after the first row, which is the whole region.
    if (axis == static_cast<std::size_t>(-1)) return;
  }
}

// Cuts each axis back to its logical end, so that the view built from it covers no padding.
std::vector<low::ShardExtent> logical_region(std::span<const low::ShardExtent> extents) {
  std::vector<low::ShardExtent> region(extents.begin(), extents.end());
  for (low::ShardExtent& e : region) e.physical_end = e.logical_end;
  return region;
}

}  // namespace

// One borrowed work list per tile, either the program's own lists or the bodies of a repeat, which
// lets run_lists execute both.
struct LowInterpreter::Lists {
  std::vector<const low::TileWorkList*> per_tile;
};

// A layout failure does not throw; it stays in error_ until the first call that can return it.
LowInterpreter::LowInterpreter(const low::LowProgram& program, const place::Placement& placement,
                               InterpreterOptions options)
    : program_(program), options_(options) {
  lay_out(placement);
}

LowInterpreter::LowInterpreter(const low::LowProgram& program, InterpreterOptions options)
    : program_(program), options_(options) {
  // Offers the placer a single address range, from the start of standard data to the start of
  // interleaved memory.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> window{
      {memory::standard_data_start, memory::interleaved_start}};
  auto placement = place::place_with_standard_ranges(program, window);
  // Without a placement there is nothing to lay out, so the memories stay unallocated and error_
  // guards the later calls.
  if (!placement) {
    error_ = InterpreterError::Placement{vez_base::to_display(placement.error())};
    return;
  }
  lay_out(*placement);
}

// Each tile's memory covers the placed storage of its shards, tails included, inside the tile
// memory window; nothing outside it is ever addressed.
void LowInterpreter::lay_out(const place::Placement& placement) {
  const std::size_t tiles = program_.tile_count;
  memory_.assign(tiles, {});
  // base_ begins at the top of memory and end at the bottom, so the first shard sets both. A tile
  // without placed shards keeps them crossed and gets no bytes below.
  base_.assign(tiles, memory::tile_memory_end);
  std::vector<std::uint32_t> end(tiles, memory::tile_memory_start);
  // Both tables are indexed by shard id, which therefore has to be the shard's position in
  // program_.shards.
  address_.assign(program_.shards.size(), 0);
  placed_.assign(program_.shards.size(), false);
  for (const low::LowShard& shard : program_.shards) {
    const auto address = placement.addresses.find(shard.id);
    // A shard without an address is no error yet; it stays marked as not placed, and write_value
    // and read_value refuse it when asked for it.
    if (!address) continue;
    const std::uint64_t size = storage::storage_bytes(shard).value_or(0);
    // The size is 64 bits wide, so the sum cannot wrap around and slip under the limit.
    if (shard.tile >= tiles || *address < memory::tile_memory_start ||
        *address + size > memory::tile_memory_end) {
      error_ = InterpreterError::ShardAddress{shard.id.value};
      return;
    }
    address_[shard.id.value] = *address;
    placed_[shard.id.value] = true;
    base_[shard.tile] = std::min(base_[shard.tile], *address);
    // The tail is capped at the end of tile memory, while the storage itself had to fit whole.
    // Shards of 100 bytes at offsets 0 and 256 from the lowest address give the tile 256 + 100 +
    // 64 = 420 bytes.
    end[shard.tile] = std::max<std::uint32_t>(
        end[shard.tile], static_cast<std::uint32_t>(std::min<std::uint64_t>(*address + size + kTail,
                                                                            memory::tile_memory_end)));
  }
  // The exchange phases are lowered once, here, against the same placement as the memories, so the
  // addresses in the fabric programs agree with address_.
  if (options_.fabric) {
    const vez_exchange::Topology topology = vez_exchange::Topology::k600();
    auto phases = vez_codegen::exchange::lower_exchanges(program_, placement, topology, false);
    if (!phases) {
      error_ = InterpreterError::ExchangeLowering{vez_base::to_display(phases.error())};
      return;
    }
    phases_ = std::move(*phases);
    // Records the physical number of each program tile, in tile order, for the fabric.
    for (std::size_t t = 0; t < tiles; ++t) {
      auto physical = topology.physical(static_cast<std::uint16_t>(t));
      if (!physical) {
        error_ = InterpreterError::ExchangeLowering{vez_base::to_display(physical.error())};
        return;
      }
      physical_.push_back(*physical);
    }
  }
  // Allocation waits until all shards are seen, because a later shard can still lower a tile's
  // base or raise its end.
  for (std::size_t t = 0; t < tiles; ++t) {
    if (base_[t] >= end[t]) continue;
    const std::size_t used = end[t] - base_[t];
    memory_[t].assign(used, 0);
    if (options_.poison) {
      // Fills whole pairs only; if the size is odd, the last byte stays 0.
      for (std::size_t i = 0; i + 1 < used; i += 2) {
        memory_[t][i] = kPoisonLow;
        memory_[t][i + 1] = kPoisonHigh;
      }
    }
  }
}

// Turns a tile address into a pointer by taking off the tile's base: with base 4096, address 4352
// is byte 256 of the buffer. The shard must be placed. The address is looked up on each call, so a
// rebinding by run_repeat takes effect at once, but the tile is the shard's own, so the new
// address must belong to the same tile.
std::uint8_t* LowInterpreter::bytes(low::LowShardId shard) {
  const std::uint16_t tile = program_.shards[shard.value].tile;
  return memory_[tile].data() + (address_[shard.value] - base_[tile]);
}

const std::uint8_t* LowInterpreter::bytes(low::LowShardId shard) const {
  const std::uint16_t tile = program_.shards[shard.value].tile;
  return memory_[tile].data() + (address_[shard.value] - base_[tile]);
}

// Lists the bytes of a view as ranges relative to the start of its shard; callers add bytes(shard)
// to each offset. A view that cannot be listed becomes a Storage error.
Interpreted<std::vector<storage::ByteSpan>> LowInterpreter::spans(const low::ShardView& view) const {
  auto listed = storage::view_byte_spans(program_.shards[view.shard.value], view);
  if (!listed) return std::unexpected(InterpreterError::Storage{listed.error()});
  return std::move(*listed);
}

// Searches the program's values before its inputs and returns null if neither has the id. The
// pointer refers into program_.
const std::vector<low::LowShardId>* LowInterpreter::value_shards(mid::MidValueId value) const {
  for (const low::LowValue& v : program_.values) {
    if (v.value == value) return &v.shards;
  }
  for (const low::LowInput& v : program_.inputs) {
    if (v.value == value) return &v.shards;
  }
  return nullptr;
}

// Takes the whole value in dense row-major order and fills each of its shards with its own part,
// so replicated regions are written once per shard. An error partway leaves the earlier shards
// written.
Interpreted<void> LowInterpreter::write_value(mid::MidValueId value, std::span<const float> dense) {
  if (error_) return std::unexpected(*error_);
  const auto* shards = value_shards(value);
  if (!shards || shards->empty()) return std::unexpected(InterpreterError::UnknownValue{value.value});
  for (low::LowShardId id : *shards) {
    if (!placed_[id.value]) return std::unexpected(InterpreterError::ShardAddress{id.value});
    const low::LowShard& shard = program_.shards[id.value];
    const auto& shape = shard.tensor.shape.dimensions;
    std::uint64_t count = 1;
    for (std::uint32_t d : shape) count *= d;
    // The count comes from the full tensor shape, not from the shard, so dense must hold the whole
    // value even if a shard covers a small part of it.
    if (count != dense.size()) {
      return std::unexpected(InterpreterError::HostTensorSize{value.value, count, dense.size()});
    }
    std::uint8_t* base = bytes(id);
    // Clears the shard's storage, padding included, so that poison or old data does not remain
    // next to the logical elements written below.
    std::memset(base, 0, storage::storage_bytes(shard).value_or(0));
    const std::vector<low::ShardExtent> region = logical_region(shard.extents);
    auto listed = storage::logical_view_byte_spans(shard, low::ShardView{id, region});
    if (!listed) return std::unexpected(InterpreterError::Storage{listed.error()});
    const unsigned element = shard.tensor.format.precision.element_bytes();
    // A cursor through the listed spans. It moves in step with the row-major walk, so the spans
    // have to come in that same order. With F16 spans of 4 and 2 bytes, the first two elements
    // fill the first span and the third goes to the second.
    std::size_t span = 0;
    std::uint32_t within = 0;
    for_each_dense_index(region, shape, [&](std::uint64_t index) {
      std::uint8_t* at = base + (*listed)[span].offset + within;
      // Two-byte elements are rounded to F16; any other width is treated as F32.
      if (element == 2) store_f16(at, dense[index]);
      else store_f32(at, dense[index]);
      within += element;
      // The test is for equality, so a span's length must be a multiple of the element size, or
      // the cursor would run past its end.
      if (within == (*listed)[span].length) {
        ++span;
        within = 0;
      }
    });
  }
  return {};
}

// The inverse of write_value: walks the same regions and spans, but loads into a dense tensor.
// Padding is skipped.
Interpreted<std::vector<float>> LowInterpreter::read_value(mid::MidValueId value) const {
  if (error_) return std::unexpected(*error_);
  const auto* shards = value_shards(value);
  if (!shards || shards->empty()) return std::unexpected(InterpreterError::UnknownValue{value.value});
  const auto& shape = program_.shards[shards->front().value].tensor.shape.dimensions;
  std::uint64_t count = 1;
  for (std::uint32_t d : shape) count *= d;
  // Elements that no shard covers stay 0. Where shards overlap, the one later in the list decides
  // the value.
  std::vector<float> dense(count, 0.0f);
  for (low::LowShardId id : *shards) {
    if (!placed_[id.value]) return std::unexpected(InterpreterError::ShardAddress{id.value});
    const low::LowShard& shard = program_.shards[id.value];
    const std::vector<low::ShardExtent> region = logical_region(shard.extents);
    auto listed = storage::logical_view_byte_spans(shard, low::ShardView{id, region});
    if (!listed) return std::unexpected(InterpreterError::Storage{listed.error()});
    const unsigned element = shard.tensor.format.precision.element_bytes();
    const std::uint8_t* base = bytes(id);
    std::size_t span = 0;
    std::uint32_t within = 0;
    for_each_dense_index(region, shape, [&](std::uint64_t index) {
      const std::uint8_t* at = base + (*listed)[span].offset + within;
      dense[index] = element == 2 ? load_f16(at) : load_f32(at);
      within += element;
      if (within == (*listed)[span].length) {
        ++span;
        within = 0;
      }
    });
  }
  return dense;
}

// Starts from the program's top-level lists. Tile memory is not reset, so inputs have to be
// written beforehand, and a second run continues from what the first left behind.
Interpreted<void> LowInterpreter::run() {
  if (error_) return std::unexpected(*error_);
  Lists lists;
  for (const low::TileWorkList& list : program_.tile_work) lists.per_tile.push_back(&list);
  return run_lists(lists);
}

namespace {

// Tells the entries at which all tiles' lists are cut from the local work between them.
bool is_skeleton(const low::TileWork& entry) {
  return entry.kind() == low::TileWork::Kind::Exchange || entry.kind() == low::TileWork::Kind::Repeat ||
         entry.kind() == low::TileWork::Kind::Checkpoint;
}

}  // namespace

Interpreted<void> LowInterpreter::run_lists(const Lists& lists) {
  const std::size_t tiles = lists.per_tile.size();
  // Every tile takes part in every phase and repeat in the same order, so the lists cut into the
  // same number of local segments, which run independently tile by tile.
  std::vector<std::vector<std::size_t>> marks(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    const auto& work = lists.per_tile[t]->work;
    for (std::size_t i = 0; i < work.size(); ++i) {
      if (is_skeleton(work[i])) marks[t].push_back(i);
    }
  }
  // Tile 0 gives the number of cuts for all tiles. This counts the cuts; the stretches of local
  // work are one more.
  const std::size_t segments = tiles == 0 ? 0 : marks[0].size();
  auto run_segment = [&](std::size_t s) {
    return for_each_tile(tiles, [&](std::size_t t) {
      // A stretch runs from just after the previous cut up to the next one. Cuts at 2 and 4 in a
      // list of 5 entries give [0, 2), [3, 4) and the empty [5, 5).
      const std::size_t begin = s == 0 ? 0 : marks[t][s - 1] + 1;
      const std::size_t end = s < marks[t].size() ? marks[t][s] : lists.per_tile[t]->work.size();
      return run_local(*lists.per_tile[t], begin, end);
    });
  };

  for (std::size_t s = 0; s <= segments; ++s) {
    // run_segment returns only when all tiles have finished the stretch, so the exchange or repeat
    // that follows sees complete memories.
    if (auto done = run_segment(s); !done) return done;
    if (s == segments) break;
    // The kind is read from tile 0 and holds for all. A checkpoint matches neither branch: it only
    // ends the stretch.
    const low::TileWork& entry = lists.per_tile[0]->work[marks[0][s]];
    if (entry.kind() == low::TileWork::Kind::Exchange) {
      if (auto done = run_exchange(low::ExchangePhaseId{entry.index()}); !done) return done;
    } else if (entry.kind() == low::TileWork::Kind::Repeat) {
      // An exchange index names one phase shared by all tiles, but each tile has a repeat run of
      // its own, so the index is read from each tile's list.
      std::vector<const low::RepeatRun*> runs(tiles);
      for (std::size_t t = 0; t < tiles; ++t) {
        runs[t] = &program_.repeat_runs[lists.per_tile[t]->work[marks[t][s]].index()];
      }
      if (auto done = run_repeat(runs, lists); !done) return done;
    }
  }
  return {};
}

// Executes entries from up to but not including to, stopping at the first failure. Other tiles run
// at the same time, so a tile's copies and kernels must keep to shards of that tile.
Interpreted<void> LowInterpreter::run_local(const low::TileWorkList& list, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    const low::TileWork& entry = list.work[i];
    if (entry.kind() == low::TileWork::Kind::LocalCopy) {
      if (auto done = run_copy(program_.local_copies[entry.index()]); !done) return done;
    } else if (entry.kind() == low::TileWork::Kind::Kernel) {
      if (auto done = run_kernel(program_.kernel_runs[entry.index()]); !done) return done;
    }
  }
  return {};
}

namespace {

// The interpreter's tile memories as the fabric reads and writes them. A range outside what the
// interpreter holds of a tile is remembered and the run fails.
class InterpreterMemory final : public FabricMemory {
 public:
  // Holds references, so fabric writes land directly in the interpreter's memories.
  InterpreterMemory(std::vector<std::vector<std::uint8_t>>& memory, const std::vector<std::uint32_t>& base)
      : memory_(memory), base_(base) {}

  // A read outside the held range leaves out untouched; the caller learns of it only through
  // outside().
  void read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) override {
    if (const std::uint8_t* at = find(tile, address, out.size())) std::memcpy(out.data(), at, out.size());
  }
  void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) override {
    if (std::uint8_t* at = find(tile, address, bytes.size())) std::memcpy(at, bytes.data(), bytes.size());
  }
  std::optional<std::pair<std::uint16_t, std::uint32_t>> outside() const { return outside_; }

 private:
  std::uint8_t* find(std::uint16_t tile, std::uint32_t address, std::size_t bytes) {
    // The order of the tests matters: the tile is checked before it is used as an index, and the
    // address before the base is subtracted. With base 1000 and 200 bytes held, 8 bytes at 1192
    // just fit and 8 at 1196 do not.
    if (tile < memory_.size() && address >= base_[tile] && address - base_[tile] + bytes <= memory_[tile].size()) {
      return memory_[tile].data() + (address - base_[tile]);
    }
    // Keeps the first miss only; later ones do not replace it.
    if (!outside_) outside_ = std::pair{tile, address};
    return nullptr;
  }

  std::vector<std::vector<std::uint8_t>>& memory_;
  const std::vector<std::uint32_t>& base_;
  std::optional<std::pair<std::uint16_t, std::uint32_t>> outside_;
};

}  // namespace

// Inside a repeat, a tile's program takes each iteration's send words from its row patches.
Interpreted<void> LowInterpreter::run_fabric_exchange(low::ExchangePhaseId phase) {
  const vez_codegen::exchange::PhysicalExchangePhase& physical = phases_.at(phase.value);
  const std::size_t tiles = program_.tile_count;
  // Owns the patched copies that the spans in fabric_tiles point into, so it is sized up front and
  // has to outlive the phase.
  std::vector<std::vector<std::uint32_t>> patched(tiles);
  std::vector<FabricTile> fabric_tiles;
  fabric_tiles.reserve(tiles);
  for (std::size_t t = 0; t < tiles; ++t) {
    std::span<const std::uint32_t> program = physical.rows[t];
    // iteration_ is set only while a repeat body runs; outside one, the rows go to the fabric as
    // lowered.
    if (iteration_ && !physical.row_patches[t].empty()) {
      // Patches a copy, so the lowered rows stay as they were for the next iteration. In iteration
      // 2, a patch at word 5 puts values[2] into word 5.
      patched[t] = physical.rows[t];
      for (const vez_codegen::exchange::ExchangeRowPatch& patch : physical.row_patches[t]) {
        if (*iteration_ >= patch.values.size() || patch.word_offset >= patched[t].size()) {
          return std::unexpected(InterpreterError::Fabric{phase.value, "row patch without this iteration"});
        }
        patched[t][patch.word_offset] = patch.values[*iteration_];
      }
      program = patched[t];
    }
    fabric_tiles.push_back(FabricTile{physical_[t], program, physical.control_words[t]});
  }
  InterpreterMemory memory(memory_, base_);
  auto ran = run_exchange_phase(fabric_tiles, memory);
  if (!ran) return std::unexpected(InterpreterError::Fabric{phase.value, vez_base::to_display(ran.error())});
  // A miss does not stop the phase while it runs, so it is looked for afterwards. A fault of the
  // fabric itself is reported first.
  if (auto outside = memory.outside()) {
    return std::unexpected(InterpreterError::Fabric{
        phase.value, vez_base::format("tile {} accessed 0x{:x}, outside its shards", outside->first, outside->second)});
  }
  return {};
}

// Uses the lowered fabric programs if that option is set; otherwise it moves the bytes of each
// exchange directly from source to destination views.
Interpreted<void> LowInterpreter::run_exchange(low::ExchangePhaseId phase) {
  if (options_.fabric) return run_fabric_exchange(phase);
  const auto& exchanges = program_.exchange_phases[phase.value].exchanges;
  // Every source is read before anything is written, as on the fabric; then each destination
  // tile is filled by one worker.
  std::vector<std::vector<std::uint8_t>> sent(exchanges.size());
  // Grouping by destination tile means that no two workers write into the same tile's memory.
  std::vector<std::vector<std::pair<const low::ShardView*, std::size_t>>> by_tile(memory_.size());
  for (std::size_t e = 0; e < exchanges.size(); ++e) {
    auto source = spans(exchanges[e].source);
    if (!source) return std::unexpected(source.error());
    const std::uint8_t* from = bytes(exchanges[e].source.shard);
    // Packs the source spans without gaps, so the destination may cut the same bytes differently:
    // two spans of 8 can fill four spans of 4.
    for (const storage::ByteSpan& span : *source) {
      sent[e].insert(sent[e].end(), from + span.offset, from + span.offset + span.length);
    }
    for (const low::ShardView& destination : exchanges[e].destinations) {
      by_tile[program_.shards[destination.shard.value].tile].emplace_back(&destination, e);
    }
  }
  return for_each_tile(memory_.size(), [&](std::size_t tile) -> Interpreted<void> {
    for (const auto& [destination, e] : by_tile[tile]) {
      auto into = spans(*destination);
      if (!into) return std::unexpected(into.error());
      std::uint64_t total = 0;
      for (const storage::ByteSpan& span : *into) total += span.length;
      // Checked before this destination is touched, though other destinations of the phase may
      // already be written.
      if (total != sent[e].size()) return std::unexpected(InterpreterError::ExchangeSizeMismatch{phase.value});
      std::uint8_t* to = bytes(destination->shard);
      std::size_t at = 0;
      for (const storage::ByteSpan& span : *into) {
        std::memcpy(to + span.offset, sent[e].data() + at, span.length);
        at += span.length;
      }
    }
    return {};
  });
}

// Calls work once for each tile, spread over threads, and returns after all calls have ended. The
// calls run in no fixed order between tiles, so work must not write what another tile's call uses.
Interpreted<void> LowInterpreter::for_each_tile(std::size_t tiles,
                                                const std::function<Interpreted<void>(std::size_t)>& work) const {
  // hardware_concurrency may report 0 when the count is unknown, hence the lower bound of 1.
  unsigned threads = options_.threads ? options_.threads : std::max(1u, std::thread::hardware_concurrency());
  threads = static_cast<unsigned>(std::min<std::size_t>({threads, tiles, 32}));
  // One slot per tile lets the workers record failures without a lock. A failure does not stop the
  // remaining tiles.
  std::vector<std::optional<InterpreterError>> errors(tiles);
  auto chunk_of = [&](std::size_t from, std::size_t to) {
    for (std::size_t t = from; t < to; ++t) {
      if (auto done = work(t); !done) errors[t] = done.error();
    }
  };
  if (threads <= 1) {
    chunk_of(0, tiles);
  } else {
    std::vector<std::jthread> workers;
    // Rounded up so that the chunks cover all tiles: 10 tiles on 4 threads give chunks of 3, 3, 3
    // and 1. The jthreads join at the end of this block, before the errors are read.
    const std::size_t chunk = (tiles + threads - 1) / threads;
    for (std::size_t from = 0; from < tiles; from += chunk) workers.emplace_back(chunk_of, from, std::min(tiles, from + chunk));
  }
  // The lowest failing tile is reported, so the result does not depend on which thread finished
  // first.
  for (auto& error : errors) {
    if (error) return std::unexpected(*error);
  }
  return {};
}

// Copies within tile memory. memmove is used because source and destination ranges may overlap.
Interpreted<void> LowInterpreter::run_copy(const low::LocalCopy& copy) {
  std::uint8_t* to = bytes(copy.destination);
  const std::uint8_t* from = bytes(copy.source);
  if (const auto* strided = std::get_if<low::LocalCopyPattern::Strided>(&copy.pattern)) {
    for (std::uint32_t r = 0; r < strided->rows; ++r) {
      // Each row starts one stride after the last: with a source stride of 32 and a destination
      // stride of 64, row 2 goes from offset 64 to 128. The row number is widened first, so the
      // product does not wrap at 32 bits.
      std::memmove(to + copy.destination_offset + std::uint64_t{r} * strided->destination_stride,
                   from + copy.source_offset + std::uint64_t{r} * strided->source_stride, strided->row_bytes);
    }
    return {};
  }
  std::memmove(to + copy.destination_offset, from + copy.source_offset, copy.bytes);
  return {};
}

// Runs the body on all tiles together, one iteration at a time. Carried values are copied into
// their arguments before each iteration, invariants once, and iterated arguments are only pointed
// at another block.
Interpreted<void> LowInterpreter::run_repeat(std::span<const low::RepeatRun* const> runs, const Lists&) {
  const std::size_t tiles = runs.size();
  auto move_storage = [&](low::LowShardId from, low::LowShardId to) {
    // Placement may give both shards the same address, and then the value is already where it
    // belongs.
    if (bytes(from) == bytes(to)) return;
    // The smaller storage bounds the copy, so neither shard is overrun.
    const auto size = std::min(storage::storage_bytes(program_.shards[from.value]).value_or(0),
                               storage::storage_bytes(program_.shards[to.value]).value_or(0));
    std::memmove(bytes(to), bytes(from), size);
  };
  Lists bodies;
  for (const low::RepeatRun* run : runs) bodies.per_tile.push_back(&run->body);
  // Tile 0's count holds for all tiles.
  const std::uint32_t count = tiles == 0 ? 0 : runs[0]->count;
  for (std::uint32_t n = 0; n < count; ++n) {
    for (const low::RepeatRun* run : runs) {
      // Over three iterations the argument receives the input, then the yield of iteration 0, then
      // that of iteration 1. The last yield goes to the result after the loop.
      for (const low::RepeatCarried& carried : run->carried) move_storage(n == 0 ? carried.input : carried.yield, carried.argument);
      if (n == 0) {
        // Copied before the first iteration only, so the body has to leave these arguments
        // unchanged.
        for (const low::RepeatInvariant& invariant : run->invariants) move_storage(invariant.input, invariant.argument);
      }
      // The argument is iteration n's block itself, wherever placement put it.
      for (const low::RepeatIterated& iterated : run->iterated) {
        // No bytes move, so what the body writes to the argument lands in the source block itself.
        // Past the end of the sources, the argument keeps its last address.
        if (n < iterated.sources.size()) address_[iterated.argument.value] = address_[iterated.sources[n].value];
      }
    }
    // Tells run_fabric_exchange which patch values to use. It is cleared before the result is
    // checked, so a failing body does not leave it set.
    iteration_ = n;
    auto done = run_lists(bodies);
    iteration_.reset();
    if (!done) return done;
  }
  for (const low::RepeatRun* run : runs) {
    for (const low::RepeatCarried& carried : run->carried) move_storage(carried.yield, carried.result);
    for (const low::RepeatIterated& iterated : run->iterated) {
      // Points the argument back at its first block, so the last iteration's address does not
      // outlive the repeat.
      if (!iterated.sources.empty()) address_[iterated.argument.value] = address_[iterated.sources[0].value];
    }
  }
  return {};
}

namespace {

// A kernel's operands and output gathered into one scratch memory, each contiguous in the
// storage order of its views: exactly what the kernel sees at the operand's address on a tile.
struct Scratch {
  // Holds all operands one after another, with at and size giving each one's byte offset and byte
  // length.
  std::vector<std::uint8_t> memory;
  std::vector<std::uint64_t> at;  // output first, then the operands
  std::vector<std::uint64_t> size;
};

}  // namespace

// Gathers the output and operands from tile memory into scratch, runs the model that matches the
// kernel's type there, and scatters the results back. The models thus see contiguous operands even
// where a view is split over several spans or shards.
Interpreted<void> LowInterpreter::run_kernel(const low::KernelRun& run) {
  const mid::TileKernelSpec& spec = run.metadata->kernel.spec();
  std::vector<std::vector<const low::ShardView*>> places;
  // The output takes place 0, so operand i is at place i + 1 in places, pieces and scratch.
  places.push_back({&run.output});
  for (const low::KernelOperand& operand : run.operands) {
    std::vector<const low::ShardView*> views;
    for (const low::ShardView& view : operand.views) views.push_back(&view);
    places.push_back(std::move(views));
  }
  std::vector<std::vector<std::pair<const low::ShardView*, storage::ByteSpan>>> pieces(places.size());
  Scratch scratch;
  std::uint64_t end = 0;
  // Lists the spans first to learn the sizes, since scratch is allocated once for all places. An
  // operand with several views gets them joined in view order.
  for (std::size_t p = 0; p < places.size(); ++p) {
    std::uint64_t size = 0;
    for (const low::ShardView* view : places[p]) {
      auto listed = spans(*view);
      if (!listed) return std::unexpected(listed.error());
      for (const storage::ByteSpan& span : *listed) {
        pieces[p].emplace_back(view, span);
        size += span.length;
      }
    }
    scratch.at.push_back(end);
    scratch.size.push_back(size);
    // Leaves the tail, then aligns: an output of 100 bytes at 0 puts a first operand of 40 bytes
    // at 192 and the next one at 320.
    end = round_up(end + size + kTail);
  }
  scratch.memory.assign(end, 0);
  // The output's current bytes are gathered too, because an accumulating kernel adds to them.
  for (std::size_t p = 0; p < places.size(); ++p) {
    std::uint64_t at = scratch.at[p];
    for (const auto& [view, span] : pieces[p]) {
      std::memcpy(scratch.memory.data() + at, bytes(view->shard) + span.offset, span.length);
      at += span.length;
    }
  }

  const low::LowShard& output_shard = program_.shards[run.output.shard.value];
  const std::uint64_t output_elements = stored_elements(run.output.extents);
  std::span<std::uint8_t> memory(scratch.memory);
  // The first view stands for the whole operand, so there has to be at least one.
  auto operand_shard = [&](std::size_t i) -> const low::LowShard& {
    return program_.shards[run.operands[i].views.front().shard.value];
  };
  // Wraps a model's fault together with the debug form of the spec, so the error names the kernel
  // that failed.
  auto model = [&](std::expected<void, KernelFault> done) -> Interpreted<void> {
    if (!done) return std::unexpected(InterpreterError::Kernel{vez_base::to_debug(spec), done.error()});
    return {};
  };

  Interpreted<void> ran = std::visit(
      [&](const auto& kernel) -> Interpreted<void> {
        using K = std::decay_t<decltype(kernel)>;
        if constexpr (std::is_same_v<K, mid::TileKernelSpec::Gemm>) {
          // The columns are tested for zero before they are used as a divisor. Padding counts, so
          // 96 stored elements with 16 columns make 6 rows.
          if (run.operands.size() != 2 || kernel.output_columns == 0 ||
              output_elements % kernel.output_columns != 0 ||
              kernel.multiply.kind() == mid::Precision::Kind::F8F143) {
            return std::unexpected(unsupported(spec));
          }
          GemmShape shape{kernel.multiply == mid::Precision::F32 ? GemmElement::F32 : GemmElement::F16,
                          kernel.mode == mid::GemmKernelMode::Initialize ? GemmMode::Initialize : GemmMode::Accumulate,
                          static_cast<std::uint32_t>(output_elements / kernel.output_columns), kernel.inner_block,
                          kernel.output_columns};
          return model(run_gemm(memory, shape, GemmOperands{scratch.at[0], scratch.at[1], scratch.at[2]}));
        } else if constexpr (std::is_same_v<K, mid::TileKernelSpec::Gelu>) {
          if (run.operands.size() != 1) return std::unexpected(unsupported(spec));
          const GeluOperands at{scratch.at[0], scratch.at[1]};
          const auto count = static_cast<std::uint32_t>(output_elements);
          // With these two orders the kernel also has to reorder its elements, so a separate model
          // runs; the other one is given only an element count.
          if (operand_shard(0).tensor.format.layout.order.is_amp(mid::AmpOrder::Kind::Output) &&
              output_shard.tensor.format.layout.order.is_amp(mid::AmpOrder::Kind::Left)) {
            return model(run_gelu_output_to_left_f16(memory, at, count));
          }
          return model(run_gelu_exact_f16(memory, at, count));
        } else if constexpr (std::is_same_v<K, mid::TileKernelSpec::ReductionSum>) {
          // Skips the output at the front; the rest are the inputs, however many there are.
          std::vector<std::uint64_t> inputs(scratch.at.begin() + 1, scratch.at.end());
          return model(run_reduce_sum_f16(memory, scratch.at[0], inputs, static_cast<std::uint32_t>(output_elements)));
        } else if constexpr (std::is_same_v<K, mid::TileKernelSpec::Rearrange>) {
          if (run.operands.size() != 1) return std::unexpected(unsupported(spec));
          const RearrangeOperands at{scratch.at[0], scratch.at[1]};
          const auto& extents = run.output.extents;
          if (extents.size() < 2) return std::unexpected(unsupported(spec));
          // The last two axes are the matrix and the ones before them count matrices, so stored
          // lengths {2, 3, 8, 16} mean 6 matrices of 8 by 16.
          const low::ShardExtent& rows = extents[extents.size() - 2];
          const low::ShardExtent& columns = extents.back();
          if (kernel.from.order.is_row_major() && kernel.to.order.amp()) {
            std::uint64_t matrices = 1;
            for (std::size_t i = 0; i + 2 < extents.size(); ++i) matrices *= extents[i].stored();
            // Passes logical and stored lengths side by side, so the model can tell data from
            // padding.
            const RowMajorToAmpShape shape{*model_order(kernel.to.order), static_cast<std::uint32_t>(matrices),
                                           rows.logical_end - rows.start, rows.stored(),
                                           columns.logical_end - columns.start, columns.stored()};
            return model(run_row_major_to_amp_f16(memory, at, shape));
          }
          if (kernel.from.order.is_amp(mid::AmpOrder::Kind::Output) && kernel.to.order.is_row_major()) {
            // All axes before the last are folded into one row count.
            return model(run_amp_output_to_row_major_f16(
                memory, at, static_cast<std::uint32_t>(output_elements / columns.stored()), columns.stored()));
          }
          return std::unexpected(unsupported(spec));
        } else if constexpr (std::is_same_v<K, mid::TileKernelSpec::FlashAttention>) {
          if (run.operands.size() != 3 || kernel.options.causal) return std::unexpected(unsupported(spec));
          const auto& q = run.operands[0].views.front().extents;
          const auto& k = run.operands[1].views.front().extents;
          const auto& out = run.output.extents;
          if (q.size() < 2 || k.size() < 2 || out.size() < 2) return std::unexpected(unsupported(spec));
          std::uint64_t matrices = 1;
          for (std::size_t i = 0; i + 2 < out.size(); ++i) matrices *= out[i].stored();
          // The default scale follows the logical query width; the shape below gets the stored
          // width, padding included.
          const std::uint32_t d = q.back().logical_end - q.back().start;
          // An explicit scale is held as the bits of an f32, so it is reinterpreted, not
          // converted.
          const float scale = kernel.options.scale.kind() == vez_codegen::graph::AttentionScale::Kind::ValueBits
                                  ? std::bit_cast<float>(kernel.options.scale.bits())
                                  : default_attention_scale(d);
          const FlashAttentionShape shape{static_cast<std::uint32_t>(matrices), out[out.size() - 2].stored(),
                                          k[k.size() - 2].stored(), q.back().stored(), out.back().stored(), scale};
          return model(run_flash_attention_online_f16(
              memory, FlashAttentionOperands{scratch.at[0], scratch.at[1], scratch.at[2], scratch.at[3]}, shape));
        } else if constexpr (std::is_same_v<K, mid::TileKernelSpec::AttentionSoftmax>) {
          if (run.operands.size() != 1) return std::unexpected(unsupported(spec));
          const AttentionSoftmaxShape shape{
              static_cast<std::uint32_t>(output_elements / attention_probability_columns), kernel.key_block_columns,
              default_attention_scale(kernel.head_dimension)};
          return model(run_attention_softmax_f16(memory, scratch.at[0], scratch.at[1], shape));
        } else if constexpr (std::is_same_v<K, mid::TileKernelSpec::AttentionMerge>) {
          if (run.operands.size() != 2 || kernel.padded_value_dimension == 0) return std::unexpected(unsupported(spec));
          // scratch.size is in bytes, so it is halved to count F16 elements: 384 bytes are 192
          // elements, or 6 rows at a padded value dimension of 32.
          const std::uint64_t partial_elements = scratch.size[1] / 2;
          const AttentionMergeShape shape{static_cast<std::uint32_t>(partial_elements / kernel.padded_value_dimension),
                                          kernel.value_dimension, kernel.padded_value_dimension, kernel.initial,
                                          kernel.final_block};
          return model(run_attention_merge_f16(
              memory, AttentionMergeOperands{scratch.at[0], scratch.at[1], scratch.at[2]}, shape));
        } else {
          return std::unexpected(unsupported(spec));
        }
      },
      static_cast<const mid::TileKernelSpec::variant&>(spec));
  // A failed kernel leaves tile memory as it was, because nothing has been written back yet.
  if (!ran) return ran;

  // Operands first: a kernel may keep state in an operand (the attention merge does), and an
  // output written over an operand must win.
  for (std::size_t p = places.size(); p-- > 0;) {
    // Walks the same pieces in the same order as the gathering did, so bytes that the kernel left
    // alone return to where they came from.
    std::uint64_t at = scratch.at[p];
    for (const auto& [view, span] : pieces[p]) {
      std::memcpy(bytes(view->shard) + span.offset, scratch.memory.data() + at, span.length);
      at += span.length;
    }
  }
  return {};
}

}  // namespace vez_sim
