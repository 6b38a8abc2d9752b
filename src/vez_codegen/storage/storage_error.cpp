/*
 * Renders a StorageError as text in two forms, a sentence for messages and the bare alternative
 * name for debug output, both appended to what `out` already holds.
 */
#include "vez_codegen/storage/storage_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::storage {

// The visitor needs a handler for every alternative, so a new one in the variant does not compile
// until both functions here cover it.
void display_fmt(std::string& out, const StorageError& error) {
  std::visit(vez_base::Overloaded{
                 [&](const StorageError::WrongShard&) { out += "view does not refer to the supplied shard"; },
                 [&](const StorageError::InvalidView&) { out += "view extents are not a valid subset of the shard"; },
                 [&](const StorageError::AmpRank&) { out += "AMP storage requires a tensor of rank at least two"; },
                 [&](const StorageError::AmpBlock& e) {
                   // The role is printed in its debug form, which includes the block width: "AMP
                   // RightBlocked(64) storage dimensions ...".
                   vez_base::format_to(out, "AMP {} storage dimensions are incompatible with its block shape",
                                       vez_base::to_debug(e.role));
                 },
                 [&](const StorageError::Overflow&) { out += "tensor storage size overflowed"; },
             },
             error);
}

// Only AmpBlock carries data, so it alone is written as a record with a field.
void debug_fmt(std::string& out, const StorageError& error) {
  std::visit(vez_base::Overloaded{
                 [&](const StorageError::WrongShard&) { out += "WrongShard"; },
                 [&](const StorageError::InvalidView&) { out += "InvalidView"; },
                 [&](const StorageError::AmpRank&) { out += "AmpRank"; },
                 [&](const StorageError::AmpBlock& e) { vez_base::debug_record(out, "AmpBlock", "role", e.role); },
                 [&](const StorageError::Overflow&) { out += "Overflow"; },
             },
             error);
}

}  // namespace vez_codegen::storage
