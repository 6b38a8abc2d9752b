/*
 * Fills a package's inputs and weights with constants, runs it through WorkloadIo, compares the
 * F16 output with a value worked out on the host, and turns cycle samples from the same output
 * into throughput figures. The GEMM and MLP runs share one order: shape and clock checks, fills,
 * the run, the numerical check, then measurement if profiling is on. Both checks go through
 * visit_output, which settles the bounds before it hands out byte positions. Nothing is kept
 * between calls, and the first error ends the run and goes back to the caller.
 */
#include "tovarin/benchmarks.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <set>

#include "tovarin/binding_data.hpp"
#include "tovarin/replace_file.hpp"
#include "tovarin/workload_graphs.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"
#include "vez_base/zeroed_bytes.hpp"

namespace tovarin {
namespace {

// The texts that differ between the GEMM and MLP checks, which share visit_output. kind opens the
// message about a wrong element count; the other three are whole messages.
struct ConstantOutputTexts {
  const char* kind;
  const char* not_f16;
  const char* overflow;
  const char* too_short;
};

// Visits the F16 elements of "output.0", checked to lie whole inside the host output bytes: with a
// plan only its data elements, all of them, else every element of every slice.
template <class Visit>
std::expected<void, Error> visit_output(const std::vector<vez_package::Binding>& outputs,
                                        std::span<const std::uint8_t> output, const ConstantOutputTexts& texts,
                                        const OutputCheck& check, Visit&& visit) {
  // place->start counts from the beginning of the whole host output, since other outputs may lie
  // ahead of output.0.
  auto place = output_binding(outputs, "output.0");
  if (!place) return std::unexpected(std::move(place.error()));
  // A binding without slices counts as zero bytes. That, an odd length and a length beyond 64 bits
  // all end in the not_f16 text.
  const auto length = place->binding->slices.empty() ? std::expected<std::uint64_t, Error>(0)
                                                     : binding_byte_length(*place->binding);
  if (!length || *length == 0 || *length % 2 != 0) return std::unexpected(Error(texts.not_f16));
  auto end = vez_base::checked_add(place->start, *length);
  if (!end) return std::unexpected(Error(texts.overflow));
  // The length reaches to the furthest slice end, so this one comparison bounds the unplanned loop
  // below, which does not check its positions again.
  if (output.size() < *end) return std::unexpected(Error(texts.too_short));
  if (check.plan) {
    auto checked = for_each_output_f16(outputs, output, "output.0", *check.plan, visit);
    if (!checked) return std::unexpected(std::move(checked.error()));
    // A plan that covers too few elements would otherwise pass with the rest of the output never
    // compared.
    return require_every_element_checked(texts.kind, *checked, check.logical_elements);
  }
  // Steps through the byte range up to the furthest slice end rather than slice by slice, so an
  // element shared by two slices is visited once. A length of 6 visits start, start + 2 and start
  // + 4.
  for (std::uint64_t i = 0; i < *length / 2; ++i) visit(place->start + 2 * i);
  return {};
}

// The clock is the divisor that turns cycles into seconds in measure. Both runs call this before
// io.run, even with profiling off, so a zero clock costs no device run. The returned number
// carries nothing; callers look only at the error.
std::expected<std::uint16_t, Error> require_nonzero_clock(std::uint64_t clock_hz) {
  if (clock_hz == 0) return std::unexpected(Error("benchmark clock must be nonzero"));
  return 0;
}

// What one profiled run yields for the printed line. cycles is the longest per-tile interval and
// minimum_cycles the shortest; seconds derives from the longest.
struct Figures {
  std::uint16_t active_tiles;
  std::uint32_t cycles;
  std::uint32_t minimum_cycles;
  double seconds;
  double peak_tflops;
};

// Cycles, the profile file and the active tiles, in that order.
std::expected<Figures, Error> measure(const vez_package::Application& package, std::span<const std::uint8_t> output,
                                      const Measurement& measurement, const WorkloadIo& io) {
  // The samples are checked before the profile is written, so a run with unusable cycle counts
  // fails before the profile path is touched.
  auto cycles = benchmark_cycles(package.outputs, output, measurement.tile_count);
  if (!cycles) return std::unexpected(std::move(cycles.error()));
  if (auto written = write_profile(package, output, measurement.clock_hz, measurement.profile_output, io); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto active = binding_tile_count(package.outputs);
  if (!active) return std::unexpected(std::move(active.error()));
  // The slowest tile decides the run time: 1,000,000 cycles at 1 GHz are 0.001 seconds.
  // benchmark_cycles refuses a longest interval of zero, so later divisions by seconds have a
  // nonzero divisor.
  const double seconds = static_cast<double>(cycles->first) / static_cast<double>(measurement.clock_hz);
  // Credits each tile of the run with 128 operations per cycle, in units of 1e12 per second: 1000
  // tiles at 1 GHz give 128. It uses the run's tile count and not the active tiles, so idle tiles
  // lower the reported efficiency.
  const double peak =
      (static_cast<double>(measurement.tile_count) * static_cast<double>(measurement.clock_hz)) * 128.0 / 1e12;
  return Figures{*active, cycles->first, cycles->second, seconds, peak};
}

// Looks the binding up and fills it in one step; the caller supplies the text for a missing
// binding, so each benchmark names itself in the error.
std::expected<std::vector<std::uint8_t>, Error> required_fill(const std::vector<vez_package::Binding>& bindings,
                                                              std::string_view name, std::string missing,
                                                              std::uint16_t value, const PlannedBindings* plan) {
  const auto* binding = find_binding(bindings, name);
  if (!binding) return std::unexpected(Error(std::move(missing)));
  return filled_f16_binding(*binding, value, plan);
}

}  // namespace

std::expected<std::vector<std::uint32_t>, Error> binding_u32_values(const std::vector<vez_package::Binding>& outputs,
                                                                    std::span<const std::uint8_t> output,
                                                                    std::string_view name) {
  auto place = output_binding(outputs, name);
  if (!place) return std::unexpected(std::move(place.error()));
  std::vector<std::uint32_t> values;
  values.reserve(place->binding->slices.size());
  for (const auto& slice : place->binding->slices) {
    // A slice must be exactly one u32. A larger one would hold several samples and break the rule
    // of one value per slice that benchmark_cycles counts on.
    if (slice.size != 4) {
      return std::unexpected(Error(vez_base::format("profile binding {} contains a non-u32 slice", name)));
    }
    auto position = vez_base::checked_add(place->start, slice.offset);
    // The bound keeps *position + 4 below from wrapping: the largest position let through is the
    // 64-bit maximum minus 4, whose end is exactly the maximum.
    if (!position || *position >= std::numeric_limits<std::uint64_t>::max() - 3) {
      return std::unexpected(Error("profile offset overflow"));
    }
    if (output.size() < *position + 4) {
      return std::unexpected(Error(vez_base::format("profile binding {} exceeds host output", name)));
    }
    const std::uint64_t p = *position;
    // Assembled byte by byte as little-endian, whatever the host's byte order or the alignment:
    // bytes 10 27 00 00 give 0x2710, which is 10000.
    values.push_back(std::uint32_t{output[p]} | std::uint32_t{output[p + 1]} << 8 | std::uint32_t{output[p + 2]} << 16 |
                     std::uint32_t{output[p + 3]} << 24);
  }
  return values;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, Error> benchmark_cycles(
    const std::vector<vez_package::Binding>& outputs, std::span<const std::uint8_t> output, std::uint16_t tile_count) {
  auto starts = binding_u32_values(outputs, output, "profile.start-cycle");
  if (!starts) return std::unexpected(std::move(starts.error()));
  auto ends = binding_u32_values(outputs, output, "profile.end-cycle");
  if (!ends) return std::unexpected(std::move(ends.error()));
  // Both lists must hold one sample per tile of the run. The loop below pairs them by index, so
  // start i and end i have to belong to the same tile.
  if (starts->size() != tile_count || starts->size() != ends->size()) {
    return std::unexpected(Error(vez_base::format("benchmark profile bindings have {} start and {} end samples for {} tiles",
                                                  starts->size(), ends->size(), tile_count)));
  }
  std::uint32_t longest = 0;
  // Starts at the largest value so that the first interval replaces it.
  std::uint32_t shortest = std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < starts->size(); ++i) {
    // Unsigned subtraction stays right when the counter wraps once between the samples: start
    // 0xFFFFFFF0 and end 0x10 give 0x20, or 32 cycles.
    const std::uint32_t interval = (*ends)[i] - (*starts)[i];
    longest = std::max(longest, interval);
    shortest = std::min(shortest, interval);
  }
  // The empty case needs its own test because zero samples match a tile_count of zero. Only the
  // longest interval must be nonzero; a single tile with an interval of 0 is accepted and shows up
  // as the shortest.
  if (starts->empty() || longest == 0) return std::unexpected(Error("benchmark cycle interval is zero"));
  return std::pair{longest, shortest};
}

std::expected<std::uint16_t, Error> binding_tile_count(const std::vector<vez_package::Binding>& outputs) {
  auto place = output_binding(outputs, "output.0");
  if (!place) return std::unexpected(std::move(place.error()));
  // A tile may hold several slices of the output, and the set counts it once: slices on tiles 4, 4
  // and 7 make 2.
  std::set<std::uint32_t> tiles;
  for (const auto& slice : place->binding->slices) tiles.insert(slice.tile);
  auto count = vez_base::narrow<std::uint16_t>(tiles.size());
  if (!count) return std::unexpected(Error::from(count.error()).context("binding tile count exceeds u16"));
  return *count;
}

std::expected<float, Error> verify_gemm_benchmark_output(const std::vector<vez_package::Binding>& outputs,
                                                         std::span<const std::uint8_t> output, float expected,
                                                         const OutputCheck& check) {
  MaximumError maximum;
  auto visited = visit_output(outputs, output,
                              {"benchmark", "benchmark graph output is not a nonempty F16 binding",
                               "benchmark output overflow", "benchmark graph output exceeds host output"},
                              check, [&](std::uint64_t at) {
                                const float value = f16_value(read_u16(output, at));
                                maximum.add(std::fabs(value - expected), expected);
                              });
  if (!visited) return std::unexpected(std::move(visited.error()));
  // The allowance is 0.2 percent of the expected value plus 0.01, so an expected 128 tolerates an
  // error of 0.266. The fixed part keeps small expected values from demanding more than F16
  // rounding can give.
  if (maximum.above(expected * 0.002f + 0.01f)) {
    return std::unexpected(Error(vez_base::format("benchmark numerical output differs from {}: maximum absolute error {}",
                                                  expected, maximum.reported())));
  }
  return maximum.value;
}

std::expected<float, Error> verify_constant_output(const std::vector<vez_package::Binding>& outputs,
                                                   std::span<const std::uint8_t> output, float expected,
                                                   const OutputCheck& check) {
  // The range and the two counters serve only the failure message, where they help tell a wrong
  // result from an output that was never written or merely copied. The verdict rests on the
  // maximum error alone.
  float smallest = std::numeric_limits<float>::infinity();
  float largest = -std::numeric_limits<float>::infinity();
  std::uint64_t zeros = 0;
  std::uint64_t unchanged = 0;
  MaximumError maximum;
  auto visited = visit_output(outputs, output,
                              {"MLP benchmark", "MLP benchmark output is not a nonempty F16 binding",
                               "MLP output overflow", "MLP benchmark output exceeds host output"},
                              check, [&](std::uint64_t at) {
                                const float value = f16_value(read_u16(output, at));
                                // NaN takes no part in the range. If no element is a number, the
                                // bounds keep their starting infinities.
                                if (!std::isnan(value)) {
                                  smallest = std::min(smallest, value);
                                  largest = std::max(largest, value);
                                }
                                zeros += value == 0.0f;
                                // 1.0 is the value the MLP benchmark fills its input with, so this
                                // counts elements that look as if the input came through
                                // untouched.
                                unchanged += value == 1.0f;
                                maximum.add(std::fabs(value - expected), expected);
                              });
  if (!visited) return std::unexpected(std::move(visited.error()));
  // Looser than the GEMM check, since rounding builds up over the blocks and the rounded weights.
  // For one block the expected value is about 0.841 and the allowance about 0.067.
  if (maximum.above(std::fabs(expected) * 0.02f + 0.05f)) {
    return std::unexpected(Error(vez_base::format(
        "MLP benchmark numerical output differs from {}: maximum absolute error {}, observed range {}..={}, zeros={}, "
        "unchanged={}",
        expected, maximum.reported(), smallest, largest, zeros, unchanged)));
  }
  return maximum.value;
}

std::expected<void, Error> write_profile(const vez_package::Application& package, std::span<const std::uint8_t> output,
                                         std::uint64_t clock_hz, const std::optional<std::filesystem::path>& path,
                                         const WorkloadIo& io) {
  if (!path) return {};
  // The report is built before replace_file is called, so a report that fails leaves the file at
  // path alone.
  auto report = package.profile_report(output, clock_hz);
  if (!report) return std::unexpected(Error::from(std::move(report.error())));
  // The callback takes ownership of the descriptor and passes it on to the report's write; a write
  // error comes back through replace_file as this function's error.
  auto written = replace_file(*path, [&](vez_package::UniqueFd file) -> std::expected<void, Error> {
    auto wrote = report->write(std::move(file));
    if (!wrote) return std::unexpected(Error::from(std::move(wrote.error())));
    return {};
  });
  if (!written) return std::unexpected(std::move(written.error()));
  // The printed sample count is the sum over the tiles in the report, not a per-tile figure.
  std::size_t samples = 0;
  for (const auto& tile : report->tiles) samples += tile.samples.size();
  io.print(vez_base::format("profile={} tiles={} samples={}\n", *path, report->tiles.size(), samples));
  return {};
}

// Repeated GeLU is enough because the weights are averages: on a constant x, the first layer sums
// dimension terms of x / dimension back to x, GeLU is applied, and the second layer averages
// hidden equal values. From 1.0 the blocks give about 0.841, then 0.673; zero blocks give 1.0.
float mlp_benchmark_expected(std::uint32_t blocks) {
  float value = 1.0f;
  for (std::uint32_t b = 0; b < blocks; ++b) value = gelu(value);
  return value;
}

std::expected<void, Error> run_gemm_benchmark(const vez_package::Application& package, const GemmBenchmarkShape& shape,
                                              const Measurement& measurement, const WorkloadIo& io,
                                              const PlannedBindings* plan) {
  if (auto valid = validate_benchmark_shape(shape.rows, shape.inner, shape.columns); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto clock = require_nonzero_clock(measurement.clock_hz); !clock) return std::unexpected(std::move(clock.error()));
  // find_binding returns null for a missing name, and the fills below dereference its result, so
  // both names are settled here first.
  if (!find_binding(package.inputs, "left")) return std::unexpected(Error("benchmark package has no left binding"));
  if (!find_binding(package.weights, "right")) return std::unexpected(Error("benchmark package has no right binding"));
  // 0x3C00 is 1.0 in F16 and 0x3400 below is 0.25. Both are exact, so the fill itself adds no
  // rounding error.
  auto left = filled_f16_binding(*find_binding(package.inputs, "left"), 0x3C00, plan);
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = filled_f16_binding(*find_binding(package.weights, "right"), 0x3400, plan);
  if (!right) return std::unexpected(std::move(right.error()));
  // Weights go first and inputs second; both are byte vectors, so swapping them would still
  // compile.
  auto output = io.run(*right, *left);
  if (!output) return std::unexpected(std::move(output.error()));
  // An output element is the sum of inner products of 1.0 and 0.25: an inner size of 512 gives
  // 128.
  const float expected = static_cast<float>(shape.inner) * 0.25f;
  // Without a plan the logical element count goes unused. The product is widened to 64 bits before
  // multiplying, as rows times columns can exceed 32 bits.
  auto maximum = verify_gemm_benchmark_output(package.outputs, *output, expected,
                                              {plan, std::uint64_t{shape.rows} * shape.columns});
  if (!maximum) return std::unexpected(std::move(maximum.error()));
  // Without profiling the cycle bindings are never read, so a package that lacks them can still be
  // checked numerically.
  if (!measurement.profiling) {
    io.print(vez_base::format(
        "workload=gemm-f16-r{}-k{}-c{} benchmark=gemm-f16 rows={} inner={} columns={} profiling=false "
        "maximumAbsoluteError={:.6}\n",
        shape.rows, shape.inner, shape.columns, shape.rows, shape.inner, shape.columns, *maximum));
    return {};
  }
  auto figures = measure(package, *output, measurement, io);
  if (!figures) return std::unexpected(std::move(figures.error()));
  // Counts a multiply and an add for each inner step. With rows, inner and columns all 1000 that
  // is 2e9 operations, so 1 millisecond means 2 Tflop/s. The arithmetic is in double from the
  // first factor, which rules out integer overflow.
  const double tflops = ((2.0 * static_cast<double>(shape.rows)) * static_cast<double>(shape.inner)) *
                        static_cast<double>(shape.columns) / figures->seconds / 1e12;
  io.print(vez_base::format(
      "workload=gemm-f16-r{}-k{}-c{} benchmark=gemm-f16 rows={} inner={} columns={} activeTiles={} "
      "executionTiles={} inputBytes={} weightBytes={} cycles={} minimumTileCycles={} deviceMicroseconds={:.3} "
      "tflops={:.3} peakTflops={:.3} efficiencyPercent={:.2} maximumAbsoluteError={:.6}\n",
      shape.rows, shape.inner, shape.columns, shape.rows, shape.inner, shape.columns, figures->active_tiles, measurement.tile_count, left->size(), right->size(),
      figures->cycles, figures->minimum_cycles, figures->seconds * 1e6, tflops, figures->peak_tflops,
      tflops / figures->peak_tflops * 100.0, *maximum));
  return {};
}

std::expected<void, Error> run_mlp_benchmark(const vez_package::Application& package, const MlpBenchmarkShape& shape,
                                             const Measurement& measurement, const WorkloadIo& io,
                                             const PlannedBindings* plan) {
  if (auto valid = validate_mlp_benchmark_shape(shape.batch, shape.tokens, shape.dimension, shape.hidden); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto clock = require_nonzero_clock(measurement.clock_hz); !clock) return std::unexpected(std::move(clock.error()));
  auto left = required_fill(package.inputs, "left", "MLP benchmark package has no left binding", 0x3C00, plan);
  if (!left) return std::unexpected(std::move(left.error()));
  // The F16 nearest to the reciprocal, so sums come back to the input value only up to rounding
  // unless the size is a power of two; the check's tolerance takes up the difference.
  const std::uint16_t up = vez_base::f16_bits_from_f32(1.0f / static_cast<float>(shape.dimension));
  const std::uint16_t down = vez_base::f16_bits_from_f32(1.0f / static_cast<float>(shape.hidden));
  // The weights go back to back into one buffer, each checked before any is written.
  std::vector<F16Fill> weights;
  std::size_t weight_bytes = 0;
  // The order here is the order in the buffer: block by block, layer 0 (dimension to hidden)
  // before layer 1 (hidden to dimension).
  for (std::uint32_t block = 0; block < shape.blocks; ++block) {
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
      const std::string name = mlp_weight_name(shape.blocks, block, layer);
      const auto* binding = find_binding(package.weights, name);
      if (!binding) return std::unexpected(Error(vez_base::format("MLP benchmark package has no {} binding", name)));
      auto weight = F16Fill::of(*binding, layer == 0 ? up : down, plan);
      if (!weight) return std::unexpected(std::move(weight.error()));
      weight_bytes += weight->size();
      weights.push_back(*weight);
    }
  }
  // Starts as zeros because a planned fill writes data elements only and relies on the padding
  // being zero already.
  auto initialize = vez_base::zeroed_bytes(weight_bytes);
  std::size_t written = 0;
  for (const F16Fill& weight : weights) {
    // Each fill gets a window of exactly its own size, so its offsets count from the start of its
    // binding and not of the buffer.
    weight.into(std::span(initialize).subspan(written, weight.size()));
    written += weight.size();
  }
  auto output = io.run(initialize, *left);
  if (!output) return std::unexpected(std::move(output.error()));
  // The second layer maps back to dimension, so the output has as many elements as the input.
  const std::uint64_t logical = std::uint64_t{shape.batch} * shape.tokens * shape.dimension;
  auto maximum = verify_constant_output(package.outputs, *output, mlp_benchmark_expected(shape.blocks), {plan, logical});
  if (!maximum) return std::unexpected(std::move(maximum.error()));
  if (!measurement.profiling) {
    io.print(vez_base::format(
        "workload=siglip-mlp-f16-b{}-t{}-d{}-h{}-n{} benchmark=siglip-mlp-f16 batch={} tokens={} dimension={} "
        "hiddenDimension={} blocks={} biases=false profiling=false maximumAbsoluteError={:.6}\n",
        shape.batch, shape.tokens, shape.dimension, shape.hidden, shape.blocks, shape.batch, shape.tokens,
        shape.dimension, shape.hidden, shape.blocks, *maximum));
    return {};
  }
  auto figures = measure(package, *output, measurement, io);
  if (!figures) return std::unexpected(std::move(figures.error()));
  const std::uint64_t rows = std::uint64_t{shape.batch} * shape.tokens;
  // Each block has two matrix products of rows by dimension by hidden steps, at two operations per
  // step, hence the 4. One block with 100 rows, dimension 10 and hidden 40 makes 160,000. GeLU is
  // not counted.
  const double work = static_cast<double>(shape.blocks) *
                      (static_cast<double>(shape.hidden) *
                       (static_cast<double>(shape.dimension) * (static_cast<double>(rows) * 4.0)));
  const double tflops = work / figures->seconds / 1e12;
  io.print(vez_base::format(
      "workload=siglip-mlp-f16-b{}-t{}-d{}-h{}-n{} benchmark=siglip-mlp-f16 batch={} tokens={} rows={} "
      "dimension={} hiddenDimension={} blocks={} biases=false activeTiles={} executionTiles={} inputBytes={} "
      "weightBytes={} cycles={} minimumTileCycles={} deviceMicroseconds={:.3} effectiveGemmTflops={:.3} "
      "peakTflops={:.3} efficiencyPercent={:.2} maximumAbsoluteError={:.6}\n",
      shape.batch, shape.tokens, shape.dimension, shape.hidden, shape.blocks, shape.batch, shape.tokens, rows,
      shape.dimension, shape.hidden, shape.blocks, figures->active_tiles,
      measurement.tile_count, left->size(), initialize.size(), figures->cycles, figures->minimum_cycles,
      figures->seconds * 1e6, tflops, figures->peak_tflops, tflops / figures->peak_tflops * 100.0, *maximum));
  return {};
}

}  // namespace tovarin
