/*
 * Checks the generated inputs of a diagnostic run down to their bits and bytes: the number
 * sequence, the encoding of shards into slices, the refusals and the mapping from storage offsets
 * to tensor indices. The fixture pairs a two-input graph with matching metadata, and tests either
 * encode it as it stands or spoil one part first. Value ids, the seed constant and slice offsets
 * are written out as literals, so a change to the fixture has to be carried into the expected
 * numbers.
 */
#include "tovarin/diagnostic/diagnostic_inputs.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>

#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"

namespace tovarin::diagnostic {
namespace {

namespace graph = vez_codegen::graph;
namespace package = vez_codegen::package;
using vez_codegen::low::LowShard;
using vez_codegen::low::ShardExtent;
using vez_codegen::mid::Precision;

// A row-major shard holding [start, start + logical) of every axis, stored `padding` elements wider
// on its last axis.
package::DiagnosticShard row_major_shard(Precision precision, std::vector<std::uint32_t> starts,
                                         std::vector<std::uint32_t> logical, std::uint32_t padding,
                                         std::uint16_t tile, std::uint32_t address) {
  // Padding goes only to the physical end of the last axis. A row of 4 F16 elements with padding 2
  // is stored 6 wide, or 12 bytes, of which the last 4 hold no element.
  LowShard shard;
  shard.tensor.format.precision = precision;
  for (std::size_t i = 0; i < logical.size(); ++i) {
    const std::uint32_t end = starts[i] + logical[i];
    shard.tensor.shape.dimensions.push_back(end);
    shard.extents.push_back(ShardExtent{static_cast<std::uint16_t>(i), starts[i], end,
                                        end + (i + 1 == logical.size() ? padding : 0)});
  }
  return {shard, address, tile};
}

TEST(DiagnosticInputs, GeneratedValuesAreTheStatedHashAndTransform) {
  // Known answers of the SplitMix64 / Box-Muller sequence in single precision (libm's logf, cosf).
  const struct {
    std::uint32_t value;
    float scale;
    std::uint32_t bits[4];
  } table[] = {
      {0, 0.25f, {0x3d8b9764, 0x3da27cb4, 0x3e768458, 0x3e78b438}},
      {3, 0.0625f, {0x3d95f4ac, 0x3cd68c28, 0xbc98c9eb, 0x3d57cb3a}},
  };
  for (const auto& row : table) {
    for (std::uint64_t i = 0; i < 4; ++i) {
      // Compares bit patterns, not nearby values, so even a reordered multiplication in
      // generated_value that rounds differently is caught.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(generated_value(row.value ^ 0x444941474E4F5354, row.scale, i)), row.bits[i])
          << row.value << " " << i;
    }
  }
}

// A host input x [2, 4] in F16 over two padded shards on tiles 5 and 6, and a parameter w [3] in F32.
struct Fixture {
  graph::ComputeGraph graph;
  package::DiagnosticPackage diagnostic;

  Fixture() {
    // The order of these two calls fixes the ids: the tests look up x as value 0 and w as value 1,
    // and both ids enter the seeds.
    const graph::ValueId x = *graph.host_input("x", {2, 4});
    const graph::ValueId w = *graph.parameter("w", {3});
    package::DiagnosticTensor xs{{2, 4}, {}, "x", x.value, Precision::F16};
    // Row 1's shard is listed first although its slice comes second in the bytes, so the encoding
    // has to go by slice offset and not by shard order. Both shards have the same address, which
    // leaves the tile to tell them apart.
    xs.shards = {row_major_shard(Precision::F16, {1, 0}, {1, 4}, 2, 6, 0x50000),
                 row_major_shard(Precision::F16, {0, 0}, {1, 4}, 2, 5, 0x50000)};
    package::DiagnosticTensor ws{{3}, {row_major_shard(Precision::F32, {0}, {3}, 0, 5, 0x60000)}, "w", w.value,
                                 Precision::F32};
    diagnostic.inputs = {xs, ws};
    // Row 0 (tile 5) first in the bytes, row 1 (tile 6) second, then 4 bytes no shard covers.
    diagnostic.application.inputs = {{"x", "f16", {2, 4}, {{5, 0x50000, 0, 12}, {6, 0x50000, 12, 12}, {7, 0, 24, 4}}}};
    diagnostic.application.weights = {{"w", "f32", {3}, {{5, 0x60000, 0, 12}}}};
  }
};

// Joins the bytes low first, the order in which the encoder writes them.
float f16_at(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return vez_base::f32_from_f16_bits(static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8));
}

TEST(DiagnosticInputs, InputsAreGeneratedRoundedAndEncodedByShard) {
  Fixture f;
  auto prepared = prepare_inputs(f.graph, f.diagnostic);
  ASSERT_TRUE(prepared) << vez_base::to_display(prepared.error());
  const HostTensor& x = prepared->values.at(graph::ValueId{0});
  const HostTensor& w = prepared->values.at(graph::ValueId{1});
  EXPECT_EQ(x.shape, (std::vector<std::uint32_t>{2, 4}));
  // F16 inputs are rounded before they are stored, so bytes and reference agree; a parameter has
  // a quarter of a host input's spread, and F32 keeps every bit.
  for (std::uint64_t i = 0; i < 8; ++i) {
    // Value id 0 leaves the salt unchanged, so the seed of x is the bare constant.
    EXPECT_EQ(x.values[i], vez_base::round_to_f16(generated_value(0x444941474E4F5354, 0.25f, i)));
    // Each row takes 12 bytes with its padding: element 5 is column 1 of row 1, at byte 12 + 2 =
    // 14.
    EXPECT_EQ(f16_at(prepared->input_bytes, 12 * (i / 4) + 2 * (i % 4)), x.values[i]) << i;
  }
  ASSERT_EQ(prepared->input_bytes.size(), 28u);
  // Bytes 8 to 11 and 20 to 23 are the padding of the two rows, and 24 to 27 belong to the slice
  // without a shard.
  for (std::size_t at : {8, 9, 10, 11, 20, 21, 22, 23, 24, 25, 26, 27}) EXPECT_EQ(prepared->input_bytes[at], 0) << at;
  ASSERT_EQ(prepared->weight_bytes.size(), 12u);
  for (std::uint64_t i = 0; i < 3; ++i) {
    float v;
    std::memcpy(&v, prepared->weight_bytes.data() + 4 * i, 4);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(v), std::bit_cast<std::uint32_t>(w.values[i]));
    EXPECT_EQ(v, generated_value(1 ^ 0x444941474E4F5354, 0.0625f, i));
  }
  // The same graph gives the same bytes.
  auto again = prepare_inputs(f.graph, f.diagnostic);
  // Repeated runs must agree, since nothing but the graph and the metadata may influence the
  // values.
  EXPECT_EQ(again->input_bytes, prepared->input_bytes);
  EXPECT_EQ(again->values, prepared->values);
}

// Each case spoils one link between graph, tensors, bindings and slices. In the short slice case w
// needs 12 bytes: its third element ends at 8 + 4 = 12, past the size of 11, and is refused, not
// cut off.
TEST(DiagnosticInputs, MissingMetadataAndSlicesAreRefused) {
  const struct {
    const char* name;
    void (*change)(Fixture&);
    const char* text;
  } cases[] = {
      {"graph input without tensor", [](Fixture& f) { f.diagnostic.inputs.pop_back(); },
       "diagnostic metadata for w is missing"},
      {"binding without tensor", [](Fixture& f) { f.diagnostic.application.weights[0].name = "v"; },
       "diagnostic metadata for v is missing"},
      {"shard without slice", [](Fixture& f) { f.diagnostic.application.inputs[0].slices[1].address = 0x50002; },
       "binding slice for x shard is missing"},
      {"binding without slices", [](Fixture& f) { f.diagnostic.application.weights[0].slices.clear(); },
       "binding slice for w shard is missing"},
      {"slice shorter than its shard", [](Fixture& f) { f.diagnostic.application.weights[0].slices[0].size = 11; },
       "binding slice for w shard is missing"},
      {"F8 element", [](Fixture& f) { f.diagnostic.inputs[1].precision = Precision::F8F143(0); },
       "F8 diagnostic encoding is not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fixture for each case keeps the changes from adding up.
    Fixture f;
    c.change(f);
    auto prepared = prepare_inputs(f.graph, f.diagnostic);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(vez_base::to_display(prepared.error()), c.text);
  }
  // A binding without slices whose tensor has no shards adds no bytes.
  Fixture f;
  // Dropping the slices alone is one of the refused cases above; it is accepted here because the
  // shards go too and nothing is left to place.
  f.diagnostic.application.weights[0].slices.clear();
  f.diagnostic.inputs[1].shards.clear();
  auto prepared = prepare_inputs(f.graph, f.diagnostic);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(prepared->weight_bytes.empty());
}

TEST(DiagnosticInputs, ShardElementsMapStorageOffsetsToTensorIndices) {
  // Rows 1..2 and columns 2..4 of planes 1 of a [2, 3, 5] F16 tensor, stored 2 columns wider.
  const package::DiagnosticShard shard = row_major_shard(Precision::F16, {1, 1, 2}, {1, 2, 3}, 2, 0, 0);
  const package::DiagnosticTensor tensor{{2, 3, 5}, {shard}, {}, 0, Precision::F16};
  auto elements = shard_elements(tensor, shard);
  ASSERT_TRUE(elements) << vez_base::to_display(elements.error());
  // Plane 1, row 1, column 2 is 15 + 5 + 2 = 22. The second row starts at byte 10, not 6, because
  // each row is stored 5 elements wide.
  EXPECT_EQ(*elements, (std::vector<ShardElement>{{22, 0}, {23, 2}, {24, 4}, {27, 10}, {28, 12}, {29, 14}}));

  package::DiagnosticShard amp = shard;
  // Only the element order differs from the shard accepted above, so the refusal comes from the
  // span listing, and its error must arrive wrapped as Storage.
  amp.shard.tensor.format.layout.order = vez_codegen::mid::ElementOrder::Amp(vez_codegen::mid::AmpOrder::Left);
  auto refused = shard_elements(tensor, amp);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<DiagnosticError::Storage>(refused.error()));
}

}  // namespace
}  // namespace tovarin::diagnostic
