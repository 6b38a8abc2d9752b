// What every end-to-end run on the simulated card needs: a scratch folder with its own kernel
// cache and card state, the arguments of a run with the stand-in SDK, and the readers of its
// standard output (JSON log lines mixed with report lines).
#pragma once

#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "subprocess.hpp"

namespace tovarin_tests {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

class Scratch {
 public:
  Scratch() {
    static std::atomic<int> counter{0};
    root_ = fs::temp_directory_path() / ("tovarin_hw_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::ofstream(root_ / ".env") << "";
    // Only a `.env` nobody else can write is loaded, whatever the umask.
    fs::permissions(root_ / ".env", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                        fs::perms::others_read);
  }
  ~Scratch() { fs::remove_all(root_); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const fs::path& root() const { return root_; }

  std::vector<std::string> environment(std::vector<std::string> extra = {}) const {
    extra.push_back("VEZ_LOG_FORMAT=json");
    extra.push_back("VEZ_KERNEL_CACHE=" + (root_ / "cache").string());
    extra.push_back("VEZ_SIM_CARD_STATE=" + (root_ / "card_state").string());
    // The stand-in compiler runs the host's preprocessor, which it finds on the PATH.
    extra.push_back(std::string("PATH=") + std::getenv("PATH"));
    return extra;
  }
  Args args(const std::string& workload, const std::string& device, Args extra = {}) const {
    Args args{"--sdk",    VEZ_TEST_SDK_DIR, std::string(VEZ_TEST_SDK_DIR) + "/capture.vezcfg",
              "--workload", workload,       "--device",
              device,     "--package",      (root_ / (workload + ".vezexe")).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

 private:
  fs::path root_;
};

// The fields of the events of target "tovarin" at `level` in a JSON log.
inline std::vector<nlohmann::json> events(const std::string& out, const std::string& level) {
  std::vector<nlohmann::json> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    auto event = nlohmann::json::parse(line, nullptr, false);
    if (!event.is_discarded() && event["target"] == "tovarin" && event["level"] == level) {
      found.push_back(event["fields"]);
    }
  }
  return found;
}

inline std::string hex_of(std::uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

inline std::vector<std::uint8_t> bytes_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

inline void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Standard output without the log's JSON lines.
inline std::string report_lines(const std::string& out) {
  std::string lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("{")) lines += line + "\n";
  }
  return lines;
}

}  // namespace tovarin_tests
