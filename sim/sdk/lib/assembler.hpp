// The stand-in compiler's assembler: a handful of directives, three control instructions and the
// model-call body, read from the host preprocessor's output.
//
// Statements, one a line or separated by ";" (comments are the preprocessor's; labels are "name:"):
//   .text .data .bss .rodata          switch to that section
//   .section name[, "awx"[, @progbits|@nobits]]
//   .globl name[, ...]  .type name, @function|@object
//   .p2align n  .balign n  .align n    (n a power of two in bytes for .balign/.align)
//   .byte/.half/.word/.quad expr[, ...] (a symbol operand gives a relocation of type 1/2/4/5)
//   .space n[, fill]  .zero n
//   .insn type, base, expr             a word `base` whose field of relocation `type` gets expr
//   .model name[, expr ...]            a model-call body with these parameter words
//   setzi rN, expr   call expr   jump expr
// An expression is a number or a symbol, plus or minus numbers.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sdk/lib/object_module.hpp"
#include "sim/sdk/lib/sdk_error.hpp"

namespace vez_sim {

// `text` is preprocessor output; its line markers ("# 12 \"file\"") give the positions of errors.
// `defines` go into every model-call descriptor. Lines before the first marker count as `source`.
std::expected<ObjectModule, SdkError> assemble(std::string_view text, std::string_view source,
                                               const std::vector<std::string>& defines);

}  // namespace vez_sim
