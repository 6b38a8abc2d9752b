// The benchmark workloads: constant inputs and weights, so that every element of "output.0" must
// equal one host value; after that check, the run's cycles from the per-tile profile samples,
// and the profile file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "tovarin/binding_data.hpp"
#include "tovarin/error.hpp"
#include "tovarin/workload_run.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

struct GemmBenchmarkShape {
  std::uint32_t rows;
  std::uint32_t inner;
  std::uint32_t columns;
};

struct MlpBenchmarkShape {
  std::uint32_t batch;
  std::uint32_t tokens;
  std::uint32_t dimension;
  std::uint32_t hidden;
  std::uint32_t blocks;
};

struct Measurement {
  std::uint16_t tile_count;  // of the run
  std::uint64_t clock_hz;
  bool profiling;
  std::optional<std::filesystem::path> profile_output;
};

// One u32 per slice of the named output, in slice order.
std::expected<std::vector<std::uint32_t>, Error> binding_u32_values(const std::vector<vez_package::Binding>& outputs,
                                                                    std::span<const std::uint8_t> output,
                                                                    std::string_view name);

// (longest, shortest) per-tile interval between "profile.start-cycle" and "profile.end-cycle".
std::expected<std::pair<std::uint32_t, std::uint32_t>, Error> benchmark_cycles(
    const std::vector<vez_package::Binding>& outputs, std::span<const std::uint8_t> output, std::uint16_t tile_count);

// Distinct tiles holding "output.0".
std::expected<std::uint16_t, Error> binding_tile_count(const std::vector<vez_package::Binding>& outputs);

// Which elements of "output.0" a check compares: with the package's plan its data elements, which
// must be the output's `logical_elements`; without one every element of every slice.
struct OutputCheck {
  const PlannedBindings* plan = nullptr;
  std::uint64_t logical_elements = 0;
};

// The largest element error of "output.0" against `expected` (the MLP benchmark's check).
std::expected<float, Error> verify_constant_output(const std::vector<vez_package::Binding>& outputs,
                                                   std::span<const std::uint8_t> output, float expected,
                                                   const OutputCheck& check = {});

// The largest element error of "output.0" against `expected` (the GEMM benchmark's check).
std::expected<float, Error> verify_gemm_benchmark_output(const std::vector<vez_package::Binding>& outputs,
                                                         std::span<const std::uint8_t> output, float expected,
                                                         const OutputCheck& check = {});

// Writes the run's profile to `path` and prints "profile=..."; nothing without a path.
std::expected<void, Error> write_profile(const vez_package::Application& package, std::span<const std::uint8_t> output,
                                         std::uint64_t clock_hz, const std::optional<std::filesystem::path>& path,
                                         const WorkloadIo& io);

// GeLU applied `blocks` times to 1.0.
float mlp_benchmark_expected(std::uint32_t blocks);

// With the package's plan, only data elements are filled (padding stays zero) and checked.
std::expected<void, Error> run_gemm_benchmark(const vez_package::Application& package, const GemmBenchmarkShape& shape,
                                              const Measurement& measurement, const WorkloadIo& io,
                                              const PlannedBindings* plan = nullptr);
std::expected<void, Error> run_mlp_benchmark(const vez_package::Application& package, const MlpBenchmarkShape& shape,
                                             const Measurement& measurement, const WorkloadIo& io,
                                             const PlannedBindings* plan = nullptr);

}  // namespace tovarin
