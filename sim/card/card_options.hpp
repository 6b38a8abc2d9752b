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
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vez_sim {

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

  friend bool operator==(const CardOptions&, const CardOptions&) = default;
};

// The error text names the option that does not parse.
std::expected<CardOptions, std::string> parse_card_options(std::string_view text);

}  // namespace vez_sim
