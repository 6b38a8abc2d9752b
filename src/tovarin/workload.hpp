// The nine workloads that `--workload` chooses from.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovarin {

enum class Workload : std::uint8_t {
  diagnostic,
  gemm_smoke,
  batched_gemm_smoke,
  mlp_smoke,
  attention_smoke,
  gemm_benchmark,
  siglip_mlp_benchmark,
  siglip_attention_benchmark,
  exchange_stress,
};

struct WorkloadInfo {
  Workload workload;
  std::string_view name;  // on the command line
  std::string_view help;
};

// Every workload in declaration order, which is also the order the help lists them in.
extern const std::array<WorkloadInfo, 9> workloads;

std::string_view workload_name(Workload workload);
std::string_view workload_help(Workload workload);
// Exact, case-sensitive match of a command-line name.
std::optional<Workload> workload_from_name(std::string_view name);

// The workloads whose programs carry cycle profiling (4 to 7).
bool is_benchmark_workload(Workload workload);

void display_fmt(std::string& out, Workload workload);
void debug_fmt(std::string& out, Workload workload);

}  // namespace tovarin
