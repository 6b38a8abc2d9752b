// A counted loop on one tile: its body's work and the bindings of the body's arguments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vez_codegen/low/work.hpp"

namespace vez_codegen::low {

// A loop-carried value: all four shards share one storage.
struct RepeatCarried {
  LowShardId input;
  LowShardId argument;
  LowShardId yield;
  LowShardId result;
  auto operator<=>(const RepeatCarried&) const = default;
};

// A loop-invariant value: both shards share one storage.
struct RepeatInvariant {
  LowShardId input;
  LowShardId argument;
  auto operator<=>(const RepeatInvariant&) const = default;
};

// A value per iteration: the sources are laid out as equal blocks `stride` bytes apart, and the
// argument is iteration n's block.
struct RepeatIterated {
  std::vector<LowShardId> sources;  // one per iteration
  LowShardId argument;
  std::uint32_t stride = 0;
  std::uint32_t alignment = 0;
  auto operator<=>(const RepeatIterated&) const = default;
};

struct RepeatRun {
  std::vector<RepeatCarried> carried;
  std::vector<RepeatInvariant> invariants;
  std::vector<RepeatIterated> iterated;
  TileWorkList body;
  WorkProvenance provenance;
  std::uint32_t count = 0;

  // The bytes by which a shard's storage moves from one iteration to the next: the stride of the
  // iterated binding whose argument it is, nothing for every other shard. Whatever reads or writes
  // such a shard in the body (exchanges, kernels and local copies alike) must move with it.
  std::optional<std::uint32_t> iteration_stride(LowShardId shard) const {
    for (const RepeatIterated& binding : iterated) {
      if (binding.argument == shard) return binding.stride;
    }
    return std::nullopt;
  }

  friend bool operator==(const RepeatRun&, const RepeatRun&) = default;
};

void debug_fmt(std::string& out, const RepeatCarried& binding);
void debug_fmt(std::string& out, const RepeatInvariant& binding);
void debug_fmt(std::string& out, const RepeatIterated& binding);
void debug_fmt(std::string& out, const RepeatRun& run);

}  // namespace vez_codegen::low
