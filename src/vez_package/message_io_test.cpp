#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "vez_package/application.capnp.h"
#include "vez_package/fixtures_test.hpp"
#include "vez_package/message_io.hpp"

namespace vez_package::detail {
namespace {

using fixtures::file_bytes;
using fixtures::memory_file;

// A message of many segments, most of its bytes in tile data of random sizes. With `deferred`,
// the data is only given room and is listed there with where it lies (in `sources`).
void fill(capnp::MessageBuilder& message, std::mt19937_64& random, std::size_t bytes,
          std::vector<DeferredBytes>* deferred = nullptr, std::vector<std::vector<std::uint8_t>>* sources = nullptr) {
  auto root = message.initRoot<schema::Application>();
  root.setCompilerVersion("test");
  const unsigned tiles = 24;
  auto list = root.initTiles(tiles);
  if (sources != nullptr) sources->resize(tiles);
  for (unsigned t = 0; t < tiles; ++t) {
    auto data = list[t].initSegments(1)[0].initData(
        static_cast<unsigned>(bytes / tiles + random() % 70'000));
    const auto seed = random();
    std::vector<std::uint8_t> source(data.size());
    for (unsigned i = 0; i < data.size(); ++i) source[i] = static_cast<capnp::byte>(seed + i * (seed >> 56 | 1));
    if (deferred == nullptr) {
      std::ranges::copy(source, data.begin());
    } else {
      (*sources)[t] = std::move(source);
      deferred->push_back({data.begin(), (*sources)[t]});
    }
  }
}

std::vector<std::uint8_t> flat(capnp::MessageBuilder& message) {
  auto words = capnp::messageToFlatArray(message);
  return {words.asBytes().begin(), words.asBytes().end()};
}

// A regular file in a fresh folder, opened as asked.
struct DiskFile {
  std::filesystem::path folder;
  UniqueFd file;
  DiskFile(int flags) {
    std::string name = (std::filesystem::temp_directory_path() / "message-io-XXXXXX").native();
    if (::mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder = name;
    file = UniqueFd(::open((folder / "file").c_str(), flags | O_CREAT | O_CLOEXEC, 0600));
  }
  ~DiskFile() { std::filesystem::remove_all(folder); }
  std::vector<std::uint8_t> bytes() const {
    UniqueFd reader(::open((folder / "file").c_str(), O_RDONLY | O_CLOEXEC));
    return file_bytes(reader.get());
  }
};

// A file of `kind`: 0 for one in memory, else the open flags of one on disk.
struct TestFile {
  std::optional<DiskFile> disk;
  UniqueFd memory;
  explicit TestFile(int kind) {
    if (kind == 0) {
      memory = memory_file();
    } else {
      disk.emplace(kind);
    }
  }
  int fd() const { return disk ? disk->file.get() : memory.get(); }
  std::vector<std::uint8_t> bytes() const { return disk ? disk->bytes() : file_bytes(memory.get()); }
};

// The same message built by both builders comes out the same, segment for segment, from one
// that fits the first segment to one of many segments tens of megabytes long.
TEST(MessageIo, ABackedBuilderMakesTheMessageTheLibrarysBuilderMakes) {
  for (const std::size_t bytes : {std::size_t{100}, std::size_t{3} << 20, std::size_t{40} << 20}) {
    capnp::MallocMessageBuilder library;
    BackedMessageBuilder backed;
    std::mt19937_64 first(bytes), second(bytes);
    fill(library, first, bytes);
    fill(backed, second, bytes);
    ASSERT_EQ(library.getSegmentsForOutput().size(), backed.getSegmentsForOutput().size()) << bytes;
    EXPECT_EQ(flat(library), flat(backed)) << bytes;
  }
}

// Large messages take another way into the file than small ones; either way the file holds the
// message's stream bytes where the file stood (at its end when it appends), what was before them
// is kept, and the position ends right after them, in any kind of file and at any offset.
TEST(MessageIo, MessagesOfAnySizeLandWhereTheFileStandsInTheirStreamBytes) {
  std::mt19937_64 random(0x5EED0110);
  for (const std::size_t size : {std::size_t{3000}, std::size_t{9} << 20}) {
    for (const int kind : {0, O_RDWR, O_WRONLY, O_RDWR | O_APPEND}) {
      for (const std::size_t offset : {std::size_t{0}, std::size_t{1}, std::size_t{4095}, 4097 + random() % 9000}) {
        for (const bool deferring : {false, true}) {
          SCOPED_TRACE(testing::Message() << size << " bytes, file kind " << kind << ", offset " << offset
                                          << (deferring ? ", data deferred" : ""));
          const auto seed = random();
          std::mt19937_64 same(seed);
          capnp::MallocMessageBuilder whole;
          fill(whole, same, size);
          const std::vector<std::uint8_t> expected = flat(whole);
          same.seed(seed);
          capnp::MallocMessageBuilder message;
          std::vector<DeferredBytes> deferred;
          std::vector<std::vector<std::uint8_t>> sources;
          if (deferring) {
            fill(message, same, size, &deferred, &sources);
          } else {
            fill(message, same, size);
          }
          std::vector<std::uint8_t> before(offset);
          for (auto& byte : before) byte = static_cast<std::uint8_t>(random());
          const TestFile file(kind);
          const int fd = file.fd();
          ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
          if ((kind & O_APPEND) != 0) ::lseek(fd, 0, SEEK_SET);  // appends all the same
          ASSERT_TRUE(write_message(fd, message, deferred));
          EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(offset + expected.size()));
          const std::vector<std::uint8_t> bytes = file.bytes();
          ASSERT_EQ(bytes.size(), offset + expected.size());
          EXPECT_TRUE(std::equal(before.begin(), before.end(), bytes.begin()));
          EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset)));
        }
      }
    }
  }
}

// A pipe cannot be mapped: a large message goes through it by plain writes, deferred data in its
// places.
TEST(MessageIo, APipeTakesALargeMessageWhole) {
  for (const bool deferring : {false, true}) {
    SCOPED_TRACE(deferring ? "data deferred" : "data in the message");
    std::mt19937_64 same(0x5EED0112);
    capnp::MallocMessageBuilder whole;
    fill(whole, same, std::size_t{9} << 20);
    const std::vector<std::uint8_t> expected = flat(whole);
    same.seed(0x5EED0112);
    capnp::MallocMessageBuilder message;
    std::vector<DeferredBytes> deferred;
    std::vector<std::vector<std::uint8_t>> sources;
    fill(message, same, std::size_t{9} << 20, deferring ? &deferred : nullptr, deferring ? &sources : nullptr);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd out(ends[0]), in(ends[1]);
    std::vector<std::uint8_t> received;
    std::thread reader([&] {
      std::vector<std::uint8_t> chunk(1 << 16);
      for (ssize_t n; (n = ::read(out.get(), chunk.data(), chunk.size())) > 0;) received.insert(received.end(), chunk.begin(), chunk.begin() + n);
    });
    const auto written = write_message(in.get(), message, deferred);
    (void)in.close();
    reader.join();
    ASSERT_TRUE(written);
    EXPECT_TRUE(received == expected);
  }
}

// A message built while its file is made ready lands as write_message would put it, however far
// the size it was expected at is from its own, in any kind of file, at its end or over bytes that
// follow (which are kept); a build that fails leaves the file as it was.
TEST(MessageIo, AMessageBuiltWhileItsFileIsReadiedLandsAsWritten) {
  std::mt19937_64 random(0x5EED0113);
  const std::size_t size = (std::size_t{9} << 20) + random() % 100'000;
  for (const int kind : {0, O_RDWR, O_WRONLY, O_RDWR | O_APPEND}) {
    for (const bool bytes_follow : {false, true}) {
      // Below, at and above the message's size, all where the file is readied; the build fails
      // once.
      for (const double expected_share : {0.95, 1.0, 2.5}) {
        for (const bool fails : {false, true}) {
          if ((bytes_follow && (kind & O_APPEND) != 0) || (bytes_follow && kind == O_WRONLY) ||
              (fails && expected_share != 1.0)) {
            continue;
          }
          SCOPED_TRACE(testing::Message() << "file kind " << kind << (bytes_follow ? ", bytes follow" : "")
                                          << ", expected at " << expected_share << (fails ? ", failing" : ""));
          const auto seed = random();
          std::mt19937_64 same(seed);
          capnp::MallocMessageBuilder whole;
          fill(whole, same, size);
          const std::vector<std::uint8_t> message_bytes = flat(whole);
          std::vector<std::uint8_t> before(4097 + random() % 9000);
          std::vector<std::uint8_t> after(bytes_follow ? message_bytes.size() + 5000 + random() % 9000 : 0);
          for (auto& byte : before) byte = static_cast<std::uint8_t>(random());
          for (auto& byte : after) byte = static_cast<std::uint8_t>(random());
          const TestFile file(kind);
          const int fd = file.fd();
          ASSERT_EQ(::write(fd, before.data(), before.size()), static_cast<ssize_t>(before.size()));
          ASSERT_EQ(::write(fd, after.data(), after.size()), static_cast<ssize_t>(after.size()));
          ::lseek(fd, static_cast<off_t>(before.size()), SEEK_SET);
          std::vector<std::uint8_t> expected = before;
          if (fails) {
            expected.insert(expected.end(), after.begin(), after.end());
          } else {
            if ((kind & O_APPEND) == 0) expected.insert(expected.end(), after.begin(), after.end());
            expected.resize(std::max(expected.size(), before.size() + message_bytes.size()));
            std::ranges::copy(message_bytes, expected.begin() + static_cast<std::ptrdiff_t>(before.size()));
          }
          same.seed(seed);
          capnp::MallocMessageBuilder message;
          std::vector<DeferredBytes> deferred;
          std::vector<std::vector<std::uint8_t>> sources;
          const auto expected_bytes = static_cast<std::size_t>(expected_share * static_cast<double>(message_bytes.size()));
          const auto written = build_and_write_message(fd, expected_bytes, message, deferred, [&]() -> std::expected<void, PackageError> {
            fill(message, same, size, &deferred, &sources);
            if (fails) return std::unexpected(PackageError::invalid("refused"));
            return {};
          });
          if (fails) {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error(), PackageError::invalid("refused"));
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(before.size()));
          } else {
            ASSERT_TRUE(written);
            EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(before.size() + message_bytes.size()));
          }
          const std::vector<std::uint8_t> bytes = file.bytes();
          ASSERT_EQ(bytes.size(), expected.size());
          EXPECT_TRUE(bytes == expected);
        }
      }
    }
  }
}

// A file that may not grow to the message's size (as on a full disk) is the system's error, for
// messages of either size.
TEST(MessageIo, AFileThatCannotHoldTheMessageIsTheSystemsError) {
  std::mt19937_64 random(0x5EED0111);
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  for (const std::size_t size : {std::size_t{3000}, std::size_t{12} << 20}) {
    capnp::MallocMessageBuilder message;
    fill(message, random, size);
    DiskFile disk(O_RDWR);
    struct rlimit limit = saved;
    limit.rlim_cur = size / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto written = write_message(disk.file.get(), message);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_FALSE(written) << size;
    EXPECT_EQ(written.error(), PackageError(PackageError::Io{std::error_code(EFBIG, std::system_category())})) << size;
  }
  std::signal(SIGXFSZ, previous);
}

}  // namespace
}  // namespace vez_package::detail
