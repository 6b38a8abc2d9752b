// One tile's link of the device runtime with kernels, as the package builder runs it once per
// physical tile (1472 times per package), with every runtime routine kept: with the objects parsed
// once beforehand, as the builder does, and parsed anew for the link, to show what that saves.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

#include "vez_base/format.hpp"
#include "vez_elf/link.hpp"
#include "vez_elf/toolchain.hpp"

namespace {

namespace fs = std::filesystem;

// The same object files in two forms, raw bytes and parsed, so that both benchmarks link identical
// contents. The roots are the symbols those objects define.
struct Inputs {
  std::vector<std::vector<std::uint8_t>> objects;
  std::vector<vez_elf::ElfReader> parsed;
  std::vector<std::string> roots;
};

// Compiles the runtime and kernels on the first call and shares them between both benchmarks. Each
// benchmark calls it before its timing loop, so compilation is never part of a measured link.
const Inputs& inputs() {
  static const Inputs built = [] {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array, and
    // it names the real folder afterwards. The environment variable is then overwritten, before
    // anything is compiled, so the kernel cache goes to this folder and not to one set by the
    // caller.
    char pattern[] = "/tmp/vez-link-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("no temporary folder");
    ::setenv("VEZ_KERNEL_CACHE", pattern, 1);
    const auto toolchain = vez_elf::Toolchain::from_sdk(fs::path(VEZ_BINARY_DIR) / "sdk");
    const fs::path device = fs::path(VEZ_SOURCE_DIR) / "device";
    Inputs in;
    // Compiles one source, reads its object into memory and adds every symbol it defines to the
    // roots, which is what makes the link keep routines that nothing calls.
    auto add = [&](const char* file, std::vector<std::string> flags) {
      auto artifact = toolchain.compile(device / file, file, flags);
      if (!artifact) throw std::runtime_error(vez_base::to_display(artifact.error()));
      in.objects.push_back(vez_elf::read_whole_file(artifact->object).value());
      const vez_elf::ObjectSummary summary = artifact->inspect().value();
      in.roots.insert(in.roots.end(), summary.defined.begin(), summary.defined.end());
    };
    add("static_runtime.S", {});
    // One source is compiled four times, so each object needs its own symbol names: 16 rows gives
    // gemm_init_16 and gemm_acc_16. Small and large row counts are equal, and the large variants
    // get numbered placeholder names. With the runtime and the gelu kernel this makes six objects.
    for (int rows : {8, 16, 32, 64}) {
      const std::string r = std::to_string(rows);
      add("gemm_f16_amp.S", {"-DGEMM_SMALL_ROWS=" + r, "-DGEMM_LARGE_ROWS=" + r, "-DGEMM_SINGLE_ROWS",
                             "-DGEMM_OUTPUT_COLUMNS=64", "-DGEMM_INNER_BLOCK_DIMENSION=64", "-DGEMM_ACCUMULATION_BITS=32",
                             "-DGEMM_INIT_SMALL_SYMBOL=gemm_init_" + r, "-DGEMM_INIT_LARGE_SYMBOL=unused_a" + r,
                             "-DGEMM_ACCUMULATE_SMALL_SYMBOL=gemm_acc_" + r,
                             "-DGEMM_ACCUMULATE_LARGE_SYMBOL=unused_b" + r});
    }
    add("gelu_f16.S", {});
    in.parsed = vez_elf::parse_objects(in.objects).value();
    // The folder can go now because the object bytes were read into memory as each file was added.
    fs::remove_all(pattern);
    return in;
  }();
  return built;
}

// Takes either parsed objects or raw bytes, and the element type of the span selects the matching
// link call. Everything else is the same for both, so the difference in time is the cost of
// parsing.
template <class Objects>
void link_tiles(benchmark::State& state, const Objects& objects) {
  const Inputs& in = inputs();
  std::uint32_t tile = 0;
  for (auto _ : state) {
    // Some symbol values depend on the tile, as in a real package: tile 5 gets sync context 40 and
    // seed 48. The added 8 keeps the seed from being zero at tile 0. The options, with their copy
    // of the roots, are rebuilt inside the timed loop in both benchmarks.
    vez_elf::LinkOptions options{{{0x4C018, 0x50000}, {0x5C000, 0x80000}},
                                 "corvane_static_start",
                                 in.roots,
                                 {{"corvane_static_worker_sync_context", tile * 8},
                                  {"corvane_static_worker_stack_base", 0x580E0},
                                  {"corvane_static_prng_seed", tile * 8 + 8},
                                  {"corvane_static_program", 0x60000},
                                  {"corvane_static_completion", 0x58000},
                                  {"corvane_static_host_staging", 0x50180}},
                                 0x4C000};
    auto linked = vez_elf::link(std::span(objects), options);
    if (!linked) state.SkipWithError(vez_base::to_display(linked.error()).c_str());
    benchmark::DoNotOptimize(linked);
    // Steps through the card's tile numbers and returns to 0 after 1471, however many iterations
    // the library chooses.
    tile = (tile + 1) % 1472;
  }
  state.counters["objects"] = static_cast<double>(in.objects.size());
}

void BM_link_one_tile(benchmark::State& state) { link_tiles(state, inputs().parsed); }
void BM_parse_and_link_one_tile(benchmark::State& state) { link_tiles(state, inputs().objects); }
BENCHMARK(BM_link_one_tile)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_and_link_one_tile)->Unit(benchmark::kMicrosecond);

}  // namespace
