// Paths and files another local user may have planted or chosen: outputs that name inputs or
// nodes, and a `.env` that is not the user's own. Each is refused or skipped with a clear message,
// and nothing outside the test's folder changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <random>

#include "hardware_run_fixture.hpp"

namespace tovarin_tests {
namespace {

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::mt19937 seeded() { return std::mt19937(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed())); }

// A file of random letters that a planted name points at; what it holds must survive the run.
std::string plant_victim(const fs::path& path) {
  auto random = seeded();
  std::string text(1 + random() % 4000, '\0');
  for (char& c : text) c = static_cast<char>('a' + random() % 26);
  std::ofstream(path) << text;
  return text;
}

// The package written over the capture would destroy it before it is read: refused before any
// build, the capture untouched.
TEST(UntrustedFiles, APackagePathNamingTheCaptureIsRefusedBeforeAnythingIsWritten) {
  Scratch scratch;
  const fs::path capture = scratch.root() / "capture.vezcfg";
  fs::copy_file(fs::path(VEZ_TEST_SDK_DIR) / "capture.vezcfg", capture);
  const std::string before = text_of(capture);
  fs::create_symlink(capture, scratch.root() / "capture-link");
  for (const fs::path& package : {capture, scratch.root() / "capture-link"}) {
    Args args{"--sdk", VEZ_TEST_SDK_DIR, capture.string(), "--workload", "diagnostic", "--tiles", "64",
              "--device", "sim:", "--package", package.string()};
    Outcome outcome = run_tovarin(args, scratch.environment(), scratch.root());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.err, "Error: the package path " + package.string() + " names the same file as the configuration " +
                               capture.string() + "\n");
    EXPECT_EQ(text_of(capture), before);
  }
  EXPECT_FALSE(fs::exists(scratch.root() / "cache"));
}

// A FIFO or a link to a device node at the package path stays what it was.
TEST(UntrustedFiles, APackagePathNamingANodeIsRefused) {
  Scratch scratch;
  const fs::path fifo = scratch.root() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path null_link = scratch.root() / "null";
  fs::create_symlink("/dev/null", null_link);
  for (const fs::path& package : {fifo, null_link}) {
    Args args = scratch.args("diagnostic", "sim:", {"--tiles", "64"});
    *(std::find(args.begin(), args.end(), "--package") + 1) = package.string();
    Outcome outcome = run_tovarin(args, scratch.environment(), scratch.root());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "Error: create " + package.string() + "\n\nCaused by:\n    not a regular file\n");
  }
  EXPECT_TRUE(fs::is_fifo(fifo));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_EQ(fs::read_symlink(null_link), "/dev/null");
}

// A link planted at the profile path is replaced, never written through; a profile path naming the
// package is refused before the build.
TEST(UntrustedFiles, TheProfileOutputNeverWritesThroughALinkNorOverThePackage) {
  Scratch scratch;
  const fs::path victim = scratch.root() / "victim";
  const std::string precious = plant_victim(victim);
  const fs::path profile = scratch.root() / "gemm.profile";
  fs::create_symlink(victim, profile);
  Outcome run = run_tovarin(scratch.args("gemm-benchmark", "sim:", {"--profile-output", profile.string()}),
                            scratch.environment(), scratch.root());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(text_of(victim), precious);
  EXPECT_FALSE(fs::is_symlink(profile));
  EXPECT_GT(fs::file_size(profile), 0u);

  const fs::path package = scratch.root() / "gemm-benchmark.vezexe";
  const std::string built = text_of(package);
  Outcome clash = run_tovarin(scratch.args("gemm-benchmark", "sim:", {"--profile-output", package.string()}),
                              scratch.environment(), scratch.root());
  EXPECT_EQ(clash.status, 1);
  EXPECT_EQ(clash.err, "Error: the profile output path " + package.string() + " names the same file as the package " +
                           package.string() + "\n");
  EXPECT_EQ(text_of(package), built);
}

// The card's state variable naming a file the card did not write: a wedged card neither truncates
// it nor has vez-reset remove it; the reset's refusal ends the run instead.
TEST(UntrustedFiles, AWedgedCardNeverRewritesOrRemovesAForeignStateFile) {
  Scratch scratch;
  const fs::path victim = scratch.root() / "victim";
  const std::string precious = plant_victim(victim);
  std::vector<std::string> environment;
  for (const std::string& variable : scratch.environment()) {
    environment.push_back(variable.starts_with("VEZ_SIM_CARD_STATE=") ? "VEZ_SIM_CARD_STATE=" + victim.string()
                                                                      : variable);
  }
  Outcome run = run_tovarin(scratch.args("diagnostic", "sim:wedge"), environment, scratch.root());
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("not a simulated card state file"), std::string::npos) << run.err;
  EXPECT_EQ(text_of(victim), precious);
}

// Another user's `.env` would choose the SDK (and with it the tools that run): it is skipped with
// a WARN event that says why, so --sdk stays missing.
TEST(UntrustedFiles, ADotenvOfAnotherUserIsSkippedWithAWarning) {
  auto random = seeded();
  const uid_t other = static_cast<uid_t>(20000 + random() % 10000);
  Scratch scratch;
  const fs::path dotenv = scratch.root() / ".env";
  std::ofstream(dotenv) << "VEZ_LOG_FORMAT=text\nVEZ_SDK_ENABLED=/planted/sdk\n";
  ASSERT_EQ(::chown(dotenv.c_str(), other, other), 0);
  Outcome outcome = run_tovarin({"capture.vezcfg"}, scratch.environment(), scratch.root());
  EXPECT_EQ(outcome.status, 2) << outcome.err;
  std::vector<nlohmann::json> warnings = events(outcome.out, "WARN");
  ASSERT_EQ(warnings.size(), 1u) << outcome.out;
  EXPECT_EQ(warnings[0]["reason"], "owned by uid " + std::to_string(other));
  EXPECT_EQ(warnings[0]["path"], dotenv.string());
}

// A package to reuse that somebody else could have written is code the card would run: refused
// whoever owns it, as long as anyone but its owner can write it, or its owner is another user.
TEST(UntrustedFiles, AReusedPackageAnotherUserCouldHaveWrittenIsRefused) {
  auto random = seeded();
  const uid_t other = static_cast<uid_t>(20000 + random() % 10000);
  Scratch scratch;
  Args args = scratch.args("diagnostic", "sim:", {"--tiles", "64"});
  ASSERT_EQ(run_tovarin(args, scratch.environment(), scratch.root()).status, 0);
  const fs::path package = scratch.root() / "diagnostic.vezexe";
  args.push_back("--reuse-package");
  struct Case {
    uid_t owner;
    fs::perms mode;
    std::string reason;
  };
  const Case cases[] = {
      {other, fs::perms::owner_read | fs::perms::owner_write, "owned by uid " + std::to_string(other)},
      {other, fs::perms::all, "owned by uid " + std::to_string(other)},
      {0, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write, "writable by group or others"},
      {0, fs::perms::owner_read | fs::perms::group_write, "writable by group or others"},
  };
  const std::string built = text_of(package);
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(package.c_str(), c.owner, c.owner), 0);
    fs::permissions(package, c.mode);
    Outcome outcome = run_tovarin(args, scratch.environment(), scratch.root());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    EXPECT_EQ(outcome.err, "Error: open " + package.string() +
                               "\n\nCaused by:\n    another user could have written it: " + c.reason + "\n");
    EXPECT_EQ(report_lines(outcome.out), "");
  }
  EXPECT_EQ(text_of(package), built);
  // The user's own, writable by nobody else, loads as before.
  ASSERT_EQ(::chown(package.c_str(), 0, 0), 0);
  fs::permissions(package, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  Outcome own = run_tovarin(args, scratch.environment(), scratch.root());
  EXPECT_EQ(own.status, 0) << own.err;
}

// Another user's package at the path in a sticky shared folder cannot be replaced: the run says so
// before it builds anything, not after the whole build with the rename's bare error.
TEST(UntrustedFiles, AnOutputAnotherUserHoldsInAStickyFolderIsRefusedBeforeTheBuild) {
  constexpr uid_t user = 65534;
  Scratch scratch;
  fs::permissions(scratch.root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  const fs::path shared = scratch.root() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
  const fs::path package = shared / "tovarin.vezexe";
  const std::string precious = plant_victim(package);  // root's: to the run's user, another user's
  std::vector<std::string> environment;
  for (const std::string& variable : scratch.environment()) {
    environment.push_back(variable.starts_with("VEZ_KERNEL_CACHE=") ? "VEZ_KERNEL_CACHE=" + (shared / "cache").string()
                                                                    : variable);
  }
  Args args = scratch.args("diagnostic", "sim:", {"--tiles", "64"});
  *(std::find(args.begin(), args.end(), "--package") + 1) = package.string();
  Outcome outcome = run_tovarin(args, environment, scratch.root(), {.user = user});
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  EXPECT_EQ(outcome.err, "Error: create " + package.string() +
                             "\n\nCaused by:\n    it belongs to uid 0, and only its owner may replace it in the "
                             "sticky folder " + shared.string() + "\n");
  EXPECT_FALSE(fs::exists(shared / "cache"));
  EXPECT_EQ(text_of(package), precious);
}

// An output inside the SDK folder would replace a tool (or the bootloader) that every later run
// uses: refused before anything is built, the SDK untouched.
TEST(UntrustedFiles, AnOutputInsideTheSdkIsRefused) {
  Scratch scratch;
  const fs::path sdk = scratch.root() / "sdk";
  fs::create_directories(sdk / "bin");
  for (const auto& entry : fs::directory_iterator(fs::path(VEZ_TEST_SDK_DIR) / "bin")) {
    fs::create_symlink(entry.path(), sdk / "bin" / entry.path().filename());
  }
  fs::create_symlink(fs::path(VEZ_TEST_SDK_DIR) / "capture.vezcfg", sdk / "capture.vezcfg");
  fs::create_symlink(sdk / "bin", scratch.root() / "tools");
  struct Case {
    std::string option;
    fs::path output;
  };
  const Case cases[] = {
      {"--package", sdk / "bin/vezc"},
      {"--package", scratch.root() / "tools/vez-objdump"},
      {"--package", sdk / "bin/../bin/new.vezexe"},
      {"--profile-output", sdk / "bin/vez-reset"},
      {"--profile-output", sdk / "capture.vezcfg"},
  };
  for (const Case& c : cases) {
    Args args = scratch.args("gemm-benchmark", "sim:");
    *(std::find(args.begin(), args.end(), "--sdk") + 1) = sdk.string();
    if (c.option == "--package") {
      *(std::find(args.begin(), args.end(), "--package") + 1) = c.output.string();
    } else {
      args.insert(args.end(), {c.option, c.output.string()});
    }
    Outcome outcome = run_tovarin(args, scratch.environment(), scratch.root());
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    const std::string role = c.option == "--package" ? "package" : "profile output";
    EXPECT_EQ(outcome.err, "Error: the " + role + " path " + c.output.string() + " lies inside the SDK folder " +
                               sdk.string() + ", which the run reads\n");
  }
  for (const auto& entry : fs::directory_iterator(sdk / "bin")) EXPECT_TRUE(fs::is_symlink(entry.path())) << entry.path();
  EXPECT_FALSE(fs::exists(sdk / "bin/new.vezexe"));
  EXPECT_FALSE(fs::exists(scratch.root() / "cache"));
}

}  // namespace
}  // namespace tovarin_tests
