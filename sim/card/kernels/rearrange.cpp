/*
 * Reorders F16 elements through a table: for each storage index, shared_amp_storage_order gives
 * the row-major position held there. Packing into AMP order walks the table to gather source
 * elements and writes zeros for padding, while unpacking walks it to scatter them back. Both
 * functions check their byte ranges before they ask for a table, and both finish a private copy of
 * the input before the first store. A refused call therefore leaves the memory as it was, and
 * input and output may overlap.
 */
#include "sim/card/kernels/rearrange.hpp"

#include <vector>

#include "sim/card/kernels/element_io.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

std::expected<void, KernelFault> run_row_major_to_amp_f16(std::span<std::uint8_t> memory,
                                                          const RearrangeOperands& at,
                                                          const RowMajorToAmpShape& shape) {
  constexpr std::string_view kernel = "corvane_rearrange_row_major_to_amp_f16";
  const auto kind = shape.target.kind;
  const bool folded = kind == AmpOrderKind::Left;
  const std::uint64_t pr = shape.physical_rows, pc = shape.physical_columns;
  const std::uint64_t lr = shape.logical_rows, lc = shape.logical_columns;
  const std::uint64_t matrices = shape.matrices;
  auto refuse = [&] {
    return std::unexpected(unsupported_shape(
        kernel, vez_base::format("{} matrices of {} ({}) x {} ({}) in AMP {}", matrices, lr,
                                 pr, lc, pc, vez_base::to_debug(shape.target))));
  };
  if (kind != AmpOrderKind::Left && kind != AmpOrderKind::TransposedRight &&
      kind != AmpOrderKind::RightBlocked) {
    return refuse();
  }
  if (lr > pr || lc > pc) return refuse();
  auto input = memory_region(memory, at.input, byte_count({2, matrices, lr, lc}));
  if (!input) return std::unexpected(input.error());
  auto output = memory_region(memory, at.output, byte_count({2, matrices, pr, pc}));
  if (!output) return std::unexpected(output.error());
  // With nothing to write no table is needed, and pc may be zero, by which the loop below divides.
  // Zero matrices of 65536 x 65536 also end here, before a table of 2^32 positions is requested.
  if (output->empty()) return {};
  // Left folds the leading axes into its rows; the other orders repeat one matrix. The region
  // check above bounds every product here.
  const std::uint64_t table_rows = folded ? matrices * pr : pr;
  auto order = shared_amp_storage_order(shape.target, 2, static_cast<std::uint32_t>(table_rows),
                                 static_cast<std::uint32_t>(pc));
  if (!order) return refuse();

  // Copy the source first: the staging buffer and the destination are distinct shards, but
  // nothing here relies on it.
  std::vector<std::uint16_t> source(static_cast<std::size_t>(matrices * lr * lc));
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = load_u16(input->data() + 2 * i);

  // Source index of every destination row-major position of one table, or none for padding.
  constexpr std::uint32_t padding = 0xFFFFFFFFu;
  std::vector<std::uint32_t> from(order->size());
  for (std::size_t i = 0; i < order->size(); ++i) {
    const std::uint64_t position = (*order)[i];
    // Under Left with 2 matrices, lr 5, pr 6, lc 20 and pc 32, position 195 is row 6, column 3, so
    // matrix 1, r 0, and source index (1 * 5 + 0) * 20 + 3 = 103. Row 5 has r 5, past the logical
    // rows, and is padding.
    const std::uint64_t row = position / pc, column = position % pc;
    const std::uint64_t matrix = row / pr, r = row % pr;
    from[i] = r < lr && column < lc ? static_cast<std::uint32_t>((matrix * lr + r) * lc + column)
                                    : padding;
  }
  // A folded table already spans all matrices. Otherwise row stays below pr, the table describes
  // matrix 0 only, and base moves it on by lr * lc source elements per pass.
  const std::size_t repeats = folded ? 1 : static_cast<std::size_t>(matrices);
  const std::size_t matrix_elements = static_cast<std::size_t>(lr * lc);
  std::uint8_t* to = output->data();
  for (std::size_t m = 0; m < repeats; ++m) {
    const std::size_t base = m * matrix_elements;
    for (std::size_t i = 0; i < from.size(); ++i) {
      store_u16(to, from[i] == padding ? std::uint16_t{0} : source[base + from[i]]);
      // The pointer runs on across passes, which puts the matrices back to back.
      to += 2;
    }
  }
  return {};
}

std::expected<void, KernelFault> run_amp_output_to_row_major_f16(std::span<std::uint8_t> memory,
                                                                 const RearrangeOperands& at,
                                                                 std::uint32_t flat_rows,
                                                                 std::uint32_t columns) {
  const std::uint64_t bytes = byte_count({2, flat_rows, columns});
  auto input = memory_region(memory, at.input, bytes);
  if (!input) return std::unexpected(input.error());
  auto output = memory_region(memory, at.output, bytes);
  if (!output) return std::unexpected(output.error());
  auto order = shared_amp_storage_order({AmpOrderKind::Output}, 2, flat_rows, columns);
  if (!order) {
    return std::unexpected(
        unsupported_shape("corvane_rearrange_amp_output_to_row_major_f16",
                          vez_base::format("{} rows of {} columns", flat_rows, columns)));
  }
  // Here the table entry is the destination index, the reverse of its use in packing. Storing
  // straight into the output would overwrite unread input if the two regions overlapped.
  std::vector<std::uint16_t> dense(order->size());
  for (std::size_t i = 0; i < order->size(); ++i) {
    dense[(*order)[i]] = load_u16(input->data() + 2 * i);
  }
  for (std::size_t i = 0; i < dense.size(); ++i) store_u16(output->data() + 2 * i, dense[i]);
  return {};
}

}  // namespace vez_sim
