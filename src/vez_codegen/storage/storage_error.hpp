// Why a view of a shard cannot be turned into byte spans.
#pragma once

#include <string>
#include <variant>

#include "vez_codegen/mid/element_order.hpp"

namespace vez_codegen::storage {

namespace storage_error {
// The view's shard id differs from that of the shard it was passed with.
struct WrongShard {
  friend bool operator==(const WrongShard&, const WrongShard&) = default;
};
// Also given for a matrix element outside its matrix, and for coordinates in a matrix without
// elements.
struct InvalidView {
  friend bool operator==(const InvalidView&, const InvalidView&) = default;
};
// AMP orders take the last two axes as rows and columns, so fewer axes cannot be laid out.
struct AmpRank {
  friend bool operator==(const AmpRank&, const AmpRank&) = default;
};
// `role` names the untransposed order whose condition failed.
struct AmpBlock {
  mid::AmpOrder role;
  friend bool operator==(const AmpBlock&, const AmpBlock&) = default;
};
// A storage size, index or band length does not fit 32 bits.
struct Overflow {
  friend bool operator==(const Overflow&, const Overflow&) = default;
};
}  // namespace storage_error

// The inherited constructors let an alternative convert directly, as in
// `std::unexpected(StorageError::Overflow{})`.
struct StorageError : std::variant<storage_error::WrongShard, storage_error::InvalidView, storage_error::AmpRank,
                                   storage_error::AmpBlock, storage_error::Overflow> {
  using variant::variant;
  using WrongShard = storage_error::WrongShard;
  using InvalidView = storage_error::InvalidView;
  using AmpRank = storage_error::AmpRank;
  using AmpBlock = storage_error::AmpBlock;
  using Overflow = storage_error::Overflow;
  // Equal means the same alternative with equal contents, so two AmpBlock errors with different
  // roles differ.
  friend bool operator==(const StorageError&, const StorageError&) = default;
};

void display_fmt(std::string& out, const StorageError& error);
void debug_fmt(std::string& out, const StorageError& error);

}  // namespace vez_codegen::storage
