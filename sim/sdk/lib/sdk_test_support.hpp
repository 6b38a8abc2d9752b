// Test helpers: the laid-out SDK folder, a temporary folder, and runs of its tools.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sim/sdk/lib/file_io.hpp"
#include "sim/sdk/lib/object_reader.hpp"
#include "sim/sdk/lib/process.hpp"

namespace vez_sim::testing {

// When the variable is unset the result is the relative path "build", so it then depends on the
// working directory the test starts in. A variable that is set but empty is used as it is and
// gives an empty path.
inline std::filesystem::path binary_dir() {
  const char* dir = std::getenv("VEZ_BINARY_DIR");
  return dir != nullptr ? dir : "build";
}
inline std::filesystem::path source_dir() {
  const char* dir = std::getenv("VEZ_SOURCE_DIR");
  return dir != nullptr ? dir : ".";
}
inline std::filesystem::path sdk_dir() { return binary_dir() / "sdk"; }
inline std::string tool(const char* name) { return (sdk_dir() / "bin" / name).string(); }

struct TemporaryFolder {
  std::filesystem::path path;
  TemporaryFolder() {
    // mkdtemp replaces the six trailing X characters in place with the name it picked, so the
    // pattern has to be a modifiable string that ends in exactly those characters.
    std::string pattern = (std::filesystem::temp_directory_path() / "vez-sdk-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TemporaryFolder() { std::filesystem::remove_all(path); }
  std::string file(const std::string& name) const { return (path / name).string(); }
};

// Runs a tool with both output streams captured. If the run itself yields no result, that is
// recorded as a test failure and a default ProcessResult is returned, so the calling test goes on.
// A tool that ran and exited with a nonzero status is no failure here; callers check exit_code
// themselves.
inline ProcessResult run(const std::vector<std::string>& argv, std::optional<std::vector<std::string>> env = {}) {
  ProcessOptions options;
  options.capture_out = true;
  options.capture_err = true;
  if (env) {
    // The tools need PATH to find the preprocessor.
    env->push_back(std::string("PATH=") + std::getenv("PATH"));
    options.environment = std::move(env);
  }
  auto result = run_process(argv, options);
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(result) << result.error();
  return result ? *result : ProcessResult{};
}

// Compiles `source` with vezc and extracts the object (also left as kernel.o in the folder); a
// failure is a test failure.
inline std::optional<ObjectDescription> compile(const TemporaryFolder& folder, const std::string& source,
                                                const std::vector<std::string>& flags) {
  std::vector<std::string> argv{tool("vezc"), "--target", "vez21"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {source, "-o", folder.file("kernel.gp")});
  auto compiled = run(argv);
  EXPECT_EQ(compiled.exit_code, 0) << source << ": " << compiled.err;
  // EXPECT_EQ records the failure without leaving the function, so this return is what keeps the
  // extraction from running on a program that was not produced.
  if (compiled.exit_code != 0) return std::nullopt;
  auto extracted = run({tool("vez-objdump"), "extract", "vez21", folder.file("kernel.gp")});
  EXPECT_EQ(extracted.exit_code, 0) << extracted.err;
  EXPECT_TRUE(write_file(folder.file("kernel.o"),
                         {reinterpret_cast<const std::uint8_t*>(extracted.out.data()), extracted.out.size()}));
  auto object = read_object({reinterpret_cast<const std::uint8_t*>(extracted.out.data()), extracted.out.size()});
  EXPECT_TRUE(object) << object.error().message;
  if (!object) return std::nullopt;
  return std::move(*object);
}

}  // namespace vez_sim::testing
