/*
 * Turns a LayoutError into text in two forms: a sentence for people and a compact structural form
 * that names the alternative and its fields. Both functions visit the variant with one lambda per
 * alternative and append to the caller's string, so text already in it is kept. No generic lambda
 * catches the rest, so a new alternative stops both visits from compiling until it is given its
 * wording.
 */
#include "vez_codegen/mid/layout_error.hpp"

#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"

namespace vez_codegen::mid {

void display_fmt(std::string& out, const LayoutError& error) {
  using vez_base::format_to;
  // The alternatives without fields append a fixed sentence; the others format their fields, so
  // the numbers reach the reader. The layout tests compare these sentences word for word, so a
  // change of wording must be made there too.
  std::visit(
      vez_base::Overloaded{
          [&](const LayoutError::EmptyTileGroup&) { out += "layout has an empty tile group"; },
          [&](const LayoutError::EmptyAxisTiling&) {
            out += "axis tiling must have nonzero partitions and block size";
          },
          [&](const LayoutError::TileCountOverflow&) { out += "tile count calculation overflowed"; },
          [&](const LayoutError::AxisOutOfRange& e) {
            // The axis is printed as the tiling wrote it, because an axis outside the rank has no
            // dimension index to show: FromEnd(2) on shape [8] gives "axis FromEnd(2) is outside
            // rank 1".
            format_to(out, "axis {} is outside rank {}", vez_base::to_debug(e.axis), e.rank);
          },
          [&](const LayoutError::DuplicateAxis& e) { format_to(out, "axis {} is tiled more than once", e.dimension); },
          [&](const LayoutError::IndivisibleAxis& e) {
            // Here the axis is already a plain dimension index: FromEnd(1) on shape [3, 100] is
            // reported as axis 1.
            format_to(out, "axis {} extent {} is not divisible by block size {}", e.axis, e.extent, e.block_size);
          },
          [&](const LayoutError::ExtentOverflow& e) {
            format_to(out, "padded extent for axis {} overflowed", e.dimension);
          },
          [&](const LayoutError::TileCountMismatch& e) {
            format_to(out, "layout declares {} tiles but its tiling implies {}", e.declared, e.implied);
          },
          [&](const LayoutError::InvalidTileMapping&) {
            out += "tile strides do not form the declared partition and replica mapping";
          },
      },
      error);
}

void debug_fmt(std::string& out, const LayoutError& error) {
  using vez_base::debug_record;
  using vez_base::debug_tuple;
  // The form follows the number of fields: a bare name for none, a tuple for one and a record with
  // field names for two or more.
  std::visit(vez_base::Overloaded{
                 [&](const LayoutError::EmptyTileGroup&) { out += "EmptyTileGroup"; },
                 [&](const LayoutError::EmptyAxisTiling&) { out += "EmptyAxisTiling"; },
                 [&](const LayoutError::TileCountOverflow&) { out += "TileCountOverflow"; },
                 [&](const LayoutError::AxisOutOfRange& e) {
                   debug_record(out, "AxisOutOfRange", "axis", e.axis, "rank", e.rank);
                 },
                 [&](const LayoutError::DuplicateAxis& e) { debug_tuple(out, "DuplicateAxis", e.dimension); },
                 [&](const LayoutError::IndivisibleAxis& e) {
                   debug_record(out, "IndivisibleAxis", "axis", e.axis, "extent", e.extent, "block_size", e.block_size);
                 },
                 [&](const LayoutError::ExtentOverflow& e) { debug_tuple(out, "ExtentOverflow", e.dimension); },
                 [&](const LayoutError::TileCountMismatch& e) {
                   debug_record(out, "TileCountMismatch", "declared", e.declared, "implied", e.implied);
                 },
                 [&](const LayoutError::InvalidTileMapping&) { out += "InvalidTileMapping"; },
             },
             error);
}

}  // namespace vez_codegen::mid
