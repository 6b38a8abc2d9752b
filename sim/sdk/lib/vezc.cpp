/*
 * Turns one source file into a program file. The command line is parsed into an Arguments record,
 * which then drives a fixed chain: read, check for includes, preprocess, assemble, write a
 * relocatable object, wrap it with the target and source names, and write the result. Each step
 * hands its value to the next through std::expected, and the first error ends the chain, so the
 * output is written only after the earlier steps have succeeded. Command line errors and compile
 * errors are kept apart because they map to exit statuses 2 and 1.
 */
#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "sim/sdk/lib/assembler.hpp"
#include "sim/sdk/lib/elf_writer.hpp"
#include "sim/sdk/lib/file_io.hpp"
#include "sim/sdk/lib/preprocessor.hpp"
#include "sim/sdk/lib/program_file.hpp"
#include "sim/sdk/lib/tools.hpp"

namespace vez_sim {
namespace {

// The view covers a whole string literal, so data() is NUL-terminated and can be passed to fputs
// and %s.
constexpr std::string_view usage = "usage: vezc --target vez21 [-O...] [-DNAME[=VALUE]]... SOURCE -o OUTPUT\n";

struct Arguments {
  std::string target;
  std::vector<std::string> defines;
  std::string source;
  std::string output;
};

// Accepts NAME or NAME=VALUE, where the name is a C identifier. "N_1=4" is checked as "N_1";
// without '=' the find gives npos and the whole text is the name; "=4" leaves an empty name and is
// refused. The value may hold anything but a newline or a NUL character.
bool valid_define(std::string_view d) {
  const auto name = d.substr(0, d.find('='));
  // The casts matter: passing a negative char to isalpha or isalnum is undefined behaviour.
  if (name.empty() || !(std::isalpha(static_cast<unsigned char>(name[0])) != 0 || name[0] == '_')) return false;
  for (char c : name)
    if (!(std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_')) return false;
  return d.find('\n') == std::string_view::npos && d.find('\0') == std::string_view::npos;
}

std::expected<Arguments, SdkError> parse(std::span<char*> args) {
  Arguments a;
  // Optionals tell "not given" from "given as empty text", which is what the checks for repeated
  // and missing arguments rely on.
  std::optional<std::string> target, output, source;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Captures i by reference and advances it, so the loop's own increment then steps past the
    // consumed value. The next argument is taken whatever it looks like: in "-o -DX" the output is
    // named "-DX".
    auto value = [&](std::string_view option) -> std::expected<std::string, SdkError> {
      if (i + 1 >= args.size()) return std::unexpected(usage_error(fmt::format("{} needs a value", option)));
      return std::string(args[++i]);
    };
    if (arg == "--target") {
      if (target) return std::unexpected(usage_error("--target given twice"));
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      target = *v;
    } else if (arg == "-o") {
      if (output) return std::unexpected(usage_error("-o given twice"));
      auto v = value(arg);
      if (!v) return std::unexpected(v.error());
      output = *v;
    } else if (arg.starts_with("-O")) {
      // Optimisation levels change nothing in an assembler.
    } else if (arg.starts_with("-D")) {
      const auto define = arg.substr(2);
      if (!valid_define(define)) return std::unexpected(usage_error(fmt::format("bad define {}", arg)));
      a.defines.emplace_back(define);
    } else if (arg.starts_with("-") && arg.size() > 1) {
      return std::unexpected(usage_error(fmt::format("unknown option {}", arg)));
    } else {
      // A lone "-" also ends up here, since the option test above needs more than one character,
      // and is taken as a source name.
      if (source) return std::unexpected(usage_error(fmt::format("more than one source file: {} and {}", *source, arg)));
      source = std::string(arg);
    }
  }
  // Required arguments are checked only after the loop, so they may come in any order.
  if (!target) return std::unexpected(usage_error("--target is required"));
  if (*target != "vez21") return std::unexpected(usage_error(fmt::format("unsupported target {}", *target)));
  if (!source) return std::unexpected(usage_error("no source file"));
  if (!output) return std::unexpected(usage_error("-o is required"));
  a.target = *target;
  a.source = *source;
  a.output = *output;
  return a;
}

std::expected<void, SdkError> compile(const Arguments& a) {
  auto bytes = read_file(a.source);
  if (!bytes) return std::unexpected(bytes.error());
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  // The include check runs on the text as read from disk, before preprocessing, which is given the
  // path rather than these bytes.
  if (auto r = check_no_includes(text, a.source); !r) return r;
  auto preprocessed = preprocess(a.source, a.defines);
  if (!preprocessed) return std::unexpected(preprocessed.error());
  auto module = assemble(*preprocessed, a.source, a.defines);
  if (!module) return std::unexpected(module.error());
  auto object = write_relocatable(*module);
  if (!object) return std::unexpected(object.error());
  const auto program = encode_program_file(ProgramFile{a.target, a.source, std::move(*object)});
  return write_file(a.output, program);
}

}  // namespace

int vezc_main(std::span<char*> args) {
  // Recognised only as the sole argument; next to other options, parse refuses it as an unknown
  // option.
  if (args.size() == 2 && std::string_view(args[1]) == "--help") {
    std::fputs(usage.data(), stdout);
    return 0;
  }
  auto parsed = parse(args);
  if (!parsed) {
    std::fprintf(stderr, "vezc: error: %s\n%s", parsed.error().message.c_str(), usage.data());
    return 2;
  }
  if (auto r = compile(*parsed); !r) {
    std::fprintf(stderr, "vezc: error: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}

}  // namespace vez_sim
