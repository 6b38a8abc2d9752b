// Moving whole Cap'n Proto messages between files and memory in the stream framing (a segment
// table, then the segments), checked by hand before the message library sees a byte.
#pragma once

#include <capnp/message.h>
#include <kj/exception.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <vector>

#include "vez_package/package_error.hpp"

namespace vez_package::detail {

// More segments than any message our writer makes; a table claiming more is malformed.
inline constexpr std::uint64_t max_segments = 512;
inline constexpr int nesting_limit = 64;

struct Frame {
  std::size_t message_bytes = 0;    // segment table and segments; anything after is ignored
  std::uint64_t segment_words = 0;  // the segments alone
};

// Checks the segment table against the bytes present: count, sizes, and that every segment is
// there in full.
std::expected<Frame, PackageError> check_frame(std::span<const std::uint8_t> bytes);

// Reader limits for a message of `segment_words` words. The traversal limit grows with the
// message: a message that reaches each object once traverses its own size (plus the root
// pointer), so whatever a writer makes reads back at any size, while a message whose pointers
// alias or inflate its data is cut off after twice what the file holds, keeping the work and
// memory of a read linear in the file.
capnp::ReaderOptions reader_options(std::uint64_t segment_words);

// Message bytes in word-aligned storage, as the flat-array reader needs them.
class WordBuffer {
 public:
  WordBuffer() = default;
  // Copies `bytes` only when they are not already aligned.
  static WordBuffer aligned(std::span<const std::uint8_t> bytes);

  std::span<const std::uint8_t> bytes() const { return view_; }
  const capnp::word* words() const { return reinterpret_cast<const capnp::word*>(view_.data()); }

 private:
  std::vector<std::uint64_t> storage_;
  std::span<const std::uint8_t> view_;
};

// The message library's failure as an error: its whole description, which quotes bytes of the
// file (a NUL among them), with control characters escaped.
PackageError capnp_failure(const kj::Exception& exception);

// Bytes that a message has room for but that still lie elsewhere: the message holds zeros at
// `into` and the file gets `from` there. A large blob so goes from where it is straight into the
// file, instead of through a copy in the message's own fresh memory.
struct DeferredBytes {
  const void* into = nullptr;
  std::span<const std::uint8_t> from;
};

// A builder whose segments are those MallocMessageBuilder makes, in number, size and zeros, so
// that a message comes out byte for byte the same; a large segment has its pages backed on the
// workers before the message is built into it. Built into page by page, its fresh pages faulted
// in one at a time on the building thread, which is the one thread a message is built on.
class BackedMessageBuilder final : public capnp::MessageBuilder {
 public:
  kj::ArrayPtr<capnp::word> allocateSegment(unsigned minimum_words) override;

 private:
  capnp::MallocMessageBuilder segments_;  // never built into: it makes and owns the segments
};

// Writes `message` to `fd` in the stream framing, with the `deferred` bytes in their places;
// refuses a message the reader would refuse.
std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message,
                                                std::span<const DeferredBytes> deferred = {});

// Builds `message` with `build`, on the calling thread, and writes it as write_message does.
// When it is expected to be large (`expected_bytes`, which need not be right) and `fd` is a
// regular file that ends where it is written, room is made for it in the file and its pages are
// readied on the workers while it is built, so that only copying is left afterwards. A failed
// build is returned as it is, the file as it was.
std::expected<void, PackageError> build_and_write_message(int fd, std::size_t expected_bytes,
                                                          capnp::MessageBuilder& message,
                                                          std::vector<DeferredBytes>& deferred,
                                                          const std::function<std::expected<void, PackageError>()>& build);

}  // namespace vez_package::detail
