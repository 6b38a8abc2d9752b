// The command line as a user meets it: options, defaults, help, usage errors, the environment
// fallback of --sdk with `.env`, and the cross-option rules, each through the real binary.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <nlohmann/json.hpp>

#include "subprocess.hpp"

namespace tovarin_tests {
namespace {

using Args = std::vector<std::string>;

// A scratch directory holding an empty `.env`, so that no `.env` further up the tree reaches
// the run unless a test puts one there.
class Sandbox {
 public:
  // The process id keeps test processes that run side by side apart, and the counter does the same
  // for sandboxes within one process. With process 812 the first two are tovarin_cli_812_0 and
  // tovarin_cli_812_1.
  Sandbox() {
    // Static, so the count carries on from one sandbox to the next. A plain member would restart
    // at 0, and two live sandboxes would then share a folder.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("tovarin_cli_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // Process ids are reused, so a run that died before its destructor may have left a folder of
    // the same name. Its files must not leak into this test.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    write(".env", "");
  }
  // The folder goes with the object, so whatever a test wants to know about files in it has to be
  // checked while the sandbox is still in scope.
  ~Sandbox() { std::filesystem::remove_all(root_); }

  // Creates the missing parent folders, then the file. An existing file is truncated, which lets a
  // test replace the empty `.env` from the constructor by writing that name again.
  void write(const std::filesystem::path& relative, const std::string& text) const {
    std::filesystem::create_directories((root_ / relative).parent_path());
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the permissions change and before a child process can read it.
    std::ofstream(root_ / relative) << text;
    // A `.env` is loaded only when nobody else can write it, whatever the umask.
    std::filesystem::permissions(root_ / relative, std::filesystem::perms::owner_read |
                                                       std::filesystem::perms::owner_write |
                                                       std::filesystem::perms::group_read |
                                                       std::filesystem::perms::others_read);
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

// Puts the smallest valid command line first and the extra arguments after it. Options therefore
// follow the positional, and a bare word in `extra` would count as a second positional.
Args with_required(Args extra) {
  Args args{"--sdk", "/sdk", "capture.vezcfg"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Runs the binary in a fresh sandbox that is deleted on return. Only the exit status and the
// captured output survive, so tests that look at files afterwards keep a Sandbox of their own and
// call run_tovarin directly.
Outcome run(const Args& args, const std::vector<std::string>& environment = {}) {
  Sandbox sandbox;
  return run_tovarin(args, environment, sandbox.root());
}

// The parsed record, as the program's debug event shows it.
std::string parsed(const Args& args, const std::vector<std::string>& environment = {}) {
  std::vector<std::string> env = environment;
  // The record is a debug event, so without this level the returned output would not hold the
  // fields that callers search for.
  env.push_back("SPDLOG_LEVEL=tovarin=debug");
  Outcome outcome = run(args, env);
  // Status 1 means that parsing succeeded and a later step failed, while a usage error would give
  // 2. This has to be EXPECT, because the ASSERT macros of GoogleTest work only in functions
  // returning void.
  EXPECT_EQ(outcome.status, 1) << outcome.err;
  return outcome.out;
}

// The build runs up to the runtime's compilation, which the missing SDK stops.
constexpr const char* sdk_missing = "Error: ELF processing failed: I/O error: SDK folder /sdk: No such file or directory\n";

// Looks for fragments rather than the whole text, so wrapping and column widths may change freely.
// Neither --sdk nor the positional is given, which shows that help is answered before required
// arguments are enforced.
TEST(CommandLine, HelpShowsValueNamesDefaultsAndTheEnvironmentVariable) {
  Outcome outcome = run({"-h"});
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_EQ(outcome.err, "");
  const std::string& help = outcome.out;
  for (const char* expected : {
           "Usage: tovarin [OPTIONS] --sdk <SDK> <CONFIGURATION>",
           "Build, load, and diagnose the tovarin VEZ21 package",
           "Captured VEZCFG1 device configuration",
           "--sdk <SDK>",
           "[env: VEZ_SDK_ENABLED]",
           "--device <DEVICE>",
           "[default: /dev/vez0]",
           "[default: /tmp/tovarin.vezexe]",
           "--tiles <TILES>",
           "[default: 1472]",
           "--tile-memory-budget-kib <TILE_MEMORY_BUDGET_KIB>",
           "[default: 0.03]",
           "[default: 256]",
           "[default: 10]",
           "[default: diagnostic]",
           "[default: 5282816036964401153]",
           "[default: 1500000000]",
           "[default: 131072]",
           "exchange-stress]",
       }) {
    // A fragment may match anywhere, so a default is not tied to its option: "[default: 256]" is
    // met by either --diagnostic-samples or --exchange-max-words. The entry "exchange-stress]"
    // includes the bracket and so requires that workload to close its list.
    EXPECT_NE(help.find(expected), std::string::npos) << expected << "\n" << help;
  }
  // Flags have neither a value name nor a default.
  std::string flag_line = help.substr(help.find("--reuse-package"));
  // Cuts the text down to the one line that names the flag, since the options after it do have
  // value names and defaults. If the flag were absent from the help, the substr before this would
  // throw and fail the test.
  flag_line = flag_line.substr(0, flag_line.find('\n'));
  EXPECT_EQ(flag_line.find('<'), std::string::npos) << flag_line;
  EXPECT_EQ(flag_line.find("default"), std::string::npos) << flag_line;
  // The short help names the workloads; only the long one describes them.
  EXPECT_EQ(help.find("Profile one compute-dense F16 GEMM"), std::string::npos);

  // When the variable is set, the help shows its current value after the name. The space in the
  // path checks that the value is printed whole.
  Outcome long_help = run({"--help"}, {"VEZ_SDK_ENABLED=/opt/vez sdk"});
  ASSERT_EQ(long_help.status, 0);
  EXPECT_NE(long_help.out.find("[env: VEZ_SDK_ENABLED=/opt/vez sdk]"), std::string::npos) << long_help.out;
  for (const char* expected : {"diagnostic: Load the minimal runtime and report tile completion diagnostics",
                               "gemm-benchmark: Profile one compute-dense F16 GEMM",
                               "exchange-stress: Run reproducible randomized small-group tile exchanges"}) {
    EXPECT_NE(long_help.out.find(expected), std::string::npos) << expected;
  }
}

// Both spellings must print the same exact line to standard output and succeed, again without the
// arguments that a normal run requires.
TEST(CommandLine, Version) {
  for (const char* flag : {"-V", "--version"}) {
    Outcome outcome = run({flag});
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.out, "tovarin 0.1.0\n");
    EXPECT_EQ(outcome.err, "");
  }
}

// Covers command lines that the parser itself refuses. They exit with 2, whereas a command line
// that parses but breaks a rule between options exits with 1, as CrossOptionRulesInOrder checks.
TEST(CommandLine, UsageErrorsExitWithTwoAndTheUsageLine) {
  // Cases built with with_required are complete apart from the one fault they add, so nothing else
  // can explain the refusal. Those written out in full are the ones where a required argument is
  // missing, empty or surplus.
  const Args cases[] = {
      {"capture.vezcfg"},                                  // no --sdk, no VEZ_SDK_ENABLED
      {"--sdk", "/sdk"},                                   // no CONFIGURATION
      {"--sdk", "/sdk", "a", "b"},                         // two positionals
      with_required({"--configuration", "other.vezcfg"}),  // the positional has no option
      with_required({"--bogus"}),
      with_required({"--tile"}),                    // no abbreviations
      with_required({"--workload", "Diagnostic"}),  // names match exactly
      with_required({"--workload", "gemm"}),
      with_required({"--workload="}),
      with_required({"--package="}),  // a path is never empty
      with_required({"--bootloader", ""}),
      {"--sdk", "/sdk", ""},
      with_required({"--device", "\xff\xfe"}),  // text is UTF-8
      with_required({"--reuse-package=true"}),  // flags take no value
      with_required({"--no-profile=false"}),
      with_required({"--stream-conversions="}),
      with_required({"--tiles"}),  // a value is missing
  };
  for (const Args& args : cases) {
    Outcome outcome = run(args);
    std::string shown;
    // Brackets make empty arguments visible in a failure message: the case with an empty
    // configuration reads [--sdk] [/sdk] [].
    for (const auto& arg : args) shown += "[" + arg + "] ";
    EXPECT_EQ(outcome.status, 2) << shown << outcome.err;
    EXPECT_EQ(outcome.out, "") << shown;
    EXPECT_NE(outcome.err.find("Usage: tovarin [OPTIONS] --sdk <SDK> <CONFIGURATION>"), std::string::npos) << shown;
  }
}

// Two kinds of refusal by the parser: an option given twice, and two options that exclude each
// other. Both are usage errors with status 2.
TEST(CommandLine, EveryOptionAtMostOnceAndConflictsEitherWay) {
  // The values are ones the parser accepts when given once, so the repetition is what gets
  // refused. A new option that may not be repeated belongs in this list.
  const Args once[] = {
      {"--sdk", "/sdk"},
      {"--bootloader", "b"},
      {"--device", "d"},
      {"--package", "p"},
      {"--reuse-package"},
      {"--diagnostic-run"},
      {"--diagnostic-samples", "1"},
      {"--diagnostic-atol", "1"},
      {"--diagnostic-rtol", "1"},
      {"--profile-output", "p"},
      {"--no-profile"},
      {"--exchange-diagnostics"},
      {"--stream-conversions"},
      {"--tile-memory-budget-kib", "1"},
      {"--tiles", "64"},
      {"--runtime-source", "r"},
      {"--timeout-seconds", "1"},
      {"--workload", "gemm-smoke"},
      {"--mlp-batch", "4"},
      {"--mlp-tokens", "729"},
      {"--mlp-dim", "1152"},
      {"--attention-batch", "1"},
      {"--attention-heads", "16"},
      {"--mlp-hidden-dim", "1"},
      {"--mlp-blocks", "1"},
      {"--benchmark-rows", "131072"},
      {"--benchmark-inner", "64"},
      {"--benchmark-columns", "64"},
      {"--clock-hz", "1"},
      {"--exchange-seed", "1"},
      {"--exchange-cases", "1"},
      {"--exchange-max-words", "1"},
      {"--exchange-compute-delay", "1"},
      {"-h"},
      {"-V"},
  };
  for (const Args& option : once) {
    Args args = with_required({});
    // Adds the option twice on top of the required arguments. For --sdk that makes three
    // occurrences, because with_required has already supplied one.
    for (int i = 0; i < 2; ++i) args.insert(args.end(), option.begin(), option.end());
    Outcome outcome = run(args);
    EXPECT_EQ(outcome.status, 2) << option[0] << outcome.err;
  }

  const std::pair<Args, Args> conflicts[] = {
      {{"--diagnostic-run"}, {"--reuse-package"}},
      {{"--profile-output", "p"}, {"--no-profile"}},
      {{"--tile-memory-budget-kib", "1"}, {"--reuse-package"}},
  };
  for (const auto& [first, second] : conflicts) {
    // Tries both orders, because a conflict declared on one option must hold whichever comes
    // first. For the first pair, false gives --diagnostic-run --reuse-package and true gives
    // --reuse-package --diagnostic-run.
    for (bool swap : {false, true}) {
      Args args = with_required(swap ? second : first);
      const Args& rest = swap ? first : second;
      args.insert(args.end(), rest.begin(), rest.end());
      Outcome outcome = run(args);
      EXPECT_EQ(outcome.status, 2) << first[0] << " " << second[0] << outcome.err;
    }
  }
}

// Pins the accepted number syntax and the limits of each type. Accepted values are checked through
// the parsed record and refused ones through the usage error.
TEST(CommandLine, NumbersAreReadInDecimalOnly) {
  struct Case {
    Args option;
    const char* field;  // the parsed field when accepted, nullptr when refused
  };
  // The integer limits come in pairs: 4294967295 is the largest 32-bit value and the next number
  // is refused, and likewise 18446744073709551615 for 64 bits. The comma that ends each expected
  // field stops a prefix from matching, so "tiles: 7," does not accept 70.
  const Case cases[] = {
      {{"--tiles", "0100"}, "tiles: 100,"},
      {{"--tiles=0100"}, "tiles: 100,"},
      {{"--tiles", "+7"}, "tiles: 7,"},
      {{"--tiles", "4294967295"}, "tiles: 4294967295,"},
      {{"--tiles", "4294967296"}, nullptr},
      {{"--timeout-seconds", "18446744073709551615"}, "timeout_seconds: 18446744073709551615,"},
      {{"--timeout-seconds", "18446744073709551616"}, nullptr},
      {{"--timeout-seconds", "0x10"}, nullptr},
      {{"--timeout-seconds", "-1"}, nullptr},
      {{"--timeout-seconds=-1"}, nullptr},
      {{"--timeout-seconds", " 5"}, nullptr},
      {{"--timeout-seconds", "5 "}, nullptr},
      {{"--timeout-seconds", "1e3"}, nullptr},
      {{"--timeout-seconds", "1_000"}, nullptr},
      {{"--timeout-seconds", ""}, nullptr},
      {{"--tile-memory-budget-kib", "0010"}, "tile_memory_budget_kib: Some(10),"},
      {{"--exchange-seed", "0x4950553231000001"}, nullptr},
      {{"--diagnostic-atol", "1e-3"}, "diagnostic_atol: 0.001,"},
      {{"--diagnostic-atol", ".5"}, "diagnostic_atol: 0.5,"},
      {{"--diagnostic-atol", "-inf"}, nullptr},
      {{"--diagnostic-atol", "1e39"}, nullptr},  // beyond f32: infinite
      {{"--diagnostic-atol", "nan"}, nullptr},
      {{"--diagnostic-rtol=NaN"}, nullptr},
      {{"--diagnostic-rtol", "inf"}, nullptr},
      {{"--diagnostic-atol", "-0.001"}, nullptr},
      {{"--diagnostic-rtol", "-1e-30"}, nullptr},
      {{"--diagnostic-rtol", "0"}, "diagnostic_rtol: 0.0,"},
      {{"--diagnostic-atol", "1e-50"}, "diagnostic_atol: 0.0,"},  // below f32: zero, still a bound
      {{"--diagnostic-atol", "0x1p3"}, nullptr},
      {{"--diagnostic-atol", " 1"}, nullptr},
      {{"--diagnostic-atol", "1."}, "diagnostic_atol: 1.0,"},
      {{"--diagnostic-atol", "e5"}, nullptr},
  };
  for (const auto& [option, field] : cases) {
    Args args = with_required(option);
    if (field) {
      std::string out = parsed(args);
      EXPECT_NE(out.find(field), std::string::npos) << option.back() << "\n" << out;
    } else {
      Outcome outcome = run(args);
      EXPECT_EQ(outcome.status, 2) << option.back() << outcome.err;
      // The message must name the offending option. Cutting at '=' reduces "--diagnostic-rtol=NaN"
      // to "--diagnostic-rtol"; with no '=' find returns npos and substr keeps the whole name.
      EXPECT_NE(outcome.err.find(option[0].substr(0, option[0].find('='))), std::string::npos) << outcome.err;
    }
  }
}

// Checks the record when almost everything is left out, so a changed default has to be changed
// here too. Options without a default show as None.
TEST(CommandLine, DefaultsAndPaths) {
  // The two extra options probe how text and paths differ. A path may hold bytes that are not
  // UTF-8, and \xff is shown as the replacement character, the bytes ef bf bd. A device may be
  // empty, although an empty --package is a usage error.
  std::string out = parsed({"--sdk", "/sdk", "capture.vezcfg", "--package", "pkg\xff", "--device="});
  for (const char* field : {
           "configuration: \"capture.vezcfg\"",
           "sdk: \"/sdk\"",
           "bootloader: None",
           "device: \"\"",
           "package: \"pkg\xef\xbf\xbd\"",
           "reuse_package: false",
           "diagnostic_samples: 256",
           "diagnostic_atol: 0.03,",
           "diagnostic_rtol: 0.03,",
           "profile_output: None",
           "tiles: 1472,",
           "runtime_source: None",
           "timeout_seconds: 10,",
           "workload: Diagnostic,",
           "mlp_batch: 4,",
           "mlp_tokens: 729,",
           "mlp_dim: 1152,",
           "attention_batch: 1,",
           "attention_heads: 16,",
           "mlp_hidden_dim: None",
           "mlp_blocks: 1,",
           "benchmark_rows: 131072,",
           "benchmark_inner: 64,",
           "benchmark_columns: 64,",
           "clock_hz: 1500000000,",
           "exchange_seed: 5282816036964401153,",
           "exchange_cases: 128,",
           "exchange_max_words: 256,",
           "exchange_compute_delay: 2048 }",
       }) {
    EXPECT_NE(out.find(field), std::string::npos) << field << "\n" << out;
  }
}

// Fixes the order of precedence for the SDK path: the command line wins over the variable, and the
// variable wins over `.env`. Each source uses a different path, so the printed field tells which
// one was taken.
TEST(CommandLine, SdkFromTheEnvironmentAndDotenv) {
  const std::string dotenv_sdk = "VEZ_SDK_ENABLED=/dotenv/sdk\n";
  struct Case {
    const char* name;
    std::vector<std::string> environment;
    std::string dotenv;  // written in the parent of the working directory
    bool sdk_on_command_line;
    const char* expected;  // the sdk field, or nullptr for a usage error
  };
  // Two cases end as usage errors although the name VEZ_SDK_ENABLED appears in them. An empty
  // variable counts as no value, and a malformed line ends the reading of `.env`, so the
  // assignment after it has no effect.
  const Case cases[] = {
      {"variable", {"VEZ_SDK_ENABLED=/env/sdk"}, "", false, "sdk: \"/env/sdk\""},
      {"command line over variable", {"VEZ_SDK_ENABLED=/env/sdk"}, "", true, "sdk: \"/cli/sdk\""},
      {"dotenv in a parent folder", {}, dotenv_sdk, false, "sdk: \"/dotenv/sdk\""},
      {"variable over dotenv", {"VEZ_SDK_ENABLED=/env/sdk"}, dotenv_sdk, false, "sdk: \"/env/sdk\""},
      {"command line over dotenv", {}, dotenv_sdk, true, "sdk: \"/cli/sdk\""},
      {"quoted dotenv value", {}, "# tools\nexport VEZ_SDK_ENABLED=\"/quoted sdk\"\n", false, "sdk: \"/quoted sdk\""},
      {"empty variable", {"VEZ_SDK_ENABLED="}, "", false, nullptr},
      {"dotenv stops at a bad line", {}, "A=1\nthis is not a line\n" + dotenv_sdk, false, nullptr},
      {"neither", {}, "", false, nullptr},
  };
  for (const auto& c : cases) {
    Sandbox sandbox;
    // The program starts two levels below the sandbox root. A `.env` in work is therefore found in
    // the parent and comes before the empty one in the root, which ends the upward search in the
    // cases that write none.
    std::filesystem::create_directories(sandbox.root() / "work/run");
    if (!c.dotenv.empty()) sandbox.write("work/.env", c.dotenv);
    Args args{"capture.vezcfg"};
    // Replaces the whole list, so that the option and the positional are each given once.
    if (c.sdk_on_command_line) args = {"--sdk", "/cli/sdk", "capture.vezcfg"};
    std::vector<std::string> environment = c.environment;
    environment.push_back("SPDLOG_LEVEL=tovarin=debug");
    Outcome outcome = run_tovarin(args, environment, sandbox.root() / "work/run");
    if (c.expected) {
      EXPECT_EQ(outcome.status, 1) << c.name << outcome.err;
      EXPECT_NE(outcome.out.find(c.expected), std::string::npos) << c.name << "\n" << outcome.out;
    } else {
      EXPECT_EQ(outcome.status, 2) << c.name << outcome.err;
    }
  }
}

// Both logging settings come only from `.env`, and the environment passed in is empty. A debug
// event in JSON can appear only if the file was loaded before the logger read its format and
// level.
TEST(CommandLine, DotenvIsLoadedBeforeLoggingIsSetUp) {
  Sandbox sandbox;
  sandbox.write(".env", "VEZ_LOG_FORMAT=json\nSPDLOG_LEVEL=tovarin=debug\n");
  Outcome outcome = run_tovarin(with_required({}), {}, sandbox.root());
  EXPECT_EQ(outcome.status, 1);
  // The event with the parsed arguments has to be the first line of output. If that line is not
  // JSON, parse throws and the test fails.
  auto event = nlohmann::json::parse(outcome.out.substr(0, outcome.out.find('\n')));
  EXPECT_EQ(event["level"], "DEBUG");
  EXPECT_EQ(event["target"], "tovarin");
  // Compares only up to the colon, so that the rest of the name can change when the source file is
  // edited.
  EXPECT_TRUE(event["name"].get<std::string>().starts_with("src/tovarin/main.cpp:")) << event["name"];
  EXPECT_NE(event["fields"]["arguments"].get<std::string>().find("sdk: \"/sdk\""), std::string::npos);
}

// The rules are checked one after another and the first one broken is reported. Many cases break a
// later rule as well, so the message proves the order: the first breaks rules 1 and 2, and must
// report rule 1.
TEST(CommandLine, CrossOptionRulesInOrder) {
  // The overflow cases sit right at their limits. A batch and head count of 65536 each multiply to
  // 4294967296, one more than 32 bits can hold. A budget of 18014398509481984 KiB times 1024 is 2
  // to the 64th, one more than 64 bits can hold.
  const std::pair<Args, std::string> cases[] = {
      // 1
      {{"--diagnostic-run", "--diagnostic-samples", "0"}, "--diagnostic-run requires a computational workload"},
      // 2
      {{"--workload", "gemm-smoke", "--diagnostic-run", "--diagnostic-samples", "0", "--profile-output", "p"},
       "--diagnostic-samples must be nonzero"},
      // 3
      {{"--workload", "gemm-benchmark", "--diagnostic-run", "--profile-output", "p"},
       "--diagnostic-run cannot be combined with --profile-output"},
      // 4: the benchmark workloads are 4 to 7, attention-smoke among them
      {{"--workload", "gemm-smoke", "--no-profile", "--mlp-blocks", "0"},
       "--profile-output and --no-profile require a benchmark workload"},
      {{"--workload", "exchange-stress", "--profile-output", "p"},
       "--profile-output and --no-profile require a benchmark workload"},
      // 5: values are compared with the defaults; --mlp-hidden-dim counts by presence
      {{"--workload", "gemm-smoke", "--mlp-hidden-dim", "4304", "--benchmark-rows", "1"},
       "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--mlp-blocks", "0"}, "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      {{"--workload", "siglip-attention-benchmark", "--mlp-batch", "5"},
       "--mlp-* shape options require --workload siglip-mlp-benchmark"},
      // 6
      {{"--benchmark-inner", "128", "--attention-heads", "8"},
       "--benchmark-* shape options require --workload gemm-benchmark"},
      // 7
      {{"--workload", "gemm-benchmark", "--benchmark-rows", "1", "--attention-heads", "8"},
       "--attention-* shape options require --workload siglip-attention-benchmark"},
      // 8
      {{"--tiles", "65536", "--workload", "siglip-attention-benchmark", "--attention-heads", "0"},
       "tile count exceeds u16\n\nCaused by:\n    out of range integral type conversion attempted"},
      {{"--tiles", "4294967295", "--workload", "exchange-stress"},
       "tile count exceeds u16\n\nCaused by:\n    out of range integral type conversion attempted"},
      // 9, 10
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "65536", "--attention-heads", "65536"},
       "attention batch/head count overflow"},
      {{"--workload", "siglip-attention-benchmark", "--attention-heads", "0"},
       "--attention-batch and --attention-heads must be nonzero"},
      // 11: only without --mlp-hidden-dim
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741824"}, "MLP dimension overflow"},
      // 13
      {{"--workload", "exchange-stress", "--reuse-package"},
       "--reuse-package is not supported by exchange-stress because its manifest is generated with the package"},
      // 14: the stress builder's own rules, cases first
      {{"--workload", "exchange-stress", "--exchange-cases", "0", "--exchange-max-words", "0"},
       "--exchange-cases must be nonzero"},
      {{"--workload", "exchange-stress", "--exchange-max-words", "4149", "--exchange-compute-delay", "0"},
       "--exchange-max-words must be in 1..=4148"},
      {{"--workload", "exchange-stress", "--exchange-max-words", "0"}, "--exchange-max-words must be in 1..=4148"},
      {{"--workload", "exchange-stress", "--exchange-max-words", "4148", "--exchange-compute-delay", "0"},
       "--exchange-compute-delay must be nonzero"},
      // 15, graph road only
      {{"--tile-memory-budget-kib", "18014398509481984"}, "tile SRAM budget overflow"},
  };
  for (const auto& [extra, message] : cases) {
    Outcome outcome = run(with_required(extra));
    EXPECT_EQ(outcome.status, 1) << message;
    // Compares the whole of standard error, so a second message, a usage line or a log line would
    // fail the case.
    EXPECT_EQ(outcome.err, "Error: " + message + "\n");
    EXPECT_EQ(outcome.out, "");
  }
}

// The counterpart of the rules test: these command lines get past the rules, and the error shows
// which later step stopped them. Several sit just inside a limit, such as 65535 times 65537, which
// is 4294967295 and still fits 32 bits.
TEST(CommandLine, RunsThatPassTheRulesStopWhereTheBuildFirstFails) {
  // The gemm-smoke case passes because 1152 equals the default of --mlp-dim, and zero samples
  // matter only with --diagnostic-run. In the planning errors the tensor total is standard plus
  // interleaved, without package support: 22306422784 + 40960 = 22306463744.
  const std::pair<Args, const char*> cases[] = {
      {{}, sdk_missing},
      {{"--tiles", "65535"},
       "Error: invalid package build: tile count must be a nonzero multiple of 64 and at most 1472\n"},
      {{"--workload", "attention-smoke", "--no-profile"}, sdk_missing},
      {{"--workload", "gemm-smoke", "--mlp-dim", "1152", "--diagnostic-samples", "0"}, sdk_missing},
      // shapes that pass the rules but that no tile holds stop at planning
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741824", "--mlp-hidden-dim", "1"},
       "Error: mid-level lowering failed: operation OperationId(0) has no candidate within tile SRAM (smallest "
       "rejected peak: standard 22306422784 bytes plus 49152 bytes package support, interleaved 40960 bytes, "
       "simultaneous tensor total 22306463744 bytes, contiguous-standard overflow 19420381184 bytes)\n"},
      {{"--workload", "siglip-mlp-benchmark", "--mlp-dim", "1073741823"},
       "Error: MLP batch/tokens and hidden dimension must be nonzero, and model dimension must be a nonzero multiple "
       "of 64\n"},
      {{"--workload", "siglip-attention-benchmark", "--attention-batch", "65535", "--attention-heads", "65537"},
       "Error: mid-level lowering failed: operation OperationId(0) has no candidate within tile SRAM (smallest "
       "rejected peak: standard 934715666960 bytes plus 49152 bytes package support, interleaved 309543313408 bytes, "
       "simultaneous tensor total 1244258980368 bytes, contiguous-standard overflow 709263521472 bytes)\n"},
      {{"--tile-memory-budget-kib", "18014398509481983"}, sdk_missing},
      {{"--reuse-package", "--package", "/nonexistent/p.vezexe"},
       "Error: open /nonexistent/p.vezexe\n\nCaused by:\n    No such file or directory\n"},
      // the stress road ignores the diagnostic and planning options and stops at the runtime too
      {{"--workload", "exchange-stress", "--diagnostic-run"}, sdk_missing},
      {{"--workload", "exchange-stress", "--tile-memory-budget-kib", "18014398509481984"}, sdk_missing},
  };
  for (const auto& [extra, message] : cases) {
    Outcome outcome = run(with_required(extra));
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, message);
  }
}

// With the stand-in SDK the run builds the package, writes it, reads it back and stops at the
// card; a second run reuses the file without building.
TEST(CommandLine, BuildsWritesAndReusesThePackage) {
  Sandbox sandbox;
  const std::string package = (sandbox.root() / "gemm.vezexe").string();
  const Args args{"--sdk", VEZ_TEST_SDK_DIR, "capture.vezcfg", "--workload", "gemm-smoke", "--tiles", "64",
                  "--package", package};
  // The stand-in compiler runs the host's preprocessor, which it finds on the PATH.
  const std::vector<std::string> env{"VEZ_LOG_FORMAT=json", "VEZ_KERNEL_CACHE=" + (sandbox.root() / "cache").string(),
                                     std::string("PATH=") + std::getenv("PATH")};
  // An empty capture is enough here, since the expected error is the missing device node and not a
  // complaint about the configuration.
  sandbox.write("capture.vezcfg", "");
  // Collects the phase names from the JSON log in the order they finished. An empty result means
  // that no build phase completed, which is how the second run is shown to have skipped the build.
  auto phases = [](const std::string& out) {
    std::vector<std::string> names;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // The last argument turns exceptions off, so a line that is not JSON gives a discarded
      // value. That has to be tested first on the next line, because indexing a discarded value
      // would throw.
      auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || event["fields"]["message"] != "package build phase finished") continue;
      EXPECT_TRUE(event["fields"]["elapsed_ms"].is_number_unsigned());
      names.push_back(event["fields"]["phase"]);
    }
    return names;
  };
  // No card at the default device node: the run ends where it opens the card.
  const std::string stop =
      "Error: driver error: open VEZ device: No such file or directory\n\nCaused by:\n"
      "    open VEZ device: No such file or directory\n";

  Outcome built = run_tovarin(args, env, sandbox.root());
  EXPECT_EQ(built.status, 1);
  EXPECT_EQ(built.err, stop);
  // Counts the finished phases without checking their names, so adding or removing a build phase
  // means changing this number.
  EXPECT_EQ(phases(built.out).size(), 16u) << built.out;
  // Has to be ASSERT, because last_write_time throws when the file is missing and the second run
  // needs the package.
  ASSERT_TRUE(std::filesystem::exists(package));
  const auto written = std::filesystem::last_write_time(package);

  // Differs from the first run only in the added flag, with the same package path and environment,
  // so a difference in the log comes from the reuse.
  Args reuse = args;
  reuse.push_back("--reuse-package");
  Outcome reused = run_tovarin(reuse, env, sandbox.root());
  EXPECT_EQ(reused.status, 1);
  EXPECT_EQ(reused.err, built.err);
  EXPECT_TRUE(phases(reused.out).empty()) << reused.out;
  // An unchanged modification time shows that the second run did not write the package again.
  EXPECT_EQ(std::filesystem::last_write_time(package), written);
}

const std::string sdk_capture = std::string(VEZ_TEST_SDK_DIR) + "/capture.vezcfg";

// The diagnostic workload on the simulated card: every tile of the package runs to its halt, at the
// default tile count and at 64; a stuck loader batch is a device timeout that names the batch and
// the step, retried once after the stand-in reset.
TEST(CommandLine, DiagnosticWorkloadRunsOnTheSimulatedCard) {
  Sandbox sandbox;
  const std::string package = (sandbox.root() / "diagnostic.vezexe").string();
  // With logging off, standard output holds only the report, which the loop below compares as a
  // whole.
  const std::vector<std::string> env{"VEZ_KERNEL_CACHE=" + (sandbox.root() / "cache").string(),
                                     std::string("PATH=") + std::getenv("PATH"), "SPDLOG_LEVEL=off"};
  // Both runs must report 1472 tiles, including the one built with --tiles 64, so this number does
  // not follow the option.
  const std::string pass = "package=" + package + " tiles=1472 hardwareTest=PASS\n";
  for (const Args& extra : {Args{}, Args{"--tiles", "64"}}) {
    Args args{"--workload", "diagnostic", "--device", "sim:", "--sdk", VEZ_TEST_SDK_DIR, "--package", package, sdk_capture};
    args.insert(args.end(), extra.begin(), extra.end());
    Outcome outcome = run_tovarin(args, env, sandbox.root());
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, pass);
  }
  // Depends on the loop above: it reuses the package file that the last pass, the one with 64
  // tiles, left behind. Run on its own, it would have no package to open.
  Outcome stuck = run_tovarin({"--workload", "diagnostic", "--device", "sim:stuck-batch=5", "--sdk", VEZ_TEST_SDK_DIR,
                               "--package", package, "--reuse-package", sdk_capture},
                              env, sandbox.root());
  EXPECT_EQ(stuck.status, 1);
  const std::string timeout = "device timeout: bootloader batch 5: HSP register 0x302c: expected 0, observed 1";
  // The failure is printed as a chain of causes, so the same timeout text appears twice: first
  // with the driver error prefix and then bare.
  EXPECT_EQ(stuck.err, "Error: hardware execution failed after vez-reset -m\n\nCaused by:\n    0: driver error: " + timeout +
                           "\n    1: " + timeout + "\n");
}

// The workloads whose host calls move weights, inputs and outputs through the card's host phases.
TEST(CommandLine, HostPhasesCarryTheSmokeWorkloadsOnTheSimulatedCard) {
  Sandbox sandbox;
  const std::vector<std::string> env{"VEZ_KERNEL_CACHE=" + (sandbox.root() / "cache").string(),
                                     std::string("PATH=") + std::getenv("PATH"), "SPDLOG_LEVEL=off"};
  for (const char* workload : {"mlp-smoke", "attention-smoke"}) {
    // Each workload gets its own package file, so a file left by the first cannot stand in for the
    // second.
    const std::string package = (sandbox.root() / (std::string(workload) + ".vezexe")).string();
    Outcome outcome = run_tovarin({"--workload", workload, "--tiles", "64", "--device", "sim:", "--sdk",
                                   VEZ_TEST_SDK_DIR, "--package", package, sdk_capture},
                                  env, sandbox.root());
    EXPECT_EQ(outcome.status, 0) << workload << ": " << outcome.err;
    // The leading space requires other text before the numerical result on its line, and the
    // newline requires the package line to follow directly. What stands before the result is left
    // open.
    EXPECT_NE(outcome.out.find(" numericalTest=PASS\npackage=" + package + " tiles=1472 hardwareTest=PASS\n"),
              std::string::npos)
        << outcome.out;
  }
}

}  // namespace
}  // namespace tovarin_tests
