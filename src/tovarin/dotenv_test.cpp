#include "tovarin/dotenv.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace tovarin {
namespace {

TEST(Dotenv, Grammar) {
  struct Case {
    const char* text;
    std::vector<DotenvEntry> entries;
  };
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
  EXPECT_EQ(parse_dotenv("A=1\nZ=a\0b\nB=2\n"s), (std::vector<DotenvEntry>{{"A", "1"}}));
}

TEST(Dotenv, NearestAncestorFileWins) {
  auto root = std::filesystem::temp_directory_path() / ("tovarin_dotenv_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "a/b/c");
  std::ofstream(root / ".env") << "X=root\n";
  std::ofstream(root / "a/.env") << "X=a\n";
  std::filesystem::create_directories(root / "a/b/.env");  // a directory of that name is not the file
  EXPECT_EQ(find_dotenv(root / "a/b/c"), root / "a/.env");
  EXPECT_EQ(find_dotenv(root), root / ".env");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace tovarin
