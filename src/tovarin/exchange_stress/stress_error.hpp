// Failures of building an exchange stress package. The errors of the exchange operations and of
// the package builder are passed on and read as their own texts.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vez_exchange/error.hpp"

namespace tovarin::exchange_stress {

namespace stress_error {
struct Fixed {
  enum class Kind {
    CasesZero,          // "--exchange-cases must be nonzero"
    MaxWordsRange,      // "--exchange-max-words must be in 1..=4148"
    ComputeDelayZero,   // "--exchange-compute-delay must be nonzero"
    AllocationOverflow, // "test allocation overflow"
    RowSizeOverflow,    // "row size overflow"
    RowAddressOverflow, // "row address overflow"
    Integer,            // "out of range integral type conversion attempted"
  };
  Kind kind;
  friend bool operator==(const Fixed&, const Fixed&) = default;
};
// A stress tile's data area is full.
struct DataExhausted {
  std::uint16_t tile;
  friend bool operator==(const DataExhausted&, const DataExhausted&) = default;
};
// The rows of all `cases` do not fit below the tile data areas.
struct RowRegion {
  std::uint32_t cases;
  friend bool operator==(const RowRegion&, const RowRegion&) = default;
};
struct Exchange {
  vez_exchange::ExchangeError error;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
// The package builder's failure, by its display text (its type stays with the builder).
struct Package {
  std::string message;
  friend bool operator==(const Package&, const Package&) = default;
};
}  // namespace stress_error

struct StressError : std::variant<stress_error::Fixed, stress_error::DataExhausted, stress_error::RowRegion,
                                  stress_error::Exchange, stress_error::Package> {
  using variant::variant;
  using Fixed = stress_error::Fixed;
  using Kind = stress_error::Fixed::Kind;
  using DataExhausted = stress_error::DataExhausted;
  using RowRegion = stress_error::RowRegion;
  using Exchange = stress_error::Exchange;
  using Package = stress_error::Package;
  StressError(Kind kind) : variant(Fixed{kind}) {}
  StressError(vez_exchange::ExchangeError error) : variant(Exchange{error}) {}
  friend bool operator==(const StressError&, const StressError&) = default;
};

void display_fmt(std::string& out, const StressError& error);
void debug_fmt(std::string& out, const StressError& error);

}  // namespace tovarin::exchange_stress
