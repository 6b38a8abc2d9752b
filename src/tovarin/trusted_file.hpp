// Files the run takes instructions from (a `.env`, a package it loads without building it) must
// be ones nobody but the user could have written: whoever can write one chooses what the run does
// (the variables the SDK tools start with, the code the card runs).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace tovarin {

// Why a file with these facts (of the name, then of the file opened) may not be trusted: it must
// be a regular file owned by the user or root and writable by nobody else, and a link to it must
// be the user's or root's too. Nothing when it may be used.
std::optional<std::string> untrusted_file_reason(const struct stat& link, const struct stat& file);

}  // namespace tovarin
