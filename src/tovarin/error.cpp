/*
 * Builds an error chain and turns it into text. The chain is a vector whose front is the outermost
 * message, so context goes in at the front and readers walk towards the innermost cause. The
 * user-facing report and the debug form both come from that one vector, while the plain display
 * form shows the front message alone.
 */
#include "tovarin/error.hpp"

#include <string_view>

#include "vez_base/debug.hpp"

namespace tovarin {
namespace {

// Writes the first line without an indent because the caller has already written its prefix. On
// the last line `end` is npos, and substr clamps the oversized count to what remains.
void append_indented(std::string& out, std::string_view message, std::string_view indent) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = message.find('\n', start);
    out += message.substr(start, end - start);
    if (end == std::string_view::npos) return;
    out += '\n';
    out += indent;
    start = end + 1;
  }
}

}  // namespace

Error Error::from(std::error_code code) {
  Error result;
  std::string message = code.message();
  result.links_.push_back(
      Link{std::move(message), std::make_shared<const std::error_code>(code), &typeid(std::error_code)});
  return result;
}

Error Error::context(std::string message) && {
  // Inserting at the front shifts the older links back by one; their payload pointers move along,
  // so typed lookups still work.
  links_.insert(links_.begin(), Link{std::move(message), nullptr, nullptr});
  return std::move(*this);
}

// Works on a copy, so the original error keeps its chain.
Error Error::context(std::string message) const& { return Error(*this).context(std::move(message)); }

std::string Error::report() const {
  std::string out = links_.front().message;
  const std::size_t causes = links_.size() - 1;
  if (causes == 0) return out;
  out += "\n\nCaused by:";
  for (std::size_t i = 1; i < links_.size(); ++i) {
    out += '\n';
    if (causes == 1) {
      out += "    ";
      append_indented(out, links_[i].message, "    ");
    } else {
      // Five columns for the number plus ": " make seven, the width of the continuation indent
      // below.
      vez_base::format_to(out, "{:>5}: ", i - 1);
      append_indented(out, links_[i].message, "       ");
    }
  }
  return out;
}

// Compares messages only: a typed error equals a plain one that reads the same.
bool operator==(const Error& a, const Error& b) {
  if (a.links_.size() != b.links_.size()) return false;
  for (std::size_t i = 0; i < a.links_.size(); ++i) {
    if (a.links_[i].message != b.links_[i].message) return false;
  }
  return true;
}

void display_fmt(std::string& out, const Error& error) { out += error.message(); }

void debug_fmt(std::string& out, const Error& error) {
  std::vector<std::string> messages;
  for (const auto& link : error.chain()) messages.push_back(link.message);
  vez_base::debug_record(out, "Error", "chain", messages);
}

}  // namespace tovarin
