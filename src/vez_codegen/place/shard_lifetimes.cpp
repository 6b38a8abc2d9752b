// Lifetimes are unions of touch steps, so the order of the touches does not matter: tiles are
// walked in parallel, in runs of neighbours whose shards lie side by side, each writing the shards
// of its own tile, and the rare touches of a shard on another tile are applied afterwards.
#include <algorithm>
#include <limits>
#include <span>
#include <utility>

#include "vez_base/checked.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/place/placement_analysis.hpp"

namespace vez_codegen::place {

namespace {

// The exchange endpoints of every tile: the (phase, shard) pairs of every exchange source or
// destination on it. One phase may hold millions of destinations, so the exchanges of all phases,
// in program order, are cut into one run per worker with about equal shares of the endpoints,
// and each run is indexed by tile on its own worker.
class EndpointIndex {
 public:
  using PhaseShards = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

  EndpointIndex(const low::LowProgram& program, std::size_t workers) {
    const auto& phases = program.exchange_phases;
    // Exchanges are numbered across phases in program order.
    struct Ref {
      std::uint32_t phase;
      const low::LogicalExchange* exchange;
    };
    std::vector<Ref> exchanges;
    std::vector<std::uint64_t> before;  // endpoints of the earlier exchanges
    std::uint64_t total = 0;
    phase_first_.reserve(phases.size() + 1);
    for (std::size_t p = 0; p < phases.size(); ++p) {
      phase_first_.push_back(exchanges.size());
      for (const low::LogicalExchange& exchange : phases[p].exchanges) {
        exchanges.push_back(Ref{static_cast<std::uint32_t>(p), &exchange});
        before.push_back(total);
        total += 1 + exchange.destinations.size();
      }
    }
    phase_first_.push_back(exchanges.size());

    const std::size_t chunks = std::max<std::size_t>(1, std::min(workers, exchanges.size()));
    for (std::size_t c = 0; c < chunks; ++c) {
      const auto first = static_cast<std::size_t>(
          std::lower_bound(before.begin(), before.end(), total * c / chunks) - before.begin());
      if (chunk_first_.empty() || first > chunk_first_.back()) chunk_first_.push_back(c == 0 ? 0 : first);
    }
    chunk_first_.push_back(exchanges.size());
    buckets_.assign(chunk_first_.size() - 1, std::vector<PhaseShards>(program.tile_count));
    vez_base::parallel_indices(buckets_.size(), workers, [&](std::size_t, std::size_t c) {
      std::vector<PhaseShards>& tiles = buckets_[c];
      const auto add = [&](std::uint32_t phase, low::LowShardId shard) {
        const std::uint16_t tile = program.shards[shard.value].tile;
        if (tile < tiles.size()) tiles[tile].emplace_back(phase, shard.value);
      };
      for (std::size_t e = chunk_first_[c]; e < chunk_first_[c + 1]; ++e) {
        add(exchanges[e].phase, exchanges[e].exchange->source.shard);
        for (const low::ShardView& destination : exchanges[e].exchange->destinations) {
          add(exchanges[e].phase, destination.shard);
        }
      }
    });
  }

  // Calls f(shard) for every shard of `tile` that phase `phase` sends from or receives into.
  template <class F>
  void for_each(std::uint16_t tile, std::uint32_t phase, const F& f) const {
    if (phase + 1 >= phase_first_.size()) return;
    const std::size_t begin = phase_first_[phase];
    const std::size_t end = phase_first_[phase + 1];
    if (begin == end) return;
    // The runs holding exchanges [begin, end).
    auto c = static_cast<std::size_t>(std::upper_bound(chunk_first_.begin(), chunk_first_.end(), begin) -
                                      chunk_first_.begin()) - 1;
    for (; c + 1 < chunk_first_.size() && chunk_first_[c] < end; ++c) {
      const PhaseShards& list = buckets_[c][tile];
      const auto range = std::equal_range(list.begin(), list.end(), std::pair{phase, 0u},
                                          [](const auto& a, const auto& b) { return a.first < b.first; });
      for (auto it = range.first; it != range.second; ++it) f(it->second);
    }
  }

 private:
  std::vector<std::size_t> phase_first_;  // first exchange of each phase, then the exchange count
  std::vector<std::size_t> chunk_first_;  // first exchange of each run, then the exchange count
  std::vector<std::vector<PhaseShards>> buckets_;  // per run, per tile, in phase order
};

class TileWalk {
 public:
  TileWalk(const low::LowProgram& program, std::uint16_t tile, const EndpointIndex& endpoints,
           std::vector<Lifetime>& lifetimes)
      : program_(program), tile_(tile), endpoints_(endpoints), lifetimes_(lifetimes) {}

  void walk(const low::TileWorkList& list) {
    for (const low::TileWork& entry : list.work) item(entry);
  }

  std::uint32_t step() const { return step_; }
  std::vector<std::pair<std::uint32_t, std::uint32_t>>& foreign() { return foreign_; }

 private:
  void touch(low::LowShardId shard) {
    if (program_.shards[shard.value].tile == tile_) {
      lifetimes_[shard.value].touch(step_);
    } else {
      foreign_.emplace_back(shard.value, step_);
    }
  }

  void touch_bindings(const low::RepeatRun& run) {
    for (const low::RepeatCarried& b : run.carried) {
      for (const low::LowShardId s : {b.input, b.argument, b.yield, b.result}) touch(s);
    }
    for (const low::RepeatInvariant& b : run.invariants) {
      touch(b.input);
      touch(b.argument);
    }
    for (const low::RepeatIterated& b : run.iterated) {
      for (const low::LowShardId s : b.sources) touch(s);
      touch(b.argument);
    }
  }

  void item(const low::TileWork& entry) {
    switch (entry.kind()) {
      case low::TileWork::Kind::Exchange: {
        endpoints_.for_each(tile_, entry.index(), [&](std::uint32_t shard) { lifetimes_[shard].touch(step_); });
        break;
      }
      case low::TileWork::Kind::LocalCopy: {
        const low::LocalCopy& copy = program_.local_copies[entry.index()];
        touch(copy.source);
        touch(copy.destination);
        break;
      }
      case low::TileWork::Kind::Kernel: {
        const low::KernelRun& run = program_.kernel_runs[entry.index()];
        for (const low::KernelOperand& operand : run.operands) {
          for (const low::ShardView& view : operand.views) touch(view.shard);
        }
        touch(run.output.shard);
        break;
      }
      case low::TileWork::Kind::Repeat: {
        const low::RepeatRun& run = program_.repeat_runs[entry.index()];
        touch_bindings(run);
        advance();
        walk(run.body);
        touch_bindings(run);
        break;
      }
      case low::TileWork::Kind::Checkpoint:
        break;
    }
    advance();
  }

  void advance() { step_ = vez_base::saturating_add(step_, std::uint32_t{1}); }

  const low::LowProgram& program_;
  std::uint16_t tile_;
  const EndpointIndex& endpoints_;
  std::vector<Lifetime>& lifetimes_;
  std::uint32_t step_ = 1;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> foreign_;  // (shard, step)
};

}  // namespace

std::vector<Lifetime> shard_lifetimes(const low::LowProgram& program, std::size_t workers) {
  std::vector<Lifetime> lifetimes(program.shards.size());
  for (const low::LowInput& input : program.inputs) {
    for (const low::LowShardId shard : input.shards) lifetimes[shard.value].touch(0);
  }

  const EndpointIndex endpoints(program, workers);
  const std::size_t tiles = std::min<std::size_t>(program.tile_count, program.tile_work.size());
  std::vector<std::uint32_t> final_step(program.tile_count, 1);
  std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> foreign(tiles);
  vez_base::parallel_index_runs(tiles, workers, vez_base::tile_runs_per_worker, [&](std::size_t, std::size_t t) {
    TileWalk walk(program, static_cast<std::uint16_t>(t), endpoints, lifetimes);
    walk.walk(program.tile_work[t]);
    final_step[t] = walk.step();
    foreign[t] = std::move(walk.foreign());
  });
  for (const auto& touches : foreign) {
    for (const auto& [shard, step] : touches) lifetimes[shard].touch(step);
  }

  // An output shard stays live to the end of the walk of the tile that holds it, wherever it
  // stands in its value's shard list.
  for (const low::LowValue& output : program.outputs) {
    for (const low::LowShardId shard : output.shards) {
      const std::uint16_t tile = program.shards[shard.value].tile;
      if (tile < final_step.size()) lifetimes[shard.value].touch(final_step[tile]);
    }
  }

  for (std::size_t s = 0; s < lifetimes.size(); ++s) {
    if (!lifetimes[s].touched && program.shards[s].origin.kind() != low::ShardOrigin::Kind::Deferred) {
      lifetimes[s].touch(0);
    }
  }
  return lifetimes;
}

}  // namespace vez_codegen::place
