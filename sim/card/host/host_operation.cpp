/*
 * Decodes the words of one host operation in tile memory into the chunks it asks to move and the
 * address of its request masks, without moving any data. The words are gathered up to the return
 * word and the framing is checked at both ends; the third word then decides between a target
 * program, a lone request and the two combined. A target program is walked in order, and each
 * descriptor it selects is loaded from memory on the spot, so the descriptors must already be in
 * place. Expanding request masks into tile ids is a separate step that works on the mask values
 * alone.
 */
#include "sim/card/host/host_operation.hpp"

#include <span>
#include <string_view>

#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

// Framing words of every host operation.
constexpr std::uint32_t select_target_tile = 0x19800600;
constexpr std::uint32_t release_target_tile = 0x19800640;
constexpr std::uint32_t host_put = 0x438080A0;
constexpr std::uint32_t target_operand = 0x41800007;
constexpr std::uint32_t request_operand = 0x4180000F;
// Words of a target program.
constexpr std::uint32_t program_put = 0x438080A6;
constexpr std::uint32_t program_end = 0x41800000;
constexpr std::uint32_t next_descriptor = 0x70200003;
// Base of the landing addresses in host-to-tile descriptors, which hold only an offset from here
// in 32-byte steps.
constexpr std::uint32_t host_aperture = 0x50000;
// No host operation the builder makes comes near this; a longer one has lost its return word.
constexpr std::size_t longest_operation = 4096;

// The mask leaves bits 3 to 20 free, exactly the field operand_address reads. A selection of
// 0x50008 is 0x782A0013: word index 0x14002 shifted up by three, added to 0x78200003.
bool is_select(std::uint32_t w) { return (w & 0xFFE00007u) == 0x78200003u; }
// Looser than is_select: bits 21 to 26 are free as well and hold the word count less one. A
// selection therefore also passes this test, as a two-word send, and the word alone cannot tell
// them apart; program() decides by whether a send is due.
bool is_send(std::uint32_t w) { return (w & 0xF8000007u) == 0x78000003u; }
bool is_delay(std::uint32_t w) { return (w & 0xFFF80000u) == 0x40A00000u; }
std::uint32_t operand_address(std::uint32_t w) { return ((w >> 3) & 0x3FFFFu) << 2; }

// Good for a single read: `op_` gathers results across the methods and is not cleared between
// calls.
class Reader {
 public:
  Reader(Tile& tile, std::uint16_t id, std::uint32_t code) : tile_(tile), id_(id), code_(code) {}

  std::expected<HostOperation, TileFault> read() {
    std::vector<std::uint32_t> words;
    for (std::uint32_t at = code_;; at += 4) {
      auto word = tile_.memory.load32(at);
      if (!word) return fail("its words leave tile memory");
      // The return word is tested before the length, so an operation of exactly 4096 words that
      // ends properly is still accepted.
      words.push_back(*word);
      if (*word == host_return_word) break;
      if (words.size() == longest_operation) return fail("it has no return word");
    }
    static constexpr std::uint32_t suffix[] = {target_operand, release_target_tile, host_put, host_return_word};
    // The length test must come first. It guarantees seven words, which makes the suffix
    // comparison, words[2] and the span below valid.
    if (words.size() < 3 + std::size(suffix) ||
        !std::equal(std::begin(suffix), std::end(suffix), words.end() - std::size(suffix))) {
      return fail("its framing is incomplete");
    }
    // The mask 0x3D drops bit 1 and the bits from 6 up, so tiles 5, 7 and 69 share the selecting
    // word 0x19800605. A match does not prove that the operation belongs to this very tile; the
    // descriptors are checked against the full id later.
    if (words[0] != (select_target_tile | (id_ & 0x3Du)) || words[1] != host_put) {
      return fail(vez_base::format("it does not select tile {}", id_));
    }
    std::span<const std::uint32_t> body(words.begin() + 3, words.end() - std::size(suffix));
    op_.cycles = words.size();
    if (words[2] == target_operand) return program(body);
    if (words[2] != request_operand) return fail("its operand is neither a target nor a request operand");
    // A lone request has a single word between its operand and the closing words.
    if (body.size() == 1) {
      if (!is_select(body[0])) return fail("its request does not name the mask words");
      op_.request_masks = operand_address(body[0]);
      return op_;
    }
    // Combined: the target program's first two words, the request, then the rest of the program.
    if (body.size() < 4 || !is_select(body[2])) return fail("its request does not name the mask words");
    op_.request_masks = operand_address(body[2]);
    // Takes the request's selection out and joins the two halves, so program() sees the same
    // layout as for a plain target program. Left in, the mask words would be read as a descriptor.
    std::vector<std::uint32_t> target{body[0], body[1]};
    target.insert(target.end(), body.begin() + 3, body.end());
    return program(target);
  }

 private:
  // The fault is placed at the operation's first word, whichever word was wrong; the text carries
  // the details.
  std::unexpected<TileFault> fail(std::string_view reason) const {
    return std::unexpected(TileFault{Exception::exerr, code_,
                                     vez_base::format("host operation at 0x{:x}: {}", code_, reason)});
  }

  // A target program: its count word and put, then selections of descriptors, each either moving
  // its chunk into the tile or (a tile-to-host descriptor) naming the chunk that the next send
  // carries, and its end word.
  std::expected<HostOperation, TileFault> program(std::span<const std::uint32_t> words) {
    if (words.size() < 3 || (words[0] & 0xFFFFF000u) != 0x19800000u || words[1] != program_put) {
      return fail("its target program has no header");
    }
    if (words.back() != program_end) return fail("its target program has no end word");
    std::optional<std::uint32_t> selected;
    std::optional<HostMove> awaiting_send;
    // Skips the two header words and the end word; a program of just those three moves nothing.
    for (std::uint32_t w : words.subspan(2, words.size() - 3)) {
      // This has to come before the selection test, because an 8-byte send has the same bit
      // pattern as a selection.
      if (awaiting_send) {
        if (!is_send(w)) return fail("a tile-to-host descriptor is not followed by its send");
        const std::uint32_t source = operand_address(w);
        // The field holds the word count less one: 62 means 252 bytes and 63 the full 256.
        const std::uint32_t bytes = 4 * (((w >> 21) & 0x3Fu) + 1);
        if (bytes != awaiting_send->bytes) {
          return fail(vez_base::format("a send of {} bytes carries a chunk of {} bytes", bytes, awaiting_send->bytes));
        }
        awaiting_send->tile_address = source;
        op_.moves.push_back(*awaiting_send);
        awaiting_send.reset();
      } else if (is_select(w)) {
        // Kept after use, as a continuation names no address and means the descriptor eight bytes
        // after the last one.
        selected = operand_address(w);
        if (auto taken = take(*selected, awaiting_send); !taken) return std::unexpected(taken.error());
      } else if (w == next_descriptor) {
        if (!selected) return fail("a continuation comes before any descriptor");
        *selected += 8;
        if (auto taken = take(*selected, awaiting_send); !taken) return std::unexpected(taken.error());
      } else if (is_delay(w)) {
        op_.cycles += (w & 0x7FFFFu) + 1;
      } else {
        return fail(vez_base::format("word 0x{:08x} is not part of a target program", w));
      }
      ++op_.cycles;
    }
    // Catches a program that ends right after a tile-to-host descriptor, whose chunk would
    // otherwise be dropped silently.
    if (awaiting_send) return fail("a tile-to-host descriptor is not followed by its send");
    return op_;
  }

  // The descriptor at `address`: a host-to-tile chunk is a move at once; a tile-to-host chunk waits
  // for its send. The completion descriptor (host-to-tile form, no words) moves nothing.
  std::expected<void, TileFault> take(std::uint32_t address, std::optional<HostMove>& awaiting_send) {
    auto header = tile_.memory.load32(address);
    auto control = tile_.memory.load32(address + 4);
    if (!header || !control) return fail(vez_base::format("descriptor address 0x{:x} is outside tile memory", address));
    // Bit 31 must be set, and bits 15 to 25 hold the full tile id: 0xEC03820C yields 7.
    if ((*header >> 31) == 0 || ((*header >> 15) & 0x7FFu) != id_) {
      return fail(vez_base::format("descriptor 0x{:08x} 0x{:08x} at 0x{:x} is not a transfer of this tile", *header,
                                   *control, address));
    }
    const bool to_tile = (*header >> 30) & 1u;
    const bool wide = (*header >> 29) & 1u;
    const std::uint32_t count = *control & 0xFu;
    // Wide descriptors count in units of 64 bytes and narrow ones in words. Control word
    // 0x80000401 of a wide descriptor gives unit 0x40, host offset 4096, and a count of 1, which
    // is 64 bytes.
    const std::uint32_t host_address = ((*control >> 4) & 0x7FFFFFFu) << (wide ? 6 : 2);
    std::uint32_t bytes = wide ? 64 * count : 4 * count;
    // Four bits reach only 15 * 64 = 960 bytes, so a count of zero stands for 16 units in a wide
    // host-to-tile descriptor. This must precede the zero test, or full chunks would pass for
    // completion descriptors.
    if (to_tile && wide && count == 0) bytes = 1024;
    if (bytes == 0) {
      if (to_tile) return {};  // the completion descriptor
      return fail(vez_base::format("descriptor 0x{:08x} 0x{:08x} at 0x{:x} moves no bytes", *header, *control, address));
    }
    if (to_tile) {
      op_.moves.push_back({HostDirection::to_tile, host_aperture + ((*header & 0x1FFu) << 5), host_address, bytes});
    } else {
      // The tile address stays zero until the send supplies it; the move is recorded only then.
      awaiting_send = HostMove{HostDirection::to_host, 0, host_address, bytes};
    }
    return {};
  }

  Tile& tile_;
  std::uint16_t id_;
  std::uint32_t code_;
  HostOperation op_;
};

}  // namespace

std::expected<HostOperation, TileFault> read_host_operation(Tile& tile, std::uint16_t tile_id, std::uint32_t code) {
  return Reader(tile, tile_id, code).read();
}

// Each mask bit names one tile that shares the requester's id bits under 0x3D: the lowest bit of
// the index becomes bit 1 of the id and the rest counts groups of 64. For requester 5, bit 1 is
// tile 7, bit 2 is tile 69 and bit 3 is tile 71. Ids come out in ascending order.
std::vector<std::uint16_t> requested_tiles(std::uint16_t requester, std::uint32_t first_mask, std::uint32_t second_mask) {
  std::vector<std::uint16_t> tiles;
  auto add = [&](std::uint32_t bit) {
    tiles.push_back(static_cast<std::uint16_t>((bit >> 1) << 6 | (bit & 1u) << 1 | (requester & 0x3Du)));
  };
  for (std::uint32_t b = 0; b < 24; ++b) {
    if ((first_mask >> b) & 1u) add(b);
  }
  // The second mask carries on at index 24: its bit 20 is index 44, which for requester 5 is 22 *
  // 64 + 5 = 1413.
  for (std::uint32_t j = 0; j < 32; ++j) {
    if ((second_mask >> j) & 1u) add(j + 24);
  }
  return tiles;
}

}  // namespace vez_sim
