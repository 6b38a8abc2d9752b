#include "sim/card/card_options.hpp"

#include <charconv>

#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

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

}  // namespace

std::expected<CardOptions, std::string> parse_card_options(std::string_view text) {
  CardOptions options;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto equals = item.find('=');
    const std::string_view name = item.substr(0, equals);
    const std::optional<std::string_view> value =
        equals == std::string_view::npos ? std::nullopt : std::optional(item.substr(equals + 1));
    auto bad = [&] { return std::unexpected(vez_base::format("bad simulated card option {:?}", std::string(item))); };
    auto flag = [&](bool& target) -> bool {
      if (value) return false;
      target = true;
      return true;
    };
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
      if ((ok = n.has_value())) options.failing_ioctls.push_back(*n);
    } else if (name == "stuck-hsp" && value) {
      auto n = parse_u32(*value);
      if ((ok = n && (*n == 0x302C || *n == 0x3030))) options.stuck_hsp_registers.push_back(*n);
    } else if (name == "stuck-batch" && value) {
      auto n = parse_u32(*value);
      if ((ok = n.has_value())) options.stuck_batch = *n;
    }
    if (!ok || item.empty()) return bad();
  }
  return options;
}

}  // namespace vez_sim
