/*
 * Copies bytes within the card's memory for several kernel forms, which differ only in how they
 * work out lengths and addresses. All of them go through one helper that checks both ranges before
 * it writes. The strided and table forms call it once per piece and stop at the first fault, so
 * pieces moved earlier stay moved.
 */
#include "sim/card/kernels/copy.hpp"

#include <cstring>

#include "vez_base/checked.hpp"

namespace vez_sim {

namespace {

std::expected<void, KernelFault> move_bytes(std::span<std::uint8_t> memory, std::uint64_t to,
                                            std::uint64_t from, std::uint64_t bytes) {
  auto source = memory_region(memory, from, bytes);
  if (!source) return std::unexpected(source.error());
  auto destination = memory_region(memory, to, bytes);
  if (!destination) return std::unexpected(destination.error());
  // memmove allows the two ranges to overlap. A zero-length copy skips it but has still had both
  // addresses looked up.
  if (bytes != 0) std::memmove(destination->data(), source->data(), destination->size());
  return {};
}

}  // namespace

std::expected<void, KernelFault> run_copy_u16(std::span<std::uint8_t> memory,
                                              const CopyOperands& at, std::uint32_t halfwords) {
  return move_bytes(memory, at.destination, at.source, byte_count({2, halfwords}));
}

std::expected<void, KernelFault> run_copy_u32(std::span<std::uint8_t> memory,
                                              const CopyOperands& at, std::uint32_t words) {
  return move_bytes(memory, at.destination, at.source, byte_count({4, words}));
}

std::expected<void, KernelFault> run_copy_u64(std::span<std::uint8_t> memory,
                                              const CopyOperands& at, std::uint32_t blocks,
                                              std::uint32_t words) {
  // A block is 48 bytes, or six 8-byte words: 2 blocks and 3 words move 96 + 24 = 120 bytes. The
  // 64-bit sum cannot overflow for any 32-bit counts.
  return move_bytes(memory, at.destination, at.source,
                    std::uint64_t{48} * blocks + std::uint64_t{8} * words);
}

std::expected<void, KernelFault> run_copy_strided_u64(std::span<std::uint8_t> memory,
                                                      const CopyOperands& at,
                                                      const StridedCopy& shape) {
  const std::uint64_t row_bytes = std::uint64_t{8} * shape.row_words;
  for (std::uint64_t r = 0; r < shape.rows; ++r) {
    using vez_base::saturating_add, vez_base::saturating_mul;
    // Strides are in bytes. Saturating keeps a huge offset from wrapping round to a low address
    // that would pass the range check.
    auto moved = move_bytes(
        memory, saturating_add(at.destination, saturating_mul<std::uint64_t>(r, shape.destination_stride)),
        saturating_add(at.source, saturating_mul<std::uint64_t>(r, shape.source_stride)), row_bytes);
    if (!moved) return moved;
  }
  return {};
}

std::expected<void, KernelFault> run_copy_u16_table(std::span<std::uint8_t> memory,
                                                    std::span<const CopyOperands> entries) {
  // Entries run in order, so a later one reads what an earlier one wrote if they overlap.
  for (const CopyOperands& entry : entries) {
    auto moved = move_bytes(memory, entry.destination, entry.source, 2);
    if (!moved) return moved;
  }
  return {};
}

}  // namespace vez_sim
