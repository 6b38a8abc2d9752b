#include "tovarin/binding_data.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "vez_base/checked.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/mid/precision.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"

namespace tovarin {
namespace {

Error out_of_range() { return Error::from(vez_base::TryFromIntError{}); }

std::uint64_t split_mix_top24(std::uint64_t z) {
  z += 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z >> 40;
}

}  // namespace

std::vector<SliceWindow> slice_windows(const vez_codegen::low::LowProgram& program,
                                       const vez_codegen::low::LowValue& value) {
  std::vector<SliceWindow> windows;
  windows.reserve(value.shards.size());
  for (const auto id : value.shards) {
    SliceWindow window;
    for (const auto& extent : program.shards.at(id.value).extents) {
      window.starts.push_back(extent.start);
      window.logical_ends.push_back(extent.logical_end);
      window.stored.push_back(extent.stored());
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

const vez_package::Binding* find_binding(const std::vector<vez_package::Binding>& bindings, std::string_view name) {
  auto found = std::find_if(bindings.begin(), bindings.end(),
                            [&](const vez_package::Binding& binding) { return binding.name == name; });
  return found == bindings.end() ? nullptr : &*found;
}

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

std::expected<OutputPlace, Error> output_binding(const std::vector<vez_package::Binding>& outputs,
                                                 std::string_view name) {
  std::uint64_t start = 0;
  for (const auto& output : outputs) {
    if (output.name == name) return OutputPlace{&output, start};
    const std::uint64_t length = output.slices.empty() ? 0 : binding_byte_length(output).value_or(UINT64_MAX);
    auto next = vez_base::checked_add(start, length);
    if (!next) return std::unexpected(Error("host output binding offset overflow"));
    start = *next;
  }
  return std::unexpected(Error(vez_base::format("package has no {} output binding", name)));
}

std::expected<std::vector<std::uint8_t>, Error> filled_f16_binding(const vez_package::Binding& binding,
                                                                   std::uint16_t value) {
  auto length = binding_byte_length(binding);
  if (!length) return std::unexpected(std::move(length.error()));
  if (*length % 2 != 0) return std::unexpected(Error(vez_base::format("binding {} has an odd byte count", binding.name)));
  std::vector<std::uint8_t> bytes(*length);
  for (std::uint64_t at = 0; at < *length; at += 2) {
    bytes[at] = static_cast<std::uint8_t>(value);
    bytes[at + 1] = static_cast<std::uint8_t>(value >> 8);
  }
  return bytes;
}

float gelu(float x) {
  constexpr float c = std::bit_cast<float>(0x3D372713u);
  constexpr float k = std::bit_cast<float>(0x3F4C422Au);
  const float cube = (x * x) * x;
  const float t = cube * c + x;
  return (std::tanh(t * k) + 1.0f) * (x * 0.5f);
}

std::uint16_t mlp_smoke_value(std::uint64_t seed, std::uint64_t index, float scale) {
  const std::uint64_t ka = split_mix_top24((index * 2) ^ seed);
  const std::uint64_t kb = split_mix_top24((index * 2 + 1) ^ seed);
  constexpr float unit = std::bit_cast<float>(0x33800000u);  // 2^-24
  const float u1 = (static_cast<float>(ka) + 0.5f) * unit;
  const float u2 = (static_cast<float>(kb) + 0.5f) * unit;
  const float r = std::sqrt(std::log(u1) * -2.0f);
  const float v = std::cos(u2 * std::bit_cast<float>(0x40C90FDBu)) * r * scale;
  return vez_base::f16_bits_from_f32(v);
}

float f16_value(std::uint16_t bits) { return vez_base::f32_from_f16_bits(bits); }

std::uint16_t read_u16(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

float read_f32(std::span<const std::uint8_t> bytes, std::uint64_t at) {
  std::uint32_t word = std::uint32_t{bytes[at]} | std::uint32_t{bytes[at + 1]} << 8 |
                       std::uint32_t{bytes[at + 2]} << 16 | std::uint32_t{bytes[at + 3]} << 24;
  return std::bit_cast<float>(word);
}

namespace {

using MatrixOf = std::function<SliceMatrix(std::uint32_t k, const vez_package::RegionSlice&)>;

// The checks of one slice before any of its elements is visited: its element count, or nothing
// for an empty slice.
std::expected<std::optional<std::uint32_t>, Error> slice_elements(const vez_package::Binding& binding,
                                                                  std::size_t k, WalkKind kind,
                                                                  std::uint64_t buffer_size) {
  const std::uint64_t largest = kind == WalkKind::input ? 0x1FFFFFFFEull : 0x1FFFFFFFFull;
  const auto& slice = binding.slices[k];
  if (slice.size == 0) return std::nullopt;
  if (kind == WalkKind::input && slice.size % 2 != 0) {
    return std::unexpected(Error(vez_base::format("binding {} has a non-F16 slice", binding.name)));
  }
  if (slice.size > largest || k >= 65536) return std::unexpected(out_of_range());
  const auto count = static_cast<std::uint32_t>(slice.size / 2);
  const auto end = vez_base::checked_add(slice.offset, std::uint64_t{count} * 2);
  if (!end || *end > buffer_size) {
    return std::unexpected(Error(vez_base::format("binding {} slice {} lies outside its host data", binding.name, k)));
  }
  return count;
}

std::expected<void, Error> walk_slice(const vez_package::Binding& binding, std::size_t k, std::uint32_t count,
                                      const MatrixOf& matrix, const std::function<void(const F16Element&)>& visit) {
  const auto& slice = binding.slices[k];
  const auto shape = matrix(static_cast<std::uint32_t>(k), slice);
  constexpr auto precision = vez_codegen::mid::Precision::F16;
  // The first element's mapping makes every check that does not depend on the index, so the
  // others need only the layout and the 32-bit bound of their coordinates.
  auto first = vez_codegen::storage::amp_matrix_coordinates(shape.order, precision, shape.rows, shape.columns, 0);
  if (!first) return std::unexpected(Error::from(first.error()));
  const auto layout = vez_codegen::storage::AmpMatrixLayout::make(shape.order, precision, shape.rows, shape.columns);
  for (std::uint32_t e = 0; e < count; ++e) {
    const auto [row, column] = layout->coordinates(e);
    if (row > UINT32_MAX || column > UINT32_MAX) {
      using vez_codegen::storage::StorageError;
      return std::unexpected(Error::from(StorageError{StorageError::Overflow{}}));
    }
    visit(F16Element{static_cast<std::uint32_t>(k), &slice, static_cast<std::uint32_t>(row),
                     static_cast<std::uint32_t>(column), slice.offset + std::uint64_t{e} * 2});
  }
  return {};
}

}  // namespace

std::expected<void, Error> walk_f16_slices(const vez_package::Binding& binding, WalkKind kind,
                                           std::uint64_t buffer_size, const MatrixOf& matrix,
                                           const std::function<void(const F16Element&)>& visit) {
  for (std::size_t k = 0; k < binding.slices.size(); ++k) {
    auto count = slice_elements(binding, k, kind, buffer_size);
    if (!count) return std::unexpected(std::move(count.error()));
    if (!*count) continue;
    if (auto walked = walk_slice(binding, k, **count, matrix, visit); !walked) return walked;
  }
  return {};
}

std::expected<void, Error> walk_f16_slices_in_parallel(const vez_package::Binding& binding, WalkKind kind,
                                                       std::uint64_t buffer_size, const MatrixOf& matrix,
                                                       const std::function<void(const F16Element&)>& visit) {
  std::vector<std::uint32_t> counts(binding.slices.size(), 0);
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
  std::vector<std::optional<Error>> errors(walked_slices);
  vez_base::parallel_indices(walked_slices, vez_base::worker_count(walked_slices), [&](std::size_t, std::size_t k) {
    if (counts[k] == 0) return;
    if (auto walked = walk_slice(binding, k, counts[k], matrix, visit); !walked) errors[k] = std::move(walked.error());
  });
  for (auto& error : errors) {
    if (error) return std::unexpected(std::move(*error));
  }
  if (first_error) return std::unexpected(std::move(*first_error));
  return {};
}

std::expected<std::vector<std::uint8_t>, Error> f16_host_bytes(
    const vez_package::Binding& binding,
    const std::function<SliceMatrix(std::uint32_t k, const vez_package::RegionSlice&)>& matrix,
    const std::function<std::uint16_t(std::uint32_t k, std::uint32_t row, std::uint32_t column)>& value) {
  auto bytes = zeroed_host_bytes(binding);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  auto walked = walk_f16_slices(binding, WalkKind::input, bytes->size(), matrix, [&](const F16Element& element) {
    const std::uint16_t bits = value(element.slice, element.row, element.column);
    (*bytes)[element.position] = static_cast<std::uint8_t>(bits);
    (*bytes)[element.position + 1] = static_cast<std::uint8_t>(bits >> 8);
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  return bytes;
}

}  // namespace tovarin
