#include "vez_base/bounded_file.hpp"

#include "vez_base/format.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

// Large files are read in pieces side by side: from wherever the descriptor stands (so that the
// file ends before the size it states), whole and in order, around the sizes where that way
// begins and where its pieces end, with the limit on the file's size as sharp.
TEST_F(BoundedFile, LargeFilesReadWholeFromTheDescriptorsPosition) {
  std::mt19937_64 random(0x5EED0009);
  constexpr std::uint64_t piece = std::uint64_t{4} << 20;
  for (const std::uint64_t size : {2 * piece - 1, 2 * piece, 3 * piece + 1 + random() % piece}) {
    std::vector<std::uint8_t> bytes(size);
    const auto seed = random();
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 12));
    const fs::path path = file_of(bytes);
    for (const std::uint64_t position : {std::uint64_t{0}, 1 + random() % 5000}) {
      for (const std::uint64_t limit : {size, size - 1}) {
        SCOPED_TRACE(format("{} bytes from {}, limit {}", size, position, limit));
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, static_cast<off_t>(position), SEEK_SET), static_cast<off_t>(position));
        auto read = read_bounded_fd_unzeroed(fd, path, FileKind{"sample", limit});
        ::close(fd);
        if (limit < size) {
          ASSERT_FALSE(read);
          EXPECT_EQ(read.error().message(), format("sample {} is larger than {} bytes", path, limit));
        } else {
          ASSERT_TRUE(read) << read.error().message();
          ASSERT_EQ(read->size(), size - position);
          EXPECT_TRUE(std::equal(read->begin(), read->end(), bytes.begin() + static_cast<std::ptrdiff_t>(position)));
        }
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

// A process's command line, as /proc shows it: a regular file that states size 0 and holds exactly
// the arguments, each with its NUL, so that a file larger than its stated size has a length of
// the test's choosing. The process is ended when this goes.
class ProcessWithCommandLine {
 public:
  explicit ProcessWithCommandLine(std::size_t bytes) {
    // "/bin/sh\0-c\0sleep 60; exit 0\0" and one argument that makes up the rest; the shell stays
    // (one of a single command may replace itself by it), and so does its command line.
    static constexpr std::string_view shell = "/bin/sh", flag = "-c", script = "sleep 60; exit 0";
    const std::size_t fixed = shell.size() + flag.size() + script.size() + 3;
    padding_.assign(bytes - fixed - 1, 'a');
    // A group of its own, so that the shell's sleep ends with it.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      ::execl(shell.data(), shell.data(), flag.data(), script.data(), padding_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    expected_.insert(expected_.end(), shell.begin(), shell.end());
    expected_.push_back(0);
    expected_.insert(expected_.end(), flag.begin(), flag.end());
    expected_.push_back(0);
    expected_.insert(expected_.end(), script.begin(), script.end());
    expected_.push_back(0);
    expected_.insert(expected_.end(), padding_.begin(), padding_.end());
    expected_.push_back(0);
  }
  ~ProcessWithCommandLine() {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ProcessWithCommandLine(const ProcessWithCommandLine&) = delete;
  ProcessWithCommandLine& operator=(const ProcessWithCommandLine&) = delete;

  fs::path path() const { return "/proc/" + std::to_string(pid_) + "/cmdline"; }
  const std::vector<std::uint8_t>& content() const { return expected_; }
  // Whether the child's command line is the one given (once it has run exec).
  bool ready() const {
    auto read = read_bounded_file(path(), FileKind{"command line", 1 << 20});
    return read && *read == expected_;
  }

 private:
  std::string padding_;
  std::vector<std::uint8_t> expected_;
  pid_t pid_ = -1;
};

// A file that states a small size but holds more than the limit is refused, not cut to the limit,
// at limits past the first buffer and past every step of its growth: only then does the growth
// reach the limit before the file's end.
TEST_F(BoundedFile, AFileHoldingMoreThanItsStatedSizeIsRefusedPastTheLimitNotCut) {
  std::mt19937_64 random(0x5EED0008);
  std::vector<std::uint64_t> limits{4096, 4097, 8192, 8191, 16384 + 1};
  for (int round = 0; round < 4; ++round) limits.push_back(4096 + random() % 60000);
  for (const std::uint64_t limit : limits) {
    SCOPED_TRACE(limit);
    for (const std::uint64_t size : {limit, limit + 1, limit + 1 + random() % 5000}) {
      ProcessWithCommandLine process(static_cast<std::size_t>(size));
      for (int wait = 0; wait < 500 && !process.ready(); ++wait) ::usleep(2000);
      ASSERT_TRUE(process.ready());
      ASSERT_EQ(fs::file_size(process.path()), 0u);
      auto read = read_bounded_file(process.path(), FileKind{"command line", limit});
      if (size <= limit) {
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(*read, process.content());
      } else {
        ASSERT_FALSE(read) << "read " << read->size() << " of " << size << " bytes";
        EXPECT_EQ(read.error().message(), format("command line {} is larger than {} bytes", process.path(), limit));
      }
    }
  }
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
