// The exchange library's one error type.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vez_exchange {

class ExchangeError {
 public:
  // A logical tile not below the topology's tile count.
  struct Tile {
    std::uint16_t tile;
    friend bool operator==(const Tile&, const Tile&) = default;
  };
  struct DuplicateTile {
    friend bool operator==(const DuplicateTile&, const DuplicateTile&) = default;
  };
  struct Count {
    std::uint32_t count;
    friend bool operator==(const Count&, const Count&) = default;
  };
  struct ReceiverSet {
    friend bool operator==(const ReceiverSet&, const ReceiverSet&) = default;
  };
  // A timing or encoding limit; `text` names the limit. Texts are fixed string literals, which
  // keeps the error trivially copyable on every path that passes it on.
  struct Schedule {
    std::string_view text;
    friend bool operator==(const Schedule&, const Schedule&) = default;
  };
  struct Address {
    std::uint32_t address;
    friend bool operator==(const Address&, const Address&) = default;
  };
  struct HostPacket {
    friend bool operator==(const HostPacket&, const HostPacket&) = default;
  };

  using Kind = std::variant<Tile, DuplicateTile, Count, ReceiverSet, Schedule, Address, HostPacket>;

  template <class Alternative>
    requires std::is_constructible_v<Kind, Alternative&&>
  ExchangeError(Alternative&& alternative) : kind(std::forward<Alternative>(alternative)) {}

  Kind kind;

  friend bool operator==(const ExchangeError&, const ExchangeError&) = default;
};
static_assert(std::is_trivially_copyable_v<ExchangeError>);

// The largest word count one transfer can encode.
inline constexpr std::uint32_t max_exchange_count = 4148;

void display_fmt(std::string& out, const ExchangeError& error);
void debug_fmt(std::string& out, const ExchangeError& error);

}  // namespace vez_exchange
