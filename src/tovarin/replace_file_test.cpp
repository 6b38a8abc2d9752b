#include "tovarin/replace_file.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "tovarin/package_file.hpp"

namespace tovarin {
namespace {

namespace fs = std::filesystem;

class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tovarin_replace_file_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t entries() const { return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), {})); }

  static std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  static FileWriter writes(const std::string& text) {
    return [text](vez_package::UniqueFd file) -> std::expected<void, Error> {
      if (::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        return std::unexpected(Error("short write"));
      }
      return {};
    };
  }

  static std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  std::string random_text(std::size_t size) {
    std::string text(size, '\0');
    for (char& c : text) c = static_cast<char>(random_());
    return text;
  }

  fs::path dir_;
  std::mt19937 random_{static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed())};
};

// A device node, a FIFO, a socket or a folder at the target: the rename would replace the node
// itself (as root, `--package /dev/null` replaced /dev/null), so each is refused before anything
// is written, and it stays what it was.
TEST_F(ReplaceFile, RefusesATargetThatIsNotARegularFile) {
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path socket_path = dir_ / "socket";
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  const fs::path device = dir_ / "null-link";  // a link to a device node: what it names counts
  fs::create_symlink("/dev/null", device);
  const fs::path folder = dir_ / "folder";
  fs::create_directory(folder);
  struct stat null_before;
  ASSERT_EQ(::stat("/dev/null", &null_before), 0);

  for (const fs::path& target : {fifo, socket_path, device, folder}) {
    bool wrote = false;
    auto replaced = replace_file(target, [&](vez_package::UniqueFd) -> std::expected<void, Error> {
      wrote = true;
      return {};
    });
    ASSERT_FALSE(replaced) << target;
    EXPECT_EQ(replaced.error().report(), "create " + target.string() + "\n\nCaused by:\n    not a regular file");
    EXPECT_FALSE(wrote) << target;
  }
  ::close(listener);
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_socket(socket_path));
  EXPECT_TRUE(fs::is_symlink(device));
  EXPECT_TRUE(fs::is_directory(folder));
  struct stat null_after;
  ASSERT_EQ(::stat("/dev/null", &null_after), 0);
  EXPECT_TRUE(S_ISCHR(null_after.st_mode));
  EXPECT_EQ(null_after.st_ino, null_before.st_ino);
  EXPECT_EQ(entries(), 4u);
}

// A link planted at the target is replaced, never written through: its target keeps its bytes.
TEST_F(ReplaceFile, ReplacesAPlantedLinkWithoutWritingThroughIt) {
  const std::string precious = random_text(1 + random_() % 5000);
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim, std::ios::binary) << precious;
  const fs::path target = dir_ / "profile.bin";
  fs::create_symlink(victim, target);
  const std::string text = random_text(1 + random_() % 100000);
  auto replaced = replace_file(target, writes(text));
  ASSERT_TRUE(replaced) << replaced.error().report();
  EXPECT_EQ(text_of(victim), precious);
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(text_of(target), text);
  EXPECT_EQ(entries(), 2u);
}

// The returned descriptor reads what was written even after another file takes the name: the run
// executes the package it built, not one someone swapped in.
TEST_F(ReplaceFile, TheReturnedFileReadsWhatWasWrittenWhateverTakesTheNameAfterwards) {
  const fs::path target = dir_ / "a.vezexe";
  const std::string text = random_text(1 + random_() % 200000);
  auto replaced = replace_file(target, writes(text));
  ASSERT_TRUE(replaced) << replaced.error().report();
  const fs::path swapped = dir_ / "swapped";
  std::ofstream(swapped, std::ios::binary) << random_text(text.size());
  fs::rename(swapped, target);
  EXPECT_EQ(read_all(replaced->get()), text);
}

// The same through the package functions: the swapped-in package is not the one read back.
TEST_F(ReplaceFile, APackageSwappedInAfterTheWriteIsNotTheOneReadBack) {
  const fs::path target = dir_ / "a.vezexe";
  vez_package::Application built;
  built.tiles.resize(1 + random_() % 8);
  for (std::size_t t = 0; t < built.tiles.size(); ++t) built.tiles[t].physical_tile = static_cast<std::uint32_t>(t);
  auto written = write_package(built, target);
  ASSERT_TRUE(written) << written.error().report();
  vez_package::Application other;
  other.tiles.resize(built.tiles.size() + 1);
  for (std::size_t t = 0; t < other.tiles.size(); ++t) other.tiles[t].physical_tile = static_cast<std::uint32_t>(t);
  ASSERT_TRUE(write_package(other, dir_ / "other.vezexe"));
  fs::rename(dir_ / "other.vezexe", target);
  auto read = read_package(std::move(*written));
  ASSERT_TRUE(read) << read.error().report();
  EXPECT_EQ(*read, built);
  EXPECT_EQ(*read_package(target), other);
}

// A writer that fails leaves the old file and no temporary behind.
TEST_F(ReplaceFile, AFailedWriteKeepsTheOldFileAndLeavesNoTemporary) {
  const fs::path target = dir_ / "out";
  const std::string old = random_text(1 + random_() % 1000);
  std::ofstream(target, std::ios::binary) << old;
  auto replaced = replace_file(target, [&](vez_package::UniqueFd file) -> std::expected<void, Error> {
    (void)::write(file.get(), "partial", 7);
    return std::unexpected(Error("writer failed"));
  });
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().report(), "writer failed");
  EXPECT_EQ(text_of(target), old);
  EXPECT_EQ(entries(), 1u);
}

// The file a replacement takes the place of is let go: no descriptor of this process holds it
// once the replacement is done, whether it was a file, a link, or nothing.
TEST_F(ReplaceFile, TheReplacedFileIsLetGo) {
  const auto holders = [](const fs::path& old) {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code error;
      const fs::path link = fs::read_symlink(entry.path(), error);
      if (!error && link.native() == old.native() + " (deleted)") ++count;
    }
    return count;
  };
  for (const int round : {0, 1, 2}) {
    const fs::path target = dir_ / "a.vezexe";
    const fs::path other = dir_ / "other";
    fs::remove(target);
    if (round == 0) std::ofstream(target, std::ios::binary) << random_text(1 + random_() % 5000);
    if (round == 1) {
      std::ofstream(other, std::ios::binary) << random_text(10);
      fs::create_symlink(other, target);
    }
    auto replaced = replace_file(target, writes(random_text(1 + random_() % 5000)));
    ASSERT_TRUE(replaced) << replaced.error().report();
    std::size_t held = holders(target);
    for (int wait = 0; wait < 200 && held != 0; ++wait) {
      ::usleep(5000);
      held = holders(target);
    }
    EXPECT_EQ(held, 0u) << round;
    if (round == 1) {
      EXPECT_EQ(fs::file_size(other), 10u);
    }
  }
}

}  // namespace
}  // namespace tovarin
