/*
 * Writes and reads the container as a magic followed by three length-prefixed blocks. The blocks
 * carry no tags, so encoder and decoder must keep the same order: target, source, object. The
 * decoder requires the blocks to use up the input exactly.
 */
#include "sim/sdk/lib/program_file.hpp"

#include <cstring>

namespace vez_sim {
namespace {

constexpr std::uint8_t magic[8] = {'V', 'E', 'Z', 'G', 'P', 0, 1, 0};

void put_block(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> block) {
  const auto n = static_cast<std::uint32_t>(block.size());
  // Writes the length low byte first whatever the host's byte order: 300 becomes 2C 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
  out.insert(out.end(), block.begin(), block.end());
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

std::vector<std::uint8_t> encode_program_file(const ProgramFile& file) {
  std::vector<std::uint8_t> out(std::begin(magic), std::end(magic));
  put_block(out, as_bytes(file.target));
  put_block(out, as_bytes(file.source));
  put_block(out, file.object);
  return out;
}

std::expected<ProgramFile, SdkError> decode_program_file(std::span<const std::uint8_t> bytes, std::string_view path) {
  if (bytes.size() < sizeof magic || std::memcmp(bytes.data(), magic, sizeof magic) != 0)
    return std::unexpected(container_error(path, "bad magic"));
  std::size_t at = sizeof magic;
  // Each call returns the next block and moves the shared `at` past it, so the calls below must
  // follow the file's order. The result is a view into `bytes`, not a copy.
  auto block = [&]() -> std::expected<std::span<const std::uint8_t>, SdkError> {
    // `at` never exceeds the input's size, so the subtraction cannot wrap. Comparing `n` with what
    // remains also avoids an overflow that `at + n` could have. A length of 0 is valid and gives
    // an empty block.
    if (bytes.size() - at < 4) return std::unexpected(container_error(path, "cut short"));
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(bytes[at + i]) << (8 * i);
    at += 4;
    if (bytes.size() - at < n) return std::unexpected(container_error(path, "cut short"));
    auto b = bytes.subspan(at, n);
    at += n;
    return b;
  };
  ProgramFile file;
  auto target = block();
  if (!target) return std::unexpected(target.error());
  auto source = block();
  if (!source) return std::unexpected(source.error());
  auto object = block();
  if (!object) return std::unexpected(object.error());
  // With the magic and three empty blocks the smallest accepted file is 8 + 3 * 4 = 20 bytes; one
  // more byte is an error.
  if (at != bytes.size()) return std::unexpected(container_error(path, "trailing bytes"));
  file.target.assign(target->begin(), target->end());
  file.source.assign(source->begin(), source->end());
  file.object.assign(object->begin(), object->end());
  return file;
}

}  // namespace vez_sim
