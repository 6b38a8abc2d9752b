// Readers of option values. Numbers are decimal only: no sign other than '+', no blank, no
// base prefix, no exponent for integers, and a leading zero is just a digit ("0100" is one
// hundred). Each returns the value or why the text is not one; the parser names the option.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tovarin/workload.hpp"

namespace tovarin {

std::expected<std::uint32_t, std::string> parse_u32(std::string_view text);
std::expected<std::uint64_t, std::string> parse_u64(std::string_view text);
// Decimal or exponent notation, "inf", "infinity" or "nan" (any case); no range rule.
std::expected<float, std::string> parse_f32(std::string_view text);
// A comparison tolerance: an f32 that is finite and not negative. NaN would make every
// comparison pass and a negative bound every comparison fail, both without a word.
std::expected<float, std::string> parse_tolerance(std::string_view text);
// Any bytes but none at all.
std::expected<std::filesystem::path, std::string> parse_path(std::string_view text);
// Valid UTF-8.
std::expected<std::string, std::string> parse_text(std::string_view text);
std::expected<Workload, std::string> parse_workload(std::string_view text);

}  // namespace tovarin
