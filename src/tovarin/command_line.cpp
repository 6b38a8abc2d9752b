/*
 * Turns the program's arguments into an Arguments value, or into an exit code with the text to
 * show: 0 for help and version, 2 for a usage error. Each option is declared on a CLI11 app with a
 * reader that first checks its text and then stores the value straight into the result. The raw
 * arguments are then rewritten, using the names of the declared options, to even out cases CLI11
 * reads differently, so every option has to be declared before that step. CLI11 parses the
 * rewritten list, and its exceptions become the exit results. Nothing is printed here.
 */
#include "tovarin/command_line.hpp"

#include <CLI/CLI.hpp>
#include <cstdlib>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include "tovarin/option_value.hpp"
#include "vez_base/format.hpp"
#include "vez_exchange/topology.hpp"

namespace tovarin {
namespace {

constexpr std::string_view program_name = "tovarin";
constexpr std::string_view about_text = "Build, load, and diagnose the tovarin VEZ21 package";
constexpr std::string_view kernel_cache_help =
    "Compiled kernels are cached in VEZ_KERNEL_CACHE (set but empty: the working folder), else in "
    "XDG_CACHE_HOME/corvane/kernels when XDG_CACHE_HOME is an absolute path, else in "
    "HOME/.cache/corvane/kernels, else in TMPDIR (or /tmp)/corvane-kernels.";
// Fixed text, used by the help and by usage errors alike. A new required option has to be added
// here by hand.
constexpr std::string_view usage_line = "tovarin [OPTIONS] --sdk <SDK> <CONFIGURATION>";
constexpr const char* sdk_variable = "VEZ_SDK_ENABLED";

// Gives the parsed value or the text of the error. Being a plain function pointer, it can be
// copied into the callbacks below.
template <class Value>
using Reader = std::expected<Value, std::string> (*)(std::string_view);

// "--tile-memory-budget-kib" shows its value as TILE_MEMORY_BUDGET_KIB, the field's name.
std::string value_name(std::string_view option) {
  // A positional such as CONFIGURATION has no dashes and keeps its name.
  if (!option.starts_with("--")) return std::string(option);
  std::string name;
  // Only ASCII letters are raised, by arithmetic, so the locale has no influence.
  for (char c : option.substr(2)) name += c == '-' ? '_' : static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name;
}

// CLI11 expects zero values for a flag. The help and version switches count as flags too.
bool is_flag(const CLI::Option* option) { return option->get_expected_max() == 0; }

// Every value goes through `read`, the given one and the default text alike, so a default is
// exactly what typing it would give.
template <class Field, class Value>
CLI::Option* add_value(CLI::App& app, std::string_view name, Field& field, Reader<Value> read,
                       std::string_view help = {}, std::string_view default_text = {}) {
  // The callback keeps a reference to the field, so the Arguments object must outlive the parse.
  // It dereferences the reader's result unchecked because CLI11 runs the check below on the same
  // text first.
  CLI::Option* option = app.add_option_function<std::string>(
      std::string(name), [&field, read](const std::string& text) { field = *read(text); }, std::string(help));
  option->type_name(value_name(name));
  option->check(CLI::Validator(
      [read](std::string& text) {
        auto value = read(text);
        // CLI11 takes an empty text as success, so a reader must give a nonempty message whenever
        // it fails.
        return value ? std::string() : value.error();
      },
      ""));
  if (!default_text.empty()) {
    // Has to come before default_val, which then runs the callback at once and fills the field
    // during declaration. The check must be attached by then as well. A default that its reader
    // refuses would throw here, outside the try around the parse.
    option->run_callback_for_default();
    option->default_val(std::string(default_text));
  }
  return option;
}

CLI::Option* add_flag(CLI::App& app, std::string_view name, bool& field, std::string_view help) {
  // CLI11 gives flags a take-the-last policy of their own, whatever the app's defaults say, so
  // Throw is set again to refuse a repeated flag.
  return app.add_flag(std::string(name), field, std::string(help))->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

// Help in the program's own layout: value names in angle brackets, the default and the
// environment fallback after the help text, and with `--help` every workload's help text.
class HelpFormatter : public CLI::Formatter {
 public:
  // Set between parsing and formatting. The app shares this object, so it sees the change.
  bool long_help = false;

  std::string make_usage(const CLI::App*, std::string) const override {
    return vez_base::format("Usage: {}\n", usage_line);
  }

  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_positional() || is_flag(option)) return {};
    // For "--tiles" the type name is TILES, which shows as "--tiles <TILES>".
    return vez_base::format(" <{}>", option->get_type_name());
  }

  std::string make_option_desc(const CLI::Option* option) const override {
    std::string text = option->get_description();
    auto note = [&text](std::string_view part) {
      // An option without help text, such as --device, starts directly with its default note.
      if (!text.empty()) text += ' ';
      text += part;
    };
    if (!is_flag(option) && !option->get_default_str().empty()) {
      note(vez_base::format("[default: {}]", option->get_default_str()));
    }
    if (!option->get_envname().empty()) {
      // Read while the help is being formatted. A variable that is set but empty still shows its
      // equals sign, while an unset one shows the name alone. The value can hold any bytes, so it
      // is made valid UTF-8 first.
      const char* current = std::getenv(option->get_envname().c_str());
      note(current ? vez_base::format("[env: {}={}]", option->get_envname(), vez_base::lossy_utf8(current))
                   : vez_base::format("[env: {}]", option->get_envname()));
    }
    if (option->get_name() == "--workload") {
      if (long_help) {
        for (const auto& info : workloads) text += vez_base::format("\n  {}: {}", info.name, info.help);
      } else {
        std::string names;
        for (const auto& info : workloads) names += vez_base::format("{}{}", names.empty() ? "" : ", ", info.name);
        note(vez_base::format("[workloads: {}]", names));
      }
    }
    return text;
  }
};

std::string usage_error(std::string_view message) {
  return vez_base::format("{}: {}\nUsage: {}\nRun '{} --help' for more information.\n", program_name, message,
                          usage_line, program_name);
}

// The arguments as CLI11 should see them. CLI11 lets a flag take "=true" and the like, where the
// program's flags take no value at all; and it reads "--name=" as "--name" followed by the next
// argument, where the value is the empty text. Long options that take a value swallow the next
// argument whatever it looks like, so that argument is passed through unread.
std::expected<std::vector<std::string>, std::string> normalize(std::span<const std::string> argv,
                                                               const std::set<std::string>& flags,
                                                               const std::set<std::string>& valued) {
  std::vector<std::string> out(argv.begin(), argv.end());
  // Starts at 1 to skip the program's name.
  for (std::size_t i = 1; i < out.size(); ++i) {
    const std::string arg = out[i];
    // After a bare "--" everything is positional, so nothing there is rewritten.
    if (arg == "--") break;
    // Short options such as -h and -V go to CLI11 as they are.
    if (!arg.starts_with("--")) continue;
    std::size_t equals = arg.find('=');
    std::string name = arg.substr(0, equals);
    if (equals == std::string::npos) {
      // In "--package --no-profile=x" the second word is the package's value, and skipping it
      // keeps it from being refused as a flag with a value.
      if (valued.contains(name)) ++i;
    } else if (flags.contains(name)) {
      // "--no-profile=true" ends here. Names in neither set fall through unchanged and are left
      // for CLI11 to reject.
      return std::unexpected(vez_base::format("{} takes no value, but was given {:?}", name,
                                              vez_base::lossy_utf8(arg.substr(equals + 1))));
    } else if (valued.contains(name) && equals + 1 == arg.size()) {
      // "--package=" becomes the two arguments "--package" and an empty text, and the index then
      // steps over the inserted one.
      out[i] = name;
      out.insert(out.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::string());
      ++i;
    }
  }
  return out;
}

}  // namespace

std::expected<Arguments, ParserExit> parse_command_line(std::span<const std::string> argv) {
  Arguments a;
  CLI::App app{std::string(about_text), std::string(program_name)};
  auto formatter = std::make_shared<HelpFormatter>();
  app.formatter(formatter);
  app.footer(std::string(kernel_cache_help));
  // Options copy these defaults when they are added, so this has to come before the first of them.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::Throw);

  const std::string tiles_default = vez_base::format("{}", vez_exchange::k600_tile_count);

  add_value(app, "CONFIGURATION", a.configuration, &parse_path, "Captured VEZCFG1 device configuration")->required();
  // A value from the environment variable counts as given, so it satisfies required() too.
  add_value(app, "--sdk", a.sdk, &parse_path)->required()->envname(sdk_variable);
  add_value(app, "--bootloader", a.bootloader, &parse_path);
  add_value(app, "--device", a.device, &parse_text, {}, "/dev/vez0");
  add_value(app, "--package", a.package, &parse_path, {}, "/tmp/tovarin.vezexe");
  // Kept because two later options exclude it. CLI11 records an exclusion on both sides, so the
  // order on the command line does not matter.
  auto* reuse_package =
      add_flag(app, "--reuse-package", a.reuse_package, "Load an existing --package without rebuilding it");
  add_flag(app, "--diagnostic-run", a.diagnostic_run,
           "Stop after each semantic operator, sample its optimized device tensor, and compare it with a host "
           "reference before resuming")
      ->excludes(reuse_package);
  add_value(app, "--diagnostic-samples", a.diagnostic_samples, &parse_u64,
            "Maximum number of logical elements checked per operator result", "256");
  add_value(app, "--diagnostic-atol", a.diagnostic_atol, &parse_tolerance, {}, "0.03");
  add_value(app, "--diagnostic-rtol", a.diagnostic_rtol, &parse_tolerance, {}, "0.03");
  auto* profile_output = add_value(app, "--profile-output", a.profile_output, &parse_path,
                                   "Write per-tile kernel and exchange cycle samples for benchmark runs");
  add_flag(app, "--no-profile", a.no_profile, "Build benchmark programs without cycle-counter or per-step profiling")
      ->excludes(profile_output);
  add_flag(app, "--exchange-diagnostics", a.exchange_diagnostics,
           "Log exchange scheduling lower bounds and critical dependency chains");
  add_flag(app, "--stream-conversions", a.stream_conversions,
           "Force eligible one-use layout conversions to stream into consumer slices");
  add_value(app, "--tile-memory-budget-kib", a.tile_memory_budget_kib, &parse_u64,
            "Constrain planning as though only this much SRAM per tile were free")
      ->excludes(reuse_package);
  add_value(app, "--tiles", a.tiles, &parse_u32, {}, tiles_default);
  add_value(app, "--runtime-source", a.runtime_source, &parse_path);
  add_value(app, "--timeout-seconds", a.timeout_seconds, &parse_u64,
            "How long the card may take to complete, and each SDK tool run (compiler, object tool, reset) "
            "before it is ended",
            "10");
  add_value(app, "--workload", a.workload, &parse_workload, "Program and validation workload to build and run",
            "diagnostic");
  add_value(app, "--mlp-batch", a.mlp_batch, &parse_u32, {}, "4");
  add_value(app, "--mlp-tokens", a.mlp_tokens, &parse_u32, {}, "729");
  add_value(app, "--mlp-dim", a.mlp_dim, &parse_u32, {}, "1152");
  add_value(app, "--attention-batch", a.attention_batch, &parse_u32,
            "Independent attention batches, flattened into the head axis", "1");
  add_value(app, "--attention-heads", a.attention_heads, &parse_u32, {}, "16");
  // Has no default text because the value depends on --mlp-dim. When it is not given, the field
  // keeps its initial value.
  add_value(app, "--mlp-hidden-dim", a.mlp_hidden_dim, &parse_u32,
            "Defaults to SigLIP's 4304-wide intermediate for the canonical 1152D benchmark, and otherwise to four "
            "times --mlp-dim");
  add_value(app, "--mlp-blocks", a.mlp_blocks, &parse_u32,
            "Number of sequential MLP blocks, represented by one structured repeat", "1");
  add_value(app, "--benchmark-rows", a.benchmark_rows, &parse_u32,
            "Global GEMM row count, independent of the configured tile count", "131072");
  add_value(app, "--benchmark-inner", a.benchmark_inner, &parse_u32, {}, "64");
  add_value(app, "--benchmark-columns", a.benchmark_columns, &parse_u32, {}, "64");
  add_value(app, "--clock-hz", a.clock_hz, &parse_u64, {}, "1500000000");
  add_value(app, "--exchange-seed", a.exchange_seed, &parse_u64,
            "Reproducible random seed for --workload exchange-stress", "5282816036964401153");
  add_value(app, "--exchange-cases", a.exchange_cases, &parse_u32,
            "Number of randomized exchange epochs in one stress package", "128");
  add_value(app, "--exchange-max-words", a.exchange_max_words, &parse_u32, "Maximum words in one randomized transfer",
            "256");
  add_value(app, "--exchange-compute-delay", a.exchange_compute_delay, &parse_u32,
            "Maximum worker-loop iterations between randomized exchange epochs", "2048");

  // The order matters: the first call replaces CLI11's built-in "-h,--help" flag, which frees the
  // name --help for the second. A braced list is evaluated from left to right.
  for (CLI::Option* option :
       {app.set_help_flag("-h", "Show the help"),
        app.set_help_all_flag("--help", "Show the help, with every workload described"),
        app.set_version_flag("-V,--version", vez_base::format("{} {}", program_name, version_text),
                             "Show the version")}) {
    option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  std::set<std::string> flags;
  std::set<std::string> valued;
  for (const CLI::Option* option : app.get_options()) {
    // CLI11 returns long names without their dashes, so these are put back to match the raw
    // arguments. The positional has no long name and enters neither set.
    for (const std::string& name : option->get_lnames()) (is_flag(option) ? flags : valued).insert("--" + name);
  }
  auto normalized = normalize(argv, flags, valued);
  if (!normalized) return std::unexpected(ParserExit{2, usage_error(normalized.error())});

  std::vector<const char*> raw;
  raw.reserve(normalized->size());
  // These pointers refer to the strings in the rewritten list, which must stay unchanged until the
  // parse is done.
  for (const std::string& arg : *normalized) raw.push_back(arg.c_str());
  // The help and version exceptions derive from ParseError, so their handlers have to stand before
  // the general one, or each request for help would end as a usage error.
  try {
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForHelp&) {
    return std::unexpected(ParserExit{0, app.help()});
  } catch (const CLI::CallForAllHelp&) {
    // Both help requests call the same help(), and this switch alone makes the longer one describe
    // each workload.
    formatter->long_help = true;
    return std::unexpected(ParserExit{0, app.help()});
  } catch (const CLI::CallForVersion& version) {
    return std::unexpected(ParserExit{0, vez_base::format("{}\n", version.what())});
  } catch (const CLI::ParseError& error) {
    return std::unexpected(ParserExit{2, usage_error(error.what())});
  }
  return a;
}

}  // namespace tovarin
