// The error of exchange phase lowering.
#pragma once

#include <string>
#include <variant>

#include "vez_codegen/storage/storage_error.hpp"
#include "vez_exchange/error.hpp"

namespace vez_codegen::exchange {

namespace exchange_lowering_error {
struct Exchange {
  vez_exchange::ExchangeError error;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
struct Storage {
  storage::StorageError error;
  friend bool operator==(const Storage&, const Storage&) = default;
};
struct UnplacedShard {
  friend bool operator==(const UnplacedShard&, const UnplacedShard&) = default;
};
struct InvalidDestination {
  friend bool operator==(const InvalidDestination&, const InvalidDestination&) = default;
};
struct UnalignedPayload {
  friend bool operator==(const UnalignedPayload&, const UnalignedPayload&) = default;
};
struct SizeMismatch {
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
struct IncompatibleRepeatRows {
  friend bool operator==(const IncompatibleRepeatRows&, const IncompatibleRepeatRows&) = default;
};
// One exchange of a phase reads bytes that another exchange of the same phase writes. The card
// reads the bytes of every send of a phase as they stand when the phase starts, so even a transfer
// timed after the one that writes its bytes would send the old ones.
struct ReadWriteOverlap {
  friend bool operator==(const ReadWriteOverlap&, const ReadWriteOverlap&) = default;
};
}  // namespace exchange_lowering_error

struct ExchangeLoweringError
    : std::variant<exchange_lowering_error::Exchange, exchange_lowering_error::Storage,
                   exchange_lowering_error::UnplacedShard, exchange_lowering_error::InvalidDestination,
                   exchange_lowering_error::UnalignedPayload, exchange_lowering_error::SizeMismatch,
                   exchange_lowering_error::Overflow, exchange_lowering_error::IncompatibleRepeatRows,
                   exchange_lowering_error::ReadWriteOverlap> {
  using variant::variant;
  using Exchange = exchange_lowering_error::Exchange;
  using Storage = exchange_lowering_error::Storage;
  using UnplacedShard = exchange_lowering_error::UnplacedShard;
  using InvalidDestination = exchange_lowering_error::InvalidDestination;
  using UnalignedPayload = exchange_lowering_error::UnalignedPayload;
  using SizeMismatch = exchange_lowering_error::SizeMismatch;
  using Overflow = exchange_lowering_error::Overflow;
  using IncompatibleRepeatRows = exchange_lowering_error::IncompatibleRepeatRows;
  using ReadWriteOverlap = exchange_lowering_error::ReadWriteOverlap;
  friend bool operator==(const ExchangeLoweringError&, const ExchangeLoweringError&) = default;
};

void display_fmt(std::string& out, const ExchangeLoweringError& error);
void debug_fmt(std::string& out, const ExchangeLoweringError& error);

}  // namespace vez_codegen::exchange
