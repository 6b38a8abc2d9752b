/*
 * Turns an element order, an element size and a matrix shape into a table that gives, for each
 * storage index, the row-major index of the element held there. A generator chosen by order checks
 * that the dimensions fit and then emits coordinates in storage order, so the table is built by
 * plain appending. The transposed orders reuse the plain generators, with the dimensions swapped
 * going in and the coordinates swapped coming out. Finished tables sit in a per-thread cache and
 * are handed out as shared read-only vectors.
 */
#include "sim/card/kernels/amp_order.hpp"

#include <array>
#include <limits>
#include <map>
#include <tuple>

#include "vez_base/debug.hpp"

namespace vez_sim {

namespace {

// Column held at each position of a group of 16.
constexpr std::array<std::uint32_t, 16> column_at_position = [] {
  std::array<std::uint32_t, 16> columns{};
  // Inverts amp_column_position: column 2 goes to position 4, so entry 4 becomes 2, and column 8
  // goes to position 2, so entry 2 becomes 8.
  for (std::uint32_t k = 0; k < 16; ++k) columns[amp_column_position(k)] = k;
  return columns;
}();

// Each generator walks storage order and hands (row, column) of every element to `emit`.

template <class Emit>
bool walk_left(std::uint32_t rows, std::uint32_t columns, std::uint32_t group, Emit&& emit) {
  // The generators refuse a shape before their first emit, so a refusal never follows a partial
  // walk.
  if (columns % group != 0) return false;
  for (std::uint32_t band = 0; band < columns / group; ++band) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t k = 0; k < group; ++k) emit(r, band * group + k);
    }
  }
  return true;
}

// Leaves the checks to its callers: rows must be a multiple of group and columns a multiple of 16,
// or the divisions below would silently drop the remainder. row_base only shifts the emitted rows,
// which lets one band of a taller matrix be walked alone.
template <class Emit>
void walk_right_band(std::uint32_t row_base, std::uint32_t rows, std::uint32_t columns,
                     std::uint32_t group, Emit& emit) {
  for (std::uint32_t column_group = 0; column_group < columns / 16; ++column_group) {
    for (std::uint32_t row_group = 0; row_group < rows / group; ++row_group) {
      for (std::uint32_t position = 0; position < 16; ++position) {
        const std::uint32_t c = column_group * 16 + column_at_position[position];
        for (std::uint32_t i = 0; i < group; ++i) emit(row_base + row_group * group + i, c);
      }
    }
  }
}

template <class Emit>
bool walk_right(std::uint32_t rows, std::uint32_t columns, std::uint32_t group, Emit&& emit) {
  if (rows % group != 0 || columns % 16 != 0) return false;
  walk_right_band(0, rows, columns, group, emit);
  return true;
}

template <class Emit>
bool walk_right_blocked(std::uint32_t rows, std::uint32_t columns, std::uint32_t group,
                        std::uint32_t block, Emit&& emit) {
  if (rows % group != 0 || columns % 16 != 0) return false;
  // Zero is tested first because the remainder by block would otherwise divide by zero. With 64
  // rows, block 32 and group 16 this gives two bands of two row groups each.
  if (block == 0 || rows % block != 0 || block % group != 0) return false;
  for (std::uint32_t band = 0; band < rows / block; ++band) {
    walk_right_band(band * block, block, columns, group, emit);
  }
  return true;
}

template <class Emit>
bool walk_output(std::uint32_t rows, std::uint32_t columns, Emit&& emit) {
  if (columns % 16 != 0) return false;
  for (std::uint32_t column_group = 0; column_group < columns / 16; ++column_group) {
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t position = 0; position < 16; ++position) {
        emit(r, column_group * 16 + column_at_position[position]);
      }
    }
  }
  return true;
}

template <class Emit>
bool walk(AmpOrder order, std::uint32_t group, std::uint32_t rows, std::uint32_t columns,
          Emit&& emit) {
  // A generator given the transposed shape reports coordinates of the transposed matrix, so they
  // are swapped back before the caller sees them.
  auto transposed = [&](std::uint32_t r, std::uint32_t c) { emit(c, r); };
  switch (order.kind) {
    case AmpOrderKind::Left: return walk_left(rows, columns, group, emit);
    case AmpOrderKind::TransposedLeft: return walk_left(columns, rows, group, transposed);
    case AmpOrderKind::Right: return walk_right(rows, columns, group, emit);
    case AmpOrderKind::TransposedRight: return walk_right(columns, rows, group, transposed);
    case AmpOrderKind::RightBlocked:
      return walk_right_blocked(rows, columns, group, order.block, emit);
    case AmpOrderKind::TransposedRightBlocked:
      return walk_right_blocked(columns, rows, group, order.block, transposed);
    case AmpOrderKind::Output: return walk_output(rows, columns, emit);
    case AmpOrderKind::TransposedOutput: return walk_output(columns, rows, transposed);
  }
  return false;
}

}  // namespace

void debug_fmt(std::string& out, const AmpOrder& order) {
  // Indexed by the enumerator's value, so the names must stay in the declaration order of
  // AmpOrderKind.
  static constexpr const char* names[] = {
      "Left",         "TransposedLeft", "Right",  "TransposedRight", "TransposedRightBlocked",
      "RightBlocked", "Output",         "TransposedOutput"};
  const char* name = names[static_cast<unsigned>(order.kind)];
  if (order.kind == AmpOrderKind::RightBlocked ||
      order.kind == AmpOrderKind::TransposedRightBlocked) {
    vez_base::debug_tuple(out, name, order.block);
  } else {
    out += name;
  }
}

std::optional<std::vector<std::uint32_t>> amp_storage_order(AmpOrder order, unsigned element_bytes,
                                                            std::uint32_t rows,
                                                            std::uint32_t columns) {
  // The group size 32 / element_bytes must be whole and nonzero: 2-byte elements give 16, 4-byte
  // elements give 8.
  if (element_bytes == 0 || 32 % element_bytes != 0) return std::nullopt;
  const std::uint64_t count = std::uint64_t{rows} * columns;
  // The largest index stored is count - 1, so this bound also keeps r * columns + c from
  // overflowing 32 bits.
  if (count > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  std::vector<std::uint32_t> dense;
  dense.reserve(static_cast<std::size_t>(count));
  const bool fits = walk(order, 32 / element_bytes, rows, columns,
                         [&](std::uint32_t r, std::uint32_t c) { dense.push_back(r * columns + c); });
  if (!fits) return std::nullopt;
  return dense;
}

std::shared_ptr<const std::vector<std::uint32_t>> shared_amp_storage_order(
    AmpOrder order, unsigned element_bytes, std::uint32_t rows, std::uint32_t columns) {
  using Key = std::tuple<AmpOrderKind, std::uint16_t, unsigned, std::uint32_t, std::uint32_t>;
  constexpr std::size_t kept_shapes = 64;
  thread_local std::map<Key, std::shared_ptr<const std::vector<std::uint32_t>>> kept;
  const Key key{order.kind, order.block, element_bytes, rows, columns};
  if (auto found = kept.find(key); found != kept.end()) return found->second;
  auto table = amp_storage_order(order, element_bytes, rows, columns);
  // A refused shape is not cached and is worked out again on the next request.
  if (!table) return nullptr;
  // A full cache is emptied as a whole; tables already handed out live on through their
  // shared_ptr.
  if (kept.size() >= kept_shapes) kept.clear();
  auto shared = std::make_shared<const std::vector<std::uint32_t>>(std::move(*table));
  kept.emplace(key, shared);
  return shared;
}

}  // namespace vez_sim
