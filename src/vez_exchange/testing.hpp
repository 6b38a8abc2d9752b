// Readable failure output for the library's tests.
#pragma once

#include <ostream>

#include "vez_base/debug.hpp"
#include "vez_exchange/error.hpp"
#include "vez_exchange/host_transfer.hpp"

namespace vez_exchange {

// GoogleTest finds PrintTo through the argument's namespace, so these overloads must stay in
// vez_exchange.
inline void PrintTo(const ExchangeError& error, std::ostream* out) { *out << vez_base::to_debug(error); }

// Header, control and tile address print in hex, host address and size in decimal.
inline void PrintTo(const HostTransferChunk& chunk, std::ostream* out) {
  *out << vez_base::format("{{ {:#x}, {:#x}, {:#x}, {}, {} }}", chunk.header, chunk.control, chunk.tile_address,
                           chunk.host_address, chunk.bytes);
}

}  // namespace vez_exchange
