/*
 * Exercises compilation and its disk cache against a fake SDK made of shell scripts, so that no
 * real compiler is needed. The fixture gives each test its own folder, tools and cache root, and
 * the scripts log their calls to one shared file. To prove a cache hit, a test clears that log,
 * compiles again and finds the log still absent. Marker files beside the tools provoke failures,
 * and most errors are compared as whole texts, so their wording is part of what is tested. Running
 * a tool, checking the SDK and wording an exit status are also tested directly.
 */
#include "vez_elf/toolchain.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <thread>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_elf/test_object.hpp"

namespace vez_elf {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as empty text, so a missing call log simply looks like no
  // calls.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_text(const fs::path& path, std::string_view text) {
  // Truncation matters where a test overwrites an existing file, such as the object the fake tool
  // hands out.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Sets or clears environment variables for one test and puts them back afterwards.
class EnvironmentGuard {
 public:
  void set(const char* name, std::optional<std::string> value) {
    // Only the first change to a variable saves its value. Tests that loop over cases set the same
    // name repeatedly, and saving again would record an earlier case's value as the original.
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvironmentGuard() {
    for (const auto& [name, value] : saved_) {
      // A variable that was unset is removed again, not set to empty, because kernel_cache_root
      // treats those two states differently for some variables.
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

std::string error_text(const ElfError& error) { return vez_base::to_display(error); }

// A temporary SDK whose tools are shell scripts: each call appends its argument vector to
// "calls"; the files "vezc-fails", "fail-extract" and "fail-metadata" make a step exit with the
// code they hold, and "vezc-signal" makes the compiler kill itself with that signal.
class KernelCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this buffer, so it must be a writable array and is read
    // only after the call.
    char pattern[] = "/tmp/vez-elf-cache-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    sdk_ = dir_ / "sdk";
    fs::create_directories(sdk_ / "bin");
    // The script logs its arguments before it looks at the markers, so failed runs are recorded
    // too. It finds its output path by scanning for "-o", then writes a fixed text there.
    write_tool("vezc", R"sh(d=$(dirname "$0")/..
printf '[%s]' vezc "$@" >> "$d/calls"; echo >> "$d/calls"
if [ -f "$d/vezc-signal" ]; then kill -"$(cat "$d/vezc-signal")" $$; fi
if [ -f "$d/vezc-fails" ]; then exit "$(cat "$d/vezc-fails")"; fi
while [ $# -gt 0 ]; do if [ "$1" = -o ]; then out=$2; fi; shift; done
echo compiled > "$out"
)sh");
    // The marker name is built from the subcommand, "extract" or "metadata". Results go to
    // standard output, and the object is read afresh at each call, so a test can swap it between
    // compilations.
    write_tool("vez-objdump", R"sh(d=$(dirname "$0")/..
printf '[%s]' vez-objdump "$@" >> "$d/calls"; echo >> "$d/calls"
if [ -f "$d/fail-$1" ]; then exit "$(cat "$d/fail-$1")"; fi
case $1 in extract) cat "$d/object.o";; metadata) echo '{}';; esac
)sh");
    // This object must pass inspection, because compile refuses one that does not.
    testing::TestObject object;
    object.define("kernel_entry", object.add_code(".text", 8));
    object.undefined("corvane_static_program");
    auto bytes = object.bytes();
    write_text(sdk_ / "object.o", std::string(bytes.begin(), bytes.end()));
    source_ = dir_ / "kernel.S";
    write_text(source_, "kernel source\n");
    // The cache root is redirected before any compilation, which keeps the tests out of the user's
    // real cache.
    env_.set("VEZ_KERNEL_CACHE", (dir_ / "cache").native());
    toolchain_ = Toolchain::from_sdk(sdk_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write_tool(const std::string& name, const std::string& body) {
    write_text(sdk_ / "bin" / name, "#!/bin/sh\n" + body);
    // The execute permission is what lets the script be started as a program.
    fs::permissions(sdk_ / "bin" / name, fs::perms::owner_all);
  }
  std::string calls() const { return read_text(sdk_ / "calls"); }
  // The log is removed, not emptied, so that its mere existence shows whether a tool has run
  // since.
  void clear_calls() const { fs::remove(sdk_ / "calls"); }

  // Compiles the fixture's source under a fixed name; flags are the part of the cache key that
  // most tests vary here.
  std::expected<KernelArtifact, ElfError> compile(std::vector<std::string> flags = {}) const {
    return toolchain_.compile(source_, "gemm", flags);
  }

  fs::path dir_, sdk_, source_;
  Toolchain toolchain_;
  EnvironmentGuard env_;
};

TEST_F(KernelCache, ToolchainPathsComeFromTheSdkFolder) {
  const Toolchain toolchain = Toolchain::from_sdk("/opt/sdk");
  EXPECT_EQ(toolchain, (Toolchain{"/opt/sdk/bin/vezc", "/opt/sdk/bin/vez-objdump", "vez21"}));
}

TEST_F(KernelCache, PassesExactArgumentVectors) {
  struct Case {
    std::vector<std::string> flags;
    std::string compiler_options;  // between the target and the source
  };
  // "-O2" is put first unless some flag starts with "-O". A bare "-O" counts as such a flag, while
  // "-o", "O2" and "-" do not, so the last case still gets the implied one.
  const Case cases[] = {
      {{}, "[-O2]"},
      {{"-DTILE=4", "-DN=16"}, "[-O2][-DTILE=4][-DN=16]"},
      {{"-DA=1", "-O3", "-DB=2"}, "[-DA=1][-O3][-DB=2]"},
      {{"-O"}, "[-O]"},
      {{"-o", "O2", "-"}, "[-O2][-o][O2][-]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.compiler_options);
    clear_calls();
    auto artifact = compile(c.flags);
    ASSERT_TRUE(artifact) << error_text(artifact.error());
    const std::string entry = artifact->object.parent_path().native();
    // The tools work in a folder beside the entry, named after it with ".tmp-" and twelve
    // random-looking characters, so the expected path has to be a pattern.
    const std::string build = entry + R"(\.tmp-[a-z0-9]{12}/kernel\.gp)";
    // Brackets in the options are escaped to match literally: "[-O2]" becomes "\[-O2\]". The group
    // around the build path is repeated as \1, which demands that both object tool calls receive
    // the very file the compiler wrote.
    const std::regex expected("\\[vezc\\]\\[--target\\]\\[vez21\\]" +
                              std::regex_replace(c.compiler_options, std::regex(R"([\[\]])"), R"(\$&)") +
                              "\\[" + source_.native() + "\\]\\[-o\\]\\[(" + build + ")\\]\n" +
                              "\\[vez-objdump\\]\\[extract\\]\\[vez21\\]\\[\\1\\]\n" +
                              "\\[vez-objdump\\]\\[metadata\\]\\[vez21\\]\\[\\1\\]\n");
    EXPECT_TRUE(std::regex_match(calls(), expected)) << calls();
    // The final paths must hold what the tools produced in the build folder.
    EXPECT_EQ(read_text(artifact->gp), "compiled\n");
    EXPECT_EQ(read_text(artifact->metadata), "{}\n");
    EXPECT_EQ(read_text(artifact->object), read_text(sdk_ / "object.o"));
  }
}

TEST_F(KernelCache, SourcePathThatLooksLikeAnOptionIsPassedAsAPath) {
  // The working folder belongs to the whole process, so it is restored before the first assertion
  // that could leave the test early.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  write_text("-kernel.S", "dash source\n");
  auto artifact = toolchain_.compile("-kernel.S", "dash", {});
  fs::current_path(previous);
  ASSERT_TRUE(artifact) << error_text(artifact.error());
  // The added "./" keeps the leading dash from being taken for an option.
  EXPECT_NE(calls().find("[-O2][./-kernel.S][-o]"), std::string::npos) << calls();
}

// The key recomputed from its documented byte stream with the system's own sha256sum.
std::string independent_key(const fs::path& dir, const Toolchain& toolchain, std::string_view source,
                            const std::vector<std::string>& flags, bool implied_o2) {
  // Each zero byte is added as a char, because appending the literal "\0" would add nothing. The
  // separators keep neighbouring parts distinct: flags "a" and "bc" do not hash like "ab" and "c".
  std::string stream = std::string("corvane-kernel-cache-v1") + '\0' + "vez21" + '\0' + std::string(source) + '\0';
  if (implied_o2) stream += std::string("-O2") + '\0';
  for (const std::string& flag : flags) stream += flag + '\0';
  for (const fs::path& tool : {toolchain.vezc, toolchain.objdump}) {
    const fs::path canonical = fs::canonical(tool);
    struct stat facts;
    ::stat(canonical.c_str(), &facts);
    stream += canonical.native();
    // Appends the low bytes first, independent of the machine's byte order: 258 at width 4 becomes
    // 02 01 00 00.
    auto le = [&](std::uint64_t value, int width) {
      for (int i = 0; i < width; ++i) stream += static_cast<char>(value >> (8 * i));
    };
    le(static_cast<std::uint64_t>(facts.st_size), 8);
    const bool before_epoch = facts.st_mtim.tv_sec < 0;  // hashes as 0 s and 0 ns
    le(before_epoch ? 0 : static_cast<std::uint64_t>(facts.st_mtim.tv_sec), 8);
    le(before_epoch ? 0 : static_cast<std::uint64_t>(facts.st_mtim.tv_nsec), 4);
  }
  write_text(dir / "stream", stream);
  const std::string command = "sha256sum < '" + (dir / "stream").native() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  // sha256sum prints 64 hex digits before anything else. The 65th byte stays zero and ends the
  // string.
  char digest[65] = {};
  EXPECT_EQ(std::fread(digest, 1, 64, pipe), 64u);
  ::pclose(pipe);
  return digest;
}

TEST_F(KernelCache, KeyIsTheDigestOfTheDocumentedStream) {
  // A link in the tool path must be resolved before hashing.
  fs::create_directory_symlink(sdk_, dir_ / "sdk-link");
  const Toolchain linked = Toolchain::from_sdk(dir_ / "sdk-link");
  const std::vector<std::string> none, defines = {"-DA=1", "-DB=2"}, optimised = {"-DA=1", "-Os"};
  // The third pair shows that "-Os" also counts as an optimisation choice, so no "-O2" enters its
  // stream.
  for (const auto& [flags, implied] : {std::pair{none, true}, std::pair{defines, true}, std::pair{optimised, false}}) {
    auto artifact = linked.cached_artifact(source_, flags);
    ASSERT_TRUE(artifact) << error_text(artifact.error());
    // The expected key uses the direct tool paths while the artifact came through the link, so
    // they agree only if the link was resolved.
    const std::string key = independent_key(dir_, toolchain_, "kernel source\n", flags, implied);
    EXPECT_EQ(artifact->object, dir_ / "cache" / key / "kernel.o");
    EXPECT_EQ(artifact->gp, dir_ / "cache" / key / "kernel.gp");
    EXPECT_EQ(artifact->metadata, dir_ / "cache" / key / "kernel.json");
  }
  EXPECT_FALSE(fs::exists(dir_ / "cache"));  // computing the key creates nothing

  // All paths here share one root, so two object paths are equal exactly when their keys are.
  auto key_of = [&](const fs::path& source, std::vector<std::string> flags) {
    return toolchain_.cached_artifact(source, flags).value().object;
  };
  write_text(dir_ / "copy.S", "kernel source\n");
  // The source's content is hashed but not its path, so a copy under another name shares the
  // entry. Flag order, by contrast, changes the key.
  EXPECT_EQ(key_of(source_, {"-DA=1"}), key_of(dir_ / "copy.S", {"-DA=1"}));
  EXPECT_NE(key_of(source_, {"-DA=1", "-DB=2"}), key_of(source_, {"-DB=2", "-DA=1"}));
  // The implied "-O2" hashes exactly as the flag would.
  EXPECT_EQ(key_of(source_, {}), key_of(source_, {"-O2"}));
  EXPECT_NE(key_of(source_, {}), key_of(source_, {"-O3"}));
  const auto before = key_of(source_, {});
  // Moving the time by five seconds leaves the tool's path and length alone, so the modification
  // time by itself must change the key.
  fs::last_write_time(toolchain_.objdump, fs::last_write_time(toolchain_.objdump) + std::chrono::seconds(5));
  EXPECT_NE(key_of(source_, {}), before);
}

TEST_F(KernelCache, KeyOfAToolDatedBeforeTheEpochUsesZeroTime) {
  // The nanoseconds are nonzero on purpose: they must be dropped along with the negative seconds.
  // The other tool is dated exactly at the epoch, where both parts are truly zero.
  const struct timespec before_epoch[2] = {{-315619200, 5}, {-315619200, 5}};
  const struct timespec epoch[2] = {{0, 0}, {0, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, toolchain_.vezc.c_str(), before_epoch, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, toolchain_.objdump.c_str(), epoch, 0), 0);
  auto artifact = toolchain_.cached_artifact(source_, {});
  ASSERT_TRUE(artifact);
  EXPECT_EQ(artifact->object.parent_path().filename(),
            independent_key(dir_, toolchain_, "kernel source\n", {}, true));
}

TEST_F(KernelCache, RootComesFromTheEnvironment) {
  using V = std::optional<std::string>;
  struct Case {
    // An absent value means the variable is unset, and "" means it is set but empty. The cases
    // step down the order of precedence as the variables before the chosen one are removed.
    V cache, xdg, home, tmpdir;
    CacheRoot root;
  };
  const Case cases[] = {
      {"/c", "/x", "/h", "/t", {"/c"}},
      {"", "/x", "/h", "/t", {""}},
      {std::nullopt, "/x", "/h", "/t", {"/x/corvane/kernels"}},
      // An empty or relative XDG_CACHE_HOME names no cache folder: the working folder is not one.
      {std::nullopt, "", "/h", "/t", {"/h/.cache/corvane/kernels"}},
      {std::nullopt, "cache", "/h", "/t", {"/h/.cache/corvane/kernels"}},
      {std::nullopt, "./x", std::nullopt, "/t", {"/t/corvane-kernels"}},
      {std::nullopt, std::nullopt, "/h", "/t", {"/h/.cache/corvane/kernels"}},
      {std::nullopt, std::nullopt, "", "/t", {".cache/corvane/kernels"}},
      {std::nullopt, std::nullopt, std::nullopt, "/t", {"/t/corvane-kernels"}},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, {"/tmp/corvane-kernels"}},
  };
  for (const Case& c : cases) {
    env_.set("VEZ_KERNEL_CACHE", c.cache);
    env_.set("XDG_CACHE_HOME", c.xdg);
    env_.set("HOME", c.home);
    env_.set("TMPDIR", c.tmpdir);
    EXPECT_EQ(kernel_cache_root(), c.root) << c.root.path;
  }
  // An empty VEZ_KERNEL_CACHE puts the entry below the working folder.
  env_.set("VEZ_KERNEL_CACHE", "");
  auto artifact = toolchain_.cached_artifact(source_, {});
  ASSERT_TRUE(artifact);
  // With an empty root the path is only the key and the file name, so the parent is the bare
  // 64-digit digest.
  EXPECT_TRUE(artifact->object.is_relative());
  EXPECT_EQ(artifact->object.parent_path().native().size(), 64u);
}

TEST_F(KernelCache, SecondCompileIsAHit) {
  auto first = compile({"-DA=1"});
  ASSERT_TRUE(first) << error_text(first.error());
  clear_calls();
  // The lines are declared before the subscriber that refers to them, so they outlive it.
  // Subscribing after the first compilation leaves only the events of the second to count.
  std::vector<std::string> lines;
  vez_base::log::ScopedSubscriber scope(std::make_shared<vez_base::log::Subscriber>(
      vez_base::log::Filter::parse("vez_elf=debug").value(), vez_base::log::Format::text,
      [&lines](std::string_view line) { lines.emplace_back(line); }));
  // A different name must still hit, since it is not part of the key; the log line carries the new
  // one.
  auto second = toolchain_.compile(dir_ / "kernel.S", "renamed", std::vector<std::string>{"-DA=1"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_FALSE(fs::exists(sdk_ / "calls"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("using cached kernel artifact source=" + source_.native() + " name=renamed"),
            std::string::npos)
      << lines[0];
  // Nothing but the entry is left in the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cache"), fs::directory_iterator()), 1);
}

TEST_F(KernelCache, BadOrPartialEntriesAreRebuilt) {
  const std::function<void(const KernelArtifact&)> damage[] = {
      [](const KernelArtifact& a) { fs::remove(a.metadata); },
      [](const KernelArtifact& a) { fs::remove(a.gp); },
      [](const KernelArtifact& a) { write_text(a.object, "not an object"); },
      [](const KernelArtifact& a) {
        // A folder in the object's place exists but cannot be read as a file, so the rebuild must
        // be able to replace it.
        fs::remove(a.object);
        fs::create_directory(a.object);
      },
  };
  for (const auto& spoil : damage) {
    auto built = compile();
    ASSERT_TRUE(built) << error_text(built.error());
    spoil(*built);
    clear_calls();
    auto rebuilt = compile();
    ASSERT_TRUE(rebuilt) << error_text(rebuilt.error());
    // Metadata is the last tool step, so seeing it shows that the rebuild ran to its end and did
    // not patch just the damaged file.
    EXPECT_NE(calls().find("[metadata]"), std::string::npos);
    EXPECT_TRUE(rebuilt->inspect());
    clear_calls();
    ASSERT_TRUE(compile());
    EXPECT_FALSE(fs::exists(sdk_ / "calls"));  // a hit now
  }
}

TEST_F(KernelCache, ConcurrentBuildsOfOneEntryEachGetACompleteEntry) {
  // The results start out as errors, so a builder that never stored its outcome would fail the
  // checks below.
  std::vector<std::expected<KernelArtifact, ElfError>> results(6, std::unexpected(ElfError::tool("not run")));
  {
    // Leaving this scope joins the threads, so the results are complete before they are read. Each
    // thread writes its own element and the vector never grows, so no lock is needed.
    std::vector<std::jthread> builders;
    for (auto& result : results) builders.emplace_back([&] { result = compile(); });
  }
  for (const auto& result : results) {
    ASSERT_TRUE(result) << error_text(result.error());
    EXPECT_EQ(result->object, results[0]->object);
  }
  EXPECT_TRUE(results[0]->inspect());
  EXPECT_TRUE(fs::is_regular_file(results[0]->metadata));
  // The builds that lost the race left no folders behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "cache"), fs::directory_iterator()), 1);
}

TEST_F(KernelCache, FailedStepLeavesNoEntry) {
  struct Case {
    std::string file, content, error;
    // Selects the entry file that the error should name: the one the failing step was meant to
    // produce.
    fs::path KernelArtifact::*output;
  };
  const Case cases[] = {
      {"fail-metadata", "2", "tool failed: vez-objdump metadata exited with exit status: 2", &KernelArtifact::metadata},
      {"fail-extract", "1", "tool failed: vez-objdump extract exited with exit status: 1", &KernelArtifact::object},
      {"vezc-fails", "3", "tool failed: vezc exited with exit status: 3", &KernelArtifact::gp},
      {"vezc-signal", "9", "tool failed: vezc exited with signal: 9 (SIGKILL)", &KernelArtifact::gp},
  };
  // Taken before any failure, since it creates nothing. It supplies the final paths, which the
  // errors must name instead of those of the temporary build folder.
  const KernelArtifact entry = toolchain_.cached_artifact(source_, {}).value();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // The marker's content is the exit code, or the signal number for "vezc-signal".
    write_text(sdk_ / c.file, c.content);
    auto failed = compile();
    ASSERT_FALSE(failed);
    // The file the tool was to write is named (a full disk leaves the tool's own words only).
    EXPECT_EQ(error_text(failed.error()), c.error + " (writing " + (entry.*c.output).native() + ")");
    // Neither the entry nor the folder it was built in remains to be taken for a hit.
    EXPECT_TRUE(!fs::exists(dir_ / "cache") || fs::is_empty(dir_ / "cache"));
    fs::remove(sdk_ / c.file);
    clear_calls();
    // With the marker gone the same compilation must succeed and start the compiler again, so a
    // failure is not remembered.
    ASSERT_TRUE(compile());
    EXPECT_NE(calls().find("[vezc]"), std::string::npos);
    // Without this the next case would hit the entry just built, and its marker would never take
    // effect.
    fs::remove_all(dir_ / "cache");
  }
}

TEST_F(KernelCache, ToolsRunWithNoSignalBlocked) {
  sigset_t all, previous;
  sigfillset(&all);
  // A child inherits the signal mask across fork and exec unless it is reset. The whole set is
  // blocked here so that an inherited mask would show.
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &all, &previous), 0);
  // SIGTERM is used because SIGKILL cannot be blocked. Were the mask inherited, the signal would
  // stay pending, the script would run on and the compilation would succeed.
  write_text(sdk_ / "vezc-signal", "15");
  auto failed = compile();
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(error_text(failed.error()).starts_with("tool failed: vezc exited with signal: 15 (SIGTERM) (writing "))
      << error_text(failed.error());
}

TEST_F(KernelCache, ObjectThatFailsInspectionIsReported) {
  testing::TestObject arm;
  arm.machine = 0x28;
  auto bytes = arm.bytes();
  // All the tool runs succeed here, so the error can come only from inspecting the extracted
  // object.
  write_text(sdk_ / "object.o", std::string(bytes.begin(), bytes.end()));
  auto failed = compile();
  ASSERT_FALSE(failed);
  EXPECT_EQ(error_text(failed.error()), "link error: ELF machine 0x28 is not VEZ");
}

// Every build reads and parses every object, so an object's size is bounded: a cached one past the
// bound is rebuilt, a fresh one is refused. Sound ELF bytes padded past the bound, by a random tail.
TEST_F(KernelCache, ObjectsPastTheSizeBoundAreRebuiltOrRefused) {
  // Using the test run's seed lets a failing size be reproduced.
  std::mt19937 random(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  // The size runs from one byte past the limit, 16777217, to 16877216.
  const std::uint64_t oversize = max_object_bytes + 1 + random() % 100000;
  // Growing a file this way appends zeros and leaves the original bytes in place, so the size is
  // the only thing wrong with it.
  const auto grow = [&](const fs::path& path) { fs::resize_file(path, oversize); };
  auto built = compile();
  ASSERT_TRUE(built) << error_text(built.error());
  grow(built->object);
  clear_calls();
  auto rebuilt = compile();
  ASSERT_TRUE(rebuilt) << error_text(rebuilt.error());
  EXPECT_NE(calls().find("[vezc]"), std::string::npos);
  EXPECT_LE(fs::file_size(rebuilt->object), max_object_bytes);

  grow(sdk_ / "object.o");
  // The new define gives a new key, so the object comes from the tool and not from the entry
  // rebuilt above.
  auto refused = compile({"-DFRESH=" + std::to_string(random())});
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "link error: kernel object is larger than 16777216 bytes");
}

TEST_F(KernelCache, InputAndToolFailuresAreIo) {
  auto missing_source = toolchain_.compile(dir_ / "missing.S", "k", {});
  ASSERT_FALSE(missing_source);
  EXPECT_EQ(error_text(missing_source.error()), "I/O error: No such file or directory");

  // The tools' file facts are part of the key, so a missing SDK fails before anything is started,
  // and the text lacks the word "start".
  auto wrong_sdk = Toolchain::from_sdk(dir_ / "nowhere").compile(source_, "k", {});
  ASSERT_FALSE(wrong_sdk);
  EXPECT_EQ(error_text(wrong_sdk.error()), "I/O error: No such file or directory");
  EXPECT_FALSE(fs::exists(sdk_ / "calls"));

  // Taking away the execute permission changes neither path, length nor modification time, so the
  // key can still be computed and the failure comes when the tool is started. This holds for root
  // too, who cannot execute a file without any execute bit.
  fs::permissions(toolchain_.vezc, fs::perms::owner_read | fs::perms::owner_write);
  auto not_executable = compile();
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(error_text(not_executable.error()), "I/O error: start " + toolchain_.vezc.native() + ": Permission denied");
}

// What cannot be started, or is not there to be started, is named by its path.
TEST_F(KernelCache, ToolsThatCannotStartAndMissingSdksNameTheirPaths) {
  // The fixed seed gives the same folder names on each run.
  std::mt19937 random(26);
  auto name = [&random] { return "sdk-" + std::to_string(random() % 1000000); };
  const fs::path nowhere = dir_ / name() / name();
  EXPECT_EQ(error_text(run(ToolCommand{nowhere / "bin/vezc", {"--target", "vez21"}}, "vezc").error()),
            "I/O error: start " + nowhere.native() + "/bin/vezc: No such file or directory");

  EXPECT_TRUE(toolchain_.check_sdk());
  EXPECT_EQ(error_text(Toolchain::from_sdk(nowhere).check_sdk().error()),
            "I/O error: SDK folder " + nowhere.native() + ": No such file or directory");
  // The source is a regular file, which takes the branch of check_sdk for a path that exists but
  // is no folder.
  EXPECT_EQ(error_text(Toolchain::from_sdk(source_).check_sdk().error()), "I/O error: SDK folder " + source_.native() + ": Not a directory");
  // Whichever tool is missing is the one named.
  for (const fs::path& tool : {toolchain_.vezc, toolchain_.objdump}) {
    const fs::path kept = dir_ / name();
    fs::rename(tool, kept);
    EXPECT_EQ(error_text(toolchain_.check_sdk().error()), "I/O error: SDK tool " + tool.native() + ": No such file or directory");
    // The tool is put back before the next round, so that only one is missing at a time.
    fs::rename(kept, tool);
  }
}

TEST_F(KernelCache, EntryFilesAreNeverWrittenThroughLinks) {
  auto artifact = toolchain_.cached_artifact(source_, {}).value();
  // Builds the entry folder by hand with links where two of its files belong and no compiler
  // output, so it cannot count as a complete entry.
  fs::create_directories(artifact.object.parent_path());
  write_text(dir_ / "victim", "precious");
  fs::create_symlink(dir_ / "victim", artifact.object);
  fs::create_symlink(dir_ / "victim", artifact.metadata);
  ASSERT_TRUE(compile());
  // The unchanged target shows that the links were replaced and not followed.
  EXPECT_EQ(read_text(dir_ / "victim"), "precious");
  EXPECT_FALSE(fs::is_symlink(artifact.object));
  EXPECT_TRUE(artifact.inspect());
}

// Whichever variable chooses the root, it is made private and refused once others could write it,
// it belongs to another user or it is a link: a root in a shared folder is as open to planted
// objects when the user named it as when it is the fallback.
TEST_F(KernelCache, EveryRootIsPrivateAndChecked) {
  struct Choice {
    const char* variable;
    std::string value;
    fs::path root;
  };
  const Choice choices[] = {
      {"VEZ_KERNEL_CACHE", (dir_ / "named").native(), dir_ / "named"},
      {"XDG_CACHE_HOME", (dir_ / "xdg").native(), dir_ / "xdg/corvane/kernels"},
      {"TMPDIR", (dir_ / "tmp").native(), dir_ / "tmp/corvane-kernels"},
  };
  for (const Choice& choice : choices) {
    SCOPED_TRACE(choice.variable);
    // The variables are all cleared first because a higher-ranked one would hide the choice. SetUp
    // has already set VEZ_KERNEL_CACHE, which outranks the others.
    for (const char* name : {"VEZ_KERNEL_CACHE", "XDG_CACHE_HOME", "HOME", "TMPDIR"}) env_.set(name, std::nullopt);
    env_.set(choice.variable, choice.value);
    const fs::path& root = choice.root;
    ASSERT_TRUE(compile());
    // The mask limits the comparison to the ordinary permission bits, which must be exactly 0700.
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    clear_calls();
    ASSERT_TRUE(compile());
    EXPECT_FALSE(fs::exists(sdk_ / "calls"));

    // A root that others can write is refused, hit or not.
    for (fs::perms open : {fs::perms::all, fs::perms::owner_all | fs::perms::group_write}) {
      fs::permissions(root, open);
      auto writable = compile();
      ASSERT_FALSE(writable);
      EXPECT_EQ(error_text(writable.error()), "I/O error: kernel cache folder " + root.native() +
                                                  " is writable by other users");
    }
    // So is a root of another user (only root can make one here).
    fs::permissions(root, fs::perms::owner_all);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
      auto foreign = compile();
      ASSERT_FALSE(foreign);
      EXPECT_EQ(error_text(foreign.error()), "I/O error: kernel cache folder " + root.native() +
                                                 " is owned by another user");
    }
    // And a root that is a link to somewhere else.
    fs::remove_all(root);
    fs::remove_all(dir_ / "elsewhere");
    fs::create_directory(dir_ / "elsewhere");
    // The link's target is itself private and the user's own, so the refusal must come from the
    // root being a link. The target staying empty shows that nothing was written through it.
    fs::permissions(dir_ / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(dir_ / "elsewhere", root);
    auto linked = compile();
    ASSERT_FALSE(linked);
    EXPECT_EQ(error_text(linked.error()), "I/O error: kernel cache folder " + root.native() + " is not a directory");
    EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
    // This removes the link, not the folder it leads to.
    fs::remove(root);
  }
}

// An entry that is not wholly the user's (another user's folder or file, or a file that is a link
// to a good object elsewhere) is never a hit: it is rebuilt, and then the user's own.
TEST_F(KernelCache, AnEntryOfAnotherUserIsRebuilt) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can make files of another user";
  std::mt19937 random(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  // The range 20000 to 29999 excludes 0, so the planted owner is never root, the user running this
  // test.
  const uid_t other = static_cast<uid_t>(20000 + random() % 10000);
  // ASSERT macros need a function returning void, and a failure leaves only the lambda, though it
  // is still recorded.
  const std::function<void(const KernelArtifact&)> plant[] = {
      [&](const KernelArtifact& a) { ASSERT_EQ(::chown(a.object.parent_path().c_str(), other, other), 0); },
      [&](const KernelArtifact& a) { ASSERT_EQ(::chown(a.object.c_str(), other, other), 0); },
      [&](const KernelArtifact& a) { ASSERT_EQ(::chown(a.metadata.c_str(), other, other), 0); },
      [&](const KernelArtifact& a) { ASSERT_EQ(::chown(a.gp.c_str(), other, other), 0); },
      [&](const KernelArtifact& a) {
        // The link leads to a sound object that the user owns, so being a link is the only fault
        // in this case.
        fs::copy_file(a.object, dir_ / "good.o", fs::copy_options::overwrite_existing);
        fs::remove(a.object);
        fs::create_symlink(dir_ / "good.o", a.object);
      },
  };
  for (const auto& spoil : plant) {
    // A random define gives each case its own key. The same flags are used for all three
    // compilations, so they address one entry.
    const std::vector<std::string> flags{"-DK=" + std::to_string(random())};
    auto planted = compile(flags);
    ASSERT_TRUE(planted) << error_text(planted.error());
    spoil(*planted);
    clear_calls();
    auto fresh = compile(flags);
    ASSERT_TRUE(fresh) << error_text(fresh.error());
    // Artifacts compare by their paths, so this shows that the entry was replaced in place, not
    // that the contents match.
    EXPECT_EQ(*fresh, *planted);
    EXPECT_NE(calls().find("[vezc]"), std::string::npos);
    struct stat facts;
    for (const fs::path& path : {fresh->object.parent_path(), fresh->object, fresh->metadata, fresh->gp}) {
      // lstat looks at the path itself, so a remaining link would be judged by its own owner and
      // not by its target's.
      ASSERT_EQ(::lstat(path.c_str(), &facts), 0);
      EXPECT_EQ(facts.st_uid, ::geteuid()) << path;
    }
    EXPECT_FALSE(fs::is_symlink(fresh->object));
    clear_calls();
    ASSERT_TRUE(compile(flags));
    EXPECT_FALSE(fs::exists(sdk_ / "calls"));  // a hit now
  }
}

TEST(ExitStatus, ReadsAsThePlatformSaysIt) {
  // Linux keeps the exit code in the second byte of a wait status, so code 2 is 2 << 8, or 512. A
  // fatal signal sits in the low seven bits, with 0x80 added for a core dump.
  EXPECT_EQ(exit_status_text(2 << 8), "exit status: 2");
  EXPECT_EQ(exit_status_text(255 << 8), "exit status: 255");
  EXPECT_EQ(exit_status_text(SIGKILL), "signal: 9 (SIGKILL)");
  EXPECT_EQ(exit_status_text(SIGSEGV | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
  // 31 is the last number in the name table; 40 lies past it and so appears without a name.
  EXPECT_EQ(exit_status_text(SIGSYS), "signal: 31 (SIGSYS)");
  EXPECT_EQ(exit_status_text(40), "signal: 40");
}

}  // namespace
}  // namespace vez_elf
