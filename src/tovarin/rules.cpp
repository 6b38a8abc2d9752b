/*
 * Turns the parsed command line into the values a run uses, or into the error of the first rule it
 * breaks. apply_rules lets check_option_rules refuse bad combinations first and only then derives
 * values, so a command line with several mistakes reports the earliest one. Products and
 * narrowings of typed numbers are checked, so a value that is too large becomes an error and does
 * not wrap. tile_memory_budget_bytes works on its own and needs no earlier call.
 */
#include "tovarin/rules.hpp"

#include "vez_base/checked.hpp"

#ifndef TOVARIN_SOURCE_ROOT
#error "TOVARIN_SOURCE_ROOT must name the source tree"
#endif

namespace tovarin {
namespace {

std::unexpected<Error> broken(const char* message) { return std::unexpected(Error(message)); }

// The shape options of one workload must keep their defaults under every other workload; a
// value typed equal to its default passes, only --mlp-hidden-dim counts by presence.
std::expected<void, Error> check_option_rules(const Arguments& a) {
  if (a.diagnostic_run && a.workload == Workload::diagnostic) {
    return broken("--diagnostic-run requires a computational workload");
  }
  // A sample count of zero matters only with --diagnostic-run; without it the value is not looked
  // at.
  if (a.diagnostic_run && a.diagnostic_samples == 0) return broken("--diagnostic-samples must be nonzero");
  if (a.diagnostic_run && a.profile_output) return broken("--diagnostic-run cannot be combined with --profile-output");
  if ((a.profile_output || a.no_profile) && !is_benchmark_workload(a.workload)) {
    return broken("--profile-output and --no-profile require a benchmark workload");
  }
  if (a.workload != Workload::siglip_mlp_benchmark &&
      (a.mlp_batch != 4 || a.mlp_tokens != 729 || a.mlp_dim != 1152 || a.mlp_hidden_dim || a.mlp_blocks != 1)) {
    return broken("--mlp-* shape options require --workload siglip-mlp-benchmark");
  }
  if (a.workload != Workload::gemm_benchmark &&
      (a.benchmark_rows != 131072 || a.benchmark_inner != 64 || a.benchmark_columns != 64)) {
    return broken("--benchmark-* shape options require --workload gemm-benchmark");
  }
  if (a.workload != Workload::siglip_attention_benchmark && (a.attention_batch != 1 || a.attention_heads != 16)) {
    return broken("--attention-* shape options require --workload siglip-attention-benchmark");
  }
  return {};
}

}  // namespace

std::filesystem::path default_runtime_source() {
  return std::filesystem::path(TOVARIN_SOURCE_ROOT) / "device" / "static_runtime.S";
}

std::expected<RunValues, Error> apply_rules(const Arguments& a) {
  if (auto checked = check_option_rules(a); !checked) return std::unexpected(std::move(checked.error()));

  // 65535 tiles still fit; 65536 is an error.
  auto tile_count = vez_base::narrow<std::uint16_t>(a.tiles);
  if (!tile_count) return std::unexpected(Error::from(tile_count.error()).context("tile count exceeds u16"));

  auto heads = vez_base::checked_mul(a.attention_batch, a.attention_heads);
  if (!heads) return broken("attention batch/head count overflow");
  // The product is zero exactly when a factor is, so one test after the multiplication covers both
  // options.
  if (*heads == 0) return broken("--attention-batch and --attention-heads must be nonzero");

  std::uint32_t mlp_hidden_dim = 0;
  if (a.mlp_hidden_dim) {
    // A typed width is taken as it stands and wins over both derived widths.
    mlp_hidden_dim = *a.mlp_hidden_dim;
  } else if (a.mlp_dim == 1152) {
    // The canonical 1152-wide model has its own intermediate width rather than four times it.
    mlp_hidden_dim = 4304;
  } else {
    // A width of 1024 gives 4096, while 1073741824 (2 to the 30th) is the first whose fourfold no
    // longer fits 32 bits.
    auto four_times = vez_base::checked_mul<std::uint32_t>(a.mlp_dim, 4);
    if (!four_times) return broken("MLP dimension overflow");
    mlp_hidden_dim = *four_times;
  }

  std::filesystem::path runtime_source = a.runtime_source ? *a.runtime_source : default_runtime_source();
  std::filesystem::path bootloader = a.bootloader ? *a.bootloader : a.sdk / "bin/vez/tile_bootloader_cc_vez21.elf";
  return RunValues{*tile_count, *heads, mlp_hidden_dim, std::move(runtime_source), std::move(bootloader)};
}

// An unset option is a success that holds no value, so callers must test the error and the
// optional separately. A budget of 256 KiB gives 262144.
std::expected<std::optional<std::uint64_t>, Error> tile_memory_budget_bytes(const Arguments& a) {
  if (!a.tile_memory_budget_kib) return std::optional<std::uint64_t>();
  auto bytes = vez_base::checked_mul<std::uint64_t>(*a.tile_memory_budget_kib, 1024);
  if (!bytes) return broken("tile SRAM budget overflow");
  return std::optional<std::uint64_t>(*bytes);
}

}  // namespace tovarin
