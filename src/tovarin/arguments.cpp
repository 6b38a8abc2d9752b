/*
 * Writes an Arguments record as debug text by chaining one field call per member onto a
 * DebugStruct builder that appends to the caller's string. The calls follow the order in which the
 * struct declares its members, so the text can be read side by side with the declaration. The list
 * is kept by hand: a member added to the struct does not show up in the text until it gets a call
 * here.
 */
#include "tovarin/arguments.hpp"

#include "vez_base/debug.hpp"

namespace tovarin {

void debug_fmt(std::string& out, const Arguments& a) {
  // The builder is a temporary that lives until the end of this expression, so the chain has to
  // stay one statement. The labels are plain strings, not tied to the members: renaming a member
  // leaves its label as it was. Optional members are passed whole, so an unset one needs no
  // special case here.
  vez_base::DebugStruct(out, "Arguments")
      .field("configuration", a.configuration)
      .field("sdk", a.sdk)
      .field("bootloader", a.bootloader)
      .field("device", a.device)
      .field("package", a.package)
      .field("reuse_package", a.reuse_package)
      .field("diagnostic_run", a.diagnostic_run)
      .field("diagnostic_samples", a.diagnostic_samples)
      .field("diagnostic_atol", a.diagnostic_atol)
      .field("diagnostic_rtol", a.diagnostic_rtol)
      .field("profile_output", a.profile_output)
      .field("no_profile", a.no_profile)
      .field("exchange_diagnostics", a.exchange_diagnostics)
      .field("stream_conversions", a.stream_conversions)
      .field("tile_memory_budget_kib", a.tile_memory_budget_kib)
      .field("tiles", a.tiles)
      .field("runtime_source", a.runtime_source)
      .field("timeout_seconds", a.timeout_seconds)
      .field("workload", a.workload)
      .field("mlp_batch", a.mlp_batch)
      .field("mlp_tokens", a.mlp_tokens)
      .field("mlp_dim", a.mlp_dim)
      .field("attention_batch", a.attention_batch)
      .field("attention_heads", a.attention_heads)
      .field("mlp_hidden_dim", a.mlp_hidden_dim)
      .field("mlp_blocks", a.mlp_blocks)
      .field("benchmark_rows", a.benchmark_rows)
      .field("benchmark_inner", a.benchmark_inner)
      .field("benchmark_columns", a.benchmark_columns)
      .field("clock_hz", a.clock_hz)
      .field("exchange_seed", a.exchange_seed)
      .field("exchange_cases", a.exchange_cases)
      .field("exchange_max_words", a.exchange_max_words)
      .field("exchange_compute_delay", a.exchange_compute_delay)
      .finish();
}

}  // namespace tovarin
