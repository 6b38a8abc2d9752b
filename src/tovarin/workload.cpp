/*
 * Keeps one table of the command-line workloads and answers lookups from it. Names and help text
 * are found by using the enum value as an index, while parsing scans the rows for an equal name.
 * The table and the debug names must therefore both follow the order of the enum: a new workload
 * needs its place in each.
 */
#include "tovarin/workload.hpp"

namespace tovarin {

const std::array<WorkloadInfo, 9> workloads{{
    {Workload::diagnostic, "diagnostic", "Load the minimal runtime and report tile completion diagnostics"},
    {Workload::gemm_smoke, "gemm-smoke", "Numerically verify one blocked F16 GEMM"},
    {Workload::batched_gemm_smoke, "batched-gemm-smoke", "Numerically verify an F16 GEMM with batched activations"},
    {Workload::mlp_smoke, "mlp-smoke", "Numerically verify GEMM-GeLU-GEMM-GeLU with Gaussian data"},
    {Workload::attention_smoke, "attention-smoke", "Numerically verify exact non-causal FP16 FlashAttention"},
    {Workload::gemm_benchmark, "gemm-benchmark", "Profile one compute-dense F16 GEMM"},
    {Workload::siglip_mlp_benchmark, "siglip-mlp-benchmark",
     "Profile the canonical batched SigLIP Dense-GeLU-Dense workload"},
    {Workload::siglip_attention_benchmark, "siglip-attention-benchmark",
     "Profile SigLIP self-attention (16 heads, 729 tokens, width 72)"},
    {Workload::exchange_stress, "exchange-stress", "Run reproducible randomized small-group tile exchanges"},
}};

// The index is unchecked, so the value must be one of the declared enumerators; a cast from an
// arbitrary integer could read past the table.
std::string_view workload_name(Workload workload) { return workloads[static_cast<std::size_t>(workload)].name; }

std::string_view workload_help(Workload workload) { return workloads[static_cast<std::size_t>(workload)].help; }

std::optional<Workload> workload_from_name(std::string_view name) {
  for (const auto& info : workloads) {
    if (info.name == name) return info.workload;
  }
  return std::nullopt;
}

bool is_benchmark_workload(Workload workload) {
  // attention_smoke belongs here despite its name.
  return workload == Workload::attention_smoke || workload == Workload::gemm_benchmark ||
         workload == Workload::siglip_mlp_benchmark || workload == Workload::siglip_attention_benchmark;
}

void display_fmt(std::string& out, Workload workload) { out += workload_name(workload); }

void debug_fmt(std::string& out, Workload workload) {
  // A second list parallel to the enum: value 3, for example, must find MlpSmoke at index 3.
  static constexpr std::string_view names[] = {
      "Diagnostic",    "GemmSmoke",          "BatchedGemmSmoke",         "MlpSmoke",       "AttentionSmoke",
      "GemmBenchmark", "SiglipMlpBenchmark", "SiglipAttentionBenchmark", "ExchangeStress",
  };
  out += names[static_cast<std::size_t>(workload)];
}

}  // namespace tovarin
