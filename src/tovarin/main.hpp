// One run of `tovarin`, from the parsed command line to its last report line.
#pragma once

#include <expected>
#include <functional>

#include "tovarin/arguments.hpp"
#include "tovarin/error.hpp"

namespace tovarin {

// Applies the cross-option rules, then takes the exchange-stress road or the graph road.
std::expected<void, Error> main(const Arguments& arguments);

// The whole process: `.env`, logging, the command line, the run, and its exit status (0
// success, 1 failure with "Error: " and the chain report on standard error, 2 usage error).
int run_process(int argc, char** argv);
// The same without the guard below.
int run_arguments(int argc, char** argv);

// Runs `run` and returns its status; an exception that escapes it (an exhausted address space
// included) ends in the program's own "Error: " line and status 1 instead of an abort.
int run_guarded(const std::function<int()>& run);

}  // namespace tovarin
