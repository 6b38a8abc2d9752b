/*
 * Runs check_output_paths against real files, links and folders under a temporary directory. The
 * fixture lays out the inputs and a default set of arguments; each test then walks a table of
 * cases, changes the output paths for one case at a time and compares the whole error report, or
 * expects acceptance when the expected text is empty. The second test also points VEZ_KERNEL_CACHE
 * at a folder of its own while its cases run.
 */
#include "tovarin/output_paths.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>

namespace tovarin {
namespace {

namespace fs = std::filesystem;

class OutputPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart. Tests within one process
    // share the name, so whatever stands there is removed first.
    dir_ = fs::temp_directory_path() / ("tovarin_output_paths_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "sub");
    for (const char* name : {"capture", "bootloader", "runtime.S", "old.vezexe"}) {
      // The content is the name and a random number. The check goes by path, device and inode, so
      // what is written here has no bearing on the result.
      std::ofstream(dir_ / name) << name << random_();
    }
    // Two more names for the capture. The symbolic link is followed by stat; the hard link has a
    // resolved path of its own, so only the shared device and inode give it away.
    fs::create_symlink(dir_ / "capture", dir_ / "capture-link");
    fs::create_hard_link(dir_ / "capture", dir_ / "capture-hard");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The default package does not exist yet, so it is identified by its resolved path rather than
  // by an inode.
  Arguments arguments() const {
    Arguments a;
    a.configuration = dir_ / "capture";
    a.package = dir_ / "new.vezexe";
    return a;
  }
  // The check reads only the two paths from these values, not the numbers.
  RunValues values() const { return RunValues{64, 0, 0, dir_ / "runtime.S", dir_ / "bootloader"}; }

  fs::path dir_;
  // Seeded from GoogleTest's seed, so a run repeated with the same seed writes the same contents.
  std::mt19937 random_{static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed())};
};

// Every way of naming one file twice, existing or yet to be made, is refused before anything is
// written, and every input survives; distinct paths pass.
TEST_F(OutputPaths, AnOutputNamingAnInputOrTheOtherOutputIsRefused) {
  // `reuse` moves the package from the outputs to the inputs: it is then no longer checked itself,
  // but the profile output must still not name it.
  struct Case {
    fs::path package;
    std::optional<fs::path> profile;
    bool reuse;
    std::string error;  // empty: accepted
  };
  const fs::path d = dir_;
  const std::string capture = (d / "capture").string();
  // Messages keep each path as it was spelled, so "sub/.." stays in the expected text. The two
  // new.vezexe spellings match by resolved path, as neither exists, and clash as two outputs; the
  // old.vezexe pair clashes as an output with a reused input.
  const std::vector<Case> cases = {
      {d / "capture", {}, false, "the package path " + capture + " names the same file as the configuration " + capture},
      {d / "sub/../capture-link", {}, false,
       "the package path " + (d / "sub/../capture-link").string() + " names the same file as the configuration " + capture},
      {d / "capture-hard", {}, false,
       "the package path " + (d / "capture-hard").string() + " names the same file as the configuration " + capture},
      {d / "bootloader", {}, false,
       "the package path " + (d / "bootloader").string() + " names the same file as the bootloader " +
           (d / "bootloader").string()},
      {d / "runtime.S", {}, false,
       "the package path " + (d / "runtime.S").string() + " names the same file as the runtime source " +
           (d / "runtime.S").string()},
      {d / "new.vezexe", d / "sub/../new.vezexe", false,
       "the profile output path " + (d / "sub/../new.vezexe").string() + " names the same file as the package " +
           (d / "new.vezexe").string()},
      {d / "new.vezexe", d / "capture-link", false,
       "the profile output path " + (d / "capture-link").string() + " names the same file as the configuration " +
           capture},
      {d / "old.vezexe", d / "old.vezexe", true,
       "the profile output path " + (d / "old.vezexe").string() + " names the same file as the package " +
           (d / "old.vezexe").string()},
      {d / "new.vezexe", d / "profile.bin", false, ""},
      {d / "old.vezexe", d / "sub/profile.bin", true, ""},
      {d / "sub/new.vezexe", {}, false, ""},
  };
  for (const Case& c : cases) {
    Arguments a = arguments();
    a.package = c.package;
    a.profile_output = c.profile;
    a.reuse_package = c.reuse;
    auto checked = check_output_paths(a, values());
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().report();
    } else {
      ASSERT_FALSE(checked) << c.package;
      EXPECT_EQ(checked.error().report(), c.error);
    }
  }
  // Seven entries: the four files, "sub" and the two links. The check has neither created nor
  // removed anything at this level; the iterator does not descend into "sub".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), {}), 7);
}

// Outputs inside the SDK folder or the kernel cache folder would replace what this and later runs
// use, whatever their names and however the folder is reached; outputs beside them pass.
TEST_F(OutputPaths, AnOutputInsideTheSdkOrTheKernelCacheIsRefused) {
  // Only folders are made. The outputs named below need not exist, because an output is placed by
  // its resolved parent folder and its own name.
  fs::create_directories(dir_ / "sdk/bin/vez");
  fs::create_directories(dir_ / "cache");
  // A second way into the SDK: "bin-link/vez-reset" resolves to a place in sdk/bin although its
  // spelling never mentions the SDK.
  fs::create_symlink(dir_ / "sdk/bin", dir_ / "bin-link");
  const char* saved = std::getenv("VEZ_KERNEL_CACHE");
  // Copied into a string because the setenv below may invalidate the pointer that getenv returned.
  const std::optional<std::string> previous = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("VEZ_KERNEL_CACHE", (dir_ / "cache").c_str(), 1);
  Arguments base = arguments();
  base.sdk = dir_ / "sdk";
  struct Case {
    fs::path output;
    bool profile;
    std::string folder;  // empty: accepted
  };
  const std::string sdk = "SDK folder " + (dir_ / "sdk").string();
  const std::string cache = "kernel cache folder " + (dir_ / "cache").string();
  // The folder "cache/0123" does not exist, yet its existing part still resolves into the cache.
  // The last two cases pass: "sdk-beside.vezexe" merely begins with the same letters as "sdk", and
  // paths are compared by whole components, while "sub/cache" shares only the cache folder's last
  // name.
  const std::vector<Case> cases = {
      {dir_ / "sdk/bin/vezc", false, sdk},
      {dir_ / "sdk/bin/vez/tile_bootloader_cc_vez21.elf", true, sdk},
      {dir_ / "bin-link/vez-reset", true, sdk},
      {dir_ / "sub/../sdk/new.vezexe", false, sdk},
      {dir_ / "cache/0123/kernel.o", false, cache},
      {dir_ / "cache/p.vezexe", true, cache},
      {dir_ / "sdk-beside.vezexe", false, ""},
      {dir_ / "sub/cache", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Arguments a = base;
    std::string role = "package";
    // With a profile case the package stays at its default beside both folders, so only the case's
    // own path can be refused.
    if (c.profile) {
      a.profile_output = c.output;
      role = "profile output";
    } else {
      a.package = c.output;
    }
    auto checked = check_output_paths(a, values());
    if (c.folder.empty()) {
      EXPECT_TRUE(checked) << checked.error().report();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().report(),
                "the " + role + " path " + c.output.string() + " lies inside the " + c.folder + ", which the run reads");
    }
  }
  // The environment belongs to the whole process, so the earlier value is put back; a variable
  // that was not set is removed rather than left empty.
  if (previous) {
    ::setenv("VEZ_KERNEL_CACHE", previous->c_str(), 1);
  } else {
    ::unsetenv("VEZ_KERNEL_CACHE");
  }
}

}  // namespace
}  // namespace tovarin
