// Whole-file reads and writes for the stand-in tools. A write goes to a new temporary file beside
// the target and is renamed into place, so a failed write never leaves a cut-short file behind.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "sim/sdk/lib/sdk_error.hpp"

namespace vez_sim {

std::expected<std::vector<std::uint8_t>, SdkError> read_file(const std::string& path);
std::expected<void, SdkError> write_file(const std::string& path, std::span<const std::uint8_t> bytes);
// Writes all bytes to a descriptor (for standard output).
std::expected<void, SdkError> write_all(int fd, std::span<const std::uint8_t> bytes, const std::string& name);

}  // namespace vez_sim
