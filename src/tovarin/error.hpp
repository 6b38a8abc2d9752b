// The program's error value: a chain of messages, outermost first, each optionally keeping the
// typed error it was made from, so that a caller far up (the reset-and-retry of a hardware
// attempt) can still ask whether a particular library error stands anywhere in the chain.
//
//   return std::unexpected(tovarin::Error::from(driver_error).context(format("open {}", path)));
//   if (error.any_of<vez_driver::DriverError>(is_timeout)) ...
//
// A typed error that wraps another names it through an ADL function
// `const Inner* error_cause(const Outer&)` (nullptr when it has none); `from` then adds the
// inner error as the next link, so the chain reports it as a cause and `find` still sees it.
#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <typeinfo>
#include <utility>
#include <vector>

#include "vez_base/format.hpp"

namespace tovarin {

class Error {
 public:
  struct Link {
    std::string message;
    std::shared_ptr<const void> payload;  // the typed error, or empty
    const std::type_info* type = nullptr;
  };

  explicit Error(std::string message) { links_.push_back(Link{std::move(message), nullptr, nullptr}); }

  // An error from a library's typed error: its display text, the value kept for `find`.
  template <class E>
  static Error from(E error) {
    Error result;
    result.append_typed(std::move(error));
    return result;
  }

  // An operating-system failure, reported by its own text.
  static Error from(std::error_code code);

  // The same error with `message` as its new outermost link.
  Error context(std::string message) &&;
  Error context(std::string message) const&;

  // The first link, outermost first, holding a typed error of exactly type E.
  template <class E>
  const E* find() const {
    for (const Link& link : links_) {
      if (link.type && *link.type == typeid(E)) return static_cast<const E*>(link.payload.get());
    }
    return nullptr;
  }

  // Whether any link holds a typed error of type E for which `pred` holds.
  template <class E, class Pred>
  bool any_of(Pred pred) const {
    for (const Link& link : links_) {
      if (link.type && *link.type == typeid(E) && pred(*static_cast<const E*>(link.payload.get()))) return true;
    }
    return false;
  }

  const std::string& message() const { return links_.front().message; }
  const std::vector<Link>& chain() const { return links_; }

  // The outermost message and, below a blank line and "Caused by:", every cause: one cause
  // indented by four blanks, several numbered from 0; continuation lines keep that indent.
  std::string report() const;

  // Two errors are equal when their chains read the same.
  friend bool operator==(const Error& a, const Error& b);

 private:
  Error() = default;

  template <class E>
  void append_typed(E error) {
    std::string message = vez_base::to_display(error);
    auto payload = std::make_shared<const E>(std::move(error));
    const E& kept = *payload;
    links_.push_back(Link{std::move(message), std::move(payload), &typeid(E)});
    if constexpr (requires { error_cause(kept); }) {
      if (const auto* inner = error_cause(kept)) append_typed(*inner);
    }
  }

  std::vector<Link> links_;
};

void display_fmt(std::string& out, const Error& error);
void debug_fmt(std::string& out, const Error& error);

}  // namespace tovarin
