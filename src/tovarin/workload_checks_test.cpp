// The workload checks on small packages, with a host "card" that computes each workload from the
// bytes it is given, decoding and encoding every slice through the storage order's own index
// function (not the check's coordinate walk).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "tovarin/attention_checks.hpp"
#include "tovarin/benchmarks.hpp"
#include "tovarin/binding_data.hpp"
#include "tovarin/smoke_checks.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"

namespace tovarin {
namespace {

using vez_codegen::mid::AmpOrder;
using vez_package::Binding;
using Bytes = std::vector<std::uint8_t>;

// Slices of `bytes_each` bytes back to back, one per tile from 0.
Binding binding(std::string name, std::size_t slices, std::uint64_t bytes_each) {
  // Offsets start at 0 within this binding, so code that finds several bindings in one host buffer
  // adds the length of those before it. For example, four slices of 128 bytes get the offsets 0,
  // 128, 256 and 384. The shared address plays no part in the host card, which reads and writes
  // slices by offset.
  Binding b{.name = std::move(name)};
  for (std::size_t k = 0; k < slices; ++k) {
    b.slices.push_back({.tile = static_cast<std::uint32_t>(k), .address = 0x50000, .offset = k * bytes_each,
                        .size = bytes_each});
  }
  return b;
}

// The layout function counts elements from the start of the slice, so its result is scaled by the
// element width and moved by the slice's offset. Index 5 of F16 elements in a slice at offset 128
// gives byte 128 + 5 · 2 = 138.
std::uint64_t element_at(const vez_package::RegionSlice& slice, AmpOrder order, std::uint32_t rows,
                         std::uint32_t columns, std::uint32_t r, std::uint32_t c, std::uint32_t width) {
  auto index = vez_codegen::storage::amp_matrix_index(order, vez_codegen::mid::Precision::F16, rows, columns, r, c);
  EXPECT_TRUE(index);
  return slice.offset + std::uint64_t{*index} * width;
}

float f16_at(const Bytes& bytes, std::uint64_t at) { return f16_value(read_u16(bytes, at)); }
// Stores the low byte first, the order in which f16_at reads it back: 1.0 has the bits 0x3C00 and
// is stored as 00 3C.
void put_f16(Bytes& bytes, std::uint64_t at, float value) {
  const std::uint16_t bits = vez_base::f16_bits_from_f32(value);
  bytes[at] = static_cast<std::uint8_t>(bits);
  bytes[at + 1] = static_cast<std::uint8_t>(bits >> 8);
}
// Writes the bits unrounded, low byte first: 1.0 is 0x3F800000 and becomes 00 00 80 3F.
void put_f32(Bytes& bytes, std::uint64_t at, float value) {
  const auto word = std::bit_cast<std::uint32_t>(value);
  for (int b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(word >> (8 * b));
}

// Collects what a workload run leaves behind. The run count tells a test whether a fault was found
// before the card was started or in the bytes it returned.
struct Printed {
  std::string text;
  std::size_t runs = 0;
};

// The callbacks keep a reference to the Printed object, so it must outlive the returned
// WorkloadIo. The card itself is copied in, but whatever it captures by reference must stay alive
// too. The spans are copied into vectors because the compute functions take whole byte vectors.
WorkloadIo io_of(Printed& printed, std::function<Bytes(const Bytes& initialize, const Bytes& run)> card) {
  return WorkloadIo{[&printed, card](std::span<const std::uint8_t> initialize, std::span<const std::uint8_t> run)
                        -> std::expected<Bytes, Error> {
                      // Counted before the card computes, so a run whose output is later refused
                      // still counts.
                      ++printed.runs;
                      return card(Bytes(initialize.begin(), initialize.end()), Bytes(run.begin(), run.end()));
                    },
                    [&printed](const std::string& line) { printed.text += line; }};
}

// Maps success to an empty string, so a test can compare one string for both outcomes and a
// failure shows the full report.
std::string error_of(const std::expected<void, Error>& result) { return result ? "" : result.error().report(); }

// ---- GEMM smoke -------------------------------------------------------------------------------

struct GemmPackage {
  std::uint16_t tiles;
  std::uint32_t rows;  // per left slice
  vez_package::Application package;

  // Sizes follow from two bytes per F16 element: a left slice is r × 64, a right slice 64 × 64,
  // and an output slice r × 64t. With four tiles and one row that is 128, 8192 and 512 bytes per
  // slice, so the whole output is 2048 bytes.
  GemmPackage(std::uint16_t t, std::uint32_t r) : tiles(t), rows(r) {
    package.inputs.push_back(binding("left", t, 2ull * r * 64));
    package.weights.push_back(binding("right", t, 2ull * 64 * 64));
    package.outputs.push_back(binding("output.0", t, 2ull * r * 64 * t));
  }

  // out[k][r][c] = sum over i of left_k[r][i] · right[i][c], the right matrix's column block j in slice j.
  // Output slice k holds left row k over every column, or with `column_split` column block k of
  // every row (batch-major rows), the layout of a one-row grid of output tiles.
  Bytes compute(const Bytes& right, const Bytes& left, bool column_split = false) const {
    const auto& L = package.inputs[0].slices;
    const auto& W = package.weights[0].slices;
    const auto& O = package.outputs[0].slices;
    Bytes out(*binding_byte_length(package.outputs[0]), 0);
    // Here k is the left slice, r a row inside it and c a column of the full result, 64 per tile.
    for (std::uint32_t k = 0; k < tiles; ++k) {
      for (std::uint32_t r = 0; r < rows; ++r) {
        for (std::uint32_t c = 0; c < 64u * tiles; ++c) {
          // Float accumulation is exact for the smoke inputs: a one-hot left row leaves one
          // nonzero product, so the sum is that weight itself and can be compared bit for bit.
          float acc = 0;
          for (std::uint32_t i = 0; i < 64; ++i) {
            // Each right slice holds 64 neighbouring columns of the weight matrix. Column 130 is
            // found in slice 2 at its local column 2.
            acc += f16_at(left, element_at(L[k], AmpOrder::Left, rows, 64, r, i, 2)) *
                   f16_at(right, element_at(W[c / 64], AmpOrder::Right, 64, 64, i, c % 64, 2));
          }
          // Both layouts give a slice the same byte size, so size alone cannot tell them apart. In
          // the column split, the local row is the batch row times the tile count plus the left
          // slice: with four tiles, r = 1 and k = 2 land in row 6.
          const auto at = column_split
                              ? element_at(O[c / 64], AmpOrder::Output, rows * tiles, 64, r * tiles + k, c % 64, 2)
                              : element_at(O[k], AmpOrder::Output, rows, 64u * tiles, r, c, 2);
          put_f16(out, at, acc);
        }
      }
    }
    return out;
  }
};

TEST(GemmSmoke, OneHotRowsSelectOneWeightPerElement) {
  // One row per slice is the plain smoke workload, and three rows the batched one.
  for (std::uint32_t rows : {1u, 3u}) {
    GemmPackage g(4, rows);
    auto inputs = gemm_smoke_inputs(g.package, g.tiles, rows);
    ASSERT_TRUE(inputs) << inputs.error().report();
    const auto& left = g.package.inputs[0].slices;
    // Finds the column of the 1.0 in row r of left slice k, read from the generated run bytes
    // through the storage order.
    auto one_at = [&](std::uint32_t k, std::uint32_t r) {
      for (std::uint32_t c = 0; c < 64; ++c) {
        if (f16_at(inputs->run, element_at(left[k], AmpOrder::Left, rows, 64, r, c, 2)) == 1.0f) return c;
      }
      // No column can be 99, so a row without a 1.0 fails the comparisons below instead of looking
      // like column 0.
      return 99u;
    };
    // The expected positions show the pattern that picks the weights: the hot column moves by 1
    // from slice 0 to slice 1 and by 7 from one row to the next.
    EXPECT_EQ(one_at(0, 0), 0u);
    EXPECT_EQ(one_at(1, 0), 1u);
    if (rows == 3) {
      EXPECT_EQ(one_at(0, 1), 7u);
      EXPECT_EQ(one_at(0, 2), 14u);
    }
    Printed printed;
    // The initialize bytes carry the right weights and the run bytes the left operand, which is
    // the argument order of compute.
    auto result = run_gemm_smoke(g.package, g.tiles, rows, io_of(printed, [&](const Bytes& i, const Bytes& r) {
                                   return g.compute(i, r);
                                 }));
    EXPECT_EQ(error_of(result), "");
    // The count covers the full output: 4 slices × rows × 256 columns, so 1024 checks for one row
    // and 3072 for three.
    EXPECT_EQ(printed.text, vez_base::format("gemmNumericalChecks={} numericalTest=PASS\n", 4 * rows * 256));
  }
}

// Slices of the same size hold different parts of the result under another plan: the shard
// windows say which, and a column-split output read as rows fails although every value is right.
TEST(GemmSmoke, ColumnSplitOutputIsReadThroughItsShardWindows) {
  for (std::uint32_t rows : {1u, 3u}) {
    SCOPED_TRACE(rows);
    GemmPackage g(4, rows);
    std::vector<SliceWindow> windows;
    for (std::uint32_t j = 0; j < g.tiles; ++j) {
      // In these windows the first dimension is the row inside a left slice, the second the left
      // slice and the third the result column. Window 2 covers columns 128 to 191 of all rows; the
      // ends are exclusive. The layout matches what compute writes with column_split set.
      windows.push_back(
          {.starts = {0, 0, 64 * j}, .logical_ends = {rows, g.tiles, 64 * j + 64}, .stored = {rows, g.tiles, 64}});
    }
    auto inputs = gemm_smoke_inputs(g.package, g.tiles, rows);
    ASSERT_TRUE(inputs);
    const Bytes output = g.compute(inputs->initialize, inputs->run, true);
    // Without windows the check assumes the row split, so correct bytes in the other layout must
    // fail. This shows that the pass below depends on the windows.
    EXPECT_FALSE(check_gemm_smoke(g.package, g.tiles, rows, output));
    auto line = check_gemm_smoke(g.package, g.tiles, rows, output, windows);
    ASSERT_TRUE(line) << line.error().report();
    EXPECT_EQ(*line, vez_base::format("gemmNumericalChecks={} numericalTest=PASS\n", 4 * rows * 256));

    // A wrong value is reported at its slice-local place: slice 2, row 1 (left row 1), column 5.
    Bytes broken = output;
    // Local column 5 of slice 2 is result column 2 · 64 + 5 = 133, but the message must give the
    // local numbers.
    const auto at = element_at(g.package.outputs[0].slices[2], AmpOrder::Output, rows * 4, 64, 1, 5, 2);
    // Writing 1.0 unless the element already holds 1.0, and -1.0 in that case, changes the bits
    // whatever weight was selected.
    put_f16(broken, at, f16_at(broken, at) == 1.0f ? -1.0f : 1.0f);
    auto failed = check_gemm_smoke(g.package, g.tiles, rows, broken, windows);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message().find("checks: [(2, 1, 5, "), std::string::npos) << failed.error().message();

    // Three windows can no longer be paired with four slices, so the same correct output is now
    // refused by count.
    windows.pop_back();
    EXPECT_EQ(check_gemm_smoke(g.package, g.tiles, rows, output, windows).error().message(),
              "GEMM output has 4 slices but 3 shard windows");
  }
}

TEST(GemmSmoke, MismatchesCompareBitsAndListTheFirstSixteen) {
  GemmPackage g(4, 1);
  auto inputs = gemm_smoke_inputs(g.package, g.tiles, 1);
  ASSERT_TRUE(inputs);
  Bytes output = g.compute(inputs->initialize, inputs->run);
  // Slice 0 element (0, 0) selects W[0] = -1.0; make it 0.0. Every 0.0 of slice 3 becomes -0.0.
  put_f16(output, element_at(g.package.outputs[0].slices[0], AmpOrder::Output, 1, 256, 0, 0, 2), 0.0f);
  // Counts the changed zeros, so that the test can prove below that the list of mismatches had
  // more entries than it shows.
  std::size_t negated = 0;
  for (std::uint32_t c = 0; c < 256; ++c) {
    const auto at = element_at(g.package.outputs[0].slices[3], AmpOrder::Output, 1, 256, 0, c, 2);
    // As floats -0.0 and 0.0 compare equal, so a check by value would miss this change; the bits
    // 0x8000 and 0x0000 differ.
    if (read_u16(output, at) == 0) put_f16(output, at, -0.0f), ++negated;
  }
  // More than sixteen changed zeros in slice 3 alone are needed, or the limit on the list would
  // not be reached.
  ASSERT_GT(negated, 16u);
  auto line = check_gemm_smoke(g.package, g.tiles, 1, output);
  ASSERT_FALSE(line);
  const std::string& message = line.error().message();
  // An entry is slice, row, column, expected bits and actual bits. The first is 48128, which is
  // 0xBC00 or -1.0, against 0. Slices 1 and 2 are untouched, so the second entry comes from slice
  // 3. All 1024 elements are still compared after the first mismatch.
  EXPECT_TRUE(message.starts_with("GEMM numerical verification failed after 1024 checks: [(0, 0, 0, 48128, 0), "
                                  "(3, 0, "))
      << message;
  // Expected 0.0 and found -0.0, whose bits 0x8000 print as 32768.
  EXPECT_NE(message.find(", 0, 32768)"), std::string::npos);
  // Each entry opens one parenthesis, so counting them counts the entries listed.
  EXPECT_EQ(std::count(message.begin(), message.end(), '('), 16);
}

TEST(GemmSmoke, ShapeFaultsEndBeforeOrAfterTheRun) {
  GemmPackage g(4, 1);
  Printed printed;
  // Adds one byte to a correct result, so the length is the sole thing wrong with it.
  auto card = [&](const Bytes& i, const Bytes& r) {
    Bytes out = g.compute(i, r);
    out.push_back(0);
    return out;
  };
  // The length can be judged only after the card has answered, hence one run.
  EXPECT_EQ(error_of(run_gemm_smoke(g.package, g.tiles, 1, io_of(printed, card))), "GEMM returned 2049 bytes, expected 2048");
  EXPECT_EQ(printed.runs, 1u);
  // A fifth left slice on tile 4 does not fit a package of four tiles. The slice lies directly
  // behind the four of 128 bytes.
  g.package.inputs[0].slices.push_back({.tile = 4, .offset = 4 * 128, .size = 128});
  EXPECT_EQ(error_of(run_gemm_smoke(g.package, g.tiles, 1, io_of(printed, card))),
            "GEMM bindings do not cover every active tile");
  // The count has not moved, so this fault was found before the card was started.
  EXPECT_EQ(printed.runs, 1u);
  g.package.inputs[0].slices.back().size = 100;  // 50 elements: not whole 16-element groups
  EXPECT_FALSE(gemm_smoke_inputs(g.package, g.tiles, 1));
  // The left binding is still malformed at this point, yet the message expected below is the one
  // about the missing weights.
  g.package.weights.clear();
  EXPECT_EQ(error_of(run_gemm_smoke(g.package, g.tiles, 1, io_of(printed, card))),
            "GEMM package has no right weight binding");
}

// A crafted package whose output slices hold nothing, or less than the output, compares too few
// elements: the check fails although every element it compared was right.
TEST(SmokeChecks, AnOutputWithEmptySlicesFailsItsCheck) {
  // The fixed seed makes the trials repeat from run to run with the same standard library.
  std::mt19937 random(23);
  for (int trial = 0; trial < 6; ++trial) {
    const auto tiles = static_cast<std::uint16_t>(std::uniform_int_distribution(2, 5)(random));
    const std::uint32_t rows = trial % 2 == 0 ? 1 : 3;
    GemmPackage g(tiles, rows);
    // The correct output is computed before any slice is emptied, because compute places elements
    // by the package's offsets and sizes its buffer from the binding.
    const Bytes full_output = [&] {
      auto inputs = gemm_smoke_inputs(g.package, g.tiles, rows);
      EXPECT_TRUE(inputs);
      return g.compute(inputs->initialize, inputs->run);
    }();
    // Empty a random nonempty set of slices (all of them in the first trial).
    std::size_t emptied = 0;
    for (auto& slice : g.package.outputs[0].slices) {
      // The condition on emptied holds at the first slice, so that slice is emptied in each trial
      // and the set cannot be empty. The other slices follow the random draw, except in the first
      // trial.
      if (trial == 0 || std::bernoulli_distribution(0.5)(random) || emptied == 0) slice.size = 0, ++emptied;
    }
    if (std::all_of(g.package.outputs[0].slices.begin(), g.package.outputs[0].slices.end(),
                    [](const auto& s) { return s.size == 0; })) {
      // With the offsets at 0 as well, the binding spans no bytes and the check has to deal with
      // an empty output.
      for (auto& slice : g.package.outputs[0].slices) slice.offset = 0;
    }
    Bytes output = full_output;
    // Emptying the last slice shortens the binding. The output is cut to match, so the run fails
    // on the number of compared elements and not on its byte length.
    output.resize(*binding_byte_length(g.package.outputs[0]));
    Printed printed;
    const std::uint64_t logical = std::uint64_t{rows} * tiles * 64 * tiles;
    // Each slice holds an equal share of the result. With 4 tiles and 3 rows there are 3072
    // elements, 768 per slice, so one emptied slice leaves 2304 to compare.
    const std::uint64_t checked = logical / tiles * (tiles - emptied);
    EXPECT_EQ(error_of(run_gemm_smoke(g.package, g.tiles, rows, io_of(printed, [&](const Bytes&, const Bytes&) {
                                        return output;
                                      }))),
              vez_base::format("GEMM numerical verification checked {} elements of an output with {} logical elements",
                               checked, logical));
    // The PASS line must not be printed when the count falls short.
    EXPECT_EQ(printed.text, "");
  }
}

// ---- MLP smoke --------------------------------------------------------------------------------

struct MlpPackage {
  std::uint16_t tiles = 2;
  std::uint32_t out_columns;
  vez_package::Application package;

  // Each tile holds one row of 64 F16 values as its left slice, and both weight matrices are 64 ×
  // 64 on a single tile. The output row may be wider than 64; the extra columns are padding, which
  // the check has to ignore.
  explicit MlpPackage(std::uint32_t columns) : out_columns(columns) {
    package.inputs.push_back(binding("left", tiles, 128));
    package.weights.push_back(binding("right.0", 1, 8192));
    package.weights.push_back(binding("right.1", 1, 8192));
    package.outputs.push_back(binding("output.0", tiles, 2ull * columns));
  }

  // Each layer in double, rounded to F16 after each GEMM like the card.
  Bytes compute(const Bytes& weights, const Bytes& left) const {
    Bytes out(*binding_byte_length(package.outputs[0]), 0);
    // The two weight bindings lie one after the other in the initialize bytes and slice offsets
    // restart in each, so layer 1 begins at byte 8192.
    auto w = [&](int layer, std::uint32_t i, std::uint32_t j) {
      return f16_at(weights, 8192ull * layer +
                                 element_at(package.weights[layer].slices[0], AmpOrder::Right, 64, 64, i, j, 2));
    };
    for (std::uint32_t k = 0; k < tiles; ++k) {
      std::vector<float> x(64);
      for (std::uint32_t i = 0; i < 64; ++i) {
        x[i] = f16_at(left, element_at(package.inputs[0].slices[k], AmpOrder::Left, 1, 64, 0, i, 2));
      }
      // The output of one layer becomes the input of the next, so rounding in layer 0 carries into
      // layer 1. That is why the order of the steps matters as much as the formula.
      for (int layer = 0; layer < 2; ++layer) {
        std::vector<float> y(64);
        for (std::uint32_t j = 0; j < 64; ++j) {
          double acc = 0;
          for (std::uint32_t i = 0; i < 64; ++i) acc += double{w(layer, i, j)} * x[i];
          // The sum is rounded before GeLU sees it and the GeLU result is rounded once more.
          // Leaving out the inner rounding would feed GeLU a value that F16 cannot hold.
          y[j] = vez_base::round_to_f16(gelu(vez_base::round_to_f16(static_cast<float>(acc))));
        }
        x = y;
      }
      for (std::uint32_t j = 0; j < out_columns; ++j) {
        // Padding columns get 7.0 instead of zero, so a check that counted them would report large
        // errors.
        put_f16(out, element_at(package.outputs[0].slices[k], AmpOrder::Left, 1, out_columns, 0, j, 2),
                j < 64 ? x[j] : 7.0f);
      }
    }
    return out;
  }
};

TEST(MlpSmoke, HostChainPassesAndExtraColumnsAreNotCounted) {
  // The second width doubles the stored row but not the 64 columns that carry results.
  for (std::uint32_t columns : {64u, 128u}) {
    MlpPackage m(columns);
    Printed printed;
    auto result = run_mlp_chain(m.package, m.tiles, io_of(printed, [&](const Bytes& i, const Bytes& r) {
                                  return m.compute(i, r);
                                }));
    EXPECT_EQ(error_of(result), "");
    // 2 tiles × 64 columns give 128 checks for both widths; the wider output must not raise the
    // number.
    EXPECT_TRUE(printed.text.starts_with("mlpNumericalChecks=128 maximumAbsoluteError=0.00")) << printed.text;
    EXPECT_TRUE(printed.text.ends_with(" numericalTest=PASS\n"));
  }
}

TEST(MlpSmoke, AnOutputSliceWithoutDataFailsTheCheck) {
  MlpPackage m(64);
  auto inputs = mlp_chain_inputs(m.package);
  ASSERT_TRUE(inputs);
  const Bytes output = m.compute(inputs->initialize, inputs->run);
  // Slice 1 keeps its offset of 128 and its data, so the output is still 256 bytes long and one of
  // the two rows goes unchecked.
  m.package.outputs[0].slices[0].size = 0;
  auto line = check_mlp_chain(m.package, m.tiles, Bytes(output.begin(), output.begin() + 256));
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().message(),
            "MLP numerical verification checked 64 elements of an output with 128 logical elements");
}

TEST(MlpSmoke, ANanOutputIsAMismatch) {
  MlpPackage m(64);
  auto inputs = mlp_chain_inputs(m.package);
  ASSERT_TRUE(inputs);
  Bytes output = m.compute(inputs->initialize, inputs->run);
  // Column 5 of the second slice, the place that the message must name.
  const auto at = element_at(m.package.outputs[0].slices[1], AmpOrder::Left, 1, 64, 0, 5, 2);
  // Saved before the element is overwritten, as the test later compares it with the host value in
  // the message.
  const float expected = f16_at(output, at);
  // Comparisons with NaN are false, so a check that merely asks whether the error exceeds a limit
  // would let this element pass.
  output[at] = 0x00, output[at + 1] = 0x7E;  // a quiet NaN
  auto line = check_mlp_chain(m.package, m.tiles, output);
  ASSERT_FALSE(line);
  // The host value printed is the reference, within F16 rounding of the card's.
  const std::string& message = line.error().message();
  // An entry holds slice, column, host value, card value and error; the last two are NaN here.
  EXPECT_TRUE(message.starts_with("MLP numerical verification failed after 128 checks: [(1, 5, ")) << message;
  EXPECT_TRUE(message.ends_with(", NaN, NaN)]")) << message;
  // The searched text is 8 characters long, so the number parsed starts right behind it, at the
  // host value, and ends at the next comma.
  EXPECT_LT(std::fabs(std::stof(message.substr(message.find("[(1, 5, ") + 8)) - expected), 0.01f);
}

// ---- attention smoke --------------------------------------------------------------------------

struct AttentionPackage {
  std::uint32_t partitions = 2;
  vez_package::Application package;

  AttentionPackage() {
    Binding query{.name = "query"};
    Binding output{.name = "output.0"};
    // The partitions differ in length, so offsets are summed up by hand here instead of using the
    // helper for equal slices.
    std::uint64_t q_offset = 0;
    std::uint64_t o_offset = 0;
    // Slices run through the four heads of partition 0 and then those of partition 1: slice 6 is
    // head 2 of partition 1.
    for (std::uint32_t k = 0; k < 4 * partitions; ++k) {
      const std::uint32_t rows = query_partition(17, partitions, k / 4).second;
      // A row has 16 stored elements, F16 in the query and F32 in the output. Nine rows take 288
      // bytes in the query and 576 in the output, eight rows 256 and 512.
      query.slices.push_back({.tile = k, .offset = q_offset, .size = 2ull * rows * 16});
      output.slices.push_back({.tile = k, .offset = o_offset, .size = 4ull * rows * 16});
      q_offset += 2ull * rows * 16;
      o_offset += 4ull * rows * 16;
    }
    package.inputs = {query, binding("key", 4, 2048), binding("value", 4, 2048)};
    package.outputs = {output};
  }

  // Softmax attention in double, from the decoded query, key and value bytes.
  Bytes compute(const Bytes& run) const {
    const auto& [query, key, value] = std::tie(package.inputs[0], package.inputs[1], package.inputs[2]);
    // The three inputs share the run buffer in package order. The query takes 4 · 17 · 32 = 2176
    // bytes, so keys start at 2176 and values at 2176 + 4 · 2048 = 10368.
    const std::uint64_t key_base = *binding_byte_length(query);
    const std::uint64_t value_base = key_base + *binding_byte_length(key);
    Bytes out(*binding_byte_length(package.outputs[0]), 0);
    for (std::uint32_t k = 0; k < 4 * partitions; ++k) {
      // A head's keys and values are stored once and used by both of its query partitions, so they
      // are looked up by head while the query is looked up by slice.
      const std::uint32_t h = k % 4;
      const auto [start, rows] = query_partition(17, partitions, k / 4);
      for (std::uint32_t r = 0; r < rows; ++r) {
        // There are 19 keys although 64 rows are stored; the other rows are padding and must not
        // enter the softmax.
        std::vector<double> s(19);
        for (std::uint32_t j = 0; j < 19; ++j) {
          for (std::uint32_t d = 0; d < 16; ++d) {
            s[j] += double{f16_at(run, element_at(query.slices[k], AmpOrder::Left, rows, 16, r, d, 2))} *
                    f16_at(run, key_base + element_at(key.slices[h], AmpOrder::TransposedRight, 64, 16, j, d, 2));
          }
          // Scaling by one over the square root of the head width: 1 / √16 = 0.25.
          s[j] *= 0.25;
        }
        // Subtracting the largest score makes the largest exponent 0, so exp cannot overflow. The
        // factor cancels between numerator and sum, leaving the weights unchanged.
        const double m = *std::max_element(s.begin(), s.end());
        double sum = 0;
        for (double v : s) sum += std::exp(v - m);
        // Values are 12 wide but rows are stored 16 wide, so columns 12 to 15 keep their zeros.
        for (std::uint32_t c = 0; c < 12; ++c) {
          double acc = 0;
          for (std::uint32_t j = 0; j < 19; ++j) {
            acc += std::exp(s[j] - m) / sum *
                   f16_at(run, value_base + element_at(value.slices[h], AmpOrder::RightBlocked(64), 64, 16, j, c, 2));
          }
          // The output is in plain row order: row 1, column 2 lies 4 · (16 + 2) = 72 bytes into
          // the slice.
          put_f32(out, package.outputs[0].slices[k].offset + 4ull * (16 * r + c), static_cast<float>(acc));
        }
      }
      (void)start;
    }
    return out;
  }
};

TEST(AttentionSmoke, PartitionsSplitTheQueryRowsLongestFirst) {
  // The pair is the first row and the row count. 17 rows in two parts give 9 and 8, so the second
  // part starts at row 9.
  EXPECT_EQ(query_partition(17, 2, 0), std::pair(0u, 9u));
  EXPECT_EQ(query_partition(17, 2, 1), std::pair(9u, 8u));
  EXPECT_EQ(query_partition(729, 2, 1), std::pair(365u, 364u));
}

TEST(AttentionSmoke, HostAttentionPassesAndLargeOrNanErrorsFail) {
  AttentionPackage a;
  auto inputs = attention_smoke_inputs(a.package);
  ASSERT_TRUE(inputs) << inputs.error().report();
  const Bytes good = a.compute(inputs->run);
  auto line = check_attention_smoke(a.package, good);
  ASSERT_TRUE(line) << line.error().report();
  // 4 heads × 17 query rows × 12 value columns are 816 checks, without the padding.
  EXPECT_TRUE(line->starts_with("attentionNumericalChecks=816 maxError=0.0000")) << *line;
  EXPECT_TRUE(line->ends_with(" numericalTest=PASS\n"));

  // 61 values off by 0.011: the maximum passes, the rms (0.003007) does not.
  Bytes off = good;
  // The errors are spread over the 8 slices, one row further after each round. The last, i = 60,
  // falls in slice 4 at row 7, and the shortest partition has 8 rows, so the 61 places exist and
  // are distinct.
  for (std::uint32_t i = 0; i < 61; ++i) {
    const std::uint64_t at = a.package.outputs[0].slices[i % 8].offset + 4ull * (16 * (i / 8) + 0);
    put_f32(off, at, read_f32(off, at) + 0.011f);
  }
  auto failed = check_attention_smoke(a.package, off);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with(
      "FlashAttention numerical verification failed: checks=816 maxError=0.0110"))
      << failed.error().message();
  // The root mean square is 0.011 · √(61 / 816) ≈ 0.0030, so this case fails on the average error
  // over many small deviations.
  EXPECT_NE(failed.error().message().find(" rmsError=0.0030"), std::string::npos);

  Bytes nan = good;
  // One NaN must reach both figures. A maximum kept by plain comparison would drop it and report
  // the small error of the other elements.
  put_f32(nan, a.package.outputs[0].slices[2].offset, NAN);
  auto nan_failed = check_attention_smoke(a.package, nan);
  ASSERT_FALSE(nan_failed);
  EXPECT_EQ(nan_failed.error().message(), "FlashAttention numerical verification failed: checks=816 maxError=NaN rmsError=NaN");
}

TEST(AttentionSmoke, QueryTilingFaults) {
  AttentionPackage a;
  auto three = a.package;
  // Three slices cannot give each of the four heads a shard, so not even one query partition is
  // complete.
  three.inputs[0].slices.resize(3);
  EXPECT_EQ(attention_smoke_inputs(three).error().message(), "attention query has no populated shards");
  auto short_output = a.package;
  // Seven output slices remain for eight query shards. They span 3840 bytes, so the 4096 supplied
  // are enough and the shard count is what fails.
  short_output.outputs[0].slices.pop_back();
  EXPECT_EQ(check_attention_smoke(short_output, Bytes(4096)).error().message(),
            "attention output has fewer shards than its query tiling");
  auto no_value = a.package;
  // The value binding is the last of the three inputs, so the query and key are still there.
  no_value.inputs.pop_back();
  EXPECT_EQ(attention_smoke_inputs(no_value).error().message(), "attention package has no value binding");
}

// ---- projected attention ----------------------------------------------------------------------

TEST(ProjectedAttention, ConstantOutputAndMismatchReport) {
  // The weight is rounded to F16 before it is multiplied, so the expected result is not exactly 1.
  EXPECT_EQ(expected_projection_value(1152), 1152.0f * vez_base::round_to_f16(1.0f / 1152.0f));
  vez_package::Application package;
  // Two streams (batch 2, one head of width 72), two shards each: 365 and 364 token rows.
  Binding output{.name = "output.0"};
  std::uint64_t offset = 0;
  for (std::uint32_t i = 0; i < 4; ++i) {
    // The first two slices are the first shards of streams 0 and 1, and the next two their second
    // shards. Both streams thus have 365 + 364 = 729 rows.
    const std::uint32_t rows = i < 2 ? 365 : 364;
    // The 72 columns are stored as 80 F32 values, so a 365-row slice takes 116800 bytes.
    output.slices.push_back({.tile = i, .offset = offset, .size = 4ull * rows * 80});
    offset += 4ull * rows * 80;
  }
  package.outputs = {output};
  package.inputs = {binding("input", 2, 128)};
  package.weights = {binding("query.weight", 1, 64), binding("key.weight", 1, 64), binding("value.weight", 1, 64)};
  const float e = expected_projection_value(72);
  Bytes good(offset, 0);
  // The padding is filled too, so the number of checks below is what shows that it is left out.
  for (std::uint64_t at = 0; at < offset; at += 4) put_f32(good, at, e);
  Printed printed;
  std::uint16_t weight_bits = 0;
  auto result = run_projected_attention_benchmark(package, 2, 1, {1'500'000'000, std::nullopt},
                                                  io_of(printed, [&](const Bytes& initialize, const Bytes&) {
                                                    // Three weight bindings of 64 bytes make up the
                                                    // initialize data.
                                                    EXPECT_EQ(initialize.size(), 192u);
                                                    weight_bits = read_u16(initialize, 0);
                                                    return good;
                                                  }));
  EXPECT_EQ(error_of(result), "");
  // Width 72 gives the weight 1/72 in F16; multiplied back by 72 it yields the 0.999756 seen in
  // the printed line.
  EXPECT_EQ(weight_bits, vez_base::f16_bits_from_f32(1.0f / 72.0f));
  // 2 streams × 729 rows × 72 columns are 104976 checks.
  EXPECT_EQ(printed.text, "attentionNumericalChecks=104976 expected=0.999756 maxError=0.000000 numericalTest=PASS\n");

  Bytes bad = good;
  // A row is 80 elements long in memory, so this is element 963 of the slice, at byte 3852.
  put_f32(bad, 4 * (80 * 12 + 3), 0.5f);                       // stream 0, shard 0, row 12, column 3
  put_f32(bad, 4 * (80 * 13 + 3), 0.5f);                       // row 13, column 3
  put_f32(bad, output.slices[1].offset + 4 * (80 * 0 + 70), NAN);  // stream 1, shard 0, column 70
  auto failed = check_projected_attention(package, 2, 72, bad);
  ASSERT_FALSE(failed);
  std::string by_column = "[";
  // Columns count across streams and shards: the two changes in column 3 add up, and the NaN in
  // column 70 counts as a mismatch.
  for (int c = 0; c < 72; ++c) by_column += std::string(c ? ", " : "") + (c == 3 ? "2" : c == 70 ? "1" : "0");
  by_column += "]";
  // The first mismatch lists stream, shard, row, column and value. The NaN found later still
  // decides the maximum error.
  EXPECT_EQ(failed.error().message(),
            "projected attention numerical verification failed: checks=104976 mismatches=3 expected=0.999756 "
            "maximumError=NaN firstMismatch=Some((0, 0, 12, 3, 0.5)) mismatchesByColumn=" +
                by_column);
  // Four slices cannot give each of five streams a shard.
  EXPECT_EQ(check_projected_attention(package, 5, 72, good).error().message(),
            "projected attention output has no populated shards");
}

// ---- benchmarks -------------------------------------------------------------------------------

// "output.0" of F16 elements, then one u32 start and end sample per tile.
vez_package::Application benchmark_package(std::uint16_t tiles, std::uint64_t output_bytes) {
  vez_package::Application package;
  package.outputs = {binding("output.0", 1, output_bytes), binding("profile.start-cycle", tiles, 4),
                     binding("profile.end-cycle", tiles, 4)};
  return package;
}

// Writes the elements, then the start samples of all tiles, then their end samples, matching the
// binding order of benchmark_package. With 4 elements and 3 tiles the starts begin at byte 8 and
// the ends at byte 20, and the buffer has 32 bytes.
Bytes benchmark_output(std::uint64_t elements, float value, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& samples) {
  Bytes out(elements * 2 + samples.size() * 8, 0);
  for (std::uint64_t i = 0; i < elements; ++i) put_f16(out, 2 * i, value);
  for (std::size_t t = 0; t < samples.size(); ++t) {
    for (int b = 0; b < 4; ++b) {
      out[elements * 2 + 4 * t + b] = static_cast<std::uint8_t>(samples[t].first >> (8 * b));
      out[elements * 2 + 4 * samples.size() + 4 * t + b] = static_cast<std::uint8_t>(samples[t].second >> (8 * b));
    }
  }
  return out;
}

TEST(Benchmarks, CyclesAreTheLongestWrappingIntervalPerTile) {
  auto package = benchmark_package(3, 8);
  // The tiles take 20, 32 and 1 cycles. The second counter wraps: 0x10 - 0xFFFFFFF0 in 32-bit
  // unsigned arithmetic is 32. The result pairs the longest with the shortest interval, each taken
  // on one tile, so the tiles' counters need not agree.
  auto cycles = benchmark_cycles(package.outputs, benchmark_output(4, 1, {{10, 30}, {0xFFFFFFF0, 0x10}, {5, 6}}), 3);
  ASSERT_TRUE(cycles);
  EXPECT_EQ(*cycles, std::pair(32u, 1u));
  EXPECT_EQ(benchmark_cycles(package.outputs, benchmark_output(4, 1, {{7, 7}, {9, 9}, {0, 0}}), 3).error().message(),
            "benchmark cycle interval is zero");
  // The samples are good, but there are three of them for the four tiles asked for.
  EXPECT_EQ(benchmark_cycles(package.outputs, benchmark_output(4, 1, {{1, 2}, {1, 2}, {1, 2}}), 4).error().message(),
            "benchmark profile bindings have 3 start and 3 end samples for 4 tiles");
  package.outputs[1].slices[0].size = 8;
  // An 8-byte slice is refused even though it could hold two whole samples: a profile slice holds
  // exactly one.
  EXPECT_EQ(binding_u32_values(package.outputs, Bytes(64), "profile.start-cycle").error().message(),
            "profile binding profile.start-cycle contains a non-u32 slice");
}

TEST(Benchmarks, GemmBenchmarkLinesWithAndWithoutProfiling) {
  // Inner 64: every element must be 64 · 0.25 = 16 within 16 · 0.002 + 0.01.
  vez_package::Application package = benchmark_package(2, 8);
  package.inputs = {binding("left", 1, 16)};
  package.weights = {binding("right", 1, 32)};
  const GemmBenchmarkShape shape{2, 64, 64};
  Printed printed;
  auto card = [](float value) {
    return [value](const Bytes& initialize, const Bytes& run) {
      // Both reads take the last element of their binding, so they also show that the fill reaches
      // the end: 0x3400 is 0.25 for the weights and 0x3C00 is 1.0 for the input.
      EXPECT_EQ(read_u16(initialize, 30), 0x3400);
      EXPECT_EQ(read_u16(run, 14), 0x3C00);
      // The two tiles take 1500 and 300 cycles, the pair that the profiled line reports.
      return benchmark_output(4, value, {{100, 1600}, {100, 400}});
    };
  };
  // At 1.5 GHz, 1500 cycles last 1 microsecond. The work is 2 · 2 · 64 · 64 = 16384 operations,
  // hence 0.016 tflops, and 0.016384 / 0.384 gives the 4.27 percent.
  const Measurement profiled{2, 1'500'000'000, true, std::nullopt};
  EXPECT_EQ(error_of(run_gemm_benchmark(package, shape, profiled, io_of(printed, card(16.0f)))), "");
  EXPECT_EQ(printed.text,
            "workload=gemm-f16-r2-k64-c64 benchmark=gemm-f16 rows=2 inner=64 columns=64 activeTiles=1 executionTiles=2 "
            "inputBytes=16 weightBytes=32 cycles=1500 minimumTileCycles=300 deviceMicroseconds=1.000 tflops=0.016 "
            "peakTflops=0.384 efficiencyPercent=4.27 maximumAbsoluteError=0.000000\n");
  printed.text.clear();
  // The error 0.03125 is inside the limit of 0.042. Without profiling the line has no cycle or
  // speed fields, although the card returns samples as before.
  EXPECT_EQ(error_of(run_gemm_benchmark(package, shape, {2, 1, false, std::nullopt}, io_of(printed, card(16.03125f)))), "");
  EXPECT_EQ(printed.text, "workload=gemm-f16-r2-k64-c64 benchmark=gemm-f16 rows=2 inner=64 columns=64 profiling=false "
                          "maximumAbsoluteError=0.031250\n");
  // 0.0625 is above the 0.042 limit. Both test values are exact in F16, so the printed errors are
  // exact as well.
  EXPECT_EQ(error_of(run_gemm_benchmark(package, shape, profiled, io_of(printed, card(16.0625f)))),
            "benchmark numerical output differs from 16: maximum absolute error 0.0625");
  EXPECT_EQ(error_of(run_gemm_benchmark(package, shape, profiled, io_of(printed, card(NAN)))),
            "benchmark numerical output differs from 16: maximum absolute error NaN");
  // The clock divides the cycle count, so a profiled run with clock 0 has to be refused.
  EXPECT_EQ(error_of(run_gemm_benchmark(package, shape, {2, 0, true, std::nullopt}, io_of(printed, card(16)))),
            "benchmark clock must be nonzero");
}

TEST(Benchmarks, MlpBenchmarkExpectsGeluOfOnePerBlock) {
  // This is the tanh form of GeLU at 1. The erf form gives about 0.841345, which the tolerance of
  // 1e-6 would reject. A second block applies GeLU to the first block's result.
  EXPECT_NEAR(mlp_benchmark_expected(1), 0.841192f, 1e-6f);
  EXPECT_NEAR(mlp_benchmark_expected(2), 0.672755f, 1e-6f);
  auto package = benchmark_package(1, 8);
  const float expected = mlp_benchmark_expected(1);
  // An error of 0.06 still passes, so this limit is much wider than that of the GEMM benchmark.
  EXPECT_TRUE(verify_constant_output(package.outputs, benchmark_output(4, expected + 0.06f, {{0, 1}}), expected));
  // The error is 1 - 0.841192 = 0.158808. All four elements still equal 1, which the message
  // reports as unchanged.
  EXPECT_EQ(verify_constant_output(package.outputs, benchmark_output(4, 1.0f, {{0, 1}}), expected).error().message(),
            "MLP benchmark numerical output differs from 0.841192: maximum absolute error 0.158808, observed range "
            "1..=1, zeros=0, unchanged=4");
  // The binding needs 8 bytes and gets 4, so it must be refused before elements are read.
  EXPECT_EQ(verify_constant_output(package.outputs, Bytes(4), expected).error().message(),
            "MLP benchmark output exceeds host output");
}

// ---- shared binding data ----------------------------------------------------------------------

TEST(BindingData, OutputStartsFilledBindingsAndTestValues) {
  std::vector<Binding> outputs{binding("output.0", 2, 6), Binding{.name = "empty"}, binding("profile", 1, 4)};
  EXPECT_EQ(output_binding(outputs, "output.0")->start, 0u);
  // A binding starts where those before it end: two slices of 6 bytes put the profile at 12, and
  // the empty binding adds nothing.
  EXPECT_EQ(output_binding(outputs, "profile")->start, 12u);
  EXPECT_EQ(output_binding(outputs, "missing").error().message(), "package has no missing output binding");

  Binding gapped{.name = "g", .slices = {{.offset = 0, .size = 4}, {.offset = 8, .size = 4}}};
  // Without a plan the fill runs over the whole 12-byte span, including the gap from byte 4 to 7
  // that belongs to no slice.
  EXPECT_EQ(*filled_f16_binding(gapped, 0x3C00), (Bytes{0, 0x3C, 0, 0x3C, 0, 0x3C, 0, 0x3C, 0, 0x3C, 0, 0x3C}));
  EXPECT_EQ(filled_f16_binding(Binding{.name = "n"}, 1).error().message(), "binding has no slices");
  EXPECT_EQ(filled_f16_binding(Binding{.name = "odd", .slices = {{.size = 3}}}, 1).error().message(),
            "binding odd has an odd byte count");
  EXPECT_EQ(f16_host_bytes(Binding{.name = "odd", .slices = {{.size = 3}}},
                           [](std::uint32_t, const vez_package::RegionSlice&) { return SliceMatrix{AmpOrder::Left, 1, 1}; },
                           [](std::uint32_t, std::uint32_t, std::uint32_t) -> std::uint16_t { return 0; })
                .error()
                .message(),
            "binding odd has a non-F16 slice");

  for (std::uint64_t index = 0; index < 200'000; ++index) {
    // An exponent field of all ones means infinity or NaN, and one such input would spoil the sums
    // it enters. The seed is the value of mlp_left_seed, so these are values of the kind the MLP
    // input uses.
    const std::uint16_t bits = mlp_smoke_value(0x6D6C705F696E7075ull, index, 0.5f);
    ASSERT_NE(bits & 0x7C00, 0x7C00) << index;
  }
}

// With the plan of a binding, only its data elements hold the value: padding and gaps stay zero,
// and the output walk visits the data alone.
TEST(BindingData, PlannedFillAndWalkTouchOnlyData) {
  std::mt19937 random(25);
  for (int trial = 0; trial < 20; ++trial) {
    const std::size_t slices = std::uniform_int_distribution<std::size_t>(1, 4)(random);
    Binding b{.name = "left"};
    PlannedBinding planned;
    std::vector<bool> data_byte;
    std::uint64_t offset = 0;
    std::uint64_t elements = 0;
    for (std::size_t k = 0; k < slices; ++k) {
      // Sizes, run lengths and gaps are even, so data starts on an F16 boundary throughout.
      const auto size = 2 * std::uniform_int_distribution<std::uint32_t>(1, 20)(random);
      SliceData runs;
      auto draw = [&](std::uint32_t low, std::uint32_t high) {
        return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
      };
      for (std::uint32_t at = 0; at < size;) {
        // A run covers count spans of length bytes, stride bytes apart. The run {2, 4, 6, 3}
        // covers bytes 2 to 5, 8 to 11 and 14 to 17. The length is cut to what is left of the
        // slice, and the count is lowered below until the last span fits.
        const auto length = std::min(size - at, 2 * draw(1, 3));
        const auto stride = length + 2 * draw(0, 2);
        auto count = draw(1, 3);
        while (count > 1 && at + stride * (count - 1) + length > size) --count;
        // About two runs in five are dropped, which leaves larger holes and sometimes a slice
        // without data.
        if (std::bernoulli_distribution(0.6)(random)) runs.push_back({at, length, stride, count}), elements += count * length / 2;
        at += stride * (count - 1) + length + 2 * draw(0, 2);
      }
      b.slices.push_back({.tile = static_cast<std::uint32_t>(k), .offset = offset, .size = size});
      data_byte.resize(offset + size, false);
      for (const auto& run : runs) {
        // Expands the runs byte by byte into a plain map, an independent picture to compare the
        // fill with.
        for (std::uint32_t span = 0; span < run.count; ++span) {
          for (std::uint32_t i = 0; i < run.length; ++i) data_byte[offset + run.offset + span * run.stride + i] = true;
        }
      }
      planned.slices.push_back(std::move(runs));
      offset += size + 2 * std::uniform_int_distribution<std::uint32_t>(0, 2)(random);
    }
    PlannedBindings plan;
    plan.bindings["left"] = planned;
    auto filled = filled_f16_binding(b, 0x3C00, &plan);
    ASSERT_TRUE(filled) << filled.error().report();
    for (std::size_t at = 0; at < filled->size(); ++at) {
      // Data starts at even offsets, so the even bytes hold the low half 0x00 and the odd bytes
      // the high half 0x3C. Bytes past the end of the map count as padding.
      ASSERT_EQ((*filled)[at], at < data_byte.size() && data_byte[at] ? (at % 2 == 0 ? 0x00 : 0x3C) : 0) << at;
    }
    Binding output = b;
    output.name = "output.0";
    plan.bindings["output.0"] = planned;
    std::uint64_t visits = 0;
    auto visited = for_each_output_f16({output}, *filled, "output.0", plan, [&](std::uint64_t at) {
      // Padding is zero in these bytes, so a visit outside the data fails here.
      EXPECT_EQ(read_u16(*filled, at), 0x3C00);
      ++visits;
    });
    ASSERT_TRUE(visited) << visited.error().report();
    EXPECT_EQ(*visited, elements);
    EXPECT_EQ(visits, elements);
  }
  Binding b{.name = "left", .slices = {{.size = 4}}};
  PlannedBindings plan;
  // A run of 6 bytes cannot lie in a slice of 4.
  plan.bindings["left"].slices = {{{0, 6, 6, 1}}};
  EXPECT_EQ(filled_f16_binding(b, 1, &plan).error().message(), "binding left does not match its planned shards");
  // Two planned slices stand against one in the binding, so the counts disagree.
  plan.bindings["left"].slices = {{{0, 2, 2, 1}}, {}};
  EXPECT_EQ(filled_f16_binding(b, 1, &plan).error().message(), "binding left does not match its planned shards");
  plan.bindings["left"].slices = {{{0, 2, 2, 3}}};  // the third span passes the slice's end
  EXPECT_EQ(filled_f16_binding(b, 1, &plan).error().message(), "binding left does not match its planned shards");
}

// The walk takes the layout's mapping once per atom and steps through the atom's pattern: every
// element it gives must lie where the order's own mapping puts it, in every order, for slices that
// end inside an atom or run past the matrix, walked in order or in parallel.
TEST(BindingData, TheWalkGivesEveryElementTheCoordinatesOfItsOrder) {
  std::mt19937 random(34);
  // The two explicit block sizes, 32 and 48, both divide the multiples of 96 used for rows below.
  const std::vector<AmpOrder> orders{AmpOrder::Left,         AmpOrder::TransposedLeft,           AmpOrder::Right,
                                     AmpOrder::TransposedRight, AmpOrder::RightBlocked(32),
                                     AmpOrder::TransposedRightBlocked(48), AmpOrder::Output, AmpOrder::TransposedOutput};
  const auto draw = [&](std::uint32_t low, std::uint32_t high) {
    return std::uniform_int_distribution<std::uint32_t>(low, high)(random);
  };
  for (int trial = 0; trial < 40; ++trial) {
    Binding b{.name = "walked"};
    std::vector<SliceMatrix> matrices;
    std::uint64_t offset = 0;
    const std::uint32_t slices = draw(1, 5);
    for (std::uint32_t k = 0; k < slices; ++k) {
      const AmpOrder order = orders[draw(0, static_cast<std::uint32_t>(orders.size() - 1))];
      const bool transposed = order.kind() == AmpOrder::Kind::TransposedLeft ||
                              order.kind() == AmpOrder::Kind::TransposedRight ||
                              order.kind() == AmpOrder::Kind::TransposedRightBlocked ||
                              order.kind() == AmpOrder::Kind::TransposedOutput;
      // Rows and columns of the untransposed matrix, multiples of what every order needs.
      std::uint32_t laid_rows = 96 * draw(1, 2);
      std::uint32_t laid_columns = 16 * draw(1, 4);
      if (order.kind() == AmpOrder::Kind::Left || order.kind() == AmpOrder::Kind::TransposedLeft ||
          order.kind() == AmpOrder::Kind::Output || order.kind() == AmpOrder::Kind::TransposedOutput) {
        // These orders do not block the rows, so any row count is tried.
        laid_rows = draw(1, 40);
      }
      // A transposed order stores the same layout with the roles of row and column exchanged, so
      // the two sizes are swapped.
      const SliceMatrix matrix{order, transposed ? laid_columns : laid_rows, transposed ? laid_rows : laid_columns};
      const std::uint64_t elements = std::uint64_t{laid_rows} * laid_columns;
      const std::uint64_t walked = std::max<std::uint64_t>(1, elements + draw(0, 40) - 20);
      // An odd size leaves half an element at the end, which the walk has to drop. The step of 2 ·
      // walked + 2 keeps the slices apart in either case.
      b.slices.push_back({.tile = k, .offset = offset, .size = 2 * walked + draw(0, 1)});
      matrices.push_back(matrix);
      offset += 2 * walked + 2;
    }
    const SliceMatrixOf matrix_of = [&](std::uint32_t k, const vez_package::RegionSlice&) { return matrices[k]; };
    for (const bool parallel : {false, true}) {
      // One list per slice and no lock: the parallel walk may work on different slices at once but
      // must give the elements of one slice one after another.
      std::vector<std::vector<std::pair<std::uint32_t, std::uint32_t>>> seen(b.slices.size());
      const auto visit = [&](const F16Element& e) {
        ASSERT_EQ(e.region, &b.slices[e.slice]);
        // The number of elements seen so far gives the next position, so a skipped, repeated or
        // reordered element fails at once.
        ASSERT_EQ(e.position, e.region->offset + 2 * seen[e.slice].size());
        seen[e.slice].emplace_back(e.row, e.column);
      };
      auto done = parallel ? walk_f16_slices_in_parallel(b, WalkKind::output, offset, matrix_of, visit)
                           : walk_f16_slices(b, WalkKind::output, offset, matrix_of, visit);
      ASSERT_TRUE(done) << done.error().report();
      for (std::size_t k = 0; k < b.slices.size(); ++k) {
        const SliceMatrix& m = matrices[k];
        // The number of elements follows from the slice size, not from rows times columns, so
        // elements past the matrix must be given too.
        ASSERT_EQ(seen[k].size(), b.slices[k].size / 2);
        for (std::uint32_t e = 0; e < seen[k].size(); ++e) {
          auto expected =
              vez_codegen::storage::amp_matrix_coordinates(m.order, vez_codegen::mid::Precision::F16, m.rows, m.columns, e);
          ASSERT_TRUE(expected);
          ASSERT_EQ(seen[k][e], *expected) << "slice " << k << " element " << e << " rows " << m.rows << " columns "
                                           << m.columns;
        }
      }
    }
  }
}

// A planned fill writes whole runs of any length: each data element holds the value and nothing
// past a run is touched.
TEST(BindingData, LongRunsAreFilledWhole) {
  // Growing the run two bytes at a time reaches each even length up to 260, including the empty
  // run, so a bulk fill is tried with many different remainders.
  for (std::uint32_t length = 0; length <= 260; length += 2) {
    // The run begins at byte 2, so there are 2 untouched bytes before it and 6 after it.
    Binding b{.name = "left", .slices = {{.size = length + 8}}};
    PlannedBindings plan;
    plan.bindings["left"].slices = {{{2, length, length, 1}}};
    // The two bytes of 0x3C01 differ and neither is zero, so swapped or missing bytes are both
    // noticed.
    auto filled = filled_f16_binding(b, 0x3C01, &plan);
    ASSERT_TRUE(filled) << filled.error().report();
    for (std::uint32_t at = 0; at < filled->size(); ++at) {
      const bool data = at >= 2 && at < 2 + length;
      ASSERT_EQ((*filled)[at], data ? (at % 2 == 0 ? 0x01 : 0x3C) : 0) << length << " " << at;
    }
  }
}

// Slices that share host bytes are filled on the calling thread in list order, so the later slice
// wins every byte they share.
TEST(BindingData, SlicesSharingHostBytesAreFilledInListOrder) {
  Binding shared{.name = "shared"};
  // The slices start at bytes 0, 2 and 4 in turn, so each overlaps nearly all of the others.
  for (std::uint32_t k = 0; k < 64; ++k) shared.slices.push_back({.tile = k, .offset = 2 * (k % 3), .size = 256});
  const auto caller = std::this_thread::get_id();
  std::mutex calls;
  std::vector<std::uint32_t> order;
  bool elsewhere = false;
  auto bytes = f16_host_bytes(
      shared, [](std::uint32_t, const vez_package::RegionSlice&) { return SliceMatrix{AmpOrder::Left, 1, 128}; },
      [&](std::uint32_t k, std::uint32_t, std::uint32_t) -> std::uint16_t {
        // The lock is there for the failing case: if the fill did use several threads, the test
        // would record it instead of racing on its own variables.
        std::lock_guard lock(calls);
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
        // Notes a slice only when it differs from the last one noted. Returning to an earlier
        // slice would add a smaller number and break the sorted order checked below.
        if (order.empty() || order.back() != k) order.push_back(k);
        return static_cast<std::uint16_t>(k);
      });
  ASSERT_TRUE(bytes);
  EXPECT_FALSE(elsewhere);
  EXPECT_TRUE(std::ranges::is_sorted(order));
  // Slice 63 covers elements 0 to 127, slice 62 (from byte 4) elements 2 to 129.
  ASSERT_EQ(bytes->size(), 260u);
  for (std::size_t element = 0; element < 130; ++element) {
    // Elements 128 and 129 lie beyond slice 63. Slice 61 also covers element 128, but slice 62
    // comes later and wins.
    const std::uint16_t last = element < 128 ? 63 : 62;
    ASSERT_EQ((*bytes)[2 * element] | (*bytes)[2 * element + 1] << 8, last) << element;
  }
}

// Every check reads a slice as one shard: slices sharing host bytes would let one shard's bytes
// stand for another's, so such a package is refused before any check reads it.
TEST(BindingData, SlicesSharingHostBytesAreRefused) {
  std::mt19937 random(32);
  for (int trial = 0; trial < 10; ++trial) {
    vez_package::Application package;
    const auto slices = std::uniform_int_distribution<std::uint32_t>(2, 9)(random);
    const auto size = 2 * std::uniform_int_distribution<std::uint32_t>(1, 40)(random);
    Binding output{.name = "output.0"};
    for (std::uint32_t k = 0; k < slices; ++k) output.slices.push_back({.tile = k, .offset = std::uint64_t{k} * size, .size = size});
    package.outputs = {output};
    package.inputs = {binding("input", 3, 8)};
    // Slices that touch without sharing a byte are accepted. The input's offsets start at 0 like
    // the output's, so ranges are compared within a binding.
    EXPECT_TRUE(require_distinct_host_ranges(package));
    // Starts at 1, because slice 0 has no slice before it to be moved into.
    const auto k = std::uniform_int_distribution<std::uint32_t>(1, slices - 1)(random);
    const auto shift = std::uniform_int_distribution<std::uint32_t>(1, size)(random);
    package.outputs[0].slices[k].offset -= shift;  // into the slice before it
    // The message names the new offset of the moved slice. With size 8, k = 2 and a shift of 3 it
    // starts at 13, inside slice 1, which covers bytes 8 to 15.
    EXPECT_EQ(require_distinct_host_ranges(package).error().message(),
              vez_base::format("binding output.0 slice at offset {} overlaps another slice's host data",
                               std::uint64_t{k} * size - shift));
    package.outputs[0] = output;
    for (auto& slice : package.outputs[0].slices) slice.offset = 0;  // every shard read from the first's bytes
    EXPECT_FALSE(require_distinct_host_ranges(package));
  }
}

}  // namespace
}  // namespace tovarin
