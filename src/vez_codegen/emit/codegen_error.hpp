// The error of tile-program validation and emission.
#pragma once

#include <string>
#include <variant>

#include "vez_exchange/error.hpp"

namespace vez_codegen {

namespace codegen_error {
// An encoding range check failed; the exchange error carries the failing operand's name.
struct Exchange {
  vez_exchange::ExchangeError error;
  friend bool operator==(const Exchange&, const Exchange&) = default;
};
struct Invalid {
  std::string text;
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
}  // namespace codegen_error

struct CodegenError : std::variant<codegen_error::Exchange, codegen_error::Invalid> {
  using variant::variant;
  using Exchange = codegen_error::Exchange;
  using Invalid = codegen_error::Invalid;
  friend bool operator==(const CodegenError&, const CodegenError&) = default;

  // The range-check failure of one instruction operand, named by `text`.
  static CodegenError operand(std::string_view text) {
    return Exchange{vez_exchange::ExchangeError::Schedule{text}};
  }
};

void display_fmt(std::string& out, const CodegenError& error);
void debug_fmt(std::string& out, const CodegenError& error);

}  // namespace vez_codegen
