// The cross-option rules that need nothing but the parsed command line, and the run values
// derived from it. Each broken rule is an error whose message is the rule's own text; the first
// broken rule, in the fixed order below, ends the run.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

#include "tovarin/arguments.hpp"
#include "tovarin/error.hpp"

namespace tovarin {

struct RunValues {
  std::uint16_t tile_count;
  std::uint32_t attention_head_count;  // attention batches times heads
  std::uint32_t mlp_hidden_dim;
  std::filesystem::path runtime_source;
  std::filesystem::path bootloader;
};

// The option rules (workload and shape options), then the tile count, the attention head
// count, the MLP hidden dimension, the runtime source and the bootloader path, in that order.
std::expected<RunValues, Error> apply_rules(const Arguments& arguments);

// The tree's own device runtime, fixed when the program is built.
std::filesystem::path default_runtime_source();

// The planning budget in bytes, for the graph road; absent without --tile-memory-budget-kib.
std::expected<std::optional<std::uint64_t>, Error> tile_memory_budget_bytes(const Arguments& arguments);

}  // namespace tovarin
