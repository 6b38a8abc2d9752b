// The SDK tool driver: compiles one device source into a relocatable device object with the SDK's
// compiler and object tool, through a content-keyed cache of compiled kernels on disk.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vez_base/bounded_file.hpp"
#include "vez_elf/elf_error.hpp"
#include "vez_elf/object_summary.hpp"
#include "vez_elf/sha256.hpp"

namespace vez_elf {

// The most bytes a device object may hold: many times a tile's memory, so that only a damaged or
// planted object is refused, while what every build reads and parses stays bounded.
inline constexpr std::uint64_t max_object_bytes = std::uint64_t{16} << 20;

// The three files of one cache entry.
struct KernelArtifact {
  std::filesystem::path gp;        // the compiler's output, "kernel.gp"
  std::filesystem::path object;    // the relocatable device object, "kernel.o"
  std::filesystem::path metadata;  // the object tool's metadata, "kernel.json"

  // Reads `object` whole; an object larger than `max_object_bytes` is refused (`Link`).
  std::expected<std::vector<std::uint8_t>, ElfError> read_object() const;
  // Reads `object` as `read_object` does and inspects it.
  std::expected<ObjectSummary, ElfError> inspect() const;

  friend bool operator==(const KernelArtifact&, const KernelArtifact&) = default;
};

// How long one tool run may take unless the caller says otherwise: far beyond any compilation,
// short of forever.
inline constexpr std::uint64_t default_tool_time_limit_seconds = 600;

struct Toolchain {
  std::filesystem::path vezc;
  std::filesystem::path objdump;
  std::string target;
  // How long each tool run may take; one still running then is ended with its children.
  std::uint64_t time_limit_seconds = default_tool_time_limit_seconds;

  // "<sdk>/bin/vezc", "<sdk>/bin/vez-objdump", target "vez21"; looks at nothing on disk.
  static Toolchain from_sdk(const std::filesystem::path& sdk);

  // Whether the SDK folder the tool paths were made from (the folder above their "bin") and both
  // tools are there, asked before the first compilation: a missing folder is `Io` "SDK folder
  // {folder}: {reason}", a missing tool `Io` "SDK tool {path}: {reason}".
  std::expected<void, ElfError> check_sdk() const;

  // Builds `source` through the cache. `name` only labels log events; `flags` are extra compiler
  // arguments in the given order.
  std::expected<KernelArtifact, ElfError> compile(const std::filesystem::path& source, std::string_view name,
                                                  std::span<const std::string> flags) const;

  // As `compile`, but never a cache hit: the entry is built afresh and replaces what stood there.
  // For an entry whose object passed inspection and still failed to link.
  std::expected<KernelArtifact, ElfError> rebuild(const std::filesystem::path& source, std::string_view name,
                                                  std::span<const std::string> flags) const;

  // The entry's paths for this compilation; reads the source and the tools' file facts, creates
  // nothing.
  std::expected<KernelArtifact, ElfError> cached_artifact(const std::filesystem::path& source,
                                                          std::span<const std::string> flags) const;

  friend bool operator==(const Toolchain&, const Toolchain&) = default;
};

// The cache root the environment selects: VEZ_KERNEL_CACHE, else XDG_CACHE_HOME/corvane/kernels
// when XDG_CACHE_HOME is an absolute path, else HOME/.cache/corvane/kernels, else <TMPDIR or
// /tmp>/corvane-kernels. VEZ_KERNEL_CACHE and HOME set to the empty text count as set (an empty
// root is the working folder). Whichever it is, the root is
// created private (mode 0700) and used only while it is a real folder of the user's that nobody
// else can write.
struct CacheRoot {
  std::filesystem::path path;
  friend bool operator==(const CacheRoot&, const CacheRoot&) = default;
};
CacheRoot kernel_cache_root();

// One child process to run: its program, its arguments after the program name, optionally a
// descriptor that becomes its standard output (else it keeps the program's own), and how long it
// may run.
struct ToolCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  int standard_output = -1;
  std::uint64_t time_limit_seconds = default_tool_time_limit_seconds;
};

// Starts the child and waits for it. A child that cannot start is `Io` "start {program}: {reason}";
// one still running after its time limit is ended, its process group killed, and is `Tool`
// "{tool_name} did not finish within {limit} seconds and was ended"; any other end but exit code
// 0 is `Tool` "{tool_name} exited with {status}".
std::expected<void, ElfError> run(const ToolCommand& command, std::string_view tool_name);

// The exit status in the platform's usual words: "exit status: 2", "signal: 9 (SIGKILL)",
// "signal: 11 (SIGSEGV) (core dumped)". `status` is as waitpid gives it.
std::string exit_status_text(int status);

// Device sources and the objects compiled from them, as read whole: far larger than either
// ever is, small enough that no file given or planted can exhaust memory.
inline constexpr vez_base::FileKind device_source_file{"device source", 16 << 20};
inline constexpr vez_base::FileKind device_object_file{"device object", max_object_bytes};

// The whole content of a regular file no larger than `kind` allows; a failure is `Io`.
std::expected<std::vector<std::uint8_t>, ElfError> read_whole_file(const std::filesystem::path& path,
                                                                   const vez_base::FileKind& kind = device_object_file);

// Feeds a tool's identity into the digest: its canonical path, its length (u64 LE) and its
// modification time (seconds u64 LE, nanoseconds u32 LE; before the epoch both 0).
std::expected<void, ElfError> hash_tool_identity(Sha256& digest, const std::filesystem::path& tool);

}  // namespace vez_elf
