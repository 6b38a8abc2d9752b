// Host data of a package's bindings: a binding's host bytes are its slices laid at their offsets
// in one zero-filled buffer as long as the furthest slice end, and the "run" call's output holds
// the package's outputs back to back in list order. Also the numbers every workload check shares:
// the GeLU reference, the deterministic Gaussian test values and the F16 slice walk.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovarin/error.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/mid/element_order.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"
#include "vez_codegen/storage/byte_span.hpp"
#include "vez_package/application.hpp"
#include "vez_package/records.hpp"

namespace tovarin {

// Where one slice of a binding lies in its tensor, from the shard the slice was built from: per
// axis, outermost first, the first index it holds, the end of its data and how many indices it
// stores, padding included. A check that knows these reads each slice through the layout the
// planner chose instead of assuming one.
struct SliceWindow {
  std::vector<std::uint32_t> starts;
  std::vector<std::uint32_t> logical_ends;
  std::vector<std::uint32_t> stored;
};

// Where the data of one slice lies: runs of byte spans, from the slice's start and ascending, of
// its logical elements. The rest of the slice is padding, which the kernels read as data, so the
// host writes it zero and the checks never read it.
using SliceData = std::vector<vez_package::DataRun>;

struct PlannedBinding {
  std::vector<SliceData> slices;
  std::uint64_t copies = 1;  // slices holding each element: the layout's replicas
};

// What the package says of its bindings, for the host side of a run.
struct PlannedBindings {
  std::vector<SliceWindow> output_windows;  // one per slice of "output.0"
  // Per binding name: inputs, weights and outputs.
  std::map<std::string, PlannedBinding, std::less<>> bindings;
};

// The layouts the package records, for every binding that has them.
PlannedBindings recorded_bindings(const vez_package::Application& package);

// Whether any input, weight or output binding records its layout: packages written before the
// layouts were recorded have none.
bool records_layouts(const vez_package::Application& package);

// Gives the bindings of such a package the layouts of `program`, the plan of the graph it was
// built from, where a binding's slices match the program's shards one for one.
void adopt_planned_layouts(vez_package::Application& package, const vez_codegen::low::LowProgram& program);

// The first binding named `name`, in list order; nullptr when there is none.
const vez_package::Binding* find_binding(const std::vector<vez_package::Binding>& bindings, std::string_view name);

// The largest offset + size over the slices ("binding has no slices" without any).
std::expected<std::uint64_t, Error> binding_byte_length(const vez_package::Binding& binding);

// The binding's byte length in zeros.
std::expected<std::vector<std::uint8_t>, Error> zeroed_host_bytes(const vez_package::Binding& binding);

// Fails when slices of one binding share host bytes: a check that reads each slice as one shard
// would read one range for two shards and a fill would write one shard's data over another's.
std::expected<void, Error> require_distinct_host_ranges(const vez_package::Application& package);

struct OutputPlace {
  const vez_package::Binding* binding;
  std::uint64_t start;  // of its host data in the host output bytes
};

std::expected<OutputPlace, Error> output_binding(const std::vector<vez_package::Binding>& outputs,
                                                 std::string_view name);

// The host bytes of `binding` with every data element set to the F16 `value`, and its padding and
// the gaps between slices zero. Without `data` (a package whose plan is not known) every element,
// gaps included, is set.
std::expected<std::vector<std::uint8_t>, Error> filled_f16_binding(const vez_package::Binding& binding,
                                                                   std::uint16_t value,
                                                                   const PlannedBindings* plan = nullptr);

// The fill of `filled_f16_binding`, checked first and written later, for bindings whose host bytes
// go side by side into one buffer: each is written in place, without a copy of its own.
class F16Fill {
 public:
  static std::expected<F16Fill, Error> of(const vez_package::Binding& binding, std::uint16_t value,
                                          const PlannedBindings* plan = nullptr);
  // The binding's host byte length.
  std::size_t size() const { return size_; }
  // Writes the fill into `zeroed`, `size()` zero bytes.
  void into(std::span<std::uint8_t> zeroed) const;

 private:
  F16Fill(const vez_package::Binding& binding, std::uint16_t value, const PlannedBinding* data, std::size_t size)
      : binding_(&binding), value_(value), data_(data), size_(size) {}

  const vez_package::Binding* binding_;
  std::uint16_t value_;
  const PlannedBinding* data_;  // null where the plan is not known
  std::size_t size_;
};

// Where the data of output `name` lies in host output bytes of `output_size`: each planned run of
// its slices with the host position of its slice's start, every run checked to lie inside.
struct OutputRuns {
  std::vector<std::pair<std::uint64_t, const vez_package::DataRun*>> runs;
  std::uint64_t copies = 1;
};
std::expected<OutputRuns, Error> output_f16_runs(const std::vector<vez_package::Binding>& outputs,
                                                 std::uint64_t output_size, std::string_view name,
                                                 const PlannedBindings& plan);

// Calls `visit(std::uint64_t position)` with the host output position of every F16 data element of
// output `name`, slice by slice, replicas included; returns how many distinct elements it visited
// (the visits over the copies). Every position lies inside `output`.
template <class Visit>
std::expected<std::uint64_t, Error> for_each_output_f16(const std::vector<vez_package::Binding>& outputs,
                                                        std::span<const std::uint8_t> output, std::string_view name,
                                                        const PlannedBindings& plan, Visit&& visit) {
  auto runs = output_f16_runs(outputs, output.size(), name, plan);
  if (!runs) return std::unexpected(std::move(runs.error()));
  std::uint64_t visited = 0;
  for (const auto& [start, run] : runs->runs) {
    for (std::uint32_t i = 0; i < run->count; ++i) {
      const std::uint64_t first = start + run->offset + std::uint64_t{run->stride} * i;
      for (std::uint64_t at = first; at + 1 < first + run->length; at += 2) visit(at);
      visited += run->length / 2;
    }
  }
  return visited / runs->copies;
}

// A numerical check proves something only when it compared every logical element of the output.
std::expected<void, Error> require_every_element_checked(std::string_view kind, std::uint64_t checks,
                                                         std::uint64_t logical_elements);

// The tanh form, in f32, in the fixed order of operations the host references share.
float gelu(float x);

// The F16 bits of one Gaussian test value (Box-Muller over two SplitMix64 outputs).
std::uint16_t mlp_smoke_value(std::uint64_t seed, std::uint64_t index, float scale);

float f16_value(std::uint16_t bits);
// Inline: the checks read every element of an output through them.
inline std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}
float read_f32(std::span<const std::uint8_t> bytes, std::uint64_t at);

// One element visited by the F16 slice walk: slice k, element e of that slice and its matrix
// coordinates, and the byte position of its low byte.
struct F16Element {
  std::uint32_t slice;
  const vez_package::RegionSlice* region;
  std::uint32_t row;
  std::uint32_t column;
  std::uint64_t position;
};

struct SliceMatrix {
  vez_codegen::mid::AmpOrder order;
  std::uint32_t rows;
  std::uint32_t columns;
};

enum class WalkKind : std::uint8_t {
  input,   // odd slices refused, sizes up to 0x1FFFFFFFE
  output,  // odd slices rounded down, sizes up to 0x1FFFFFFFF
};

using SliceMatrixOf = std::function<SliceMatrix(std::uint32_t k, const vez_package::RegionSlice&)>;

namespace detail {

// One slice's matrix, checked as the walk needs it, with the pattern its order lays each aligned
// atom out in: every atom of an order repeats the pattern of the first, so the layout's mapping
// is taken once per atom and each element inside follows from its place in the atom. Offsets are
// from the atom's first element and wrap in 64 bits (a pattern may step backwards).
struct AtomWalk {
  static constexpr std::uint32_t longest = 16;
  vez_codegen::storage::AmpMatrixLayout layout;
  std::uint32_t length = 1;
  std::array<std::uint64_t, longest> rows{};
  std::array<std::uint64_t, longest> columns{};
};

std::expected<AtomWalk, Error> atom_walk(const SliceMatrix& shape);
Error coordinate_overflow();

// Whether no two slices of `binding` share host bytes, so that they may be written side by side.
bool slices_apart(const vez_package::Binding& binding);

// Runs `walk(k, element_count)` for every nonempty slice, after the checks of each slice: in list
// order on this thread, or spread over worker threads. The first failing slice's error is returned.
using SliceWalk = std::function<std::expected<void, Error>(std::size_t k, std::uint32_t count)>;
std::expected<void, Error> walk_slices(const vez_package::Binding& binding, WalkKind kind, std::uint64_t buffer_size,
                                       bool parallel, const SliceWalk& walk);

template <class Visit>
std::expected<void, Error> walk_slice(const vez_package::Binding& binding, std::size_t k, std::uint32_t count,
                                      const SliceMatrixOf& matrix, Visit& visit) {
  const auto& slice = binding.slices[k];
  auto atoms = atom_walk(matrix(static_cast<std::uint32_t>(k), slice));
  if (!atoms) return std::unexpected(std::move(atoms.error()));
  const AtomWalk& walk = *atoms;
  for (std::uint64_t first = 0; first < count; first += walk.length) {
    const auto [row0, column0] = walk.layout.coordinates(first);
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(walk.length, count - first));
    for (std::uint32_t j = 0; j < n; ++j) {
      const std::uint64_t row = row0 + walk.rows[j];
      const std::uint64_t column = column0 + walk.columns[j];
      if (row > UINT32_MAX || column > UINT32_MAX) return std::unexpected(coordinate_overflow());
      visit(F16Element{static_cast<std::uint32_t>(k), &slice, static_cast<std::uint32_t>(row),
                       static_cast<std::uint32_t>(column), slice.offset + (first + j) * 2});
    }
  }
  return {};
}

}  // namespace detail

// Visits every element of every nonempty slice in list order, counting every slice. `matrix`
// gives the matrix of slice k; `visit(const F16Element&)` sees each element once. `buffer_size`
// bounds the byte positions the visit may touch.
template <class Visit>
std::expected<void, Error> walk_f16_slices(const vez_package::Binding& binding, WalkKind kind,
                                           std::uint64_t buffer_size, const SliceMatrixOf& matrix, Visit&& visit) {
  return detail::walk_slices(binding, kind, buffer_size, false, [&](std::size_t k, std::uint32_t count) {
    return detail::walk_slice(binding, k, count, matrix, visit);
  });
}

// The same walk with the slices spread over worker threads: `visit` runs concurrently for
// different slices, in element order within each. The first failing slice's error is returned.
template <class Visit>
std::expected<void, Error> walk_f16_slices_in_parallel(const vez_package::Binding& binding, WalkKind kind,
                                                       std::uint64_t buffer_size, const SliceMatrixOf& matrix,
                                                       Visit&& visit) {
  return detail::walk_slices(binding, kind, buffer_size, true, [&](std::size_t k, std::uint32_t count) {
    return detail::walk_slice(binding, k, count, matrix, visit);
  });
}

// Host bytes of an input or weight binding whose element (slice k, row, column) is `value(k, row, column)`.
template <class Value>
std::expected<std::vector<std::uint8_t>, Error> f16_host_bytes(const vez_package::Binding& binding,
                                                               const SliceMatrixOf& matrix, Value&& value) {
  auto bytes = zeroed_host_bytes(binding);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::uint8_t* const data = bytes->data();
  const auto store = [&](const F16Element& element) {
    const std::uint16_t bits = value(element.slice, element.row, element.column);
    data[element.position] = static_cast<std::uint8_t>(bits);
    data[element.position + 1] = static_cast<std::uint8_t>(bits >> 8);
  };
  // Slices that share host bytes are written in list order, the later one winning.
  auto walked = detail::walk_slices(binding, WalkKind::input, bytes->size(), detail::slices_apart(binding),
                                    [&](std::size_t k, std::uint32_t count) {
                                      return detail::walk_slice(binding, k, count, matrix, store);
                                    });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return bytes;
}

}  // namespace tovarin
