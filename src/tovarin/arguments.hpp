// The parsed command line, one field per argument in the order the help lists them. Every
// field is filled by the parser (command_line.hpp), defaults included, so the record carries
// no defaults of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tovarin/workload.hpp"

namespace tovarin {

struct Arguments {
  std::filesystem::path configuration;
  std::filesystem::path sdk;
  std::optional<std::filesystem::path> bootloader;
  std::string device;
  std::filesystem::path package;
  bool reuse_package = false;
  bool diagnostic_run = false;
  std::uint64_t diagnostic_samples = 0;
  float diagnostic_atol = 0;
  float diagnostic_rtol = 0;
  std::optional<std::filesystem::path> profile_output;
  bool no_profile = false;
  bool exchange_diagnostics = false;
  bool stream_conversions = false;
  std::optional<std::uint64_t> tile_memory_budget_kib;
  std::uint32_t tiles = 0;
  std::optional<std::filesystem::path> runtime_source;
  std::uint64_t timeout_seconds = 0;
  Workload workload = Workload::diagnostic;
  std::uint32_t mlp_batch = 0;
  std::uint32_t mlp_tokens = 0;
  std::uint32_t mlp_dim = 0;
  std::uint32_t attention_batch = 0;
  std::uint32_t attention_heads = 0;
  std::optional<std::uint32_t> mlp_hidden_dim;
  std::uint32_t mlp_blocks = 0;
  std::uint32_t benchmark_rows = 0;
  std::uint32_t benchmark_inner = 0;
  std::uint32_t benchmark_columns = 0;
  std::uint64_t clock_hz = 0;
  std::uint64_t exchange_seed = 0;
  std::uint32_t exchange_cases = 0;
  std::uint32_t exchange_max_words = 0;
  std::uint32_t exchange_compute_delay = 0;
};

void debug_fmt(std::string& out, const Arguments& arguments);

}  // namespace tovarin
