#include "vez_base/bounded_file.hpp"

#include "vez_base/format.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "vez_base/format.hpp"

namespace vez_base {
namespace {

namespace fs = std::filesystem;

class BoundedFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("vez_bounded_file_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file_of(const std::vector<std::uint8_t>& bytes) const {
    const fs::path path = dir_ / "file";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  fs::path dir_;
};

// Files up to the limit read whole, one byte more is refused, whatever the size and limit.
TEST_F(BoundedFile, ReadsFilesUpToTheLimitOfTheirKind) {
  std::mt19937_64 random(0x5EED0001);
  for (int round = 0; round < 12; ++round) {
    const std::uint64_t limit = random() % 300000;
    const FileKind kind{"sample", limit};
    for (const std::uint64_t size : {limit, limit + 1, limit / 3}) {
      std::vector<std::uint8_t> bytes(size);
      for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
      const fs::path path = file_of(bytes);
      auto read = read_bounded_file(path, kind);
      if (size <= limit) {
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, bytes);
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), format("sample {} is larger than {} bytes", path, limit));
      }
    }
  }
}

// /proc files claim size 0 but are still read only up to the limit.
TEST_F(BoundedFile, AFileLongerThanItsStatedSizeIsCutOffAtTheLimit) {
  auto whole = read_bounded_file("/proc/self/maps", FileKind{"map", 1 << 20});
  ASSERT_TRUE(whole);
  ASSERT_GT(whole->size(), 8u);
  auto cut = read_bounded_file("/proc/self/maps", FileKind{"map", 8});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().reason, FileReadError::Reason::too_large);
}

TEST_F(BoundedFile, RefusesWhatIsNoRegularFileWithoutBlocking) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const FileKind kind{"capture", 1 << 20};
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), dir_}) {
    auto read = read_bounded_file(path, kind);
    ASSERT_FALSE(read) << path;
    EXPECT_EQ(read.error().message(), format("capture {} is not a regular file", path));
  }
  auto missing = read_bounded_file(dir_ / "missing", kind);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            format("open {}: {}", dir_ / "missing", std::make_error_code(std::errc::no_such_file_or_directory).message()));

  // A descriptor handed on is checked the same way, and a sparse file past the limit is refused
  // from its size alone.
  const fs::path sparse = dir_ / "sparse";
  std::ofstream{sparse}.close();
  fs::resize_file(sparse, std::uint64_t{1} << 40);
  const int fd = ::open(sparse.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(check_file(fd, sparse, kind).error().reason, FileReadError::Reason::too_large);
  EXPECT_EQ(read_bounded_fd(fd, sparse, kind).error().reason, FileReadError::Reason::too_large);
  ::close(fd);
}

}  // namespace
}  // namespace vez_base
