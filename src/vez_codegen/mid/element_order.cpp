/*
 * Appends readable names of element orders to the caller's string, adding the block size for the
 * two blocked AMP orders.
 */
#include "vez_codegen/mid/element_order.hpp"

namespace vez_codegen::mid {

void debug_fmt(std::string& out, const AmpOrder& order) {
  // There is no default branch: a kind added to the enum needs its own case here, or nothing is
  // appended for it.
  switch (order.kind()) {
    case AmpOrder::Kind::Left:
      out += "Left";
      return;
    case AmpOrder::Kind::TransposedLeft:
      out += "TransposedLeft";
      return;
    case AmpOrder::Kind::Right:
      out += "Right";
      return;
    case AmpOrder::Kind::TransposedRight:
      out += "TransposedRight";
      return;
    case AmpOrder::Kind::TransposedRightBlocked:
      vez_base::debug_tuple(out, "TransposedRightBlocked", order.block());
      return;
    case AmpOrder::Kind::RightBlocked:
      vez_base::debug_tuple(out, "RightBlocked", order.block());
      return;
    case AmpOrder::Kind::Output:
      out += "Output";
      return;
    case AmpOrder::Kind::TransposedOutput:
      out += "TransposedOutput";
      return;
  }
}

void debug_fmt(std::string& out, const ElementOrder& order) {
  if (order.is_row_major()) {
    out += "RowMajor";
  } else {
    // The dereference is valid because an order that is not row-major holds an AMP order by
    // definition.
    vez_base::debug_tuple(out, "Amp", *order.amp());
  }
}

}  // namespace vez_codegen::mid
