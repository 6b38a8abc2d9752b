// Runs that meet bad luck: an SDK tool that never ends, a run ended by a signal, a run killed
// before it could rename what it wrote, full and read-only disks. Each ends within its bound with
// an error that names what failed, and leaves nothing behind that later runs would keep.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "hardware_run_fixture.hpp"

namespace tovarin_tests {
namespace {

using Clock = std::chrono::steady_clock;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> with_variable(std::vector<std::string> environment, const std::string& name,
                                       const std::string& value) {
  std::erase_if(environment, [&](const std::string& v) { return v.starts_with(name + "="); });
  environment.push_back(name + "=" + value);
  return environment;
}

// An SDK folder of links to the stand-in SDK's files, with `tool` a script that starts a sleeper,
// records its process id in `sleeper` and waits for it: a tool that never ends, with a child.
fs::path sdk_with_hung_tool(const fs::path& folder, const std::string& tool, const fs::path& sleeper) {
  fs::create_directories(folder / "bin");
  for (const auto& entry : fs::directory_iterator(fs::path(VEZ_TEST_SDK_DIR) / "bin")) {
    if (entry.path().filename() != tool) fs::create_symlink(entry.path(), folder / "bin" / entry.path().filename());
  }
  std::ofstream(folder / "bin" / tool) << "#!/bin/sh\nsleep 300 &\necho $! > " << sleeper.string() << "\nwait\n";
  fs::permissions(folder / "bin" / tool, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  return folder;
}

// Whether the process is gone (or only a zombie nobody has reaped yet).
bool has_ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  if (text.empty()) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// Whether the process ends within a few seconds: a group's kill is sent as the run ends, and its
// members may take a moment to go on a loaded machine.
bool ends_soon(pid_t pid) {
  const auto until = Clock::now() + std::chrono::seconds(10);
  while (!has_ended(pid) && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return has_ended(pid);
}

pid_t recorded_pid(const fs::path& file) {
  const std::string text = text_of(file);
  return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// The error line the run ended with.
std::string error_line(const std::string& err) {
  const auto at = err.find("Error: ");
  return at == std::string::npos ? std::string() : err.substr(at, err.find('\n', at) - at);
}

// A tool that never ends is ended, its children with it, once the run's timeout has passed; the
// error names the tool and the limit.
TEST(HungTools, AToolThatNeverEndsIsEndedWithItsChildrenAtTheRunsTimeout) {
  struct Case {
    std::string tool, device, error;
  };
  const Case cases[] = {
      {"vezc", "sim:", "vezc did not finish within 1 seconds and was ended"},
      {"vez-objdump", "sim:", "vez-objdump extract did not finish within 1 seconds and was ended"},
      {"vez-reset", "sim:wedge", "/bin/vez-reset -m did not finish within 1 seconds and was ended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool);
    Scratch scratch;
    const fs::path sleeper = scratch.root() / "sleeper";
    const fs::path sdk = sdk_with_hung_tool(scratch.root() / "sdk", c.tool, sleeper);
    Args args = scratch.args("diagnostic", c.device, {"--tiles", "64", "--timeout-seconds", "1"});
    *(std::find(args.begin(), args.end(), "--sdk") + 1) = sdk.string();
    const auto started = Clock::now();
    Outcome outcome = run_tovarin(args, scratch.environment(), scratch.root(), {.seconds = 120});
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(error_line(outcome.err).find(c.error), std::string::npos) << outcome.err;
    const pid_t child = recorded_pid(sleeper);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends_soon(child)) << child;
  }
}

// Ended by SIGTERM or SIGINT, the run ends the tools it started, which lead process groups of
// their own and so see neither signal themselves.
TEST(HungTools, ASignalThatEndsTheRunEndsItsTools) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    Scratch scratch;
    const fs::path sleeper = scratch.root() / "sleeper";
    const fs::path sdk = sdk_with_hung_tool(scratch.root() / "sdk", "vezc", sleeper);
    Args args = scratch.args("diagnostic", "sim:", {"--tiles", "64", "--timeout-seconds", "3600"});
    *(std::find(args.begin(), args.end(), "--sdk") + 1) = sdk.string();
    auto signal_once_the_tool_runs = [&](pid_t run) {
      const auto until = Clock::now() + std::chrono::seconds(60);
      while (recorded_pid(sleeper) == 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      ::kill(run, signal);
    };
    Outcome outcome =
        run_tovarin(args, scratch.environment(), scratch.root(), {.seconds = 120}, signal_once_the_tool_runs);
    EXPECT_EQ(outcome.signal, signal) << outcome.status << outcome.err;
    const pid_t child = recorded_pid(sleeper);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(ends_soon(child)) << child;
  }
}

// What a killed run was writing (a package's temporary beside it, a cache entry's build folder)
// is reclaimed by the next run; a temporary whose writer still holds it, anything of another
// user's and any name the writers do not make stay.
TEST(KilledRuns, TheirTemporariesAreReclaimedByTheNextRun) {
  std::mt19937_64 random(::testing::UnitTest::GetInstance()->random_seed());
  auto hex = [&random](std::size_t digits) {
    std::string text;
    for (std::size_t i = 0; i < digits; ++i) text += "0123456789abcdef"[random() % 16];
    return text;
  };
  auto letters = [&random](std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "abcdefghijklmnopqrstuvwxyz0123456789"[random() % 36];
    return text;
  };
  Scratch scratch;
  const fs::path cache = scratch.root() / "cache";
  fs::create_directory(cache);
  fs::permissions(cache, fs::perms::owner_all);
  const std::string package = "diagnostic.vezexe";
  auto package_temporary = [&] { return scratch.root() / (package + "." + hex(16) + ".tmp"); };
  auto build_folder = [&] { return cache / (hex(64) + ".tmp-" + letters(12)); };

  const std::vector<fs::path> abandoned{package_temporary(), package_temporary(), build_folder(), build_folder()};
  for (const fs::path& path : abandoned) {
    if (path.parent_path() == cache) {
      fs::create_directory(path);
      std::ofstream(path / "kernel.gp") << "half";
    } else {
      std::ofstream(path) << std::string(1000 + random() % 5000, 'p');
    }
  }
  // Held by a live writer (this test), another user's, or names no writer makes.
  const fs::path held_file = package_temporary();
  const fs::path held_folder = build_folder();
  std::ofstream(held_file) << "live";
  fs::create_directory(held_folder);
  const int file_lock = ::open(held_file.c_str(), O_RDONLY | O_CLOEXEC);
  const int folder_lock = ::open(held_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(file_lock, LOCK_EX), 0);
  ASSERT_EQ(::flock(folder_lock, LOCK_EX), 0);
  const fs::path foreign = package_temporary();
  std::ofstream(foreign) << "theirs";
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  const std::vector<fs::path> lookalikes{
      scratch.root() / (package + "." + hex(15) + ".tmp"),
      scratch.root() / (package + "." + hex(16) + ".TMP"),
      scratch.root() / ("other.vezexe." + hex(16) + ".tmp"),
      scratch.root() / (package + "." + hex(16) + ".tmp.keep"),
      cache / (hex(63) + ".tmp-" + letters(12)),
      cache / (hex(64) + ".tmp-" + letters(11)),
      cache / (hex(64) + ".tmp_" + letters(12)),
  };
  for (const fs::path& path : lookalikes) std::ofstream(path) << "keep";
  const fs::path linked = package_temporary();
  fs::create_symlink(lookalikes[0], linked);

  Outcome outcome = run_tovarin(scratch.args("diagnostic", "sim:", {"--tiles", "64"}), scratch.environment(),
                                scratch.root());
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  for (const fs::path& path : abandoned) EXPECT_FALSE(fs::exists(path)) << path;
  for (const fs::path& path : lookalikes) EXPECT_EQ(text_of(path), "keep") << path;
  EXPECT_EQ(text_of(held_file), "live");
  EXPECT_TRUE(fs::is_directory(held_folder));
  EXPECT_EQ(text_of(foreign), "theirs");
  EXPECT_TRUE(fs::is_symlink(linked));
  ::close(file_lock);
  ::close(folder_lock);
}

// A small file system of its own, mounted for the test and unmounted after; the test is skipped
// where mounting is not permitted.
class Mounted {
 public:
  Mounted(const fs::path& at, const std::string& options) : at_(at) {
    fs::create_directories(at);
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Mounted() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool mounted() const { return mounted_; }
  bool make_read_only() { return ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr) == 0; }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// A full or read-only disk under the package or the kernel cache: the error names the file or
// folder and keeps the system's reason; no temporary is left on the full disk.
TEST(FullDisks, ErrorsNameTheFileAndKeepTheCause) {
  Scratch scratch;
  {
    Mounted full(scratch.root() / "full", "size=64k");
    if (!full.mounted()) GTEST_SKIP() << "mounting a file system is not permitted here";
    const fs::path package = scratch.root() / "full/diagnostic.vezexe";
    Args args = scratch.args("diagnostic", "sim:", {"--tiles", "64"});
    *(std::find(args.begin(), args.end(), "--package") + 1) = package.string();
    Outcome outcome = run_tovarin(args, scratch.environment(), scratch.root());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("Error: write " + package.string() +
                                      "\n\nCaused by:\n    I/O error: No space left on device\n"))
        << outcome.err;
    EXPECT_TRUE(fs::is_empty(scratch.root() / "full"));
  }
  {
    Mounted full(scratch.root() / "full-cache", "size=64k");
    ASSERT_TRUE(full.mounted());
    // All but a page taken: the first compiler output of any size fills it.
    std::ofstream(scratch.root() / "full-cache/filler") << std::string(60 << 10, 'f');
    const fs::path cache = scratch.root() / "full-cache/kernels";
    Outcome outcome = run_tovarin(scratch.args("diagnostic", "sim:", {"--tiles", "64"}),
                                  with_variable(scratch.environment(), "VEZ_KERNEL_CACHE", cache.string()),
                                  scratch.root());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_NE(error_line(outcome.err).find("(writing " + cache.string() + "/"), std::string::npos) << outcome.err;
    EXPECT_NE(outcome.err.find("No space left on device"), std::string::npos) << outcome.err;
  }
  {
    Mounted read_only(scratch.root() / "read-only", "size=64k");
    ASSERT_TRUE(read_only.mounted());
    ASSERT_TRUE(read_only.make_read_only());
    const fs::path cache = scratch.root() / "read-only/kernels";
    Outcome outcome = run_tovarin(scratch.args("diagnostic", "sim:", {"--tiles", "64"}),
                                  with_variable(scratch.environment(), "VEZ_KERNEL_CACHE", cache.string()),
                                  scratch.root());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(error_line(outcome.err),
              "Error: ELF processing failed: I/O error: create kernel cache folder " + cache.string() +
                  ": Read-only file system")
        << outcome.err;
  }
}

}  // namespace
}  // namespace tovarin_tests
