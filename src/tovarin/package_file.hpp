// The files a run reads and writes whole: the package file, the captured configuration and the
// bootloader image. Failures carry the step's context ("create {}", "open {}", "read {}") above
// the operating system's error; package errors pass through unchanged.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <vector>

#include "tovarin/error.hpp"
#include "vez_base/bounded_file.hpp"
#include "vez_package/application.hpp"

namespace tovarin {

// Writes `application` to `path` (permission bits 0666 before the umask). The new file takes
// the old one's place only once it is whole, so a failed write leaves a package that was there
// before untouched; an existing `path` that is not a regular file is refused. Returns the written
// file open for reading, so that what runs is what was written, whoever renames another file to
// `path` meanwhile.
std::expected<vez_package::UniqueFd, Error> write_package(const vez_package::Application& application,
                                                          const std::filesystem::path& path);

// Reads and validates the package at `path`. It must be the user's own (or root's) and nobody
// else's to write: "open {path}" above the reason otherwise. A package the reader refuses is
// "read {path}" above the reader's error.
std::expected<vez_package::Application, Error> read_package(const std::filesystem::path& path);
// Reads and validates the package in an open file, from its current position; `path`, when
// given, names it in errors as above.
std::expected<vez_package::Application, Error> read_package(vez_package::UniqueFd file,
                                                            const std::filesystem::path& path = {});

// Outside files the run reads whole, with the largest each may be.
inline constexpr vez_base::FileKind configuration_file{"device configuration capture", 16 << 20};
inline constexpr vez_base::FileKind bootloader_file{"bootloader image", 16 << 20};

// The whole content of the regular file at `path`, at most as large as `kind` allows.
std::expected<std::vector<std::uint8_t>, Error> read_file(const std::filesystem::path& path,
                                                          const vez_base::FileKind& kind);

// A refused outside file: a failed open or read as "read {path}" above the system's error, any
// other refusal by its own message, which names the path.
Error read_error(const vez_base::FileReadError& error);

}  // namespace tovarin
