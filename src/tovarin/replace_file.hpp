// Writes an output file whole beside its target and renames it into place, so that a reader never
// sees half a file and a failed write leaves the file that was there before untouched. Both the
// package and the profile report are written so.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>

#include "tovarin/error.hpp"
#include "vez_package/unique_fd.hpp"

namespace tovarin {

// Writes the open file it is given and closes it, reporting a deferred write error.
using FileWriter = std::function<std::expected<void, Error>(vez_package::UniqueFd file)>;

// Puts what `write` writes at `target` (permission bits 0666 before the umask) and returns the
// written file, open for reading from its start: whatever takes the target's name afterwards,
// that descriptor still reads these bytes. An existing target that is not a regular file (a
// device node, a FIFO, a socket, a folder) is refused: the rename would replace the node itself.
// Failures of its own carry the context "create {target}"; `write`'s errors pass through.
std::expected<vez_package::UniqueFd, Error> replace_file(const std::filesystem::path& target,
                                                         const FileWriter& write);

// Whether `replace_file` could put a file at `target` as things stand, asked before a long build
// so that a run that cannot write its output fails at once and says why, "create {target}" above
// the cause: a target that is not a regular file, a folder that is missing, read-only or not the
// user's to write in, or a target another user owns in a sticky folder (the shared temporary
// folder), which only its owner may replace.
std::expected<void, Error> check_replaceable(const std::filesystem::path& target);

}  // namespace tovarin
