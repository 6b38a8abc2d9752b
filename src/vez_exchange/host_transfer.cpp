/*
 * Splits copies between host memory and one tile into chunks, and builds the tile programs that
 * carry them out. plan_chunks does the splitting for both directions; the assemble functions turn
 * its chunks into program words and a descriptor table, which the caller must store at the address
 * it passed in, because that address is built into the program. The wrap functions frame a
 * finished program as a host operation and rely on its last word being the return word. No state
 * is kept between calls, and bad input yields an ExchangeError instead of a partial result.
 */
#include "vez_exchange/host_transfer.hpp"

#include <algorithm>

#include "vez_base/debug.hpp"
#include "vez_exchange/words.hpp"

namespace vez_exchange {

namespace {

constexpr std::uint32_t tile_limit = 4096;
constexpr std::uint32_t host_page_bytes = 4096;
constexpr std::uint32_t wide_alignment = 64;
constexpr std::uint32_t narrow_bytes = 32;
// The longest narrow chunk: what is left before a page boundary when it is this short goes as one.
constexpr std::uint32_t max_narrow_tail = 60;
// The encoded host address sits in bits 4 to 30 of the control word, between the four-bit count
// and the tile's parity in bit 31, which leaves it 27 bits.
constexpr std::uint32_t encoded_host_address_limit = 1u << 27;
// The send word holds the count less one from bit 21 up; 64 words give 63, which fills bits 21 to
// 26 and stays clear of the opcode bits above.
constexpr std::uint32_t max_send_words = 64;
// A source address is added doubled, so 20 bits of address end at bit 20, just below the word
// count.
constexpr std::uint32_t max_send_source = 0xFFFFF;
// Chunks shorter than this are followed by a delay that gives the send its full 18 cycles.
constexpr std::uint32_t padded_send_bytes = 72;
constexpr std::uint32_t padded_send_cycles = 18;

// A send of one two-word descriptor stored at `address`.
constexpr std::uint32_t descriptor_send(std::uint32_t address) { return 0x78200003u + 2 * address; }
// Later chunks of a host-to-tile copy take the next descriptor.
constexpr std::uint32_t next_descriptor_word = 0x70200003;
constexpr std::uint32_t wait_for_host_word = 0x41800000;
constexpr std::uint32_t xreq_operand = 0x4180000F;
constexpr std::uint32_t target_operand = 0x41800007;
constexpr std::uint32_t operation_prologue_word = 0x438080A0;
constexpr std::uint32_t operation_epilogue_word = 0x19800640;
constexpr std::uint32_t transfer_prologue_word = 0x438080A6;
// The end-of-chunk bits every host-to-tile header but the last has cleared.
constexpr std::uint32_t more_chunks_mask = 0xF3FFFFFF;

std::unexpected<ExchangeError> host_packet() { return std::unexpected<ExchangeError>(ExchangeError::HostPacket{}); }
std::unexpected<ExchangeError> operand_error() {
  return std::unexpected<ExchangeError>(ExchangeError::Schedule{"send instruction operand"});
}

// The address must be a multiple of 32 because headers store its offset in 32-byte units; the
// highest address accepted is thus 0x53FE0.
bool in_aperture(std::uint32_t address) {
  return address % 32 == 0 && address >= host_exchange_aperture_start && address <= host_exchange_aperture_last;
}

// A host-to-tile chunk is written whole into the aperture: its last byte must lie there too.
bool lands_in_aperture(std::uint32_t address, std::uint32_t bytes) {
  return in_aperture(address) && std::uint64_t{address} + bytes - 1 <= host_exchange_aperture_last;
}

// The address must have passed in_aperture, or the subtraction could wrap. Tile 3 at 0x50040 gives
// 0xCC000200 | 0x18000 | 2 = 0xCC018202.
std::uint32_t aperture_descriptor(std::uint16_t tile, std::uint32_t address) {
  return 0xCC000200u | (std::uint32_t{tile} << 15) | ((address - host_exchange_aperture_start) >> 5);
}

enum class Direction { host_to_tile, tile_to_host };

// Walks the copy from its start and takes the largest chunk allowed at each step. For example, 200
// bytes from a tile to host address 0x1020 become a narrow chunk of 32, which reaches a 64-byte
// boundary, a wide one of 128, and a narrow tail of 40.
std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_chunks(Direction direction, std::uint16_t tile,
                                                                         std::uint32_t tile_address,
                                                                         std::uint32_t host_address,
                                                                         std::uint32_t bytes) {
  bool to_tile = direction == Direction::host_to_tile;
  std::uint32_t tile_alignment = to_tile ? 32 : 4;
  // Refusing zero bytes also guarantees at least one chunk on success, which the host-to-tile
  // assembler needs when it subtracts one from the chunk count.
  if (bytes == 0 || bytes % 4 != 0 || host_address % 4 != 0 || tile_address % tile_alignment != 0 ||
      tile >= tile_limit) {
    return host_packet();
  }
  // Both addresses advance by the copy's length; neither may run past the 32-bit space.
  if (std::uint64_t{host_address} + bytes > (std::uint64_t{1} << 32) ||
      std::uint64_t{tile_address} + bytes > (std::uint64_t{1} << 32)) {
    return host_packet();
  }

  // The tile-to-host limit of 256 bytes is 64 words, exactly what one send can carry.
  std::uint32_t max_wide_bytes = to_tile ? 1024 : 256;
  std::vector<HostTransferChunk> chunks;
  chunks.reserve(bytes / max_wide_bytes + 2);
  std::uint32_t left = bytes;
  while (left > 0) {
    // No chunk crosses a 4096-byte host page: at host address 0x1FC0 at most 64 bytes are taken,
    // however many are left.
    std::uint32_t room = std::min(host_page_bytes - host_address % host_page_bytes, left);
    bool wide = host_address % wide_alignment == 0 && room >= wide_alignment;
    // Wide sizes are rounded down to whole 64-byte units. A narrow chunk is 32 bytes while more
    // than 60 remain in the room; 60 bytes are 15 words, the most the four-bit count can hold. A
    // host address 32 bytes past a 64-byte boundary can go wide after one narrow chunk, but one
    // that is not a multiple of 32 stays narrow up to the page end.
    std::uint32_t size = wide ? std::min(room, max_wide_bytes) / wide_alignment * wide_alignment
                              : (room > max_narrow_tail ? narrow_bytes : room);
    // Checked for each chunk, not just the first: a short chunk cut at a page end, say of 40
    // bytes, moves the tile address off its 32-byte step, and the next host-to-tile chunk is
    // refused here.
    if (size < 4 || (to_tile && !lands_in_aperture(tile_address, size))) return host_packet();
    // Wide chunks count host addresses in 64-byte units and narrow ones in words. The limit
    // therefore confines narrow chunks to host addresses below 0x20000000, while a wide chunk fits
    // at any 32-bit address.
    std::uint32_t encoded_host = host_address >> (wide ? 6 : 2);
    if (encoded_host >= encoded_host_address_limit) return host_packet();

    // A 1024-byte host-to-tile chunk writes count 16 into the four-bit field as 0.
    std::uint32_t count = (wide ? size / wide_alignment : size / 4) & 0xF;
    // A host-to-tile header carries the destination inside the aperture. The other direction has
    // no tile address here, since the send instruction names the source.
    std::uint32_t header = to_tile ? (wide ? 0xEC000200u : 0xCC000200u) | (std::uint32_t{tile} << 15) |
                                         ((tile_address - host_exchange_aperture_start) >> 5)
                                   : (wide ? 0xA0000000u : 0x80000000u) | (std::uint32_t{tile} << 15);
    // For tile 3 and a wide chunk of 128 bytes at host address 0x1040 this is 0x80000000 | 0x41 <<
    // 4 | 2 = 0x80000412.
    std::uint32_t control = ((std::uint32_t{tile} & 1) << 31) | (encoded_host << 4) | count;
    chunks.push_back({header, control, tile_address, host_address, size});
    tile_address += size;
    host_address += size;
    left -= size;
  }
  return chunks;
}

}  // namespace

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_host_to_tile(std::uint16_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t bytes) {
  return plan_chunks(Direction::host_to_tile, tile, tile_address, host_address, bytes);
}

std::expected<std::vector<HostTransferChunk>, ExchangeError> plan_tile_to_host(std::uint16_t tile,
                                                                               std::uint32_t tile_address,
                                                                               std::uint32_t host_address,
                                                                               std::uint32_t bytes) {
  return plan_chunks(Direction::tile_to_host, tile, tile_address, host_address, bytes);
}

std::expected<HostToTileProgram, ExchangeError> assemble_host_to_tile_target_program(
    std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t bytes,
    std::uint32_t descriptor_table) {
  auto chunks = plan_host_to_tile(tile, tile_address, host_address, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  // The table is made of two-word descriptors, so it must start on an 8-byte boundary.
  if (descriptor_table % 8 != 0) return host_packet();
  if (descriptor_table > max_field_address) return operand_error();

  HostToTileProgram result;
  auto& [program, descriptors] = result;
  program.reserve(chunks->size() + 5);
  // The word count covers the whole copy, not one chunk. All chunks lie in the 16 KiB aperture, so
  // it is at most 0x1000.
  program.push_back(0x19800000u | (bytes >> 2));
  program.push_back(transfer_prologue_word);
  program.push_back(descriptor_send(descriptor_table));
  // The first chunk's send names the table and the others step through it: three chunks give one
  // descriptor_send and two of these words. The descriptors must therefore stay in chunk order.
  program.insert(program.end(), chunks->size() - 1, next_descriptor_word);
  program.push_back(wait_for_host_word);
  program.push_back(return_word);

  descriptors.reserve(2 * chunks->size());
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostTransferChunk& chunk = (*chunks)[i];
    descriptors.push_back(i + 1 < chunks->size() ? chunk.header & more_chunks_mask : chunk.header);
    descriptors.push_back(chunk.control);
  }
  return result;
}

std::expected<TileToHostProgram, ExchangeError> assemble_tile_to_host_target_program(
    std::uint16_t tile, std::uint32_t tile_address, std::uint32_t host_address, std::uint32_t bytes,
    std::uint32_t descriptor_table, std::uint32_t completion_address) {
  auto chunks = plan_tile_to_host(tile, tile_address, host_address, bytes);
  if (!chunks) return std::unexpected(chunks.error());
  if (descriptor_table % 8 != 0 || chunks->empty()) return host_packet();

  TileToHostProgram result;
  result.descriptors.reserve(2 * chunks->size() + 2);
  for (const HostTransferChunk& chunk : *chunks) {
    result.descriptors.push_back(chunk.header);
    result.descriptors.push_back(chunk.control);
  }
  // Computed before the completion descriptor is appended, so it is the address just past the
  // chunks' descriptors: three chunks give six words, hence the table plus 24. The sum is 64-bit
  // so that the next check can see an overflow.
  std::uint64_t completion_descriptor = descriptor_table + std::uint64_t{4} * result.descriptors.size();
  if (result.descriptors.size() > 0x3FFFFFFF || completion_descriptor > 0xFFFFFFFF) return host_packet();
  if (!in_aperture(completion_address)) return host_packet();
  result.descriptors.push_back(aperture_descriptor(tile, completion_address));
  // The completion's control word has just the parity bit; its host address and count fields stay
  // zero.
  result.descriptors.push_back((std::uint32_t{tile} & 1) << 31);

  std::vector<std::uint32_t>& program = result.program;
  program.reserve(4 * chunks->size() + 5);
  program.push_back(0x19800001);
  program.push_back(transfer_prologue_word);
  for (std::size_t i = 0; i < chunks->size(); ++i) {
    const HostTransferChunk& chunk = (*chunks)[i];
    std::uint64_t descriptor = descriptor_table + std::uint64_t{8} * i;
    std::uint32_t words = chunk.bytes / 4;
    // These limits must hold before the words are built, since a larger value would spill into
    // neighbouring bits of the send.
    if (descriptor > max_field_address || chunk.tile_address > max_send_source || words > max_send_words) {
      return operand_error();
    }
    program.push_back(descriptor_send(static_cast<std::uint32_t>(descriptor)));
    // Each chunk takes two sends, its descriptor and then its data. Eight words from 0x60000 give
    // 0x78000003 + 0xE00000 + 0xC0000 = 0x78EC0003.
    program.push_back(0x78000003u + ((words - 1) << 21) + 2 * (chunk.tile_address & 0xFFFFCu));
    // A 32-byte chunk sends 8 words and is given a delay of 10. Below 72 bytes there are at most
    // 17 words, so the difference stays positive.
    if (chunk.bytes < padded_send_bytes) program.push_back(delay_word(padded_send_cycles - words));
  }
  if (completion_descriptor > max_send_source) return operand_error();
  // The completion goes out after the sends of all chunks; moving it earlier would announce a copy
  // whose data has not been sent.
  program.push_back(descriptor_send(static_cast<std::uint32_t>(completion_descriptor)));
  program.push_back(wait_for_host_word);
  program.push_back(return_word);
  return result;
}

std::expected<HostRequestProgram, ExchangeError> assemble_host_xreq_program_for_targets(
    std::span<const std::uint16_t> targets, std::uint32_t address) {
  if (targets.empty() || address % 8 != 0) return host_packet();
  // Each mask bit is one half (bit 1 of the id) of one row of 64 tiles; rows 0 to 11 fill the
  // first mask and the rest wrap into the second from bit 8 on.
  std::array<std::uint32_t, 2> masks{};
  for (std::uint16_t target : targets) {
    if (target >= tile_limit) return host_packet();
    std::uint32_t row = target >> 6;
    // Target 70 is in row 1 with bit 1 set, so it sets bit 3 of the first mask. Target 768, in row
    // 12, gives 24, which wraps to bit 0 of the second. Repeated targets, or ones sharing a half
    // row, set the same bit again without harm.
    std::uint32_t bit = 2 * row + ((target >> 1) & 1);
    if (row < 12) {
      masks[0] |= 1u << bit;
    } else {
      masks[1] |= 1u << ((bit + 8) % 32);
    }
  }
  if (address > max_field_address) return operand_error();
  // The program sends the two mask words as one descriptor, so the caller must store them at
  // `address` before it runs.
  return HostRequestProgram{{descriptor_send(address), return_word}, masks};
}

namespace {

// Puts seven fixed words around `prefix` and `body`. The body must come without its return word,
// because the closing words have to run before the one return added at the end.
std::vector<std::uint32_t> host_operation(std::uint16_t tile, std::uint32_t operand,
                                          std::span<const std::uint32_t> prefix,
                                          std::span<const std::uint32_t> body) {
  std::vector<std::uint32_t> words;
  words.reserve(prefix.size() + body.size() + 7);
  // The mask keeps bits 0 and 2 to 5 of the tile id; tile 70 leaves 4 and gives 0x19800604.
  words.push_back(0x19800600u | (std::uint32_t{tile} & 0x3D));
  words.push_back(operation_prologue_word);
  words.push_back(operand);
  words.insert(words.end(), prefix.begin(), prefix.end());
  words.insert(words.end(), body.begin(), body.end());
  words.push_back(target_operand);
  words.push_back(operation_epilogue_word);
  words.push_back(operation_prologue_word);
  words.push_back(return_word);
  return words;
}

// The empty case must be refused, because callers subtract from the program's size after this
// check.
bool ends_with_return(std::span<const std::uint32_t> program) {
  return !program.empty() && program.back() == return_word;
}

}  // namespace

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_operation(std::uint16_t tile,
                                                                             std::span<const std::uint32_t> program,
                                                                             std::uint32_t operand) {
  if (!ends_with_return(program)) {
    return std::unexpected<ExchangeError>(ExchangeError::Schedule{"host target operation return"});
  }
  if (tile >= tile_limit) return host_packet();
  return host_operation(tile, operand, {}, program.first(program.size() - 1));
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_xreq_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, xreq_operand);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_host_target_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program) {
  return wrap_host_operation(tile, program, target_operand);
}

std::expected<std::vector<std::uint32_t>, ExchangeError> wrap_combined_host_operation(
    std::uint16_t tile, std::span<const std::uint32_t> program, std::uint32_t address) {
  if (!ends_with_return(program)) {
    return std::unexpected<ExchangeError>(ExchangeError::Schedule{"local host operation return"});
  }
  // Three words are the least that work: two for set-up and the return. The body is then empty.
  if (program.size() < 3 || address % 8 != 0) {
    return std::unexpected<ExchangeError>(ExchangeError::Schedule{"local host operation prefix"});
  }
  if (tile >= tile_limit) return host_packet();
  if (address > max_field_address) return operand_error();
  // The request goes out after the target program's two set-up words.
  const std::uint32_t prefix[] = {program[0], program[1], descriptor_send(address)};
  // The count leaves out the two words already in the prefix and the final return: from a program
  // of 8 words, words 2 to 6 remain. `prefix` is a local array, which is fine because
  // host_operation copies it before returning.
  return host_operation(tile, xreq_operand, prefix, program.subspan(2, program.size() - 3));
}

void debug_fmt(std::string& out, const HostTransferChunk& chunk) {
  vez_base::debug_record(out, "HostTransferChunk", "header", chunk.header, "control", chunk.control, "tile_address",
                         chunk.tile_address, "host_address", chunk.host_address, "bytes", chunk.bytes);
}

void debug_fmt(std::string& out, const TileToHostProgram& program) {
  vez_base::debug_record(out, "TileToHostProgram", "program", program.program, "descriptors", program.descriptors);
}

}  // namespace vez_exchange
