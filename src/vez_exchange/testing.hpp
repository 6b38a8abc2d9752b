// Readable failure output for the library's tests.
#pragma once

#include <ostream>

#include "vez_base/debug.hpp"
#include "vez_exchange/error.hpp"

namespace vez_exchange {

inline void PrintTo(const ExchangeError& error, std::ostream* out) { *out << vez_base::to_debug(error); }

}  // namespace vez_exchange
