// The files a run writes must be none of the files it reads, nor each other: writing the package
// over the configuration capture (or the profile over the package) destroys the very input the run
// needs. Checked once, before anything is built or written.
#pragma once

#include <expected>

#include "tovarin/arguments.hpp"
#include "tovarin/error.hpp"
#include "tovarin/rules.hpp"

namespace tovarin {

// Refuses an output path (the package unless it is reused, the profile output) that names the
// same file as an input (the configuration, the bootloader, the runtime source, a reused package)
// or as the other output: by device and inode where the file exists, else by resolved path. An
// output inside the SDK folder or the kernel cache folder is refused too, whatever its name.
std::expected<void, Error> check_output_paths(const Arguments& arguments, const RunValues& values);

}  // namespace tovarin
