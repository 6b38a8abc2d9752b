// The card's exchange fabric for one exchange phase: every tile's exchange program runs from the
// common phase-entry cycle; each word a tile sends reaches every tile whose incoming mux selects
// that sender when the word passes it, and lands at that tile's receive pointer. The rules are
// written down in docs/fabric-timing.md. What a real card would get wrong is reported as a fault,
// never as silent data.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace vez_sim {

// Tile memory as the fabric sees it: [tile_memory_start, tile_memory_end) on every tile.
inline constexpr std::uint32_t tile_memory_start = 0x4C000;
inline constexpr std::uint32_t tile_memory_end = 0xE8000;

// The memory of the tiles taking part, indexed like the fabric's tiles. The fabric checks every
// range against tile memory before it calls these, and reads every send's bytes before it writes
// any.
class FabricMemory {
 public:
  virtual ~FabricMemory() = default;
  virtual void read(std::uint16_t tile, std::uint32_t address, std::span<std::uint8_t> out) = 0;
  virtual void write(std::uint16_t tile, std::uint32_t address, std::span<const std::uint8_t> bytes) = 0;
  // Whether the fabric may call read and write from several threads at once. It then never has
  // two calls for one tile running together.
  virtual bool concurrent() const { return false; }
};

struct FabricTile {
  std::uint16_t physical_id = 0;  // the id mux selections name and the timing is computed from
  // The tile's exchange program for the phase, ending in the return word; it may open with the
  // row entry word.
  std::span<const std::uint32_t> program;
  // Register 8: the receive address of a PIC word whose address field is 0.
  std::uint32_t control_word = 0;
};

struct FabricFault {
  enum class Kind : std::uint8_t {
    UnknownWord,       // a word that is no exchange word, or a continuation without its send
    MissingReturn,     // the program runs out without its return word
    UnmatchedMux,      // a mux window through which no word arrives
    UnreceivedSend,    // a sent word that no tile receives
    Mistimed,          // a word reaching an open mux after its opening cycle, a landing without
                       // a receive address set in its window, a receive address changed while
                       // words land, or two landings in one cycle
    OutsideMemory,     // a send or landing outside tile memory
  };
  Kind kind = Kind::UnknownWord;
  std::uint16_t tile = 0;
  std::uint32_t word = 0;     // index of the program word concerned
  std::uint64_t cycle = 0;    // from the phase entry
  std::uint32_t address = 0;  // for OutsideMemory
  friend bool operator==(const FabricFault&, const FabricFault&) = default;
};

void display_fmt(std::string& out, const FabricFault& fault);
void debug_fmt(std::string& out, const FabricFault& fault);

// A word the fabric loses on purpose (the card's `drop-word` option): word `word` of what the tile
// with physical id `sender` sends in the phase, counting its sends in program order.
struct FabricDrop {
  std::uint16_t sender = 0;
  std::uint32_t word = 0;
};

// A receive window that missed a dropped word: its tile (by place in the phase) and the index of
// the mux word that opened it.
struct MissedWord {
  std::uint16_t tile = 0;
  std::uint32_t word = 0;
  friend bool operator==(const MissedWord&, const MissedWord&) = default;
};

struct FabricRun {
  std::uint64_t words_sent = 0;
  std::uint64_t words_landed = 0;
  std::uint64_t last_landing_cycle = 0;
  std::vector<MissedWord> missed{};  // in tile order
  friend bool operator==(const FabricRun&, const FabricRun&) = default;
};

// Runs one phase. The timing of the whole phase is checked before any byte moves, so on a fault
// memory is left as it was; of several faults the earliest (by cycle, then tile) is reported.
// A dropped word is sent but lands nowhere: the bytes it would have written stay as they were,
// every other word lands where it belongs, and each window it should have reached is missed.
std::expected<FabricRun, FabricFault> run_exchange_phase(std::span<const FabricTile> tiles, FabricMemory& memory,
                                                         std::optional<FabricDrop> drop = std::nullopt);

}  // namespace vez_sim
