/*
 * Maps between bindings, which are lists of slices in a host buffer, and the F16 elements in them.
 * Layouts recorded in a package, or adopted from a lowered program, become a plan that tells data
 * from padding; fills and output checks use it to touch data only. Offsets nest: an output's start
 * in the host buffer, then the slice's offset, then the span's start within the slice. Bounds are
 * checked before bytes are written or visited, and the plan must outlive the fills and runs made
 * from it, which point into it.
 */
#include "tovarin/binding_data.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <ranges>
#include <set>
#include <tuple>

#include "vez_base/checked.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_base/zeroed_bytes.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"
#include "vez_codegen/package/bindings.hpp"
#include "vez_package/host_ranges.hpp"

namespace tovarin {
namespace {

Error out_of_range() { return Error::from(vez_base::TryFromIntError{}); }

// One SplitMix64 step, cut to its top 24 bits so that the result converts to float without
// rounding. The additions and multiplications wrap modulo 2^64 by design.
std::uint64_t split_mix_top24(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z >> 40;
}

}  // namespace

PlannedBindings recorded_bindings(const vez_package::Application& package) {
  PlannedBindings plan;
  for (const auto* list : {&package.inputs, &package.weights, &package.outputs}) {
    for (const auto& binding : *list) {
      // Layouts are matched to slices by index, so a binding without exactly one per slice gets no
      // plan entry and later fails in planned_data.
      if (binding.layouts.empty() || binding.layouts.size() != binding.slices.size()) continue;
      PlannedBinding planned;
      // Slices with equal starts, logical ends and stored extents hold the same window of the
      // tensor, so the set's size is the number of different windows.
      std::set<std::tuple<std::vector<std::uint32_t>, std::vector<std::uint32_t>, std::vector<std::uint32_t>>> distinct;
      for (const auto& layout : binding.layouts) {
        planned.slices.push_back(layout.data);
        distinct.emplace(layout.starts, layout.logical_ends, layout.stored);
      }
      // Eight slices over four different windows give 2 copies. The set has at least one entry
      // here, because empty layouts were skipped above.
      planned.copies = binding.slices.size() / distinct.size();
      // The first binding of a name wins: inputs come before weights and weights before outputs,
      // and a later one of the same name is dropped.
      plan.bindings.try_emplace(binding.name, std::move(planned));
    }
  }
  const auto* output = find_binding(package.outputs, "output.0");
  if (output && !output->layouts.empty() && output->layouts.size() == output->slices.size()) {
    for (const auto& layout : output->layouts) {
      // One window per slice, in slice order, so window k describes slice k of output.0.
      plan.output_windows.push_back(SliceWindow{layout.starts, layout.logical_ends, layout.stored});
    }
  }
  return plan;
}

bool records_layouts(const vez_package::Application& package) {
  for (const auto* list : {&package.inputs, &package.weights, &package.outputs}) {
    for (const auto& binding : *list) {
      if (!binding.layouts.empty()) return true;
    }
  }
  return false;
}

namespace {

void adopt_layouts(vez_package::Binding* binding, const vez_codegen::low::LowProgram& program,
                   std::span<const vez_codegen::low::LowShardId> shards) {
  // Layouts already in the package take precedence. Shard k describes slice k, so differing counts
  // leave the binding as it was.
  if (!binding || !binding->layouts.empty() || binding->slices.size() != shards.size()) return;
  // Collected apart from the binding, so that a shard without a layout leaves it with none rather
  // than with a partial list.
  std::vector<vez_package::SliceLayout> layouts;
  for (const auto id : shards) {
    auto layout = vez_codegen::package::slice_layout(program.shards.at(id.value));
    if (!layout) return;  // the checks then fail for want of a layout
    layouts.push_back(std::move(*layout));
  }
  binding->layouts = std::move(layouts);
}

// The pointer leads into the vector and holds only while the vector is not resized.
vez_package::Binding* mutable_binding(std::vector<vez_package::Binding>& bindings, std::string_view name) {
  auto found = std::ranges::find(bindings, name, &vez_package::Binding::name);
  return found == bindings.end() ? nullptr : &*found;
}

}  // namespace

void adopt_planned_layouts(vez_package::Application& package, const vez_codegen::low::LowProgram& program) {
  for (const auto& input : program.inputs) {
    auto* binding = mutable_binding(package.inputs, input.name);
    // A program input may be stored in the package as an input or as a weight; the inputs are
    // searched first.
    adopt_layouts(binding ? binding : mutable_binding(package.weights, input.name), program, input.shards);
  }
  for (std::size_t k = 0; k < program.outputs.size(); ++k) {
    // Program outputs are matched by position through their generated names: the first is
    // output.0, the second output.1.
    adopt_layouts(mutable_binding(package.outputs, vez_base::format("output.{}", k)), program,
                  program.outputs[k].shards);
  }
}

const vez_package::Binding* find_binding(const std::vector<vez_package::Binding>& bindings, std::string_view name) {
  auto found = std::find_if(bindings.begin(), bindings.end(),
                            [&](const vez_package::Binding& binding) { return binding.name == name; });
  return found == bindings.end() ? nullptr : &*found;
}

// The furthest slice end, not the sum of the sizes: slices of 8 bytes at 0 and 4 bytes at 16 give
// 20. Gaps count, and shared bytes count once.
std::expected<std::uint64_t, Error> binding_byte_length(const vez_package::Binding& binding) {
  if (binding.slices.empty()) return std::unexpected(Error("binding has no slices"));
  std::uint64_t length = 0;
  for (const auto& slice : binding.slices) {
    auto end = vez_base::checked_add(slice.offset, slice.size);
    if (!end) return std::unexpected(Error(vez_base::format("binding {} ends beyond 64-bit offsets", binding.name)));
    length = std::max(length, *end);
  }
  return length;
}

std::expected<std::vector<std::uint8_t>, Error> zeroed_host_bytes(const vez_package::Binding& binding) {
  auto length = binding_byte_length(binding);
  if (!length) return std::unexpected(std::move(length.error()));
  return std::vector<std::uint8_t>(*length, 0);
}

std::expected<void, Error> require_distinct_host_ranges(const vez_package::Application& package) {
  for (const auto* list : {&package.inputs, &package.outputs, &package.weights}) {
    for (const auto& binding : *list) {
      // The result is an optional slice index, so an overlap at slice 0 still counts as found.
      if (auto shared = vez_package::overlapping_slice(binding)) {
        return std::unexpected(Error(vez_base::format("binding {} slice at offset {} overlaps another slice's host data",
                                                      binding.name, binding.slices[*shared].offset)));
      }
    }
  }
  return {};
}

// Outputs lie back to back in declaration order, so an output starts at the sum of the lengths
// before it: after outputs of 20 and 8 bytes, the third starts at 28.
std::expected<OutputPlace, Error> output_binding(const std::vector<vez_package::Binding>& outputs,
                                                 std::string_view name) {
  std::uint64_t start = 0;
  for (const auto& output : outputs) {
    if (output.name == name) return OutputPlace{&output, start};
    // An output without slices takes no room. One whose length cannot be computed counts as
    // UINT64_MAX, which pushes what follows out of range instead of to a plausible offset.
    const std::uint64_t length = output.slices.empty() ? 0 : binding_byte_length(output).value_or(UINT64_MAX);
    auto next = vez_base::checked_add(start, length);
    if (!next) return std::unexpected(Error("host output binding offset overflow"));
    start = *next;
  }
  return std::unexpected(Error(vez_base::format("package has no {} output binding", name)));
}

namespace {

// Whole elements only: an odd last byte stays as it is.
void fill_f16(std::span<std::uint8_t> bytes, std::uint16_t value) {
  // Holds 32 copies of the value, low byte first, so that long spans are filled by block copies.
  std::array<std::uint8_t, 64> block;
  for (std::size_t at = 0; at < block.size(); at += 2) {
    block[at] = static_cast<std::uint8_t>(value);
    block[at + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  // Clearing the lowest bit rounds down to an even count: 201 bytes become 200, filled as three
  // blocks of 64 and a tail of 8.
  const std::size_t whole = bytes.size() & ~std::size_t{1};
  std::size_t at = 0;
  for (; at + block.size() <= whole; at += block.size()) std::memcpy(bytes.data() + at, block.data(), block.size());
  // The tail is shorter than a block and starts on an element boundary, so the front of the block
  // has the right bytes.
  std::memcpy(bytes.data() + at, block.data(), whole - at);
}

// The end of a run's last span, from the slice's start; below 2^64.
std::uint64_t run_end(const vez_package::DataRun& run) {
  // With offset 4, stride 16, count 3 and length 8 the end is 4 + 32 + 8 = 44. The count must not
  // be zero, which callers rule out first.
  return run.offset + std::uint64_t{run.stride} * (run.count - 1) + run.length;
}

// The start of span i of a run, from the slice's start.
std::uint64_t span_start(const vez_package::DataRun& run, std::uint32_t i) {
  return run.offset + std::uint64_t{run.stride} * i;
}

// The planned data spans of each slice of `binding`, checked to lie inside their slices.
std::expected<const PlannedBinding*, Error> planned_data(const vez_package::Binding& binding,
                                                         const PlannedBindings& plan) {
  const auto found = plan.bindings.find(binding.name);
  // An unknown name, a different slice count and a span past its slice's end all give the same
  // error. Span offsets are relative to the slice, so they are held against the slice's size and
  // not the binding's length.
  const bool matches = found != plan.bindings.end() && found->second.slices.size() == binding.slices.size() &&
                       std::ranges::all_of(std::views::iota(std::size_t{0}, binding.slices.size()), [&](std::size_t k) {
                         return std::ranges::all_of(found->second.slices[k], [&](const vez_package::DataRun& run) {
                           return run.count == 0 || run_end(run) <= binding.slices[k].size;
                         });
                       });
  if (!matches) {
    return std::unexpected(Error(vez_base::format("binding {} does not match its planned shards", binding.name)));
  }
  return &found->second;
}

}  // namespace

// Makes all the checks that can fail, so that into has no error to report and a caller can check
// several bindings before writing any.
std::expected<F16Fill, Error> F16Fill::of(const vez_package::Binding& binding, std::uint16_t value,
                                          const PlannedBindings* plan) {
  auto length = binding_byte_length(binding);
  if (!length) return std::unexpected(std::move(length.error()));
  if (*length % 2 != 0) return std::unexpected(Error(vez_base::format("binding {} has an odd byte count", binding.name)));
  // Without a plan the whole byte length is filled, including padding and gaps between slices.
  if (!plan) return F16Fill(binding, value, nullptr, *length);
  auto data = planned_data(binding, *plan);
  if (!data) return std::unexpected(std::move(data.error()));
  return F16Fill(binding, value, *data, *length);
}

// The span must hold at least size() bytes. With a plan, bytes outside the data spans are left as
// they are, so the caller must have zeroed them.
void F16Fill::into(std::span<std::uint8_t> zeroed) const {
  if (!data_) {
    fill_f16(zeroed, value_);
    return;
  }
  const auto fill_slice = [&](std::size_t, std::size_t k) {
    const std::uint64_t offset = binding_->slices[k].offset;
    for (const auto& run : data_->slices[k]) {
      for (std::uint32_t i = 0; i < run.count; ++i) {
        // Three offsets add up here: the slice within the binding, the run within the slice, and
        // the span's stride within the run.
        fill_f16(zeroed.subspan(offset + span_start(run, i), run.length), value_);
      }
    }
  };
  // Slices that share host bytes are filled one after another.
  const std::size_t slices = binding_->slices.size();
  // Writing the same byte from two threads is a data race even when both write the same value,
  // hence a single worker unless the slices are apart.
  vez_base::parallel_indices(slices, detail::slices_apart(*binding_) ? vez_base::worker_count(slices) : 1, fill_slice);
}

std::expected<std::vector<std::uint8_t>, Error> filled_f16_binding(const vez_package::Binding& binding,
                                                                   std::uint16_t value, const PlannedBindings* plan) {
  auto fill = F16Fill::of(binding, value, plan);
  if (!fill) return std::unexpected(std::move(fill.error()));
  auto bytes = vez_base::zeroed_bytes(fill->size());
  fill->into(bytes);
  return bytes;
}

std::expected<OutputRuns, Error> output_f16_runs(const std::vector<vez_package::Binding>& outputs,
                                                 std::uint64_t output_size, std::string_view name,
                                                 const PlannedBindings& plan) {
  auto place = output_binding(outputs, name);
  if (!place) return std::unexpected(std::move(place.error()));
  auto data = planned_data(*place->binding, plan);
  if (!data) return std::unexpected(std::move(data.error()));
  OutputRuns runs{.runs = {}, .copies = (*data)->copies};
  for (std::size_t k = 0; k < place->binding->slices.size(); ++k) {
    // An overflow here is reported only once a run with elements needs the start; a slice without
    // such runs is not an error.
    auto start = vez_base::checked_add(place->start, place->binding->slices[k].offset);
    for (const auto& run : (*data)->slices[k]) {
      if (run.count == 0) continue;
      auto end = start ? vez_base::checked_add(*start, run_end(run)) : std::nullopt;
      if (!end || *end > output_size) {
        return std::unexpected(Error(vez_base::format("binding {} slice {} lies outside its host data", name, k)));
      }
      // Keeps a pointer to the run inside the plan, so the result must not outlive the plan.
      runs.runs.push_back({*start, &run});
    }
  }
  return runs;
}

std::expected<void, Error> require_every_element_checked(std::string_view kind, std::uint64_t checks,
                                                         std::uint64_t logical_elements) {
  // Too many checks fail as well as too few: 96 or 104 comparisons on an output of 100 elements
  // are both refused, even if each of them agreed.
  if (checks == logical_elements) return {};
  return std::unexpected(Error(vez_base::format("{} numerical verification checked {} elements of an output with {} "
                                                "logical elements",
                                                kind, checks, logical_elements)));
}

// The tanh form of GeLU; c is about 0.044715 and k about 0.797885, the square root of 2 / pi. For
// x = 1, t is 1.0447, the tanh about 0.682 and the result about 0.841.
float gelu(float x) {
  constexpr float c = std::bit_cast<float>(0x3D372713u);
  constexpr float k = std::bit_cast<float>(0x3F4C422Au);
  const float cube = (x * x) * x;
  const float t = cube * c + x;
  return (std::tanh(t * k) + 1.0f) * (x * 0.5f);
}

// A Gaussian value by the Box-Muller transform. It depends only on seed, index and scale, so
// elements can be computed in any order, and again when checking.
std::uint16_t mlp_smoke_value(std::uint64_t seed, std::uint64_t index, float scale) {
  // Each index uses two neighbouring keys, 2 * index and 2 * index + 1, so no two indices share a
  // draw's key unless the doubling wraps.
  const std::uint64_t ka = split_mix_top24((index * 2) ^ seed);
  const std::uint64_t kb = split_mix_top24((index * 2 + 1) ^ seed);
  constexpr float unit = std::bit_cast<float>(0x33800000u);  // 2^-24
  // The added half keeps u1 above zero, where the logarithm would be infinite. The smallest u1 is
  // 2^-25, which limits r to about 5.89.
  const float u1 = (static_cast<float>(ka) + 0.5f) * unit;
  const float u2 = (static_cast<float>(kb) + 0.5f) * unit;
  const float r = std::sqrt(std::log(u1) * -2.0f);
  const float v = std::cos(u2 * std::bit_cast<float>(0x40C90FDBu)) * r * scale;
  return vez_base::f16_bits_from_f32(v);
}

float f16_value(std::uint16_t bits) { return vez_base::f32_from_f16_bits(bits); }

// Reads little-endian on any host and at any alignment. The caller must make sure that four bytes
// exist from at on.
float read_f32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  std::uint32_t word = std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                       std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
  return std::bit_cast<float>(word);
}

namespace {

// The checks of one slice before any of its elements is visited: its element count, or nothing
// for an empty slice.
std::expected<std::optional<std::uint32_t>, Error> slice_elements(const vez_package::Binding& binding,
                                                                  std::size_t k, WalkKind kind,
                                                                  std::uint64_t buffer_size) {
  // Both limits keep size / 2 within 32 bits. The input limit is twice the largest u32; the other
  // is one byte more, since an odd size is allowed there and its last byte is ignored.
  const std::uint64_t largest = kind == WalkKind::input ? 0x1FFFFFFFEull : 0x1FFFFFFFFull;
  const auto& slice = binding.slices[k];
  if (slice.size == 0) return std::nullopt;
  if (kind == WalkKind::input && slice.size % 2 != 0) {
    return std::unexpected(Error(vez_base::format("binding {} has a non-F16 slice", binding.name)));
  }
  if (slice.size > largest || k >= 65536) return std::unexpected(out_of_range());
  const auto count = static_cast<std::uint32_t>(slice.size / 2);
  // The end is taken from whole elements, so an ignored odd byte need not lie inside the buffer.
  const auto end = vez_base::checked_add(slice.offset, std::uint64_t{count} * 2);
  if (!end || *end > buffer_size) {
    return std::unexpected(Error(vez_base::format("binding {} slice {} lies outside its host data", binding.name, k)));
  }
  return count;
}

}  // namespace

namespace detail {

std::expected<AtomWalk, Error> atom_walk(const SliceMatrix& shape) {
  constexpr auto precision = vez_codegen::mid::Precision::F16;
  // The first element's mapping makes every check that does not depend on the index, so the
  // others need only the layout and the 32-bit bound of their coordinates.
  auto first = vez_codegen::storage::amp_matrix_coordinates(shape.order, precision, shape.rows, shape.columns, 0);
  if (!first) return std::unexpected(Error::from(first.error()));
  auto layout = vez_codegen::storage::AmpMatrixLayout::make(shape.order, precision, shape.rows, shape.columns);
  if (!layout) return std::unexpected(Error::from(layout.error()));
  AtomWalk walk{.layout = *layout};
  const std::uint32_t length = layout->atom().length;
  // An atom too long for the fixed tables is walked one element at a time instead, with a single
  // entry in each table.
  walk.length = length <= AtomWalk::longest ? length : 1;
  const auto [row0, column0] = layout->coordinates(0);
  for (std::uint32_t j = 0; j < walk.length; ++j) {
    const auto [row, column] = layout->coordinates(j);
    // Stored as the distance from element 0 and not as an absolute position, so entry 0 is zero in
    // both tables.
    walk.rows[j] = row - row0;
    walk.columns[j] = column - column0;
  }
  return walk;
}

Error coordinate_overflow() {
  using vez_codegen::storage::StorageError;
  return Error::from(StorageError{StorageError::Overflow{}});
}

bool slices_apart(const vez_package::Binding& binding) { return !vez_package::overlapping_slice(binding); }

// Checks the slices and calls walk on them, in order or in parallel; either way the error returned
// is the one from the lowest failing slice.
std::expected<void, Error> walk_slices(const vez_package::Binding& binding, WalkKind kind, std::uint64_t buffer_size,
                                       bool parallel, const SliceWalk& walk) {
  if (!parallel) {
    // Checks and walks alternate here, so the slices before a bad one have already been walked
    // when its error is returned.
    for (std::size_t k = 0; k < binding.slices.size(); ++k) {
      auto count = slice_elements(binding, k, kind, buffer_size);
      if (!count) return std::unexpected(std::move(count.error()));
      if (!*count) continue;
      if (auto walked = walk(k, **count); !walked) return walked;
    }
    return {};
  }
  std::vector<std::uint32_t> counts(binding.slices.size(), 0);
  // Only the slices before the first failed check are walked, the same ones the sequential path
  // would reach.
  std::size_t walked_slices = binding.slices.size();
  std::optional<Error> first_error;
  for (std::size_t k = 0; k < binding.slices.size(); ++k) {
    auto count = slice_elements(binding, k, kind, buffer_size);
    if (!count) {
      walked_slices = k;
      first_error = std::move(count.error());
      break;
    }
    counts[k] = count->value_or(0);
  }
  // Each slice has its own error slot, so workers need no lock and the order in which they finish
  // does not matter.
  std::vector<std::optional<Error>> errors(walked_slices);
  vez_base::parallel_indices(walked_slices, vez_base::worker_count(walked_slices), [&](std::size_t, std::size_t k) {
    if (counts[k] == 0) return;
    if (auto walked = walk(k, counts[k]); !walked) errors[k] = std::move(walked.error());
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  // Comes after the walk errors because it belongs to a higher slice than any that was walked: if
  // slice 2 fails in its walk and slice 5 in its check, slice 2 is reported.
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

}  // namespace detail

}  // namespace tovarin
