#include "tovarin/output_paths.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vez_base/format.hpp"

namespace tovarin {
namespace {

struct NamedFile {
  std::string_view role;
  const std::filesystem::path* path;
};

// Which file a path names: its device and inode when it exists, else the path with every link
// and dot resolved, so that two spellings of one file that is yet to be made still compare equal.
struct FileIdentity {
  std::optional<std::pair<dev_t, ino_t>> node;
  std::filesystem::path resolved;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identify(const std::filesystem::path& path) {
  struct stat facts;
  if (::stat(path.c_str(), &facts) == 0) return {std::pair{facts.st_dev, facts.st_ino}, {}};
  std::error_code error;
  std::filesystem::path resolved = std::filesystem::weakly_canonical(path, error);
  if (error) resolved = std::filesystem::absolute(path, error).lexically_normal();
  return {std::nullopt, std::move(resolved)};
}

}  // namespace

std::expected<void, Error> check_output_paths(const Arguments& arguments, const RunValues& values) {
  std::vector<NamedFile> outputs;
  std::vector<NamedFile> inputs{{"configuration", &arguments.configuration},
                                {"bootloader", &values.bootloader},
                                {"runtime source", &values.runtime_source}};
  (arguments.reuse_package ? inputs : outputs).push_back({"package", &arguments.package});
  if (arguments.profile_output) outputs.push_back({"profile output", &*arguments.profile_output});

  std::vector<FileIdentity> output_identities;
  for (const NamedFile& output : outputs) output_identities.push_back(identify(*output.path));
  for (std::size_t o = 0; o < outputs.size(); ++o) {
    auto clash = [&](const NamedFile& other) {
      return Error(vez_base::format("the {} path {} names the same file as the {} {}", outputs[o].role,
                                    *outputs[o].path, other.role, *other.path));
    };
    for (std::size_t earlier = 0; earlier < o; ++earlier) {
      if (output_identities[o] == output_identities[earlier]) return std::unexpected(clash(outputs[earlier]));
    }
    for (const NamedFile& input : inputs) {
      if (output_identities[o] == identify(*input.path)) return std::unexpected(clash(input));
    }
  }
  return {};
}

}  // namespace tovarin
