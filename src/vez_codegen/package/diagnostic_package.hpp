// Where a diagnostic run finds its tensors on the card: every graph input, and the results of every
// checkpointed top-level operation, as shards placed at tile-memory addresses.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vez_codegen/graph/ids.hpp"
#include "vez_codegen/low/shard.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_package/application.hpp"

namespace vez_codegen::package {

struct DiagnosticShard {
  low::LowShard shard;
  std::uint32_t address = 0;  // of the shard's first byte on `physical_tile`
  std::uint16_t physical_tile = 0;
  friend bool operator==(const DiagnosticShard&, const DiagnosticShard&) = default;
};

struct DiagnosticTensor {
  std::vector<std::uint32_t> shape;
  std::vector<DiagnosticShard> shards;  // may be empty
  std::optional<std::string> name;      // the graph input's (and its binding's) name; inputs only
  std::uint32_t value = 0;              // the graph value; a converted copy carries its source's
  mid::Precision precision;
  friend bool operator==(const DiagnosticTensor&, const DiagnosticTensor&) = default;
};

struct DiagnosticCheckpoint {
  std::vector<DiagnosticTensor> tensors;  // one per result of the operation, without names
  std::uint32_t operation = 0;            // the graph operation
  std::uint8_t breakpoint = 0;            // alternates 0, 1, 0, ... over the checkpoints
  friend bool operator==(const DiagnosticCheckpoint&, const DiagnosticCheckpoint&) = default;
};

struct DiagnosticPackage {
  vez_package::Application application;
  std::vector<DiagnosticTensor> inputs;  // one per program input, in input order, named
  std::vector<DiagnosticCheckpoint> checkpoints;
  // The precision the card stores each value computed inside a repeat body in. No checkpoint
  // names those values (checkpoints sit between top-level operations), yet the card rounds them
  // on every iteration, so the host reference must round them too.
  std::map<graph::ValueId, mid::Precision> repeat_body_precisions;
  friend bool operator==(const DiagnosticPackage&, const DiagnosticPackage&) = default;
};

}  // namespace vez_codegen::package
