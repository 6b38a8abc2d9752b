#include "tovarin/output_paths.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "vez_base/format.hpp"
#include "vez_elf/toolchain.hpp"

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

// Where a file written at `path` would land: the folder it goes in with every link resolved, and
// its name (a link standing at the name is replaced, not written through).
std::filesystem::path landing_place(const std::filesystem::path& path) {
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(path, error).lexically_normal();
  if (error) return path;
  const std::filesystem::path folder = std::filesystem::weakly_canonical(absolute.parent_path(), error);
  return error ? absolute : folder / absolute.filename();
}

bool lies_inside(const std::filesystem::path& place, const std::filesystem::path& folder) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(folder, error);
  if (error) return false;
  return std::mismatch(resolved.begin(), resolved.end(), place.begin(), place.end()).first == resolved.end();
}

struct NamedFolder {
  std::string_view role;
  std::filesystem::path path;
};

}  // namespace

std::expected<void, Error> check_output_paths(const Arguments& arguments, const RunValues& values) {
  std::vector<NamedFile> outputs;
  std::vector<NamedFile> inputs{{"configuration", &arguments.configuration},
                                {"bootloader", &values.bootloader},
                                {"runtime source", &values.runtime_source}};
  (arguments.reuse_package ? inputs : outputs).push_back({"package", &arguments.package});
  if (arguments.profile_output) outputs.push_back({"profile output", &*arguments.profile_output});

  // Folders whose every file the run may use: an output there could replace a tool or the
  // bootloader, and every later run would then use the output in its place.
  std::vector<NamedFolder> folders{{"SDK folder", arguments.sdk}};
  if (const auto cache = vez_elf::kernel_cache_root(); !cache.path.empty()) {
    folders.push_back({"kernel cache folder", cache.path});
  }
  for (const NamedFile& output : outputs) {
    const std::filesystem::path place = landing_place(*output.path);
    for (const NamedFolder& folder : folders) {
      if (lies_inside(place, folder.path)) {
        return std::unexpected(Error(vez_base::format("the {} path {} lies inside the {} {}, which the run reads",
                                                      output.role, *output.path, folder.role, folder.path)));
      }
    }
  }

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
