#include "vez_package/message_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "vez_base/background_release.hpp"
#include "vez_base/format.hpp"
#include "vez_base/page_advice.hpp"
#include "vez_base/parallel_indices.hpp"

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

// The file's bytes in order, as consecutive runs of memory.
using Run = std::span<const std::uint8_t>;

// Writes every run in order, as many at a time as one call takes.
std::expected<void, PackageError> write_all(int fd, std::span<const Run> runs) {
  std::vector<iovec> batch;
  std::size_t next = 0;
  std::size_t done = 0;  // of runs[next]
  while (next < runs.size()) {
    batch.clear();
    for (std::size_t i = next; i < runs.size() && batch.size() < IOV_MAX; ++i) {
      const Run run = i == next ? runs[i].subspan(done) : runs[i];
      if (!run.empty()) batch.push_back({const_cast<std::uint8_t*>(run.data()), run.size()});
    }
    if (batch.empty()) break;
    ssize_t written = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PackageError::last_os_error());
    }
    for (auto left = static_cast<std::size_t>(written); next < runs.size();) {
      const std::size_t rest = runs[next].size() - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      ++next;
      done = 0;
    }
  }
  return {};
}

// The message's segments in order, each with the deferred bytes that fall in it taken from where
// they lie; `table` goes first.
std::vector<Run> file_runs(const std::vector<std::uint8_t>& table,
                           kj::ArrayPtr<const kj::ArrayPtr<const capnp::word>> segments,
                           std::span<const DeferredBytes> deferred) {
  const auto address = [](const void* p) { return reinterpret_cast<std::uintptr_t>(p); };
  std::vector<DeferredBytes> by_address(deferred.begin(), deferred.end());
  std::ranges::sort(by_address, {}, [&](const DeferredBytes& d) { return address(d.into); });
  std::vector<Run> runs{Run(table)};
  for (const auto& segment : segments) {
    const auto* begin = reinterpret_cast<const std::uint8_t*>(segment.begin());
    const auto* end = begin + segment.size() * sizeof(capnp::word);
    const auto* at = begin;
    auto d = std::ranges::lower_bound(by_address, address(begin), {}, [&](const DeferredBytes& x) { return address(x.into); });
    for (; d != by_address.end() && address(d->into) < address(end); ++d) {
      const auto* into = static_cast<const std::uint8_t*>(d->into);
      if (into < at) continue;  // overlaps the one before: not ours to lay out
      const std::size_t size = std::min<std::size_t>(d->from.size(), static_cast<std::size_t>(end - into));
      if (into > at) runs.emplace_back(at, into);
      if (size != 0) runs.push_back(d->from.first(size));
      at = into + size;
    }
    if (end > at) runs.emplace_back(at, end);
  }
  return runs;
}

// A large message goes into the file through a shared mapping filled on several threads. Every
// fresh page of the file's cache costs the kernel work, and write() does all of it on one thread
// (buffered writes to one file queue on its lock); page faults on a mapping run side by side.
constexpr std::size_t mapped_write_bytes = std::size_t{8} << 20;
// The share of the copy one worker takes at a time.
constexpr std::size_t mapped_piece_bytes = std::size_t{4} << 20;

// Copies the bytes of `runs` that fall in [from, to) of the file they make up (`starts` holding
// where each run begins) to `into` + from.
void copy_range(std::span<const Run> runs, const std::vector<std::size_t>& starts, std::uint8_t* into,
                std::size_t from, std::size_t to) {
  auto k = static_cast<std::size_t>(std::ranges::upper_bound(starts, from) - starts.begin()) - 1;
  for (; k < runs.size() && starts[k] < to; ++k) {
    const std::size_t begin = std::max(from, starts[k]), end = std::min(to, starts[k] + runs[k].size());
    if (begin < end) std::memcpy(into + begin, runs[k].data() + (begin - starts[k]), end - begin);
  }
}

// Whether `fd` is a regular file that can be written at its position through a mapping. An
// appending descriptor writes at the end wherever it stands: that is left to write().
std::optional<off_t> mappable_position(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  const off_t start = ::lseek(fd, 0, SEEK_CUR);
  struct stat facts;
  if (flags < 0 || (flags & O_APPEND) != 0 || start < 0 || ::fstat(fd, &facts) != 0 || !S_ISREG(facts.st_mode)) {
    return std::nullopt;
  }
  return start;
}

// A stretch of a regular file from a descriptor's position, mapped shared for writing. Its blocks
// are reserved first, so that a full disk is refused before a byte is copied and never surfaces
// later as a fault in the mapping.
class FileWindow {
  // A mapping that is unmapped where it ends.
  struct Unmapping {
    void* at = nullptr;
    std::size_t length = 0;
    Unmapping(void* at, std::size_t length) : at(at), length(length) {}
    Unmapping(Unmapping&& other) noexcept : at(std::exchange(other.at, nullptr)), length(other.length) {}
    Unmapping& operator=(Unmapping&&) = delete;
    ~Unmapping() {
      if (at != nullptr) ::munmap(at, length);
    }
  };

 public:
  // The `bytes` from `fd`'s position; nothing where the file cannot be written so (not a regular
  // file, a file system that cannot reserve, a descriptor or an address space that cannot map
  // it). With `at_end`, only when the file ends at that position: such a window may be made
  // larger or smaller than what is then put there, the file's end following.
  static std::expected<std::optional<FileWindow>, PackageError> open(int fd, std::size_t bytes, bool at_end) {
    const auto start = mappable_position(fd);
    if (!start) return std::nullopt;
    if (at_end) {
      struct stat facts;
      if (::fstat(fd, &facts) != 0 || facts.st_size != *start) return std::nullopt;
    }
    FileWindow window(fd, *start, at_end);
    auto reserved = window.reserve(0, bytes);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    if (!*reserved) return std::nullopt;
    const auto page = static_cast<off_t>(::sysconf(_SC_PAGESIZE));
    window.base_ = *start - *start % page;
    window.length_ = static_cast<std::size_t>(*start - window.base_) + bytes;
    void* mapping = ::mmap(nullptr, window.length_, PROT_READ | PROT_WRITE, MAP_SHARED, fd, window.base_);
    // The blocks stay reserved and the file sized; write() fills them (a window that may be
    // resized takes them back as it goes).
    if (mapping == MAP_FAILED) return std::nullopt;
    window.mapping_ = static_cast<std::uint8_t*>(mapping);
    window.bytes_ = bytes;
    return std::optional<FileWindow>(std::move(window));
  }

  FileWindow(FileWindow&& other) noexcept
      : fd_(other.fd_), start_(other.start_), at_end_(std::exchange(other.at_end_, false)), base_(other.base_),
        mapping_(std::exchange(other.mapping_, nullptr)), length_(other.length_), bytes_(other.bytes_) {}
  FileWindow& operator=(FileWindow&&) = delete;
  // A window that may be resized and is given up before it is finished takes back what it added
  // to the file's end: a reservation cut short by a full disk may have added some.
  ~FileWindow() {
    if (mapping_ != nullptr) ::munmap(mapping_, length_);
    if (at_end_) (void)::ftruncate(fd_, start_);
  }

  std::size_t size() const { return bytes_; }
  std::uint8_t* data() const { return mapping_ + (start_ - base_); }

  // Gives the window's pages of [from, to) their place in the file's cache, writable, by writing
  // a byte of each, so that what is written there later is only copied. The window's bytes are
  // the file's new ones, zero until they are written.
  void ready_pages(std::size_t from, std::size_t to) const {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    for (auto* at = data() + from; at < data() + to; at += page - reinterpret_cast<std::uintptr_t>(at) % page) {
      *static_cast<volatile std::uint8_t*>(at) = 0;
    }
  }

  // Makes the window (one that may be resized) `bytes` long; false where its mapping cannot grow.
  std::expected<bool, PackageError> resize(std::size_t bytes) {
    if (bytes <= bytes_) {
      bytes_ = bytes;
      return true;
    }
    auto reserved = reserve(bytes_, bytes - bytes_);
    if (!reserved || !*reserved) return reserved;
    const std::size_t length = static_cast<std::size_t>(start_ - base_) + bytes;
    void* moved = ::mremap(mapping_, length_, length, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) return false;
    mapping_ = static_cast<std::uint8_t*>(moved);
    length_ = length;
    bytes_ = bytes;
    return true;
  }

  // Copies `runs` (`starts` holding where each begins in the window) into the window on the
  // workers, each filling whole stretches: runs are as small as a tile's few bytes, and threads
  // taking turns on them would meet on every page.
  void fill(std::span<const Run> runs, const std::vector<std::size_t>& starts) const {
    const std::size_t pieces = (bytes_ + mapped_piece_bytes - 1) / mapped_piece_bytes;
    vez_base::parallel_indices(pieces, vez_base::worker_count(pieces), [&](std::size_t, std::size_t i) {
      copy_range(runs, starts, data(), i * mapped_piece_bytes, std::min(bytes_, (i + 1) * mapped_piece_bytes));
    });
  }

  // Gives the window up, ends the file after it where the window may be resized, and moves the
  // position past it, as write() would. What was copied is in the file's cache already: the
  // mapping, whose taking apart visits every page once more, is taken apart on another thread.
  std::expected<void, PackageError> finish() {
    vez_base::release_detached(Unmapping{std::exchange(mapping_, nullptr), length_});
    const off_t end = start_ + static_cast<off_t>(bytes_);
    if (std::exchange(at_end_, false) && ::ftruncate(fd_, end) != 0) {
      return std::unexpected(PackageError::last_os_error());
    }
    if (::lseek(fd_, end, SEEK_SET) < 0) return std::unexpected(PackageError::last_os_error());
    return {};
  }

 private:
  FileWindow(int fd, off_t start, bool at_end) : fd_(fd), start_(start), at_end_(at_end) {}

  // Reserves the file's blocks for `bytes` from `from` bytes past the start; false where the file
  // system cannot.
  std::expected<bool, PackageError> reserve(std::size_t from, std::size_t bytes) const {
    const std::uint64_t end = static_cast<std::uint64_t>(start_) + from + bytes;
    if (end > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) {
      return std::unexpected(PackageError::Io{std::make_error_code(std::errc::file_too_large)});
    }
    int reserved;
    do {
      reserved = ::fallocate(fd_, 0, start_ + static_cast<off_t>(from), static_cast<off_t>(bytes));
    } while (reserved != 0 && errno == EINTR);
    if (reserved == 0) return true;
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == EINVAL || errno == ENODEV) return false;
    return std::unexpected(PackageError::last_os_error());
  }

  int fd_;
  off_t start_;
  bool at_end_;
  off_t base_ = 0;
  std::uint8_t* mapping_ = nullptr;
  std::size_t length_ = 0;  // of the mapping, from `base_`
  std::size_t bytes_ = 0;   // of the window, from `start_`
};

// Where each run begins among all of them.
std::vector<std::size_t> run_starts(std::span<const Run> runs) {
  std::vector<std::size_t> starts(runs.size());
  for (std::size_t k = 0, at = 0; k < runs.size(); at += runs[k].size(), ++k) starts[k] = at;
  return starts;
}

// Writes `message` to `fd` in the stream framing, through `prepared` where that is given and
// the message fits it, or a window can be made to fit.
std::expected<void, PackageError> put_message(int fd, capnp::MessageBuilder& message,
                                              std::span<const DeferredBytes> deferred,
                                              std::optional<FileWindow>& prepared) {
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
  const std::vector<Run> runs = file_runs(table, segments, deferred);
  std::size_t total = 0;
  for (const Run run : runs) total += run.size();
  if (prepared) {
    auto resized = prepared->resize(total);
    if (!resized) return std::unexpected(std::move(resized.error()));
    // A window that cannot grow is given up, and the file written as it is without one.
    if (!*resized) prepared.reset();
  }
  if (!prepared && total >= mapped_write_bytes) {
    auto opened = FileWindow::open(fd, total, false);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (*opened) prepared.emplace(std::move(**opened));
  }
  if (!prepared) return write_all(fd, runs);
  prepared->fill(runs, run_starts(runs));
  return prepared->finish();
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

kj::ArrayPtr<capnp::word> BackedMessageBuilder::allocateSegment(unsigned minimum_words) {
  kj::ArrayPtr<capnp::word> segment = segments_.allocateSegment(minimum_words);
  vez_base::back_pages(std::span(segment.begin(), segment.size()));
  return segment;
}

std::expected<void, PackageError> write_message(int fd, capnp::MessageBuilder& message,
                                                std::span<const DeferredBytes> deferred) {
  std::optional<FileWindow> none;
  return put_message(fd, message, deferred, none);
}

std::expected<void, PackageError> build_and_write_message(int fd, std::size_t expected_bytes,
                                                          capnp::MessageBuilder& message,
                                                          std::vector<DeferredBytes>& deferred,
                                                          const std::function<std::expected<void, PackageError>()>& build) {
  std::optional<FileWindow> window;
  const std::size_t pieces = (expected_bytes + mapped_piece_bytes - 1) / mapped_piece_bytes;
  const std::size_t workers = vez_base::worker_count(pieces);
  if (expected_bytes >= mapped_write_bytes && workers > 1) {
    // A file that cannot take the window now is written as it would be without one.
    if (auto opened = FileWindow::open(fd, expected_bytes, true); opened && *opened) window.emplace(std::move(**opened));
  }
  std::optional<std::expected<void, PackageError>> built;
  if (window) {
    // The calling thread builds as soon as it takes a piece; the other workers ready the rest.
    vez_base::parallel_indices(pieces, workers, [&](std::size_t worker, std::size_t i) {
      if (worker == 0 && !built) built = build();
      window->ready_pages(i * mapped_piece_bytes, std::min(window->size(), (i + 1) * mapped_piece_bytes));
    });
  }
  if (!built) built = build();
  if (!*built) return *built;
  return put_message(fd, message, deferred, window);
}

PackageError capnp_failure(const kj::Exception& exception) {
  const kj::StringPtr description = exception.getDescription();
  return PackageError::capnp(vez_base::escaped_controls(std::string_view(description.begin(), description.size())));
}

}  // namespace vez_package::detail
