// One exchange phase lowered to timed exchange programs: per tile its program, the receive address
// its point-to-point row takes from the control word, its activity and the per-iteration send
// words of a phase inside a structured repeat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vez_codegen/low/shard.hpp"

namespace vez_codegen::exchange {

enum class ExchangeRole : std::uint8_t { Sender = 0, Receiver = 1 };

void debug_fmt(std::string& out, ExchangeRole role);

// One tile's part in one transfer, in cycles from the phase-entry sync.
struct ExchangeActivity {
  std::uint32_t start = 0;  // the transfer's start, the same on all its tiles
  std::uint32_t end = 0;    // the end of this tile's row for the transfer
  ExchangeRole role = ExchangeRole::Sender;
  friend bool operator==(const ExchangeActivity&, const ExchangeActivity&) = default;
};

void debug_fmt(std::string& out, const ExchangeActivity& activity);

// The send word of one row in every iteration of its repeat, iteration 0 first (the first equals
// the word in the program), and the word's index in the tile's program.
struct ExchangeRowPatch {
  std::vector<std::uint32_t> values;
  std::uint32_t word_offset = 0;
  friend bool operator==(const ExchangeRowPatch&, const ExchangeRowPatch&) = default;
};

void debug_fmt(std::string& out, const ExchangeRowPatch& patch);

// Every per-tile list has one entry per tile of the program, index = logical tile.
struct PhysicalExchangePhase {
  std::vector<bool> participating;
  // The tile's timed exchange program, ending in the return word; a tile without transfers has
  // the return word alone.
  std::vector<std::vector<std::uint32_t>> rows;
  // The receive address of a tile whose only incoming transfer is point-to-point (its receive row
  // leaves the PIC address 0 and takes this word instead); 0 for every other tile.
  std::vector<std::uint32_t> control_words;
  // The cycle at which the tile's program ends; 0 without transfers.
  std::vector<std::uint32_t> horizons;
  std::vector<std::vector<ExchangeActivity>> activity;  // in placement order
  std::vector<std::vector<ExchangeRowPatch>> row_patches;  // in row order
  low::ExchangePhaseId phase;
  // The largest end cycle of any transfer of the phase (0 without transfers).
  std::uint32_t horizon = 0;

  friend bool operator==(const PhysicalExchangePhase&, const PhysicalExchangePhase&) = default;
};

void debug_fmt(std::string& out, const PhysicalExchangePhase& phase);

}  // namespace vez_codegen::exchange
