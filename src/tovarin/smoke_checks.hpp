// The GEMM and MLP smoke workloads: known inputs in, every output element checked.
//
// GEMM: a one-hot left operand times a weight matrix drawn from five exact F16 values, so that
// every output element is one weight, compared bit for bit. MLP: GEMM, GeLU, GEMM, GeLU on
// Gaussian test values, recomputed on the host with F16 rounding after each GEMM.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "tovarin/binding_data.hpp"
#include "tovarin/error.hpp"
#include "tovarin/workload_run.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

inline constexpr std::uint64_t mlp_left_seed = 0x6D6C705F696E7075ull;
inline constexpr std::uint64_t mlp_first_weight_seed = 0x6D6C705F77305F5Full;
inline constexpr std::uint64_t mlp_second_weight_seed = 0x6D6C705F77315F5Full;

struct HostInputs {
  std::vector<std::uint8_t> initialize;
  std::vector<std::uint8_t> run;
};

// "gemm-smoke" (rows_per_slice 1) and "batched-gemm-smoke" (3). The planner may cut the output
// by rows or by columns (or both); `output_windows`, one per "output.0" slice, say which part of
// the [batch, rows, columns] result each slice holds. Without them each slice k is read as the
// rows_per_slice rows of left row k over every column, the layout of the row-split GEMM.
std::expected<HostInputs, Error> gemm_smoke_inputs(const vez_package::Application& package, std::uint16_t tile_count,
                                                   std::uint32_t rows_per_slice);
std::expected<std::string, Error> check_gemm_smoke(const vez_package::Application& package, std::uint16_t tile_count,
                                                   std::uint32_t rows_per_slice, std::span<const std::uint8_t> output,
                                                   std::span<const SliceWindow> output_windows = {});
std::expected<void, Error> run_gemm_smoke(const vez_package::Application& package, std::uint16_t tile_count,
                                          std::uint32_t rows_per_slice, const WorkloadIo& io,
                                          std::span<const SliceWindow> output_windows = {});

// "mlp-smoke".
std::expected<HostInputs, Error> mlp_chain_inputs(const vez_package::Application& package);
std::expected<std::string, Error> check_mlp_chain(const vez_package::Application& package, std::uint16_t tile_count,
                                                  std::span<const std::uint8_t> output);
std::expected<void, Error> run_mlp_chain(const vez_package::Application& package, std::uint16_t tile_count,
                                         const WorkloadIo& io);

}  // namespace tovarin
