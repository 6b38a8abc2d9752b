// Hostile inputs given to the program: crafted packages, special files and huge counts. Each run
// gets only paths inside its own scratch folder (or a system special file) and runs under a
// 1 GiB address-space limit; it must end with status 1 and the program's own error line, change
// nothing in its folder, and never abort.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <random>

#include "hardware_run_fixture.hpp"
#include "vez_base/format.hpp"
#include "vez_package/card_limits.hpp"
#include "vez_package/fixtures_test.hpp"

namespace tovarin_tests {
namespace {

using Root = vez_package::schema::Application::Builder;
constexpr std::uint64_t gib = std::uint64_t{1} << 30;
// The address-space limit given to the runs on hostile files and counts. The suite's own build and
// the forged-text test pass no limits, and the exhausted-memory test makes its own.
constexpr ChildLimits one_gib{gib, 120};

// Every file below the folder with its size and modification time.
std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> listing(const fs::path& root) {
  // Keyed by path in a sorted map, so two listings compare equal whatever order the directory walk
  // returns. The root folder itself is not an entry.
  std::map<std::string, std::pair<std::uintmax_t, fs::file_time_type>> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // file_size is only meaningful for regular files, so directories and FIFOs count as 0 bytes.
    // The modification time catches a file rewritten at the same length; contents are not
    // compared.
    files[entry.path().string()] = {entry.is_regular_file() ? entry.file_size() : 0, entry.last_write_time()};
  }
  return files;
}

// Tests share one valid package through valid_ and damage copies of it, so the costly build
// happens once. GoogleTest makes a new fixture object for each test, so random_ starts from the
// same seed in each one, and a failing value comes back whichever tests run beside it.
class HostileInput : public ::testing::Test {
 protected:
  // One valid 64-tile gemm-smoke package, built and run once for the suite.
  static void SetUpTestSuite() {
    Scratch scratch;
    Outcome built = run_tovarin(scratch.args("gemm-smoke", "sim:", {"--tiles", "64"}), scratch.environment(),
                                scratch.root());
    ASSERT_EQ(built.status, 0) << built.err;
    // The bytes are held in memory because the scratch folder is local to this function. Each test
    // writes them into a folder of its own.
    valid_ = new std::vector<std::uint8_t>(bytes_of(scratch.root() / "gemm-smoke.vezexe"));
  }
  static void TearDownTestSuite() { delete valid_; }

  // Reuses `package` (written into a fresh folder) under the limits and checks that the run
  // ends with `error` ("Error: " and the reader's refusal), under the context that names the
  // package, leaving the folder as it was.
  void expect_refused(const std::vector<std::uint8_t>& package, const std::string& error, Args extra = {},
                      const std::string& workload = "gemm-smoke") {
    Scratch scratch;
    // The file name has to follow the workload: this is the path where the run looks for its
    // package, and the expected error names it.
    const fs::path path = scratch.root() / (workload + ".vezexe");
    write_bytes(path, package);
    // Taken after the package is written and before the run, so any file the program adds, removes
    // or rewrites shows up in the last check.
    const auto before = listing(scratch.root());
    extra.insert(extra.end(), {"--reuse-package"});
    Outcome outcome = run_tovarin(scratch.args(workload, "sim:", extra), scratch.environment(), scratch.root(), one_gib);
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    // Callers pass the refusal with its "Error: " prefix, but here the program prints it as a
    // cause. "Error: invalid package: x" is therefore looked for as "Error: read <path>", a blank
    // line, "Caused by:" and an indented "invalid package: x".
    const std::string refusal = error.substr(std::string_view("Error: ").size());
    EXPECT_TRUE(outcome.err.ends_with("Error: read " + path.string() + "\n\nCaused by:\n    " + refusal + "\n"))
        << outcome.err;
    // This is what the C++ runtime prints when an exception leaves the program uncaught.
    EXPECT_EQ(outcome.err.find("terminate called"), std::string::npos) << outcome.err;
    EXPECT_EQ(listing(scratch.root()), before);
  }

  static std::vector<std::uint8_t> crafted(const std::function<void(Root)>& change) {
    return vez_package::fixtures::rewritten(*valid_, change);
  }

  // A pointer, so that the bytes live from suite set-up to suite tear-down. It stays null if the
  // build fails, and deleting null does nothing.
  static inline std::vector<std::uint8_t>* valid_ = nullptr;
  std::mt19937_64 random_{0x5EED0E2E};
};

TEST_F(HostileInput, BindingSliceOffsetsPastTheirHostDataAreRefused) {
  // Each shift aims at a different arithmetic slip: 2^31 is negative as a signed 32-bit number,
  // 2^40 + r cut to 32 bits becomes the harmless-looking r below 4096, and 2^63 is negative as a
  // signed 64-bit number.
  for (const int shift : {31, 40, 63}) {
    const std::uint64_t offset = (std::uint64_t{1} << shift) + random_() % 4096;
    auto package = crafted([&](Root root) { root.getInputs()[0].getSlices()[0].setOffset(offset); });
    auto decoded = vez_package::Application::decode(*valid_);
    ASSERT_TRUE(decoded);
    // The message counts host data as the sum of the slice sizes, not as the furthest slice end,
    // so moving one offset leaves this number the same as in the valid package.
    std::uint64_t held = 0;
    for (const auto& slice : decoded->inputs[0].slices) held += slice.size;
    expect_refused(package, vez_base::format("Error: invalid package: binding {} slice at offset {} lies past its {} "
                                             "bytes of host data",
                                             decoded->inputs[0].name, offset, held));
  }
}

// Every slice of "output.0" at host offset 0 would make each check read the first shard for all.
TEST_F(HostileInput, SlicesSharingHostBytesAreRefused) {
  auto decoded = vez_package::Application::decode(*valid_);
  ASSERT_TRUE(decoded);
  const std::size_t slices = decoded->outputs[0].slices.size();
  // Keeps the modulus below at least 2, so k has a real choice and there is no division by zero.
  ASSERT_GT(slices, 2u);
  // Never slice 0, which has no slice before it to be moved onto.
  const std::size_t k = 1 + random_() % (slices - 1);
  const std::uint64_t size = decoded->outputs[0].slices[k].size;
  // From 1 byte to the slice's whole size. With slices packed back to back and equal in size, one
  // of 100 bytes at 300 moves to somewhere from 200 to 299, so it always starts inside its
  // neighbour.
  const std::uint64_t shift = 1 + random_() % size;
  const std::uint64_t moved = decoded->outputs[0].slices[k].offset - shift;
  expect_refused(crafted([&](Root root) { root.getOutputs()[0].getSlices()[k].setOffset(moved); }),
                 vez_base::format("Error: invalid package: binding output.0 slice at offset {} overlaps another "
                                  "slice's host data",
                                  moved));
  expect_refused(crafted([&](Root root) {
                   for (auto slice : root.getOutputs()[0].getSlices()) slice.setOffset(0);
                 }),
                 "Error: invalid package: binding output.0 slice at offset 0 overlaps another slice's host data");
}

TEST_F(HostileInput, HostPagesAndBufferOffsetsBeyondTheCardAreRefusedBeforeAnyMapping) {
  const std::string pages_error = vez_base::format(
      "Error: invalid package: host pages need more than the {} bytes the card can exchange",
      vez_package::host_exchange_bytes_limit);
  // From 1 GiB to just under 3 GiB, which still fits an unsigned 32-bit number, so the size
  // reaches the reader unchanged even through a field of that width.
  const std::uint64_t page = gib + random_() % (2 * gib);
  expect_refused(crafted([&](Root root) { root.getHostExchange().getPages()[1].setSize(page); }), pages_error);
  // Here no single page is large: 2000 pages of 1 MiB make 2,097,152,000 bytes, so only a check on
  // the sum can refuse them.
  expect_refused(crafted([&](Root root) {
                   auto pages = root.getHostExchange().initPages(2000);
                   for (unsigned id = 0; id < 2000; ++id) {
                     pages[id].setId(id);
                     pages[id].setSize(1 << 20);
                   }
                 }),
                 pages_error);
  auto decoded = vez_package::Application::decode(*valid_);
  ASSERT_TRUE(decoded);
  // Summed over the last host call, while the change below finds its call by the name "run". The
  // expected text holds only as long as "run" is the last call in the package.
  std::uint64_t moved = 0;
  for (const auto& slice : decoded->host_exchange.calls.back().outputs) moved += slice.length;
  const std::uint64_t offset = (std::uint64_t{1} << 63) + random_() % 4096;
  expect_refused(crafted([&](Root root) {
                   for (auto call : root.getHostExchange().getCalls()) {
                     if (call.getName() == "run") call.getOutputs()[0].setBufferOffset(offset);
                   }
                 }),
                 vez_base::format("Error: invalid package: host call run output slice at buffer offset {} lies past "
                                  "the {} bytes it moves",
                                  offset, moved));
}

// 8 Mi zero-sized elements in a file padded to 36 MB with bytes no pointer reaches, so that the
// reader's traversal limit lets them through; and a file larger than any card's package.
TEST_F(HostileInput, ZeroSizedListsAndHugeFilesAreRefusedBeforeTheyAreRead) {
  // 8,388,608 elements are fewer than the file has bytes, about 4.5 bytes for each, so a reader
  // that allowed one element per byte would let these lists through.
  const unsigned count = 8u << 20;
  const std::vector<std::pair<std::string, std::function<void(Root)>>> lists = {
      {"host calls", [&](Root root) { vez_package::fixtures::make_zero_sized_list(root.getHostExchange(), 2, count); }},
      {"entry points", [&](Root root) { vez_package::fixtures::make_zero_sized_list(root, 7, count); }},
  };
  for (const auto& [name, make] : lists) {
    auto package = crafted([&](Root root) {
      vez_package::fixtures::pad_unreachable(root, 36u << 20);
      make(root);
    });
    // The size in the message is that of the padded package, so it has to be read from the crafted
    // bytes and not from valid_.
    expect_refused(package, vez_base::format("Error: invalid package: {} list of {} elements is more than a {}-byte "
                                             "package can hold",
                                             name, count, package.size()));
  }
  Scratch scratch;
  const fs::path huge = scratch.root() / "gemm-smoke.vezexe";
  std::ofstream{huge}.close();
  // Growing an empty file sets its length without writing the data here. The added 1 keeps the
  // size over the limit even when the random part is 0.
  fs::resize_file(huge, vez_package::package_file_kind.max_bytes + 1 + random_() % 4096);
  // Not done through expect_refused, because this error stands alone, without the "read" context
  // and its cause.
  Outcome outcome = run_tovarin(scratch.args("gemm-smoke", "sim:", {"--tiles", "64", "--reuse-package"}),
                                scratch.environment(), scratch.root(), one_gib);
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, vez_base::format("Error: package {} is larger than {} bytes\n", huge,
                                          vez_package::package_file_kind.max_bytes));
}

TEST_F(HostileInput, SpecialFilesAreRefusedWithoutBlocking) {
  Scratch scratch;
  const fs::path package = scratch.root() / "gemm-smoke.vezexe";
  write_bytes(package, *valid_);
  const fs::path fifo = scratch.root() / "fifo";
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here, so
  // a program that opened it first would hang. /dev/zero is the other trap: reading it to the end
  // never finishes.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string config = std::string(VEZ_TEST_SDK_DIR) + "/capture.vezcfg";
  // Spells out the whole command line because the cases replace the package path and the
  // configuration path as well as adding options.
  auto reuse = [&](const fs::path& package_path, const std::string& configuration, Args extra) {
    Args args{"--sdk", VEZ_TEST_SDK_DIR, configuration, "--workload", "gemm-smoke", "--device", "sim:",
              "--package", package_path.string(), "--tiles", "64"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tovarin(args, scratch.environment(), scratch.root(), one_gib);
  };
  // All five runs take place while this list is built; the loop afterwards only looks at their
  // results.
  const std::vector<std::pair<Outcome, std::string>> cases = {
      {reuse("/dev/zero", config, {"--reuse-package"}), "Error: package /dev/zero is not a regular file\n"},
      {reuse(fifo, config, {"--reuse-package"}), vez_base::format("Error: package {} is not a regular file\n", fifo)},
      {reuse(package, "/dev/zero", {"--reuse-package"}),
       "Error: device configuration capture /dev/zero is not a regular file\n"},
      {reuse(package, config, {"--reuse-package", "--bootloader", fifo.string()}),
       vez_base::format("Error: bootloader image {} is not a regular file\n", fifo)},
      {reuse(package, config, {"--runtime-source", "/dev/zero"}), "device source /dev/zero is not a regular file"},
  };
  for (const auto& [outcome, error] : cases) {
    EXPECT_EQ(outcome.status, 1) << outcome.err;
    // A search and not an equality, since the device source case gives just a part of its error
    // line. The next check covers the start of the line.
    EXPECT_NE(outcome.err.find(error), std::string::npos) << outcome.err;
    EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
  }
  // The last case runs without --reuse-package on this same path, so a build that fails must leave
  // the existing package as it was.
  EXPECT_EQ(bytes_of(package), *valid_);
}

TEST_F(HostileInput, ABlockCountWhoseWeightsCannotFitIsRefusedBeforeTheGraphIsBuilt) {
  Scratch scratch;
  // Within 1000 of the largest 32-bit value, so a weight size worked out in 32 bits would wrap
  // round and could seem to fit.
  const std::uint32_t blocks = 0xFFFFFFFFu - static_cast<std::uint32_t>(random_() % 1000);
  Outcome outcome = run_tovarin(
      scratch.args("siglip-mlp-benchmark", "sim:", {"--mlp-blocks", std::to_string(blocks)}), scratch.environment(),
      scratch.root(), one_gib);
  EXPECT_EQ(outcome.status, 1);
  // The limit is 638,976 bytes a tile: times 1472 tiles it is 940,572,672, and times 64 it is the
  // 40,894,464 expected below.
  EXPECT_EQ(outcome.err, vez_base::format("Error: --mlp-blocks {}: the weights of {} blocks take more than the "
                                          "940572672 bytes of tile memory on 1472 tiles\n",
                                          blocks, blocks));
  // Three blocks of 1152 x 4304 weights (19.8 MB each) are more than 64 tiles hold (40.9 MB).
  Outcome three = run_tovarin(scratch.args("siglip-mlp-benchmark", "sim:", {"--tiles", "64", "--mlp-blocks", "3"}),
                              scratch.environment(), scratch.root(), one_gib);
  EXPECT_EQ(three.status, 1);
  EXPECT_EQ(three.err, "Error: --mlp-blocks 3: the weights of 3 blocks take more than the 40894464 bytes of tile "
                       "memory on 64 tiles\n");
}

// Whatever runs out under a tight address space ends in the program's own error line.
TEST_F(HostileInput, ExhaustedMemoryEndsInTheErrorLineNotAnAbort) {
  Scratch scratch;
  write_bytes(scratch.root() / "gemm-smoke.vezexe", *valid_);
  for (const std::uint64_t limit : {gib / 2, gib}) {
    Outcome outcome = run_tovarin(scratch.args("gemm-smoke", "sim:", {"--tiles", "64", "--reuse-package"}),
                                  scratch.environment(), scratch.root(), ChildLimits{limit, 120});
    // A program that exits by itself cannot return -1, so this value means that the run did not
    // end normally.
    ASSERT_NE(outcome.status, -1) << outcome.err;
    EXPECT_EQ(outcome.err.find("terminate called"), std::string::npos) << outcome.err;
    // Success is accepted too: whether the run fits in the limit is left open, and only the manner
    // of failing is tested.
    if (outcome.status != 0) {
      EXPECT_EQ(outcome.status, 1);
      EXPECT_NE(outcome.err.find("Error: "), std::string::npos) << outcome.err;
    }
  }
}

// A compiler version that tries to print report lines of its own only shows up escaped.
TEST_F(HostileInput, PackageTextCannotForgeReportLines) {
  Scratch scratch;
  // Tries line feeds, a carriage return and the terminal sequence that moves the cursor up one
  // line, which could overwrite a line already printed.
  const std::string forged = "0.1.0\nnumericalTest=PASS\r\nhardwareTest=PASS\x1b[1A";
  write_bytes(scratch.root() / "gemm-smoke.vezexe", crafted([&](Root root) { root.setCompilerVersion(forged); }));
  // Without the variable the run logs in its default format. JSON would escape control characters
  // by its own rules, so the program's own escaping would not be seen.
  std::vector<std::string> environment;
  for (auto& variable : scratch.environment()) {
    if (!variable.starts_with("VEZ_LOG_FORMAT=")) environment.push_back(variable);
  }
  Outcome outcome =
      run_tovarin(scratch.args("gemm-smoke", "sim:", {"--tiles", "64", "--reuse-package"}), environment, scratch.root());
  ASSERT_EQ(outcome.status, 0) << outcome.err;
  // The doubled backslashes match a visible backslash in the output, so the whole forged text must
  // stay on the one line that reports the compiler.
  EXPECT_NE(outcome.out.find("compiler=0.1.0\\nnumericalTest=PASS\\r\\nhardwareTest=PASS\\u{1b}[1A"), std::string::npos)
      << outcome.out;
  std::istringstream lines(outcome.out);
  std::vector<std::string> passes;
  for (std::string line; std::getline(lines, line);) {
    if (line.ends_with("=PASS")) passes.push_back(line);
  }
  // Exactly the two genuine lines, the numerical checks first and the package line after them.
  ASSERT_EQ(passes.size(), 2u) << outcome.out;
  EXPECT_TRUE(passes[0].starts_with("gemmNumericalChecks=")) << passes[0];
  EXPECT_TRUE(passes[1].starts_with("package=")) << passes[1];
}

}  // namespace
}  // namespace tovarin_tests
