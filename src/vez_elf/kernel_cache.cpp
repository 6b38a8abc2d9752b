// The compiled-kernel cache: one folder per SHA-256 key below a root chosen from the environment,
// each holding the compiler's output, the object and the object tool's metadata.
//
// An entry is built in a fresh folder of its own under a name nobody can predict, and renamed into
// place only once all three files are written and the object passes inspection. So an entry that
// exists is complete, a failed or interrupted build leaves nothing that a later compile could take
// for a hit, and two processes building one entry at once cannot mix their files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <utility>
#include <variant>

#include "vez_base/abandoned_temporaries.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_elf/toolchain.hpp"

namespace vez_elf {
namespace {

constexpr std::string_view target_name = "vez_elf";

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_optimisation_flag(std::string_view flag) { return flag.size() >= 2 && flag.substr(0, 2) == "-O"; }

bool has_optimisation_flag(std::span<const std::string> flags) {
  for (const std::string& flag : flags) {
    if (is_optimisation_flag(flag)) return true;
  }
  return false;
}

void put_le(Sha256& digest, std::uint64_t value, int width) {
  std::uint8_t bytes[8];
  for (int i = 0; i < width; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  digest.update(std::span<const std::uint8_t>(bytes, static_cast<std::size_t>(width)));
}

void put_terminated(Sha256& digest, std::string_view text) {
  digest.update(text);
  digest.update(std::string_view("\0", 1));
}

KernelArtifact artifact_in(const std::filesystem::path& folder) {
  return KernelArtifact{folder / "kernel.gp", folder / "kernel.o", folder / "kernel.json"};
}

ElfError unsafe_root(const std::filesystem::path& root, std::string_view why) {
  return ElfError::Io{std::make_error_code(std::errc::permission_denied),
                      vez_base::format("kernel cache folder {} {}", root, why)};
}

// Every root must be a real folder of the user's that nobody else can write, or anyone could
// plant objects in it or point its files elsewhere. The fallback lies in the shared temporary
// folder, but a root from VEZ_KERNEL_CACHE or XDG_CACHE_HOME may lie in a shared folder as well.
std::expected<void, ElfError> check_private_root(const std::filesystem::path& root, const struct stat& facts) {
  if (!S_ISDIR(facts.st_mode)) return std::unexpected(unsafe_root(root, "is not a directory"));
  if (facts.st_uid != ::geteuid()) return std::unexpected(unsafe_root(root, "is owned by another user"));
  if ((facts.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::unexpected(unsafe_root(root, "is writable by other users"));
  }
  return {};
}

// An empty root is the working folder.
std::filesystem::path root_folder(const CacheRoot& root) { return root.path.empty() ? "." : root.path; }

// Whether the root exists (and, when it does, is safe to use).
std::expected<bool, ElfError> root_exists(const CacheRoot& root) {
  struct stat facts;
  if (::lstat(root_folder(root).c_str(), &facts) != 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(path_error("read kernel cache folder", root_folder(root), last_error()));
  }
  if (auto safe = check_private_root(root_folder(root), facts); !safe) return std::unexpected(safe.error());
  return true;
}

// The root is made private; the folders above it are the user's to arrange.
std::expected<void, ElfError> create_root(const CacheRoot& root) {
  std::error_code error;
  if (root.path.has_parent_path()) std::filesystem::create_directories(root.path.parent_path(), error);
  if (error) return std::unexpected(path_error("create kernel cache folder", root.path.parent_path(), error));
  if (!root.path.empty() && ::mkdir(root.path.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(path_error("create kernel cache folder", root.path, last_error()));
  }
  auto exists = root_exists(root);
  if (!exists) return std::unexpected(exists.error());
  return {};
}

bool is_own(const std::filesystem::path& path, bool folder) {
  struct stat facts;
  if (::lstat(path.c_str(), &facts) != 0 || facts.st_uid != ::geteuid()) return false;
  return folder ? S_ISDIR(facts.st_mode) : S_ISREG(facts.st_mode);
}

// A hit needs the entry folder and its three files to be the user's own, none of them a link:
// an entry another user made (in a root that was not always private, or as root) is rebuilt.
bool is_own_entry(const KernelArtifact& artifact) {
  return is_own(artifact.object.parent_path(), true) && is_own(artifact.object, false) &&
         is_own(artifact.metadata, false) && is_own(artifact.gp, false);
}

constexpr char build_name_alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t build_name_letters = 12;

// A build folder open and held (vez_base/abandoned_temporaries.hpp) until it is renamed into
// place or removed.
struct BuildFolder {
  std::filesystem::path path;
  int fd = -1;
  BuildFolder() = default;
  BuildFolder(std::filesystem::path p, int f) : path(std::move(p)), fd(f) {}
  BuildFolder(BuildFolder&& other) noexcept : path(std::move(other.path)), fd(std::exchange(other.fd, -1)) {}
  BuildFolder& operator=(BuildFolder&&) = delete;
  ~BuildFolder() {
    if (fd >= 0) ::close(fd);
  }
};

// A new folder "<key>.tmp-<random>" beside the entry, made by this call and by nobody else.
std::expected<BuildFolder, ElfError> create_build_folder(const std::filesystem::path& entry) {
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = entry.filename().native() + ".tmp-";
    for (std::size_t i = 0; i < build_name_letters; ++i) {
      name += build_name_alphabet[random() % (sizeof build_name_alphabet - 1)];
    }
    std::filesystem::path folder = entry.parent_path() / name;
    if (::mkdir(folder.c_str(), 0777) != 0) {
      if (errno != EEXIST) return std::unexpected(path_error("create", folder, last_error()));
      continue;
    }
    BuildFolder built(folder, ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Between the mkdir and the lock the folder is nobody's to the eyes of a reclaimer, one in
    // another thread of this process included: gone already, it is made again under a new name.
    if (built.fd < 0 && errno == ENOENT) continue;
    if (built.fd < 0) return std::unexpected(path_error("open", folder, last_error()));
    if (vez_base::hold_temporary(built.fd)) return built;
    ::rmdir(folder.c_str());  // unless a reclaimer took it first
  }
  return std::unexpected(ElfError::io(std::make_error_code(std::errc::file_exists)));
}

// "<64 hexadecimal digits>.tmp-<12 letters or digits>", as `create_build_folder` names them.
bool is_build_folder_name(std::string_view name) {
  constexpr std::string_view infix = ".tmp-";
  return name.size() == 64 + infix.size() + build_name_letters && name.substr(64, infix.size()) == infix &&
         vez_base::made_of(name.substr(0, 64), 64, "0123456789abcdef") &&
         vez_base::made_of(name.substr(64 + infix.size()), build_name_letters,
                           std::string_view(build_name_alphabet, sizeof build_name_alphabet - 1));
}

// Build folders that killed runs left in `root`, removed once a process, the first time it uses
// the root.
void reclaim_build_folders(const CacheRoot& root) {
  static std::mutex mutex;
  static std::set<std::filesystem::path> done;
  std::lock_guard lock(mutex);
  if (!done.insert(root.path).second) return;
  vez_base::reclaim_temporaries(root_folder(root), is_build_folder_name, true);
}

// Opens a new file for the object tool's output; never through an existing name or a link.
std::expected<int, ElfError> create_output(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(path_error("create", path, last_error()));
  return fd;
}

// A tool's own words on why it failed (a full disk, say) go to the terminal; the error names the
// cache file it was to write (by the entry's name: the folder it was built in is gone by then).
std::expected<void, ElfError> naming_output(std::expected<void, ElfError> ran, const std::filesystem::path& output) {
  if (!ran) {
    if (auto* failed = std::get_if<ElfError::Tool>(&ran.error().variant)) {
      vez_base::format_to(failed->message, " (writing {})", output);
    }
  }
  return ran;
}

std::expected<void, ElfError> run_into(const ToolCommand& base, const std::filesystem::path& output,
                                       const std::filesystem::path& named, std::string_view tool_name) {
  auto fd = create_output(output);
  if (!fd) return std::unexpected(fd.error());
  ToolCommand command = base;
  command.standard_output = *fd;
  auto ran = run(command, tool_name);
  if (::close(*fd) != 0 && ran) return std::unexpected(path_error("write", output, last_error()));
  return naming_output(std::move(ran), named);
}

// Moves a finished build folder to the entry's name. An entry already there (a partial one left
// by an older build, or one another process just finished) is swapped out atomically and removed.
std::expected<void, ElfError> move_into_place(const std::filesystem::path& built, const std::filesystem::path& entry) {
  if (::rename(built.c_str(), entry.c_str()) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST && errno != ENOTDIR && errno != EISDIR) {
    return std::unexpected(path_error("rename into", entry, last_error()));
  }
  if (::renameat2(AT_FDCWD, built.c_str(), AT_FDCWD, entry.c_str(), RENAME_EXCHANGE) != 0) {
    return std::unexpected(path_error("rename into", entry, last_error()));
  }
  std::error_code ignored;
  std::filesystem::remove_all(built, ignored);  // now the replaced entry
  return {};
}

// A source path that begins with "-" would read as an option.
std::string source_argument(const std::filesystem::path& source) {
  const std::string& text = source.native();
  return !text.empty() && text[0] == '-' ? "./" + text : text;
}

// Builds the entry's files in `built`; errors name them as `named`, the entry they are for.
std::expected<void, ElfError> build_entry(const Toolchain& toolchain, const std::filesystem::path& source,
                                          std::span<const std::string> flags, const KernelArtifact& built,
                                          const KernelArtifact& named) {
  ToolCommand compiler{toolchain.vezc, {"--target", toolchain.target}, -1, toolchain.time_limit_seconds};
  if (!has_optimisation_flag(flags)) compiler.arguments.emplace_back("-O2");
  compiler.arguments.insert(compiler.arguments.end(), flags.begin(), flags.end());
  compiler.arguments.push_back(source_argument(source));
  compiler.arguments.emplace_back("-o");
  compiler.arguments.push_back(built.gp.native());
  if (auto ran = naming_output(run(compiler, "vezc"), named.gp); !ran) return ran;

  ToolCommand extract{toolchain.objdump, {"extract", toolchain.target, built.gp.native()}, -1,
                      toolchain.time_limit_seconds};
  if (auto ran = run_into(extract, built.object, named.object, "vez-objdump extract"); !ran) return ran;
  ToolCommand metadata{toolchain.objdump, {"metadata", toolchain.target, built.gp.native()}, -1,
                       toolchain.time_limit_seconds};
  if (auto ran = run_into(metadata, built.metadata, named.metadata, "vez-objdump metadata"); !ran) return ran;

  if (auto summary = built.inspect(); !summary) return std::unexpected(summary.error());
  return {};
}

}  // namespace

CacheRoot kernel_cache_root() {
  if (const char* value = std::getenv("VEZ_KERNEL_CACHE")) return CacheRoot{value};
  // As every program reads XDG_CACHE_HOME: an empty or relative value is no cache folder, and an
  // empty one must not put the cache in whatever folder the run starts in.
  if (const char* value = std::getenv("XDG_CACHE_HOME"); value != nullptr && value[0] == '/') {
    return CacheRoot{std::filesystem::path(value) / "corvane/kernels"};
  }
  if (const char* value = std::getenv("HOME")) return CacheRoot{std::filesystem::path(value) / ".cache/corvane/kernels"};
  const char* temporary = std::getenv("TMPDIR");
  return CacheRoot{std::filesystem::path(temporary != nullptr ? temporary : "/tmp") / "corvane-kernels"};
}

std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& tool) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(tool, error);
  if (error) return std::unexpected(ElfError::io(error));
  struct stat facts;
  if (::stat(canonical.c_str(), &facts) != 0) return std::unexpected(ElfError::last_os_error());
  digest.update(canonical.native());
  put_le(digest, static_cast<std::uint64_t>(facts.st_size), 8);
  const bool before_epoch = facts.st_mtim.tv_sec < 0;
  put_le(digest, before_epoch ? 0 : static_cast<std::uint64_t>(facts.st_mtim.tv_sec), 8);
  put_le(digest, before_epoch ? 0 : static_cast<std::uint64_t>(facts.st_mtim.tv_nsec), 4);
  return {};
}

std::expected<KernelArtifact, ElfError> Toolchain::cached_artifact(const std::filesystem::path& source,
                                                                   std::span<const std::string> flags) const {
  auto content = read_whole_file(source, device_source_file);
  if (!content) return std::unexpected(content.error());
  Sha256 digest;
  put_terminated(digest, "corvane-kernel-cache-v1");
  put_terminated(digest, target);
  digest.update(*content);
  digest.update(std::string_view("\0", 1));
  if (!has_optimisation_flag(flags)) put_terminated(digest, "-O2");
  for (const std::string& flag : flags) put_terminated(digest, flag);
  if (auto hashed = hash_tool_identity(digest, vezc); !hashed) return std::unexpected(hashed.error());
  if (auto hashed = hash_tool_identity(digest, objdump); !hashed) return std::unexpected(hashed.error());
  return artifact_in(kernel_cache_root().path / Sha256::hex(digest.finish()));
}

namespace {

std::expected<KernelArtifact, ElfError> compile_through_cache(const Toolchain& toolchain,
                                                              const std::filesystem::path& source,
                                                              std::string_view name,
                                                              std::span<const std::string> flags, bool may_hit) {
  namespace log = vez_base::log;
  auto artifact = toolchain.cached_artifact(source, flags);
  if (!artifact) return artifact;
  const CacheRoot root = kernel_cache_root();
  const std::filesystem::path entry = artifact->object.parent_path();

  auto exists = root_exists(root);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) reclaim_build_folders(root);
  if (may_hit && *exists && is_own_entry(*artifact) && artifact->inspect()) {
    log::debug(target_name, "using cached kernel artifact", {{"source", source}, {"name", name}});
    return artifact;
  }

  log::info(target_name, "compiling kernel", {{"source", source}, {"name", name}, {"target", toolchain.target}});
  if (auto created = create_root(root); !created) return std::unexpected(created.error());
  auto folder = create_build_folder(entry);
  if (!folder) return std::unexpected(folder.error());
  auto built = build_entry(toolchain, source, flags, artifact_in(folder->path), *artifact);
  if (built) built = move_into_place(folder->path, entry);
  if (!built) {
    std::error_code ignored;
    std::filesystem::remove_all(folder->path, ignored);
    return std::unexpected(built.error());
  }
  log::info(target_name, "kernel artifact created",
            {{"object", artifact->object}, {"metadata", artifact->metadata}});
  return artifact;
}

}  // namespace

std::expected<KernelArtifact, ElfError> Toolchain::compile(const std::filesystem::path& source, std::string_view name,
                                                           std::span<const std::string> flags) const {
  return compile_through_cache(*this, source, name, flags, true);
}

std::expected<KernelArtifact, ElfError> Toolchain::rebuild(const std::filesystem::path& source, std::string_view name,
                                                           std::span<const std::string> flags) const {
  return compile_through_cache(*this, source, name, flags, false);
}

}  // namespace vez_elf
