/*
 * Implements the vez-objdump command. objdump_main checks the arguments and maps the outcome to an
 * exit code: 0 for success, 1 for a failed run, 2 for a bad command line. run reads the program
 * file, decodes it, checks its target and parses the object inside, then writes either the raw
 * object or its metadata text to standard output.
 */
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <string_view>

#include "sim/sdk/lib/file_io.hpp"
#include "sim/sdk/lib/object_reader.hpp"
#include "sim/sdk/lib/program_file.hpp"
#include "sim/sdk/lib/tools.hpp"

namespace vez_sim {
namespace {

constexpr std::string_view usage = "usage: vez-objdump extract|metadata TARGET PROGRAM\n";

std::expected<void, SdkError> run(std::string_view command, const std::string& target, const std::string& path) {
  auto bytes = read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  auto program = decode_program_file(*bytes, path);
  if (!program) return std::unexpected(program.error());
  if (program->target != target)
    return std::unexpected(container_error(path, fmt::format("built for {}, not {}", program->target, target)));
  // The object is parsed even for extract, so one that cannot be read is refused before any byte
  // is written.
  auto object = read_object(program->object);
  if (!object) return std::unexpected(container_error(path, object.error().message));
  if (command == "extract") return write_all(STDOUT_FILENO, program->object, "standard output");
  // Any command other than extract ends up here, so objdump_main has to reject unknown ones first.
  const auto text = object_metadata_text(*object, program->target, program->source);
  return write_all(STDOUT_FILENO, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, "standard output");
}

}  // namespace

int objdump_main(std::span<char*> args) {
  if (args.size() == 2 && std::string_view(args[1]) == "--help") {
    std::fputs(usage.data(), stdout);
    return 0;
  }
  // Four arguments are the program name, the command, the target and the path.
  if (args.size() != 4 || (std::string_view(args[1]) != "extract" && std::string_view(args[1]) != "metadata")) {
    std::fprintf(stderr, "vez-objdump: error: bad command line\n%s", usage.data());
    return 2;
  }
  if (auto r = run(args[1], args[2], args[3]); !r) {
    std::fprintf(stderr, "vez-objdump: error: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vez_sim
