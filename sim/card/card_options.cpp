/*
 * Turns the comma-separated option text of a simulated card into a CardOptions, or into an error
 * that quotes the first item it can't accept. Items are taken left to right and split at the first
 * equals sign, and each one updates a single options object that starts from the defaults, so
 * empty text yields those defaults. Numbers and colon-separated fault descriptions go through
 * small helpers that return nullopt for malformed text. One bad item discards everything parsed
 * before it.
 */
#include "sim/card/card_options.hpp"

#include <charconv>

#include "sim/card/tile/models.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

// The whole text must be digits of one base. from_chars doesn't accept a 0x prefix itself, so it
// is removed first: "0x10" gives 16, while "0x" alone, "-1", "12z" and values beyond 64 bits give
// nullopt.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  auto value = parse_number(text);
  if (!value || *value > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

std::optional<std::uint16_t> parse_u16(std::string_view text) {
  auto value = parse_number(text);
  if (!value || *value > 0xFFFFu) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

// The colon-separated fields of an option's value.
std::vector<std::string_view> fields_of(std::string_view text) {
  // Empty fields are kept, so "1::3" gives three fields and a trailing colon adds an empty one,
  // which the number parsers then refuse.
  std::vector<std::string_view> fields;
  while (true) {
    const auto colon = text.find(':');
    fields.push_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return fields;
    text.remove_prefix(colon + 1);
  }
}

// TILE:MODEL or TILE:MODEL:RUN.
std::optional<WrongValue> parse_wrong_value(std::string_view text) {
  const auto fields = fields_of(text);
  // The count is checked first because fields[1] exists only from two fields up.
  if (fields.size() < 2 || fields.size() > 3 || !is_kernel_model(fields[1])) return std::nullopt;
  auto tile = parse_u16(fields[0]);
  // Only an absent run defaults to 0; one that is present but empty, as in "0:gemm_f16:", is
  // refused.
  auto run = fields.size() == 3 ? parse_u32(fields[2]) : std::optional<std::uint32_t>(0);
  if (!tile || !run) return std::nullopt;
  return WrongValue{*tile, std::string(fields[1]), *run};
}

// TILE:PHASE:WORD.
std::optional<DroppedWord> parse_dropped_word(std::string_view text) {
  const auto fields = fields_of(text);
  if (fields.size() != 3) return std::nullopt;
  auto tile = parse_u16(fields[0]);
  auto phase = parse_u32(fields[1]);
  auto word = parse_u32(fields[2]);
  if (!tile || !phase || !word) return std::nullopt;
  return DroppedWord{*tile, *phase, *word};
}

}  // namespace

std::expected<CardOptions, std::string> parse_card_options(std::string_view text) {
  CardOptions options;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    // Keeps "poison" (no value) apart from "poison=" (an empty value), which flag() refuses.
    const std::optional<std::string_view> value =
        equals == std::string_view::npos ? std::nullopt : std::optional(item.substr(equals + 1));
    auto bad = [&] { return std::unexpected(vez_base::format("bad simulated card option {:?}", std::string(item))); };
    auto flag = [&](bool& target) -> bool {
      if (value) return false;
      target = true;
      return true;
    };
    // Stays false when no branch matches, which covers unknown names, a missing value and a second
    // wrong-value or drop-word.
    bool ok = false;
    if (name == "strict" && !value) {
      options.strict = ok = true;
    } else if (name == "lenient" && !value) {
      options.strict = false;
      ok = true;
    } else if (name == "poison") {
      ok = flag(options.poison);
    } else if (name == "stuck-autoloader") {
      ok = flag(options.stuck_autoloader);
    } else if (name == "stuck-tdi") {
      ok = flag(options.stuck_tdi);
    } else if (name == "stuck-stop") {
      ok = flag(options.stuck_stop);
    } else if (name == "wedge") {
      ok = flag(options.wedge);
    } else if (name == "latency" && value) {
      auto n = parse_number(*value);
      if ((ok = n.has_value())) options.latency_ns = *n;
    } else if (name == "fail-ioctl" && value) {
      auto n = parse_u32(*value);
      // Repeated items accumulate here, whereas a later latency or stuck-batch replaces the
      // earlier one.
      if ((ok = n.has_value())) options.failing_ioctls.push_back(*n);
    } else if (name == "stuck-hsp" && value) {
      auto n = parse_u32(*value);
      if ((ok = n && (*n == 0x302C || *n == 0x3030))) options.stuck_hsp_registers.push_back(*n);
    } else if (name == "stuck-batch" && value) {
      auto n = parse_u32(*value);
      if ((ok = n.has_value())) options.stuck_batch = *n;
    } else if (name == "wrong-value" && value && !options.wrong_value) {
      options.wrong_value = parse_wrong_value(*value);
      ok = options.wrong_value.has_value();
    } else if (name == "drop-word" && value && !options.dropped_word) {
      options.dropped_word = parse_dropped_word(*value);
      ok = options.dropped_word.has_value();
    }
    if (!ok || item.empty()) return bad();
  }
  return options;
}

}  // namespace vez_sim
