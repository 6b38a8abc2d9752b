// The low-level program: for a fixed number of tiles, every shard with its tile, the all-tile
// exchange phases, the kernel runs, local copies and repeat runs, and one work list per tile.
// It holds no addresses; placement gives every shard one.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "vez_codegen/graph/compute_graph.hpp"
#include "vez_codegen/low/repeat_run.hpp"
#include "vez_codegen/low/shard.hpp"
#include "vez_codegen/low/work.hpp"

namespace vez_codegen::low {

struct LowInput {
  std::string name;
  std::vector<LowShardId> shards;  // shard order
  mid::MidValueId value;
  bool automatic = false;  // the planner chose its layout
  graph::GraphInputRole role = graph::GraphInputRole::HostInput;

  // 0 for a host input (fed by every run), 1 for a parameter (fed once, by initialization).
  std::uint8_t role_byte() const { return role == graph::GraphInputRole::HostInput ? 0 : 1; }
  friend bool operator==(const LowInput&, const LowInput&) = default;
};

struct LowValue {
  std::vector<LowShardId> shards;  // shard order
  mid::MidValueId value;
  friend bool operator==(const LowValue&, const LowValue&) = default;
};

void debug_fmt(std::string& out, const LowInput& input);
void debug_fmt(std::string& out, const LowValue& value);

// A work entry resolved against its program. Repeat bodies are not entered.
namespace tile_work_ref {
struct Exchange {
  ExchangePhaseId phase;
};
struct LocalCopy {
  const low::LocalCopy* copy;
};
struct Kernel {
  const KernelRun* run;
};
struct Repeat {
  const RepeatRun* run;
};
struct Checkpoint {
  std::uint8_t breakpoint;
  graph::OperationId operation;
};
}  // namespace tile_work_ref

using TileWorkRef = std::variant<tile_work_ref::Exchange, tile_work_ref::LocalCopy, tile_work_ref::Kernel,
                                 tile_work_ref::Repeat, tile_work_ref::Checkpoint>;

struct LowProgram {
  std::vector<LowShard> shards;  // index = LowShardId
  std::vector<ExchangePhase> exchange_phases;  // index = ExchangePhaseId
  std::vector<LowInput> inputs;
  std::vector<TileWorkList> tile_work;  // list t belongs to tile t
  std::vector<KernelRun> kernel_runs;
  std::vector<LocalCopy> local_copies;
  std::vector<RepeatRun> repeat_runs;
  std::vector<LowValue> values;   // every value with shards, in value order
  std::vector<LowValue> outputs;  // in output order
  std::uint16_t tile_count = 0;

  // The entries of one list in order, resolved; indices are valid by construction.
  std::vector<TileWorkRef> work(const TileWorkList& list) const;
  std::vector<TileWorkRef> work(std::uint16_t tile) const { return work(tile_work[tile]); }

  // These look into repeat bodies, recursively.
  bool tile_has_local_copy(std::uint16_t tile) const;
  // A local copy moving a piece that is not a whole number of words.
  bool tile_has_halfword_copy(std::uint16_t tile) const;
  // What a tile still takes part in when it does no work of its own: the list's exchange, repeat
  // and checkpoint entries in order. A repeat entry stays as it is; pass its run's body to this
  // function again for the body's entries.
  TileWorkList inactive_profile_work(const TileWorkList& list) const;

  friend bool operator==(const LowProgram&, const LowProgram&) = default;
};

}  // namespace vez_codegen::low
