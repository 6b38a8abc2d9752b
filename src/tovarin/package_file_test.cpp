/*
 * Writes packages to real files and reads them back, then checks what is left in the folder and
 * what the errors say. The tests go through write_package, read_package and read_file, inside a
 * scratch folder that the fixture makes afresh. Several of them count the folder's entries at the
 * end, which is how a forgotten temporary file would show. The error tests compare whole reports,
 * so a change to a message's wording must be made here too.
 */
#include "tovarin/package_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "vez_base/format.hpp"
#include "vez_package/card_limits.hpp"

namespace tovarin {
namespace {

class PackageFile : public ::testing::Test {
 protected:
  // The process id keeps test processes that run at the same time apart. The folder is emptied
  // first because a killed run with the same id may have left files, which would upset the entry
  // counts.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tovarin_package_file_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // One default tile is enough for write_package to accept the application; the default
  // application further down is refused.
  static vez_package::Application one_tile() {
    vez_package::Application app;
    app.tiles = {vez_package::TileImage{}};
    return app;
  }

  std::filesystem::path dir_;
};

TEST_F(PackageFile, WritesAndReadsBack) {
  auto path = dir_ / "a.vezexe";
  ASSERT_TRUE(write_package(one_tile(), path)) << write_package(one_tile(), path).error().report();
  auto read = read_package(path);
  ASSERT_TRUE(read) << read.error().report();
  EXPECT_EQ(*read, one_tile());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

TEST_F(PackageFile, AFailedWriteKeepsThePackageThatWasThere) {
  auto path = dir_ / "a.vezexe";
  ASSERT_TRUE(write_package(one_tile(), path));
  auto failed = write_package(vez_package::Application::default_(), path);
  ASSERT_FALSE(failed);
  // A chain of one means that the refusal arrives with no context such as "create ..." above it,
  // unlike the operating system failures tested below.
  EXPECT_EQ(failed.error().chain().size(), 1u) << failed.error().report();
  EXPECT_NE(failed.error().find<vez_package::PackageError>(), nullptr);
  auto read = read_package(path);
  ASSERT_TRUE(read) << read.error().report();
  EXPECT_EQ(*read, one_tile());
  // The one entry is the old package, so the failed write left no temporary beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
}

// Someone who can write the target's folder plants links at the names a writer once used; the
// write must neither follow them nor leave a file anywhere but at the target.
TEST_F(PackageFile, TheTemporaryNeverFollowsAPlantedLink) {
  auto victim = dir_ / "victim";
  { std::ofstream(victim) << "precious"; }
  auto path = dir_ / "a.vezexe";
  std::filesystem::create_symlink(victim, dir_ / ("a.vezexe." + std::to_string(::getpid()) + ".tmp"));
  std::filesystem::create_symlink(victim, dir_ / "a.vezexe.tmp");
  ASSERT_TRUE(write_package(one_tile(), path));
  std::ifstream kept(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "precious");
  EXPECT_FALSE(std::filesystem::is_symlink(path));
  EXPECT_EQ(*read_package(path), one_tile());
  // The four entries are the victim, the two planted links and the package.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 4);
}

TEST_F(PackageFile, OperatingSystemFailuresNameTheStepAndThePath) {
  auto missing = dir_ / "missing" / "a.vezexe";
  // The text is taken from the standard library instead of being spelled out, so the expected
  // reports follow the platform's own wording.
  const std::string no_such = std::make_error_code(std::errc::no_such_file_or_directory).message();
  EXPECT_EQ(write_package(one_tile(), missing).error().report(),
            "create " + missing.string() + "\n\nCaused by:\n    " + no_such);
  EXPECT_EQ(read_package(missing).error().report(), "open " + missing.string() + "\n\nCaused by:\n    " + no_such);
  EXPECT_EQ(read_file(missing, configuration_file).error().report(),
            "read " + missing.string() + "\n\nCaused by:\n    " + no_such);
}

// Outside files that are no regular file, or larger than their kind allows, are refused before
// they are read, and a FIFO does not block the open.
TEST_F(PackageFile, RefusesOutsideFilesThatAreNoRegularFileOrTooLarge) {
  // This FIFO has no writer, so a plain blocking open for reading would hang the test instead of
  // failing it.
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto huge = dir_ / "huge";
  std::ofstream{huge}.close();
  // The size is 16777217, one byte over the limit named in the message below, and is set without
  // writing any content.
  std::filesystem::resize_file(huge, (16 << 20) + 1);
  EXPECT_EQ(read_file(dir_, configuration_file).error().report(),
            "device configuration capture " + dir_.string() + " is not a regular file");
  EXPECT_EQ(read_file("/dev/zero", bootloader_file).error().report(), "bootloader image /dev/zero is not a regular file");
  EXPECT_EQ(read_file(fifo, bootloader_file).error().report(), "bootloader image " + fifo.string() + " is not a regular file");
  EXPECT_EQ(read_file(huge, configuration_file).error().report(),
            "device configuration capture " + huge.string() + " is larger than 16777216 bytes");
  EXPECT_EQ(read_package(fifo).error().report(), "package " + fifo.string() + " is not a regular file");
  EXPECT_EQ(read_package("/dev/zero").error().report(), "package /dev/zero is not a regular file");
  // The same file is resized to one byte over the package limit, which is separate from the limit
  // for a configuration capture.
  std::filesystem::resize_file(huge, vez_package::package_file_kind.max_bytes + 1);
  EXPECT_EQ(read_package(huge).error().report(),
            vez_base::format("package {} is larger than {} bytes", huge, vez_package::package_file_kind.max_bytes));
}

TEST_F(PackageFile, ReadsWholeFiles) {
  std::string content(200000, '\0');
  // Since 7 is odd, i * 7 runs through all 256 byte values in each 256 bytes. Zero bytes and line
  // ends therefore occur throughout, and a read that stopped at one or translated it would fail.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  std::ofstream(dir_ / "capture", std::ios::binary) << content;
  auto bytes = read_file(dir_ / "capture", configuration_file);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), content);
}

}  // namespace
}  // namespace tovarin
