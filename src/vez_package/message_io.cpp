#include "vez_package/message_io.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "vez_base/format.hpp"

namespace vez_package::detail {
namespace {

std::uint32_t load_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint64_t table_bytes(std::uint64_t segment_count) { return (4 + 4 * segment_count + 7) / 8 * 8; }

std::expected<void, PackageError> write_all(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t written = ::write(fd, p, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PackageError::last_os_error());
    }
    p += written;
    size -= static_cast<std::size_t>(written);
  }
  return {};
}

}  // namespace

std::expected<Frame, PackageError> check_frame(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(PackageError::capnp("message ends prematurely in segment table"));
  const std::uint64_t count = std::uint64_t{load_u32(bytes.data())} + 1;
  if (count > max_segments) {
    return std::unexpected(PackageError::capnp(
        vez_base::format("message has too many segments: {} (at most {})", count, max_segments)));
  }
  const std::uint64_t table = table_bytes(count);
  if (bytes.size() < table) return std::unexpected(PackageError::capnp("message ends prematurely in segment table"));
  // At most 512 segments of fewer than 2^32 words each: no sum below can overflow 64 bits.
  std::uint64_t words = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    words += load_u32(bytes.data() + 4 + 4 * i);
    if ((bytes.size() - table) / 8 < words) {
      return std::unexpected(PackageError::capnp(vez_base::format("message ends prematurely in segment {}", i)));
    }
  }
  return Frame{static_cast<std::size_t>(table + 8 * words), words};
}

capnp::ReaderOptions reader_options(std::uint64_t segment_words) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = std::max<std::uint64_t>(2 * segment_words, 64);
  options.nestingLimit = nesting_limit;
  return options;
}

WordBuffer WordBuffer::aligned(std::span<const std::uint8_t> bytes) {
  WordBuffer buffer;
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) {
    buffer.view_ = bytes;
    return buffer;
  }
  buffer.storage_.resize((bytes.size() + 7) / 8);
  if (!bytes.empty()) std::memcpy(buffer.storage_.data(), bytes.data(), bytes.size());
  buffer.view_ = {reinterpret_cast<const std::uint8_t*>(buffer.storage_.data()), bytes.size()};
  return buffer;
}

std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message) {
  auto segments = message.getSegmentsForOutput();
  if (segments.size() > max_segments) {
    return std::unexpected(PackageError::capnp(
        vez_base::format("message has too many segments: {} (at most {})", segments.size(), max_segments)));
  }
  std::vector<std::uint8_t> table(table_bytes(segments.size()), 0);
  store_u32(table.data(), static_cast<std::uint32_t>(segments.size() - 1));
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // The library keeps every segment below 2^29 words, so its size fits the table's u32.
    store_u32(table.data() + 4 + 4 * i, static_cast<std::uint32_t>(segments[i].size()));
  }
  if (auto r = write_all(fd, table.data(), table.size()); !r) return r;
  for (const auto& segment : segments) {
    if (auto r = write_all(fd, segment.begin(), segment.size() * sizeof(capnp::word)); !r) return r;
  }
  return {};
}

PackageError capnp_failure(const kj::Exception& exception) {
  const kj::StringPtr description = exception.getDescription();
  return PackageError::capnp(vez_base::escaped_controls(std::string_view(description.begin(), description.size())));
}

}  // namespace vez_package::detail
