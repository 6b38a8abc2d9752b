// The stock message tool must read our files with our schemas: the schemas are the interface
// for anyone analysing a package or a profile report outside this program.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vez_package/application.hpp"
#include "vez_package/fixtures_test.hpp"

namespace vez_package {
namespace {

struct Decoded {
  // Stays -1 when the pipe can't be opened; otherwise the wait status from pclose, which is 0 only
  // for a clean exit.
  int status;
  std::string text;
};

// `capnp decode <schema> <root>` with `bytes` on standard input.
Decoded stock_decode(const std::string& schema, const char* root, const std::vector<std::uint8_t>& bytes) {
  // The process id keeps test processes running at once apart. Calls within one process reuse the
  // name, which works because they run in turn and remove the file before returning.
  auto input = std::filesystem::temp_directory_path() / ("vez_package_capnp_" + std::to_string(::getpid()));
  if (std::FILE* out = std::fopen(input.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    std::fclose(out);
  }
  // Standard error joins the output, so a failed status assertion can print the tool's own
  // message.
  const std::string command = "capnp decode '" + schema + "' " + root + " < '" + input.string() + "' 2>&1";
  Decoded decoded{-1, {}};
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[4096];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, pipe)) decoded.text.append(chunk, n);
    // The output is read to its end first, so the tool can't block on a full pipe while pclose
    // waits for it.
    decoded.status = ::pclose(pipe);
  }
  std::filesystem::remove(input);
  return decoded;
}

class StockDecode : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing tool is reported
    // once, by name.
    ASSERT_EQ(std::system("capnp --version > /dev/null 2>&1"), 0) << "the capnp tool (Debian capnproto) is missing";
    const char* source = std::getenv("VEZ_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    // The trailing slash matters: tests append the schema's file name directly.
    schema_dir_ = std::string(source) + "/src/vez_package/";
  }
  std::string schema_dir_;
};

TEST_F(StockDecode, ReadsAWrittenPackage) {
  auto decoded = stock_decode(schema_dir_ + "application.capnp", "Application",
                              fixtures::written_bytes(fixtures::rich_package()));
  ASSERT_EQ(decoded.status, 0) << decoded.text;
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("formatVersion = 4"));
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("target = \"vez21\""));
  // The tool prints decimal; this is 0x4C000.
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("tileMemoryBase = 311296"));
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("name = \"generated tile program\""));
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("role = receive"));
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("invocations = 3"));
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("logicalEnds = [2, 3]"));
}

TEST_F(StockDecode, ReadsAWrittenProfileReport) {
  ProfileReport report{{TileProfile{4, {CycleSample{fixtures::rich_package().profile_tiles[0].steps[1], 10, 20}}}}, 1472};
  UniqueFd file = fixtures::memory_file();
  // Writing takes ownership of the descriptor, so a duplicate keeps the anonymous file alive for
  // reading back.
  const int fd = ::dup(file.get());
  ASSERT_TRUE(report.write(std::move(file)));
  auto bytes = fixtures::file_bytes(fd);
  ::close(fd);
  auto decoded = stock_decode(schema_dir_ + "profile.capnp", "Profile", bytes);
  ASSERT_EQ(decoded.status, 0) << decoded.text;
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("version = 4"));
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("tileCount = 1472"));
  // Comes from step 1 of the fixture's plan, whose category is idle.
  EXPECT_THAT(decoded.text, ::testing::HasSubstr("category = idle"));
}

}  // namespace
}  // namespace vez_package
