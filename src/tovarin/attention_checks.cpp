/*
 * Checks the numbers that attention packages compute, in two ways. The smoke check feeds seeded
 * query, key and value data, recomputes the attention on the host in f32 and compares the two
 * results. The projected benchmark fills its input and weights with constants, so that a single
 * number is expected everywhere. Both runs build host bytes, execute them through WorkloadIo,
 * write the profile, then check the output and print one line. Inputs, reference and checks must
 * agree on the seeds, the index formulas, the slice order (partition outside, head or stream
 * inside) and the row split of query_partition.
 */
#include "tovarin/attention_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <vector>

#include "tovarin/benchmarks.hpp"
#include "tovarin/binding_data.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"

namespace tovarin {
namespace {

using vez_codegen::mid::AmpOrder;
using vez_package::RegionSlice;

// The sizes of the smoke problem. The literal strides in the value functions and in the input
// lambdas are products of these: 272 = 17 * 16, 304 = 19 * 16 and 228 = 19 * 12. Changing a size
// means changing those literals in both places, or the reference would describe other data than
// the device receives.
constexpr std::uint32_t heads = 4;
constexpr std::uint32_t query_rows = 17;
constexpr std::uint32_t keys = 19;
constexpr std::uint32_t head_dim = 16;
constexpr std::uint32_t value_dim = 12;
constexpr std::uint32_t key_block = 64;
// Output rows are 16 floats apart although only value_dim = 12 of them are compared; the projected
// output likewise uses 72 floats of each 80.
constexpr std::uint32_t output_row_floats = 16;
constexpr std::uint64_t query_seed = 0x6174746E5F71ull;
constexpr std::uint64_t key_seed = 0x6174746E5F6Bull;
constexpr std::uint64_t value_seed = 0x6174746E5F76ull;

constexpr std::uint32_t projected_tokens = 729;
constexpr std::uint32_t projected_head_width = 72;
constexpr std::uint32_t projected_row_floats = 80;

// Gives the f32 value of the same f16 element that attention_smoke_inputs sends for head h, row q,
// column d, so the reference starts from the rounded inputs. k_value and v_value do the same for
// their tensors.
float q_value(std::uint32_t h, std::uint32_t q, std::uint32_t d) {
  return f16_value(mlp_smoke_value(query_seed, 272ull * h + 16ull * q + d, 0.25f));
}
float k_value(std::uint32_t h, std::uint32_t j, std::uint32_t d) {
  return f16_value(mlp_smoke_value(key_seed, 304ull * h + 16ull * j + d, 0.25f));
}
float v_value(std::uint32_t h, std::uint32_t j, std::uint32_t c) {
  return f16_value(mlp_smoke_value(value_seed, 228ull * h + 12ull * j + c, 0.25f));
}

// Slices holding data; a count that does not fit 32 bits is refused.
std::expected<std::uint32_t, Error> populated_slices(const vez_package::Binding& binding) {
  const auto count = std::count_if(binding.slices.begin(), binding.slices.end(),
                                   [](const RegionSlice& s) { return s.size != 0; });
  auto narrowed = vez_base::narrow<std::uint32_t>(count);
  if (!narrowed) return std::unexpected(Error::from(narrowed.error()));
  return *narrowed;
}

// Each row partition has one slice per head, so 12 populated slices mean 3 partitions. A
// successful result is at least 1, which query_partition needs because it divides by it.
std::expected<std::uint32_t, Error> query_partitions(const vez_package::Binding& query) {
  auto populated = populated_slices(query);
  if (!populated) return std::unexpected(std::move(populated.error()));
  if (*populated < heads) return std::unexpected(Error("attention query has no populated shards"));
  return *populated / heads;
}

// The exact attention output out[h][q][c], in f32.
std::vector<float> attention_reference() {
  std::vector<float> out(heads * query_rows * value_dim);
  for (std::uint32_t h = 0; h < heads; ++h) {
    for (std::uint32_t q = 0; q < query_rows; ++q) {
      std::array<float, keys> s{};
      for (std::uint32_t j = 0; j < keys; ++j) {
        float acc = 0.0f;
        for (std::uint32_t d = 0; d < head_dim; ++d) acc = q_value(h, q, d) * k_value(h, j, d) + acc;
        // The scale is 1 / sqrt(head_dim), here 1 / sqrt(16), so it has to follow any change of
        // head_dim.
        s[j] = acc * 0.25f;
      }
      // Subtracting the largest score leaves exponents of at most 0. The largest term becomes
      // exp(0) = 1, so exp cannot overflow and the sum cannot be 0.
      float m = -std::numeric_limits<float>::infinity();
      for (float v : s) m = std::max(m, v);
      float sum = 0.0f;
      for (float v : s) sum = sum + std::exp(v - m);
      for (std::uint32_t c = 0; c < value_dim; ++c) {
        // Negative zero is the exact neutral start for a float sum: adding it changes no value,
        // while starting at +0.0 would turn a sum of negative zeros into +0.0.
        float value = -0.0f;
        for (std::uint32_t j = 0; j < keys; ++j) value = value + v_value(h, j, c) * (std::exp(s[j] - m) / sum);
        out[(h * query_rows + q) * value_dim + c] = value;
      }
    }
  }
  return out;
}

}  // namespace

// Returns the first row and the row count of part t when rows are split into consecutive parts
// whose sizes differ by at most one, longer parts first. With 17 rows in 3 parts the base is 5 and
// 2 rows are left over, giving (0, 6), (6, 6) and (12, 5). partitions must not be 0, and with more
// partitions than rows the last parts are empty.
std::pair<std::uint32_t, std::uint32_t> query_partition(std::uint32_t rows, std::uint32_t partitions, std::uint32_t t) {
  const std::uint32_t base = rows / partitions;
  const std::uint32_t longer = rows % partitions;
  return {t * base + std::min(t, longer), base + (t < longer ? 1 : 0)};
}

std::expected<HostInputs, Error> attention_smoke_inputs(const vez_package::Application& package) {
  const vez_package::Binding* bindings[3];
  const char* names[3] = {"query", "key", "value"};
  for (int i = 0; i < 3; ++i) {
    bindings[i] = find_binding(package.inputs, names[i]);
    if (!bindings[i]) return std::unexpected(Error(vez_base::format("attention package has no {} binding", names[i])));
  }
  auto partitions = query_partitions(*bindings[0]);
  if (!partitions) return std::unexpected(std::move(partitions.error()));
  const std::uint32_t p = *partitions;
  // The first callback gives the shape of slice k, the second the bits at its row r and column c.
  // Slice k belongs to head k % 4 and partition k / 4. With 3 partitions, slice 6 is head 2 of
  // partition 1, which starts at row 6, so its row 1 is query row 7 and is drawn from index 272 *
  // 2 + 16 * 7 + c = 656 + c.
  auto query = f16_host_bytes(
      *bindings[0],
      [p](std::uint32_t k, const RegionSlice&) {
        return SliceMatrix{AmpOrder::Left, query_partition(query_rows, p, k / heads).second, head_dim};
      },
      [p](std::uint32_t k, std::uint32_t r, std::uint32_t c) -> std::uint16_t {
        if (c >= head_dim) return 0;
        const std::uint32_t row = query_partition(query_rows, p, k / heads).first + r;
        return mlp_smoke_value(query_seed, 272ull * (k % heads) + 16ull * row + c, 0.25f);
      });
  if (!query) return std::unexpected(std::move(query.error()));
  auto key = f16_host_bytes(
      *bindings[1], [](std::uint32_t, const RegionSlice&) { return SliceMatrix{AmpOrder::TransposedRight, 64, 16}; },
      [](std::uint32_t k, std::uint32_t r, std::uint32_t c) -> std::uint16_t {
        // Here k / heads selects a block of 64 keys rather than a row partition. With 19 keys,
        // rows 19 to 63 of the first block and the whole of any later block are filled with zeros.
        // The 64-bit product keeps the block offset from wrapping.
        const std::uint64_t j = r + std::uint64_t{key_block} * (k / heads);
        if (j >= keys || c >= head_dim) return 0;
        return mlp_smoke_value(key_seed, 304ull * (k % heads) + 16 * j + c, 0.25f);
      });
  if (!key) return std::unexpected(std::move(key.error()));
  auto value = f16_host_bytes(
      *bindings[2], [](std::uint32_t, const RegionSlice&) { return SliceMatrix{AmpOrder::RightBlocked(64), 64, 16}; },
      [](std::uint32_t k, std::uint32_t r, std::uint32_t c) -> std::uint16_t {
        const std::uint64_t j = r + std::uint64_t{key_block} * (k / heads);
        // The slice is 16 columns wide but a value has only 12, so the last four columns are zero
        // padding as well.
        if (j >= keys || c >= value_dim) return 0;
        return mlp_smoke_value(value_seed, 228ull * (k % heads) + 12 * j + c, 0.25f);
      });
  if (!value) return std::unexpected(std::move(value.error()));
  // The three tensors are joined in the order query, key, value. They all travel as run data, so
  // the initialization bytes stay empty.
  std::vector<std::uint8_t> run = std::move(*query);
  run.insert(run.end(), key->begin(), key->end());
  run.insert(run.end(), value->begin(), value->end());
  return HostInputs{{}, std::move(run)};
}

std::expected<std::string, Error> check_attention_smoke(const vez_package::Application& package,
                                                        std::span<const std::uint8_t> output) {
  const auto* query = find_binding(package.inputs, "query");
  if (!query) return std::unexpected(Error("attention package has no query binding"));
  auto partitions = query_partitions(*query);
  if (!partitions) return std::unexpected(std::move(partitions.error()));
  const std::uint32_t p = *partitions;
  const auto* result = find_binding(package.outputs, "output.0");
  if (!result) return std::unexpected(Error("attention package has no output.0 binding"));
  // The largest slice index used below is (p - 1) * heads + heads - 1, so this test keeps each
  // lookup inside the list.
  if (result->slices.size() < std::uint64_t{p} * heads) {
    return std::unexpected(Error("attention output has fewer shards than its query tiling"));
  }
  const auto reference = attention_reference();
  std::uint64_t checks = 0;
  MaximumError maximum;
  double squares = 0.0;
  for (std::uint32_t h = 0; h < heads; ++h) {
    for (std::uint32_t q = 0; q < query_rows; ++q) {
      std::uint32_t t = 0;
      // Finds the partition that holds row q. The search ends because the p parts together cover
      // all 17 rows. With p = 3, row 7 gives t = 1 and start = 6, so it is row 1 of that slice and
      // begins 4 * 16 = 64 bytes after the slice's offset.
      while (true) {
        const auto [first, count] = query_partition(query_rows, p, t);
        if (q < first + count) break;
        ++t;
      }
      const std::uint32_t start = query_partition(query_rows, p, t).first;
      const auto& slice = result->slices[std::size_t{t} * heads + h];
      for (std::uint32_t c = 0; c < value_dim; ++c) {
        const std::uint64_t at = slice.offset + 4ull * (output_row_floats * (q - start) + c);
        // The subtraction form avoids computing at + 4, which could wrap, and the first test
        // ensures that size - at does not go below zero.
        if (at > output.size() || output.size() - at < 4) {
          return std::unexpected(Error("attention output exceeds host data"));
        }
        const float expected = reference[(h * query_rows + q) * value_dim + c];
        const float error = std::fabs(read_f32(output, at) - expected);
        ++checks;
        maximum.add(error, expected);
        squares += static_cast<double>(error) * static_cast<double>(error);
      }
    }
  }
  // The loops compare 4 * 17 * 12 = 816 values, so the divisor is never 0.
  const double rms = std::sqrt(squares / static_cast<double>(checks));
  // The negated comparison is also true when rms is NaN, so NaN in the output fails the check; rms
  // > 0.003 would let it pass.
  if (maximum.above(std::bit_cast<float>(0x3C449BA6u)) || !(rms <= 0.003)) {
    return std::unexpected(Error(vez_base::format("FlashAttention numerical verification failed: checks={} maxError={:.6} "
                                                  "rmsError={:.6}",
                                                  checks, maximum.reported(), rms)));
  }
  return vez_base::format("attentionNumericalChecks={} maxError={:.6} rmsError={:.6} numericalTest=PASS\n", checks,
                          maximum.value, rms);
}

std::expected<void, Error> run_attention_smoke(const vez_package::Application& package, const ProfileRequest& profile,
                                               const WorkloadIo& io) {
  auto inputs = attention_smoke_inputs(package);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto output = io.run(inputs->initialize, inputs->run);
  if (!output) return std::unexpected(std::move(output.error()));
  // The profile is written before the numbers are checked, so a run that fails the check still
  // leaves its profile behind.
  if (auto written = write_profile(package, *output, profile.clock_hz, profile.path, io); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto line = check_attention_smoke(package, *output);
  if (!line) return std::unexpected(std::move(line.error()));
  io.print(*line);
  return {};
}

// The value expected when width inputs of 1 are each multiplied by a weight of 1 / width stored as
// f16. The rounding of the weight is kept on purpose: for width 288 the nearest f16 to 1 / 288 is
// 1820 / 524288, and 288 times that is about 0.999756, not 1.
float expected_projection_value(std::uint32_t width) {
  const float r = vez_base::round_to_f16(1.0f / static_cast<float>(width));
  return static_cast<float>(width) * r;
}

// Compares each projected output element with the one expected value. Since the input and the
// weights are uniform, the tokens are alike, the softmax weights are equal, and averaging gives
// back the projected value. Mismatches are counted per column and the first one is kept, so that
// the failure message shows where the errors lie.
std::expected<std::string, Error> check_projected_attention(const vez_package::Application& package,
                                                            std::uint32_t streams, std::uint32_t width,
                                                            std::span<const std::uint8_t> output) {
  const auto* result = find_binding(package.outputs, "output.0");
  if (!result) return std::unexpected(Error("projected attention package has no output binding"));
  auto populated = populated_slices(*result);
  if (!populated) return std::unexpected(std::move(populated.error()));
  if (*populated < streams) return std::unexpected(Error("projected attention output has no populated shards"));
  // At least one shard per stream is guaranteed by the test above; a remainder in the division is
  // ignored.
  const std::uint32_t shards = *populated / streams;
  const float expected = expected_projection_value(width);
  std::uint64_t checks = 0;
  std::uint64_t mismatches = 0;
  std::vector<std::uint64_t> by_column(projected_head_width, 0);
  std::optional<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, float>> first;
  MaximumError maximum;
  for (std::uint32_t s = 0; s < streams; ++s) {
    for (std::uint32_t d = 0; d < shards; ++d) {
      // Slices are ordered by shard first and stream second. The largest index, shards * streams -
      // 1, is below the populated count and so within the list.
      const auto& slice = result->slices[s + std::size_t{d} * streams];
      // The 729 tokens are split by the same rule as the query rows: 5 shards hold 146, 146, 146,
      // 146 and 145 rows.
      const std::uint32_t rows = query_partition(projected_tokens, shards, d).second;
      for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < projected_head_width; ++c) {
          const std::uint64_t at = slice.offset + 4ull * (std::uint64_t{projected_row_floats} * r + c);
          if (at > output.size() || output.size() - at < 4) {
            return std::unexpected(Error("projected attention output exceeds host data"));
          }
          const float observed = read_f32(output, at);
          const float error = std::fabs(observed - expected);
          ++checks;
          maximum.add(error, expected);
          if (breaks(error, 0.02f, expected)) {
            ++mismatches;
            ++by_column[c];
            // Kept once, so it is the earliest mismatch in the order stream, shard, row, column.
            if (!first) first = std::tuple{s, d, r, c, observed};
          }
        }
      }
    }
  }
  // The verdict comes from the maximum error alone; the mismatch counts only feed the message.
  if (maximum.above(0.02f)) {
    return std::unexpected(Error(vez_base::format(
        "projected attention numerical verification failed: checks={} mismatches={} expected={:.6} maximumError={:.6} "
        "firstMismatch={:?} mismatchesByColumn={:?}",
        checks, mismatches, expected, maximum.reported(), first, by_column)));
  }
  return vez_base::format("attentionNumericalChecks={} expected={:.6} maxError={:.6} numericalTest=PASS\n", checks,
                          expected, maximum.value);
}

// heads_option is the head count of this package and has nothing to do with the constant heads,
// which describes the smoke problem. The number of streams is batch * heads_option, and the model
// width is heads_option * 72, so 4 heads give a width of 288. Both products are checked for
// overflow before they are used.
std::expected<void, Error> run_projected_attention_benchmark(const vez_package::Application& package,
                                                             std::uint32_t batch, std::uint32_t heads_option,
                                                             const ProfileRequest& profile, const WorkloadIo& io,
                                                             const PlannedBindings* plan) {
  auto streams = vez_base::checked_mul(batch, heads_option);
  if (!streams) return std::unexpected(Error("attention stream overflow"));
  auto width = vez_base::checked_mul(heads_option, projected_head_width);
  if (!width) return std::unexpected(Error("attention model width overflow"));
  const auto* input = find_binding(package.inputs, "input");
  if (!input) return std::unexpected(Error("projected attention package has no input binding"));
  // 0x3C00 is 1.0 in f16, the input value that expected_projection_value assumes.
  auto run = filled_f16_binding(*input, 0x3C00, plan);
  if (!run) return std::unexpected(std::move(run.error()));
  // The weight must be rounded to f16 from the same 1 / width as in expected_projection_value, or
  // the expected number would not match what the device multiplies.
  const std::uint16_t w = vez_base::f16_bits_from_f32(1.0f / static_cast<float>(*width));
  std::vector<std::uint8_t> initialize;
  // The weights are appended in the order query, key, value and go into the initialization bytes,
  // while the input above is run data.
  for (const char* name : {"query.weight", "key.weight", "value.weight"}) {
    const auto* weight = find_binding(package.weights, name);
    if (!weight) return std::unexpected(Error(vez_base::format("projected attention package has no {} binding", name)));
    auto bytes = filled_f16_binding(*weight, w, plan);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    initialize.insert(initialize.end(), bytes->begin(), bytes->end());
  }
  auto output = io.run(initialize, *run);
  if (!output) return std::unexpected(std::move(output.error()));
  if (auto written = write_profile(package, *output, profile.clock_hz, profile.path, io); !written) {
    return std::unexpected(std::move(written.error()));
  }
  auto line = check_projected_attention(package, *streams, *width, *output);
  if (!line) return std::unexpected(std::move(line.error()));
  io.print(*line);
  return {};
}

}  // namespace tovarin
