/*
 * Tests the parser on literal texts, the upward search on a small directory tree, and loading on
 * real files with different owners and modes. The trees lie in the temporary directory under names
 * with the process id, so that runs side by side do not collide. The loading test changes the
 * current directory and the environment, which the whole process shares, and restores them as it
 * goes.
 */
#include "tovarin/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>

namespace tovarin {
namespace {

TEST(Dotenv, Grammar) {
  struct Case {
    const char* text;
    std::vector<DotenvEntry> entries;
  };
  // In the second text the comment after a blank is cut and "\r\n" ends the line, while C=a#b
  // keeps its '#' because no blank precedes it.
  const Case cases[] = {
      {"A=1\nB = two words  \n", {{"A", "1"}, {"B", "two words"}}},
      {"# comment\n\n  \nexport PATH_X=/opt/sdk # trailing\r\nC=a#b\n", {{"PATH_X", "/opt/sdk"}, {"C", "a#b"}}},
      {"export=1\nexporter=2\n", {{"export", "1"}, {"exporter", "2"}}},
      {"S='a \\n $x'\nD=\"tab\\there \\\"q\\\" \\\\ \\$ \\q\"\n",
       {{"S", "a \\n $x"}, {"D", "tab\there \"q\" \\ $ \\q"}}},
      {"M=\"first\nsecond\" # spans lines\nN=\n", {{"M", "first\nsecond"}, {"N", ""}}},
      // Loading stops at the first line that does not parse; the lines before it count.
      {"A=1\nnot a line\nB=2\n", {{"A", "1"}}},
      {"A=1\n1X=2\n", {{"A", "1"}}},
      {"A=1\nQ=\"open\nB=2\n", {{"A", "1"}}},
      {"A='x' y\nB=2\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_dotenv(c.text), c.entries) << c.text;
  // The environment cannot hold a NUL byte, so a value with one does not parse.
  using namespace std::string_literals;
  // The s suffix makes a string that knows its length. A plain literal would be cut at the \0, and
  // the parser would see a valid Z=a.
  EXPECT_EQ(parse_dotenv("A=1\nZ=a\0b\nB=2\n"s), (std::vector<DotenvEntry>{{"A", "1"}}));
}

TEST(Dotenv, NearestAncestorFileWins) {
  auto root = std::filesystem::temp_directory_path() / ("tovarin_dotenv_" + std::to_string(::getpid()));
  // An earlier run that died under the same process id may have left its tree behind.
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "a/b/c");
  std::ofstream(root / ".env") << "X=root\n";
  std::ofstream(root / "a/.env") << "X=a\n";
  std::filesystem::create_directories(root / "a/b/.env");  // a directory of that name is not the file
  // The search tries c, b and a in turn and stops before the root. The next check shows that the
  // starting directory itself is tried.
  EXPECT_EQ(find_dotenv(root / "a/b/c"), root / "a/.env");
  EXPECT_EQ(find_dotenv(root), root / ".env");
  std::filesystem::remove_all(root);
}

// A `.env` that another user could have written is skipped with its reason, and sets nothing; the
// user's own (or root's) file, writable by nobody else, is loaded. Tests run as root, so the other
// user is a uid nobody has.
TEST(Dotenv, OnlyAFileNobodyElseCanWriteIsLoaded) {
  // A shuffled run repeated with the same GoogleTest seed draws the same uid, keys and values.
  std::mt19937 random(static_cast<std::uint32_t>(::testing::UnitTest::GetInstance()->random_seed()));
  const uid_t other = static_cast<uid_t>(20000 + random() % 10000);
  namespace fs = std::filesystem;
  using Setup = std::function<void(const fs::path& file)>;
  struct Case {
    const char* name;
    Setup setup;
    // Empty when the file should be loaded.
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"own file", [](const fs::path&) {}, std::nullopt},
      {"owned by another user", [&](const fs::path& f) { ASSERT_EQ(::chown(f.c_str(), other, other), 0); },
       "owned by uid " + std::to_string(other)},
      {"writable by others", [](const fs::path& f) { fs::permissions(f, fs::perms(0646)); },
       "writable by group or others"},
      {"writable by the group", [](const fs::path& f) { fs::permissions(f, fs::perms(0664)); },
       "writable by group or others"},
      {"a link of another user's to the user's own file",
       [&](const fs::path& f) {
         fs::rename(f, f.parent_path() / "real");
         fs::create_symlink("real", f);
         // lchown changes the link itself; chown would follow it and change the target, which is
         // what the next case is about.
         ASSERT_EQ(::lchown(f.c_str(), other, other), 0);
       },
       "a symbolic link owned by uid " + std::to_string(other)},
      {"the user's link to a file of another user's",
       [&](const fs::path& f) {
         fs::rename(f, f.parent_path() / "real");
         // The link stays the user's own here, so the reason has to come from the opened file.
         ASSERT_EQ(::chown((f.parent_path() / "real").c_str(), other, other), 0);
         fs::create_symlink("real", f);
       },
       "owned by uid " + std::to_string(other)},
  };
  const fs::path back = fs::current_path();
  const fs::path root = fs::temp_directory_path() / ("tovarin_dotenv_owner_" + std::to_string(::getpid()));
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    // load_dotenv does not replace a variable that is set, so a fresh key for each case keeps a
    // leftover from hiding the result.
    const std::string key = "TOVARIN_DOTENV_TEST_" + std::to_string(random());
    const std::string value = std::to_string(random());
    const fs::path file = root / ".env";
    std::ofstream(file) << key << "=" << value << "\n";
    // A new file's mode depends on the umask, so it is set outright before setup changes it.
    fs::permissions(file, fs::perms(0644));
    c.setup(file);
    fs::current_path(root);
    auto skipped = load_dotenv();
    // Done before the checks, because a failing ASSERT_TRUE returns at once and would leave later
    // tests in the temporary directory.
    fs::current_path(back);
    const char* set = std::getenv(key.c_str());
    if (c.reason) {
      ASSERT_TRUE(skipped) << c.name;
      EXPECT_EQ(skipped->path, file) << c.name;
      EXPECT_EQ(skipped->reason, *c.reason) << c.name;
      EXPECT_EQ(set, nullptr) << c.name;
    } else {
      // The streamed text is evaluated only if the check fails, which is just when skipped holds a
      // value.
      EXPECT_FALSE(skipped) << c.name << ": " << skipped->reason;
      EXPECT_STREQ(set, value.c_str()) << c.name;
    }
    ::unsetenv(key.c_str());
  }
  fs::remove_all(root);
}

}  // namespace
}  // namespace tovarin
