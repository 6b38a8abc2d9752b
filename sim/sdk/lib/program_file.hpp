// The stand-in compiler's output file ("kernel.gp"): a small container that holds the target name,
// the source's name and the device object, which the object tool extracts.
//
//   8 bytes  "VEZGP\0\1\0"
//   u32 LE   target length, then the target's bytes
//   u32 LE   source-name length, then its bytes
//   u32 LE   object length, then the ELF object
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/sdk/lib/sdk_error.hpp"

namespace vez_sim {

struct ProgramFile {
  std::string target;
  std::string source;
  std::vector<std::uint8_t> object;
  friend bool operator==(const ProgramFile&, const ProgramFile&) = default;
};

std::vector<std::uint8_t> encode_program_file(const ProgramFile& file);

// `path` names the file in the error text.
std::expected<ProgramFile, SdkError> decode_program_file(std::span<const std::uint8_t> bytes, std::string_view path);

}  // namespace vez_sim
