// The options of a simulated card: the text after "sim:" in a device path, comma-separated.
//
//   strict           (default) tiles that disagree on the sequence of synchronisations fault
//   lenient          such tiles are let through the synchronisation instead
//   poison           tile memory starts as F16 NaNs instead of zeros
//   latency=NS       virtual nanoseconds every register access takes (default 100)
//   fail-ioctl=CODE  the ioctl request CODE (0x... hexadecimal or decimal) fails with EIO
//   stuck-hsp=REG    the card never lowers a mark on HSP register REG (0x302c or 0x3030)
//   stuck-batch=B    the secondary bootloader never finishes loader batch B
//   stuck-autoloader the hardware autoloader stays busy
//   stuck-tdi        the tile debug interface stays busy
//   stuck-stop       a context asked to stop never reports stopped
//   wedge            wedges the card until `vez-reset -m` (docs/simulated-card.md)
//   wrong-value=TILE:MODEL[:RUN]
//                    run RUN (default 0) of kernel model MODEL on physical tile TILE writes 1000
//                    into its first output element
//   drop-word=TILE:PHASE:WORD
//                    in exchange phase PHASE, word WORD of what physical tile TILE sends never
//                    lands: each receiver of it stops inside its exchange row
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez_sim {

// A kernel model's result made wrong on purpose, to show that the host checks catch it.
struct WrongValue {
  std::uint16_t tile = 0;  // physical
  std::string model;       // a kernel model (`is_kernel_model`)
  std::uint32_t run = 0;   // counted from 0 among that model's runs on the tile since it started
  friend bool operator==(const WrongValue&, const WrongValue&) = default;
};

// One word lost by the exchange fabric.
struct DroppedWord {
  std::uint16_t tile = 0;  // the physical sender
  std::uint32_t phase = 0;  // the card's exchange phases since the tiles started, from 0
  std::uint32_t word = 0;  // among the words the tile sends in that phase, in program order
  friend bool operator==(const DroppedWord&, const DroppedWord&) = default;
};

struct CardOptions {
  bool strict = true;
  bool poison = false;
  std::uint64_t latency_ns = 100;
  std::vector<std::uint32_t> failing_ioctls{};
  std::vector<std::uint32_t> stuck_hsp_registers{};
  std::optional<std::uint32_t> stuck_batch{};
  bool stuck_autoloader = false;
  bool stuck_tdi = false;
  bool stuck_stop = false;
  bool wedge = false;
  std::optional<WrongValue> wrong_value{};
  std::optional<DroppedWord> dropped_word{};

  friend bool operator==(const CardOptions&, const CardOptions&) = default;
};

// The error text names the option that does not parse.
std::expected<CardOptions, std::string> parse_card_options(std::string_view text);

}  // namespace vez_sim
