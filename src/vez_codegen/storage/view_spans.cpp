#include "vez_codegen/storage/view_spans.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>

#include "vez_base/checked.hpp"
#include "vez_codegen/storage/amp_matrix.hpp"

namespace vez_codegen::storage {

namespace {

using low::LowShard;
using low::ShardExtent;
using low::ShardView;
using mid::AmpOrder;

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// Appends spans, growing the last one when the new piece starts where it ends. Offsets fit 32 bits
// because every listing first checks that the whole storage does.
class SpanList {
 public:
  void add(std::uint64_t offset, std::uint64_t length) {
    if (!spans_.empty() && std::uint64_t{spans_.back().offset} + spans_.back().length == offset) {
      spans_.back().length += static_cast<std::uint32_t>(length);
      return;
    }
    spans_.push_back(ByteSpan{static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(length)});
  }
  std::vector<ByteSpan> take() { return std::move(spans_); }

 private:
  std::vector<ByteSpan> spans_;
};

// One number per axis of a box, held inline up to the ranks shards have in practice: a conversion
// lists the spans of a million views, and three heap blocks each cost more than the listing.
class AxisNumbers {
 public:
  AxisNumbers() = default;
  explicit AxisNumbers(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) push_back(0);
  }
  void push_back(std::uint64_t x) {
    if (size_ < kInline) {
      inline_[size_++] = x;
      return;
    }
    if (size_ == kInline) heap_.assign(inline_.begin(), inline_.end());
    heap_.push_back(x);
    ++size_;
  }
  std::size_t size() const { return size_; }
  std::uint64_t* data() { return size_ > kInline ? heap_.data() : inline_.data(); }
  const std::uint64_t* data() const { return size_ > kInline ? heap_.data() : inline_.data(); }
  std::uint64_t& operator[](std::size_t i) { return data()[i]; }
  std::uint64_t operator[](std::size_t i) const { return data()[i]; }
  std::uint64_t back() const { return data()[size_ - 1]; }
  operator std::span<std::uint64_t>() { return {data(), size_}; }
  operator std::span<const std::uint64_t>() const { return {data(), size_}; }

 private:
  static constexpr std::size_t kInline = 6;
  std::array<std::uint64_t, kInline> inline_{};
  std::vector<std::uint64_t> heap_;  // every number, once there are more than kInline
  std::size_t size_ = 0;
};

// The storage box and the view inside it, in box coordinates; the view's padding counts.
struct Box {
  AxisNumbers sizes;
  AxisNumbers low;   // first view coordinate per axis
  AxisNumbers high;  // one past the last
  std::uint64_t elements = 1;       // of the whole box
  std::uint64_t element_bytes = 1;

  std::size_t rank() const { return sizes.size(); }
  bool view_empty() const {
    for (std::size_t i = 0; i < rank(); ++i) {
      if (low[i] == high[i]) return true;
    }
    return false;
  }
  std::uint64_t view_elements() const {
    std::uint64_t n = 1;
    for (std::size_t i = 0; i < rank(); ++i) n *= high[i] - low[i];
    return n;
  }
  std::uint64_t leading_count() const {
    std::uint64_t n = 1;
    for (std::size_t i = 0; i + 2 < rank(); ++i) n *= sizes[i];
    return n;
  }
};

std::expected<Box, StorageError> check_view(const LowShard& shard, const ShardView& view) {
  if (view.shard != shard.id) return std::unexpected(StorageError::WrongShard{});
  if (view.extents.size() != shard.extents.size()) return std::unexpected(StorageError::InvalidView{});
  Box box;
  box.element_bytes = shard.tensor.format.precision.element_bytes();
  for (std::size_t i = 0; i < shard.extents.size(); ++i) {
    const ShardExtent& s = shard.extents[i];
    const ShardExtent& v = view.extents[i];
    if (s.axis != v.axis || s.start > v.start || v.start > v.logical_end || v.logical_end > v.physical_end ||
        v.physical_end > s.physical_end || s.start > s.physical_end) {
      return std::unexpected(StorageError::InvalidView{});
    }
    box.sizes.push_back(s.physical_end - s.start);
    box.low.push_back(v.start - s.start);
    box.high.push_back(v.physical_end - s.start);
  }
  auto elements = stored_element_count(shard.extents);
  if (!elements) return std::unexpected(StorageError::Overflow{});
  auto bytes = vez_base::checked_mul<std::uint64_t>(*elements, box.element_bytes);
  if (!bytes || *bytes > kU32Max) return std::unexpected(StorageError::Overflow{});
  box.elements = *elements;
  return box;
}

// Box coordinates of consecutive storage indices, and storage indices of box coordinates, for
// one element order.
class Order {
 public:
  static std::expected<Order, StorageError> make(const LowShard& shard, const Box& box) {
    Order order;
    order.box_ = &box;
    const mid::ElementOrder& element_order = shard.tensor.format.layout.order;
    if (element_order.is_row_major()) return order;
    if (box.rank() < 2) return std::unexpected(StorageError::AmpRank{});
    const AmpOrder amp = *element_order.amp();
    order.amp_ = true;
    order.rows_ = box.sizes[box.rank() - 2];
    order.columns_ = box.sizes[box.rank() - 1];
    order.folded_ = amp.kind() == AmpOrder::Kind::Left || amp.kind() == AmpOrder::Kind::Output;
    // Inside a storage that fits 32 bits every matrix dimension does too.
    const std::uint64_t matrix_rows = order.folded_ ? box.leading_count() * order.rows_ : order.rows_;
    if (matrix_rows > kU32Max) return std::unexpected(StorageError::Overflow{});
    const auto rows = static_cast<std::uint32_t>(matrix_rows);
    const auto columns = static_cast<std::uint32_t>(order.columns_);
    const mid::Precision precision = shard.tensor.format.precision;
    if (auto first = amp_matrix_coordinates(amp, precision, rows, columns, 0); !first) {
      return std::unexpected(first.error());
    }
    auto layout = AmpMatrixLayout::make(amp, precision, rows, columns);
    if (!layout) return std::unexpected(layout.error());
    order.layout_ = *layout;
    return order;
  }

  // The storage index of box coordinates `at`.
  std::uint64_t index(std::span<const std::uint64_t> at) const {
    const Box& box = *box_;
    if (!amp_) return row_major(at, box.rank());
    const std::size_t n = box.rank();
    const std::uint64_t leading = row_major(at, n - 2);
    const auto r = static_cast<std::uint32_t>(at[n - 2]);
    const auto c = static_cast<std::uint32_t>(at[n - 1]);
    if (folded_) return layout_.index(static_cast<std::uint32_t>(leading * rows_ + r), c);
    return leading * rows_ * columns_ + layout_.index(r, c);
  }

  // The box axis along which aligned runs of `length` elements fill whole runs of indices, and
  // that length (see `AmpMatrixLayout::atom`; the leading axes' offsets keep the alignment).
  std::pair<std::size_t, std::uint64_t> atom() const {
    const std::size_t n = box_->rank();
    if (!amp_) return {n - 1, 1};
    const AmpMatrixLayout::Atom a = layout_.atom();
    return {a.along_rows ? n - 2 : n - 1, a.length};
  }

  // The box coordinates of storage index g, into `at`.
  void coordinates(std::uint64_t g, std::span<std::uint64_t> at) const {
    const Box& box = *box_;
    const std::size_t n = box.rank();
    if (!amp_) {
      split_row_major(g, at.first(n));
      return;
    }
    std::uint64_t leading = 0;
    if (folded_) {
      auto [row, column] = layout_.coordinates(g);
      leading = row / rows_;
      at[n - 2] = row % rows_;
      at[n - 1] = column;
    } else {
      const std::uint64_t matrix = rows_ * columns_;
      leading = g / matrix;
      auto [row, column] = layout_.coordinates(g % matrix);
      at[n - 2] = row;
      at[n - 1] = column;
    }
    split_row_major(leading, at.first(n - 2));
  }

 private:
  std::uint64_t row_major(std::span<const std::uint64_t> at, std::size_t axes) const {
    std::uint64_t index = 0;
    for (std::size_t i = 0; i < axes; ++i) index = index * box_->sizes[i] + at[i];
    return index;
  }
  void split_row_major(std::uint64_t index, std::span<std::uint64_t> at) const {
    for (std::size_t i = at.size(); i-- > 0;) {
      at[i] = index % box_->sizes[i];
      index /= box_->sizes[i];
    }
  }

  const Box* box_ = nullptr;
  bool amp_ = false;
  bool folded_ = false;  // Left and Output fold the leading axes into the rows
  std::uint64_t rows_ = 0;
  std::uint64_t columns_ = 0;
  AmpMatrixLayout layout_;
};

// Visits the view's coordinates in row-major order, calling f(coordinates) for each.
template <class F>
void for_each_view_coordinate(const Box& box, F&& f) {
  if (box.view_empty()) return;
  AxisNumbers at(box.low);
  const std::size_t n = box.rank();
  while (true) {
    f(std::span<const std::uint64_t>(at));
    std::size_t i = n;
    while (i > 0) {
      --i;
      if (++at[i] < box.high[i]) break;
      at[i] = box.low[i];
      if (i == 0) return;
    }
    if (n == 0) return;
  }
}

// Visits the view's rows (all axes but the last) in row-major order, calling f(coordinates) with
// the last coordinate at the view's first column.
template <class F>
void for_each_view_row(const Box& box, F&& f) {
  if (box.view_empty()) return;
  AxisNumbers at(box.low);
  const std::size_t n = box.rank();
  while (true) {
    f(std::span<const std::uint64_t>(at));
    if (n < 2) return;
    std::size_t i = n - 1;
    while (i > 0) {
      --i;
      if (++at[i] < box.high[i]) break;
      at[i] = box.low[i];
      if (i == 0) return;
    }
  }
}

bool is_whole(const LowShard& shard, const ShardView& view) { return view.extents == shard.extents; }

// Band-aligned windows of the blocked right orders: one span per leading index. Nothing when the
// window is not of that shape.
std::optional<std::vector<ByteSpan>> blocked_spans(const LowShard& shard, const Box& box) {
  const mid::ElementOrder& order = shard.tensor.format.layout.order;
  const std::size_t n = box.rank();
  if (n < 2 || !order.amp()) return std::nullopt;
  const AmpOrder amp = *order.amp();
  const bool right = amp.kind() == AmpOrder::Kind::RightBlocked;
  if (!right && amp.kind() != AmpOrder::Kind::TransposedRightBlocked) return std::nullopt;
  for (std::size_t i = 0; i + 2 < n; ++i) {
    if (box.low[i] != 0 || box.high[i] != box.sizes[i]) return std::nullopt;
  }
  const mid::TensorAxis tiled_axis = mid::TensorAxis::FromEnd(right ? 1 : 2);
  std::uint64_t k = 0;
  for (const mid::AxisTiling& tiling : shard.tensor.format.layout.tiling.axes) {
    if (tiling.axis == tiled_axis) {
      k = tiling.block_size;
      break;
    }
  }
  const std::uint64_t b = amp.block();
  const std::uint64_t g = amp_group_width(shard.tensor.format.precision);
  if (k == 0 || k % 16 != 0 || b == 0 || b % g != 0) return std::nullopt;
  const std::size_t a_axis = right ? n - 2 : n - 1;
  const std::size_t b_axis = right ? n - 1 : n - 2;
  const std::uint64_t sa = box.sizes[a_axis];
  const std::uint64_t sb = box.sizes[b_axis];
  const std::uint64_t oa = box.low[a_axis];
  const std::uint64_t ob = box.low[b_axis];
  const std::uint64_t vb = box.high[b_axis] - ob;
  if (sa % b != 0 || box.high[a_axis] - oa != b || oa % b != 0 || sb % k != 0 || vb % k != 0 || ob % k != 0) {
    return std::nullopt;
  }
  const std::uint64_t e = box.element_bytes;
  const std::uint64_t first_block = (oa / b) * (sb / k) + ob / k;
  const std::uint64_t base = first_block * (b * k * e);
  const std::uint64_t run = b * vb * e;
  const std::uint64_t matrix_bytes = sa * sb * e;
  SpanList spans;
  const std::uint64_t leading = box.leading_count();
  for (std::uint64_t i = 0; i < leading; ++i) spans.add(i * matrix_bytes + base, run);
  return spans.take();
}

// Row-major storage: one run per view row.
std::vector<ByteSpan> row_major_spans(const Box& box, const Order& order) {
  SpanList spans;
  const std::uint64_t e = box.element_bytes;
  const std::uint64_t row_length = box.rank() == 0 ? 1 : box.high.back() - box.low.back();
  for_each_view_row(box, [&](std::span<const std::uint64_t> at) { spans.add(order.index(at) * e, row_length * e); });
  return spans.take();
}

// Visits the view's lines along `axis`, calling f(coordinates) with that coordinate at the view's
// first, for every combination of the other axes.
template <class F>
void for_each_view_line(const Box& box, std::size_t axis, F&& f) {
  if (box.view_empty()) return;
  AxisNumbers at(box.low);
  const std::size_t n = box.rank();
  while (true) {
    f(std::span<std::uint64_t>(at));
    std::size_t i = n;
    while (true) {
      if (i == 0) return;
      --i;
      if (i == axis) continue;
      if (++at[i] < box.high[i]) break;
      at[i] = box.low[i];
    }
  }
}

void mark_range(std::vector<std::uint64_t>& marks, std::uint64_t first, std::uint64_t count) {
  while (count > 0) {
    const std::uint64_t bit = first % 64;
    const std::uint64_t taken = std::min<std::uint64_t>(count, 64 - bit);
    const std::uint64_t ones = taken == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << taken) - 1);
    marks[first / 64] |= ones << bit;
    first += taken;
    count -= taken;
  }
}

// Calls run(first index, count) for every whole aligned atom of the order inside the view (from
// one index computation) and for every other view element (count 1). The runs are disjoint.
template <class F>
void for_each_view_run(const Box& box, const Order& order, F&& run) {
  const auto [axis, length] = order.atom();
  const std::uint64_t low = box.low[axis];
  const std::uint64_t high = box.high[axis];
  for_each_view_line(box, axis, [&](std::span<std::uint64_t> at) {
    std::uint64_t& x = at[axis];
    while (x < high) {
      const std::uint64_t g = order.index(at);
      if (x % length == 0 && high - x >= length) {
        run(g - g % length, length);
        x += length;
      } else {
        run(g, 1);
        ++x;
      }
    }
    x = low;
  });
}

// The most runs `for_each_view_run` makes: per line along the atom's axis, its whole atoms and
// fewer than an atom's length of elements at either end.
std::uint64_t most_view_runs(const Box& box, const Order& order) {
  if (box.view_empty()) return 0;
  const auto [axis, length] = order.atom();
  const std::uint64_t along = box.high[axis] - box.low[axis];
  const std::uint64_t lines = box.view_elements() / along;
  return lines * std::min(along, along / length + 2 * length);
}

// The view's runs listed and sorted by index: for a view far smaller than its shard, where one
// mark per stored element would cost more than the sort.
std::vector<ByteSpan> sorted_run_spans(const Box& box, const Order& order) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
  for_each_view_run(box, order, [&](std::uint64_t first, std::uint64_t count) { runs.emplace_back(first, count); });
  std::sort(runs.begin(), runs.end());
  SpanList spans;
  const std::uint64_t e = box.element_bytes;
  for (const auto& [first, count] : runs) spans.add(first * e, count * e);
  return spans.take();
}

// Marks every view element's storage index, then reads the marks back in storage order: one bit
// per stored element.
std::vector<ByteSpan> marked_spans(const Box& box, const Order& order) {
  std::vector<std::uint64_t> marks((box.elements + 63) / 64, 0);
  for_each_view_run(box, order, [&](std::uint64_t first, std::uint64_t count) {
    if (count == 1) {
      marks[first / 64] |= std::uint64_t{1} << (first % 64);
    } else {
      mark_range(marks, first, count);
    }
  });
  SpanList spans;
  const std::uint64_t e = box.element_bytes;
  for (std::size_t word = 0; word < marks.size(); ++word) {
    std::uint64_t bits = marks[word];
    while (bits != 0) {
      const int first = std::countr_zero(bits);
      const int run = std::countr_one(bits >> first);
      spans.add((word * 64 + static_cast<std::uint64_t>(first)) * e, static_cast<std::uint64_t>(run) * e);
      const int end = first + run;
      bits = end >= 64 ? 0 : bits & (~std::uint64_t{0} << end);
    }
  }
  return spans.take();
}

// The spans of a view that is neither the whole shard nor a blocked band.
std::vector<ByteSpan> ordered_spans(const LowShard& shard, const Box& box, const Order& order) {
  if (shard.tensor.format.layout.order.is_row_major()) return row_major_spans(box, order);
  // Sorting k runs costs about k log k steps, reading the marks back one per 64 stored elements.
  if (most_view_runs(box, order) * 256 <= box.elements) return sorted_run_spans(box, order);
  return marked_spans(box, order);
}

}  // namespace

std::optional<std::uint64_t> stored_element_count(std::span<const ShardExtent> extents) {
  std::uint64_t count = 1;
  for (const ShardExtent& extent : extents) {
    if (extent.physical_end < extent.start) return std::nullopt;
    auto next = vez_base::checked_mul<std::uint64_t>(count, extent.stored());
    if (!next) return std::nullopt;
    count = *next;
  }
  return count;
}

std::expected<std::uint32_t, StorageError> storage_bytes(const LowShard& shard) {
  auto count = stored_element_count(shard.extents);
  if (!count) return std::unexpected(StorageError::Overflow{});
  auto bytes = vez_base::checked_mul<std::uint64_t>(*count, shard.tensor.format.precision.element_bytes());
  if (!bytes || *bytes > kU32Max) return std::unexpected(StorageError::Overflow{});
  return static_cast<std::uint32_t>(*bytes);
}

std::expected<std::vector<ByteSpan>, StorageError> walk_view_byte_spans(const LowShard& shard,
                                                                        const ShardView& view) {
  auto box = check_view(shard, view);
  if (!box) return std::unexpected(box.error());
  if (box->elements == 0) return std::vector<ByteSpan>{};
  auto order = Order::make(shard, *box);
  if (!order) return std::unexpected(order.error());
  SpanList spans;
  AxisNumbers at(box->rank());
  for (std::uint64_t g = 0; g < box->elements; ++g) {
    order->coordinates(g, at);
    bool member = true;
    for (std::size_t i = 0; i < box->rank() && member; ++i) member = at[i] >= box->low[i] && at[i] < box->high[i];
    if (member) spans.add(g * box->element_bytes, box->element_bytes);
  }
  return spans.take();
}

std::expected<std::vector<ByteSpan>, StorageError> view_byte_spans(const LowShard& shard, const ShardView& view) {
  auto box = check_view(shard, view);
  if (!box) return std::unexpected(box.error());
  if (is_whole(shard, view)) {
    return std::vector<ByteSpan>{ByteSpan{0, static_cast<std::uint32_t>(box->elements * box->element_bytes)}};
  }
  if (auto blocked = blocked_spans(shard, *box)) return std::move(*blocked);
  if (box->elements == 0) return std::vector<ByteSpan>{};
  auto order = Order::make(shard, *box);
  if (!order) return std::unexpected(order.error());
  return ordered_spans(shard, *box, *order);
}

bool view_in_whole_words(const LowShard& shard, const ShardView& view) {
  auto box = check_view(shard, view);
  if (!box) return false;
  auto in_words = [](const std::vector<ByteSpan>& spans) { return std::all_of(spans.begin(), spans.end(), whole_words); };
  if (is_whole(shard, view)) return box->elements * box->element_bytes % 4 == 0;
  if (auto blocked = blocked_spans(shard, *box)) return in_words(*blocked);
  if (box->elements == 0) return true;
  auto order = Order::make(shard, *box);
  if (!order) return false;
  // Every span is a run of whole elements at a multiple of their size.
  if (box->element_bytes % 4 == 0) return true;
  // Every run is a whole atom, so every span starts and ends on an atom's boundary.
  if (!shard.tensor.format.layout.order.is_row_major()) {
    const auto [axis, length] = order->atom();
    if (box->low[axis] % length == 0 && box->high[axis] % length == 0 && length * box->element_bytes % 4 == 0) {
      return true;
    }
  }
  return in_words(ordered_spans(shard, *box, *order));
}

std::expected<std::vector<ByteSpan>, StorageError> logical_view_byte_spans(const LowShard& shard,
                                                                           const ShardView& view) {
  auto box = check_view(shard, view);
  if (!box) return std::unexpected(box.error());
  if (box->view_empty()) return std::vector<ByteSpan>{};
  auto order = Order::make(shard, *box);
  if (!order) return std::unexpected(order.error());
  if (shard.tensor.format.layout.order.is_row_major()) return row_major_spans(*box, *order);
  SpanList spans;
  const std::uint64_t e = box->element_bytes;
  for_each_view_coordinate(*box, [&](std::span<const std::uint64_t> at) { spans.add(order->index(at) * e, e); });
  return spans.take();
}

}  // namespace vez_codegen::storage
