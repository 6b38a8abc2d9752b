/*
 * Runs two small workloads with known answers, a GEMM and a two-layer MLP, and compares the
 * returned bytes with values worked out on the host. Host bytes go to io.run, the output slices
 * are walked in parallel, and a PASS line is printed only if no element failed and the number
 * checked is the expected one. Each slice fills its own tally, and the tallies are merged in slice
 * order afterwards. The input and check functions share their value formulas, so a change in one
 * needs the same change in the other.
 */
#include "tovarin/smoke_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <tuple>

#include "tovarin/binding_data.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"

namespace tovarin {
namespace {

using vez_codegen::mid::AmpOrder;
using vez_package::RegionSlice;

// Caps the mismatches kept for one slice and again those kept after merging, so a wholly wrong
// output still gives a readable message.
constexpr std::size_t record_limit = 16;
// These are the half-precision bits of -1, -0.5, 0, 0.5 and 1. The length 5 shares no factor with
// 64, so the pattern starts at another entry in the next group of 64 columns: column 64 begins at
// entry 64 mod 5 = 4.
constexpr std::array<std::uint16_t, 5> weight_pattern{0xBC00, 0xB800, 0x0000, 0x3800, 0x3C00};
constexpr std::uint32_t mlp_width = 64;

std::uint32_t elements(const RegionSlice& slice) { return static_cast<std::uint32_t>(slice.size / 2); }

// On success the pointer is never null, so callers dereference it without another test.
std::expected<const vez_package::Binding*, Error> require(const std::vector<vez_package::Binding>& bindings,
                                                          std::string_view name, std::string message) {
  const auto* binding = find_binding(bindings, name);
  if (!binding) return std::unexpected(Error(std::move(message)));
  return binding;
}

// The first buffer is taken by value so that a caller can move its growing buffer in and take it
// back without a copy.
std::vector<std::uint8_t> concatenated(std::vector<std::uint8_t> first, const std::vector<std::uint8_t>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// "output.0" whose byte length must equal the returned byte count.
std::expected<const vez_package::Binding*, Error> sized_output(const vez_package::Application& package,
                                                               std::string_view kind,
                                                               std::span<const std::uint8_t> output) {
  const auto* binding = find_binding(package.outputs, "output.0");
  if (!binding) return std::unexpected(Error(vez_base::format("{} package has no output binding", kind)));
  if (binding->slices.empty()) return std::unexpected(Error(vez_base::format("{} output has no slices", kind)));
  const std::uint64_t length = *binding_byte_length(*binding);
  // The size is settled here, before the walks read elements out of the output by position.
  if (output.size() != length) {
    return std::unexpected(Error(vez_base::format("{} returned {} bytes, expected {}", kind, output.size(), length)));
  }
  return binding;
}

// The 64 by 64 weight matrix w[i][j] of one MLP layer, as f32.
std::vector<float> mlp_weights(std::uint64_t seed) {
  // The matrix is stored row by row, with w[i][j] at i * 64 + j, and that index is also the one
  // passed to mlp_smoke_value. mlp_chain_inputs uses the same index for the weights it sends, so
  // both sides hold the same matrix.
  std::vector<float> w(mlp_width * mlp_width);
  for (std::uint32_t i = 0; i < w.size(); ++i) w[i] = f16_value(mlp_smoke_value(seed, i, 0.125f));
  return w;
}

// One MLP layer: o[j] = GeLU(F16(sum over i of w[i][j]·x[i])).
std::array<float, mlp_width> mlp_layer(const std::vector<float>& w, const std::array<float, mlp_width>& x) {
  // The sum is kept in f32 and rounded to F16 once, just before GeLU. The result itself is not
  // rounded; check_mlp_chain does that between the two layers.
  std::array<float, mlp_width> out{};
  for (std::uint32_t j = 0; j < mlp_width; ++j) {
    float acc = 0.0f;
    for (std::uint32_t i = 0; i < mlp_width; ++i) acc = acc + w[i * mlp_width + j] * x[i];
    out[j] = gelu(vez_base::round_to_f16(acc));
  }
  return out;
}

// What one output slice's walk found; merged in slice order, it is what one walk over every
// slice would have found. Neighbouring slices are walked on different threads, so each tally
// has a cache line of its own.
template <class Record>
struct alignas(64) SliceTally {
  std::uint64_t checks = 0;
  std::vector<Record> records;
};

// Adds up the checks of all slices but keeps only the first 16 records. Going in slice order makes
// the message the same however the threads were scheduled.
template <class Tally>
std::pair<std::uint64_t, decltype(Tally::records)> merged(const std::vector<Tally>& tallies) {
  std::uint64_t checks = 0;
  decltype(Tally::records) records;
  for (const auto& tally : tallies) {
    checks += tally.checks;
    for (const auto& record : tally.records) {
      if (records.size() < record_limit) records.push_back(record);
    }
  }
  return {checks, std::move(records)};
}

// Where the elements of one GEMM output slice lie in the [batch, rows, columns] result: the slice
// is a matrix of (batches · rows) by columns in the Output order, batch outermost.
struct GemmSlicePlace {
  // Starts are inclusive and ends exclusive, both in coordinates of the whole result and not of
  // the slice.
  std::uint32_t batch_start, row_start, column_start;
  std::uint32_t batch_end, row_end, column_end;  // of the data; beyond them lies padding
  std::uint32_t rows, columns;                   // stored rows per batch, stored columns
  std::uint32_t batches;

  SliceMatrix matrix() const { return {AmpOrder::Output, batches * rows, columns}; }

  struct Row {
    std::uint32_t batch, row;
  };
  // Stored row r of the slice, or nothing for a row of padding.
  std::optional<Row> row_of(std::uint32_t r) const {
    // With 4 stored rows per batch, batch_start 0 and row_start 8, stored row 6 is batch 0 + 6 / 4
    // = 1 and row 8 + 6 % 4 = 10. The stored row count must not be zero, as it divides here.
    const Row place{batch_start + r / rows, row_start + r % rows};
    if (place.batch >= batch_end || place.row >= row_end) return std::nullopt;
    return place;
  }
  // Stored column c of the slice, or nothing for a column of padding.
  std::optional<std::uint32_t> column_of(std::uint32_t c) const {
    const std::uint32_t column = column_start + c;
    if (column >= column_end) return std::nullopt;
    return column;
  }
};

// Gives one place per output slice, in slice order, so that the check can look a place up by slice
// index.
std::expected<std::vector<GemmSlicePlace>, Error> gemm_output_places(std::span<const SliceWindow> windows,
                                                                     std::size_t slices, std::uint32_t rows_per_slice,
                                                                     std::uint16_t tile_count) {
  std::vector<GemmSlicePlace> places;
  places.reserve(slices);
  // Without windows, slice k holds row k of every batch at full width: one stored row per batch,
  // rows_per_slice batches and 64 columns per tile. With 4 tiles that is 256 columns, and stored
  // row r is batch r, row k.
  if (windows.empty()) {
    const std::uint32_t columns = 64u * tile_count;
    for (std::size_t k = 0; k < slices; ++k) {
      const auto row = static_cast<std::uint32_t>(k);
      places.push_back({0, row, 0, rows_per_slice, row + 1, columns, 1, columns, rows_per_slice});
    }
    return places;
  }
  if (windows.size() != slices) {
    return std::unexpected(
        Error(vez_base::format("GEMM output has {} slices but {} shard windows", slices, windows.size())));
  }
  for (std::size_t k = 0; k < slices; ++k) {
    const SliceWindow& w = windows[k];
    // Zero stored sizes are refused because row_of divides by the stored rows, and batches times
    // rows must fit 32 bits because matrix() multiplies them in that width.
    if (w.starts.size() != 3 || w.logical_ends.size() != 3 || w.stored.size() != 3 ||
        std::find(w.stored.begin(), w.stored.end(), 0u) != w.stored.end() ||
        std::uint64_t{w.stored[0]} * w.stored[1] > UINT32_MAX) {
      return std::unexpected(Error(vez_base::format("GEMM output slice {} is not a batch of matrices", k)));
    }
    // A window lists its stored sizes as batches, rows, columns, while the place takes rows,
    // columns, batches; hence the order 1, 2, 0.
    places.push_back({w.starts[0], w.starts[1], w.starts[2], w.logical_ends[0], w.logical_ends[1],
                      w.logical_ends[2], w.stored[1], w.stored[2], w.stored[0]});
  }
  return places;
}

}  // namespace

// Makes a product whose answer can be read off the weights. Each left row holds a single 1, so
// multiplying it by the weights copies out one weight row, and check_gemm_smoke needs no
// multiplication of its own. rows_per_slice must not be zero, as it divides the element count.
std::expected<HostInputs, Error> gemm_smoke_inputs(const vez_package::Application& package, std::uint16_t tile_count,
                                                   std::uint32_t rows_per_slice) {
  auto left = require(package.inputs, "left", "GEMM package has no left input binding");
  if (!left) return std::unexpected(std::move(left.error()));
  auto right = require(package.weights, "right", "GEMM package has no right weight binding");
  if (!right) return std::unexpected(std::move(right.error()));
  const std::uint32_t rows = rows_per_slice;
  auto left_bytes = f16_host_bytes(
      **left, [&](std::uint32_t, const RegionSlice& s) { return SliceMatrix{AmpOrder::Left, rows, elements(s) / rows}; },
      [&](std::uint32_t k, std::uint32_t r, std::uint32_t c) -> std::uint16_t {
        // Slice k, row r selects inner index (k + 7r) mod 64; slice 2, row 3 selects 2 + 21 = 23.
        // The slice stands for the row within a batch and the stored row for the batch, which is
        // how the check reads them back.
        return c == (k + 7 * r) % 64 ? 0x3C00 : 0x0000;
      });
  if (!left_bytes) return std::unexpected(std::move(left_bytes.error()));
  auto right_bytes = f16_host_bytes(
      **right,
      [](std::uint32_t, const RegionSlice& s) {
        // A column of 64 two-byte elements takes 128 bytes, so the slice size gives the number of
        // columns.
        return SliceMatrix{AmpOrder::Right, 64, static_cast<std::uint32_t>(s.size / 128)};
      },
      [](std::uint32_t k, std::uint32_t r, std::uint32_t c) {
        // Slice k starts at column 64k of the whole matrix. Slice 1, row 23, column 6 is column
        // 70, and (70 + 69) mod 5 = 4 picks the value 1.
        return weight_pattern[(64ull * k + c + 3ull * r) % weight_pattern.size()];
      });
  if (!right_bytes) return std::unexpected(std::move(right_bytes.error()));
  const std::size_t left_slices = (*left)->slices.size();
  if (tile_count != left_slices || (*right)->slices.size() != left_slices) {
    return std::unexpected(Error("GEMM bindings do not cover every active tile"));
  }
  // The weights go in the initialize part and the left matrix in the run part, which
  // run_gemm_smoke hands to io.run in that order.
  return HostInputs{std::move(*right_bytes), std::move(*left_bytes)};
}

// Finds for each stored element its batch, row and column in the whole result, works out which
// weight must stand there, and compares. Padding is skipped and not counted, so the final count
// shows whether the slices really covered the result.
std::expected<std::string, Error> check_gemm_smoke(const vez_package::Application& package, std::uint16_t tile_count,
                                                   std::uint32_t rows_per_slice, std::span<const std::uint8_t> output,
                                                   std::span<const SliceWindow> output_windows) {
  auto binding = sized_output(package, "GEMM", output);
  if (!binding) return std::unexpected(std::move(binding.error()));
  const auto* left = find_binding(package.inputs, "left");
  const std::size_t slices = (*binding)->slices.size();
  if (!left || slices != left->slices.size()) {
    return std::unexpected(Error("GEMM output does not cover every logical tile"));
  }
  auto places = gemm_output_places(output_windows, slices, rows_per_slice, tile_count);
  if (!places) return std::unexpected(std::move(places.error()));
  using Record = std::tuple<std::uint16_t, std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t>;
  // The walk gives a row's elements one after another, so each slice keeps its current row's place.
  struct GemmTally : SliceTally<Record> {
    // UINT32_MAX stands for "no row yet", so the first element of a slice always looks its row up.
    std::uint32_t stored_row = UINT32_MAX;
    std::optional<std::uint64_t> selected;  // of the stored row; nothing for padding
  };
  // One tally per slice is made before the walk, so threads write to separate entries and the
  // vector does not grow under them.
  std::vector<GemmTally> tallies(slices);
  auto walked = walk_f16_slices_in_parallel(
      **binding, WalkKind::output, output.size(),
      [&](std::uint32_t k, const RegionSlice&) { return (*places)[k].matrix(); },
      [&](const F16Element& e) {
        const GemmSlicePlace& slice_place = (*places)[e.slice];
        auto& tally = tallies[e.slice];
        // The lookup runs once per stored row and not once per element. It relies on the walk
        // finishing a row before it starts the next.
        if (e.row != tally.stored_row) {
          tally.stored_row = e.row;
          const auto row = slice_place.row_of(e.row);
          // Left row t of batch g is one-hot at inner index (t + 7·g) mod 64.
          tally.selected = row ? std::optional((row->row + 7ull * row->batch) % 64) : std::nullopt;
        }
        if (!tally.selected) return;  // padding
        const auto column = slice_place.column_of(e.column);
        if (!column) return;  // padding
        // This is the formula of the right input with the selected inner index as its row: for
        // index 23 and column 70 it gives entry 139 mod 5 = 4, as sent.
        const std::uint16_t expected = weight_pattern[(*column + 3 * *tally.selected) % 5];
        const std::uint16_t observed = read_u16(output, e.position);
        ++tally.checks;
        // The bits must match exactly, since one weight times 1 plus zeros loses nothing to
        // rounding. A negative zero would therefore fail against 0x0000. Mismatches past the cap
        // are dropped, but their checks still count.
        if (expected != observed && tally.records.size() < record_limit) {
          // The record holds the stored row and column within the slice, not the place in the
          // whole result.
          tally.records.emplace_back(static_cast<std::uint16_t>(e.slice), e.row, e.column, expected, observed);
        }
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  const auto [checks, records] = merged(tallies);
  if (!records.empty()) {
    return std::unexpected(Error(vez_base::format("GEMM numerical verification failed after {} checks: {:?}", checks,
                                                  records)));
  }
  // Every left row meets every weight column: rows_per_slice rows of each of the T left slices,
  // 64 columns of each of the T weight slices.
  const std::uint64_t logical = std::uint64_t{rows_per_slice} * tile_count * 64u * tile_count;
  // Mismatches are reported before a wrong count. For 6 rows per slice and 4 tiles the count must
  // be 6 * 4 * 64 * 4 = 6144.
  if (auto complete = require_every_element_checked("GEMM", checks, logical); !complete) {
    return std::unexpected(std::move(complete.error()));
  }
  return vez_base::format("gemmNumericalChecks={} numericalTest=PASS\n", checks);
}

// Makes the inputs, runs them and checks the result, stopping at the first error; nothing is
// printed unless the check passes.
std::expected<void, Error> run_gemm_smoke(const vez_package::Application& package, std::uint16_t tile_count,
                                          std::uint32_t rows_per_slice, const WorkloadIo& io,
                                          std::span<const SliceWindow> output_windows) {
  auto inputs = gemm_smoke_inputs(package, tile_count, rows_per_slice);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto output = io.run(inputs->initialize, inputs->run);
  if (!output) return std::unexpected(std::move(output.error()));
  auto line = check_gemm_smoke(package, tile_count, rows_per_slice, *output, output_windows);
  if (!line) return std::unexpected(std::move(line.error()));
  io.print(*line);
  return {};
}

std::expected<HostInputs, Error> mlp_chain_inputs(const vez_package::Application& package) {
  const vez_package::Binding* bindings[3];
  const std::pair<const std::vector<vez_package::Binding>*, std::string_view> wanted[3] = {
      {&package.inputs, "left"}, {&package.weights, "right.0"}, {&package.weights, "right.1"}};
  // All three bindings are looked up before any bytes are made. Their order matters: entry 0 is
  // the left input, and 1 + layer picks the weights further down.
  for (int i = 0; i < 3; ++i) {
    bindings[i] = find_binding(*wanted[i].first, wanted[i].second);
    if (!bindings[i]) return std::unexpected(Error(vez_base::format("MLP package has no {} binding", wanted[i].second)));
  }
  auto left = f16_host_bytes(
      *bindings[0], [](std::uint32_t, const RegionSlice& s) { return SliceMatrix{AmpOrder::Left, 1, elements(s)}; },
      [](std::uint32_t k, std::uint32_t, std::uint32_t c) {
        // Slice k holds one row whose element c has index 64k + c, so slice 2 starts at 128. The
        // check rebuilds its x from the same index.
        return mlp_smoke_value(mlp_left_seed, c + 64ull * k, 0.5f);
      });
  if (!left) return std::unexpected(std::move(left.error()));
  std::vector<std::uint8_t> initialize;
  // The weights of layer 0 must come before those of layer 1 in the initialize bytes; each layer
  // has its own seed, so swapping them would change the answer.
  for (int layer = 0; layer < 2; ++layer) {
    const std::uint64_t seed = layer == 0 ? mlp_first_weight_seed : mlp_second_weight_seed;
    auto weight = f16_host_bytes(
        *bindings[1 + layer],
        [](std::uint32_t, const RegionSlice& s) {
          return SliceMatrix{AmpOrder::Right, 64, static_cast<std::uint32_t>(s.size / 128)};
        },
        [seed](std::uint32_t k, std::uint32_t r, std::uint32_t c) -> std::uint16_t {
          const std::uint64_t column = 64ull * k + c;
          // Only the first 64 columns of the whole matrix carry weights. Slice 0 covers columns
          // from 0 and slice 1 starts at column 64, so slices after the first are all zeros.
          return column < mlp_width ? mlp_smoke_value(seed, 64ull * r + column, 0.125f) : 0x0000;
        });
    if (!weight) return std::unexpected(std::move(weight.error()));
    initialize = concatenated(std::move(initialize), *weight);
  }
  return HostInputs{std::move(initialize), std::move(*left)};
}

// Recomputes both layers on the host for each slice and compares the first 64 output columns
// within a tolerance. Unlike the GEMM check it cannot ask for equal bits, because the reference
// ends in an unrounded f32 GeLU.
std::expected<std::string, Error> check_mlp_chain(const vez_package::Application& package, std::uint16_t tile_count,
                                                  std::span<const std::uint8_t> output) {
  auto binding = sized_output(package, "MLP", output);
  if (!binding) return std::unexpected(std::move(binding.error()));
  if ((*binding)->slices.size() != tile_count) {
    return std::unexpected(Error("MLP output does not cover every logical tile"));
  }
  const auto w0 = mlp_weights(mlp_first_weight_seed);
  const auto w1 = mlp_weights(mlp_second_weight_seed);
  using Record = std::tuple<std::uint16_t, std::uint32_t, float, float, float>;
  std::vector<SliceTally<Record>> tallies((*binding)->slices.size());
  std::vector<MaximumError> maxima((*binding)->slices.size());
  // The reference row of a slice is worked out at its first checked element and reused for the
  // others, which saves running both layers again for each column.
  std::vector<std::optional<std::array<float, mlp_width>>> references((*binding)->slices.size());
  auto walked = walk_f16_slices_in_parallel(
      **binding, WalkKind::output, output.size(),
      [](std::uint32_t, const RegionSlice& s) { return SliceMatrix{AmpOrder::Left, 1, elements(s)}; },
      [&](const F16Element& e) {
        // Columns from 64 on come from the zero weights; they are neither compared nor counted.
        if (e.column >= mlp_width) return;
        auto& reference = references[e.slice];
        if (!reference) {
          std::array<float, mlp_width> x{};
          for (std::uint32_t i = 0; i < mlp_width; ++i) {
            x[i] = f16_value(mlp_smoke_value(mlp_left_seed, 64ull * e.slice + i, 0.5f));
          }
          auto hidden = mlp_layer(w0, x);
          // The hidden values are rounded to F16 before they feed the second layer, while the
          // second layer's result stays in f32 as the reference.
          for (auto& h : hidden) h = vez_base::round_to_f16(h);
          reference = mlp_layer(w1, hidden);
        }
        const float expected = (*reference)[e.column];
        const float observed = f16_value(read_u16(output, e.position));
        const float error = std::fabs(observed - expected);
        auto& tally = tallies[e.slice];
        ++tally.checks;
        // The error is noted whether or not it breaks the tolerance, so the PASS line can report
        // the largest one seen.
        maxima[e.slice].add(error, expected);
        if (breaks(error, 0.02f, expected) && tally.records.size() < record_limit) {
          tally.records.emplace_back(static_cast<std::uint16_t>(e.slice), e.column, expected, observed, error);
        }
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  const auto [checks, records] = merged(tallies);
  MaximumError maximum;
  for (const auto& m : maxima) {
    // The NaN flag is carried apart from the value because comparisons with NaN are false, so
    // taking the maximum alone could lose it.
    maximum.value = std::max(maximum.value, m.value);
    maximum.nan_seen = maximum.nan_seen || m.nan_seen;
  }
  if (!records.empty()) {
    return std::unexpected(
        Error(vez_base::format("MLP numerical verification failed after {} checks: {:?}", checks, records)));
  }
  // One row of 64 elements is expected per tile, so 4 tiles must give 256 checks.
  if (auto complete = require_every_element_checked("MLP", checks, std::uint64_t{mlp_width} * tile_count); !complete) {
    return std::unexpected(std::move(complete.error()));
  }
  return vez_base::format("mlpNumericalChecks={} maximumAbsoluteError={:.6} numericalTest=PASS\n", checks,
                          maximum.reported());
}

// Follows the same steps as run_gemm_smoke and likewise prints only after the check has passed.
std::expected<void, Error> run_mlp_chain(const vez_package::Application& package, std::uint16_t tile_count,
                                         const WorkloadIo& io) {
  auto inputs = mlp_chain_inputs(package);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  auto output = io.run(inputs->initialize, inputs->run);
  if (!output) return std::unexpected(std::move(output.error()));
  auto line = check_mlp_chain(package, tile_count, *output);
  if (!line) return std::unexpected(std::move(line.error()));
  io.print(*line);
  return {};
}

}  // namespace tovarin
