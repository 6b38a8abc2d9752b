// The attention workloads: exact softmax attention on Gaussian test values, bounded by its largest
// and root-mean-square error; and projected self-attention on an input of ones with constant
// projection weights, where every output element must equal one constant.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "tovarin/error.hpp"
#include "tovarin/smoke_checks.hpp"
#include "tovarin/workload_run.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

struct ProfileRequest {
  std::uint64_t clock_hz;
  std::optional<std::filesystem::path> path;
};

// Rows of partition t when `rows` query rows are split into `partitions` (the first rows %
// partitions partitions one row longer): (first row, row count).
std::pair<std::uint32_t, std::uint32_t> query_partition(std::uint32_t rows, std::uint32_t partitions, std::uint32_t t);

// "attention-smoke".
std::expected<HostInputs, Error> attention_smoke_inputs(const vez_package::Application& package);
std::expected<std::string, Error> check_attention_smoke(const vez_package::Application& package,
                                                        std::span<const std::uint8_t> output);
std::expected<void, Error> run_attention_smoke(const vez_package::Application& package, const ProfileRequest& profile,
                                               const WorkloadIo& io);

// width times the F16 nearest to 1 / width.
float expected_projection_value(std::uint32_t width);

// "siglip-attention-benchmark".
std::expected<void, Error> run_projected_attention_benchmark(const vez_package::Application& package,
                                                             std::uint32_t batch, std::uint32_t heads,
                                                             const ProfileRequest& profile, const WorkloadIo& io,
                                                             const PlannedBindings* plan = nullptr);
std::expected<std::string, Error> check_projected_attention(const vez_package::Application& package,
                                                            std::uint32_t streams, std::uint32_t width,
                                                            std::span<const std::uint8_t> output);

}  // namespace tovarin
