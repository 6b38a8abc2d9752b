/*
 * Drives a build from a graph to a finished package, planning again when the result does not fit
 * tile memory. build_once makes one attempt: it lowers the graph to the mid level and then to
 * tiles, compiles runtime and kernels, and assembles the package. build_package_artifacts checks
 * the tile count, calls build_once in a bounded loop and feeds what a failed assembly measured
 * into the settings of the next plan. build_package returns only the application of a normal
 * build, while the diagnostic build uses the full artifacts.
 */
#include "vez_codegen/package/build_package.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/cost/vez21_cost_model.hpp"
#include "vez_codegen/estimate/memory_estimate.hpp"
#include "vez_codegen/kernel/kernel_build_plan.hpp"
#include "vez_codegen/low/lower_to_tiles.hpp"
#include "vez_codegen/mid/lower.hpp"
#include "vez_codegen/package/memory_plan.hpp"
#include "vez_codegen/package/package_assembly.hpp"
#include "vez_codegen/package/replanning.hpp"
#include "vez_codegen/package/tile_image_assembly.hpp"
#include "vez_elf/toolchain.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_codegen::package {
namespace {

// Must stay a power of two, since check_tile_count tests for multiples with a bit mask.
constexpr std::uint32_t tile_count_step = 64;

using Objects = std::vector<std::vector<std::uint8_t>>;

// The objects to link, the runtime's first, then every planned kernel's compiled through the cache.
// With `rebuild` every entry, the runtime's too, is built afresh instead of taken from the cache.
std::expected<Objects, PackageBuildError> compile_objects(const PackageConfig& config,
                                                          const vez_elf::KernelArtifact& runtime,
                                                          const kernel::KernelBuildPlan& plan, bool rebuild) {
  // Both routes take the same arguments, so the loop below need not know whether an entry comes
  // from the cache or is built afresh.
  const auto compile = [&](const std::filesystem::path& source, std::string_view name,
                           std::span<const std::string> flags) {
    return rebuild ? config.toolchain.rebuild(source, name, flags) : config.toolchain.compile(source, name, flags);
  };
  Objects compiled;
  compiled.reserve(plan.compilations.size() + 1);
  // The runtime was already compiled by the caller, so its artifact is reused unless a rebuild is
  // asked for. It is read and stored ahead of the kernels to keep it first in the list.
  auto runtime_artifact = rebuild ? compile(config.runtime_source, "static_runtime", {})
                                  : std::expected<vez_elf::KernelArtifact, vez_elf::ElfError>(runtime);
  if (!runtime_artifact) return std::unexpected(PackageBuildError::Elf{std::move(runtime_artifact.error())});
  auto runtime_object = read_kernel_object(*runtime_artifact);
  if (!runtime_object) return std::unexpected(std::move(runtime_object.error()));
  compiled.push_back(std::move(*runtime_object));
  for (const kernel::KernelCompilation& compilation : plan.compilations) {
    auto artifact = compile(config.kernel_dir / compilation.source, compilation.name, compilation.flags);
    if (!artifact) return std::unexpected(PackageBuildError::Elf{std::move(artifact.error())});
    auto object = read_kernel_object(*artifact);
    if (!object) return std::unexpected(std::move(object.error()));
    compiled.push_back(std::move(*object));
  }
  return compiled;
}

}  // namespace

std::expected<void, PackageBuildError> check_tile_count(std::uint16_t tile_count) {
  const auto card_tiles = static_cast<std::uint32_t>(vez_exchange::Topology::k600().tile_count());
  const std::uint32_t n = tile_count;
  // The mask finds counts that are not multiples of 64: 100 leaves 36 and is refused, 128 leaves
  // 0. Zero passes the mask, but n - 1 then wraps to the largest 32-bit value and fails the second
  // test, so one comparison covers both zero and too many tiles.
  if ((n & (tile_count_step - 1)) != 0 || n - 1 >= card_tiles) {
    return std::unexpected(invalid(
        vez_base::format("tile count must be a nonzero multiple of {} and at most {}", tile_count_step, card_tiles)));
  }
  return {};
}

std::expected<vez_package::Application, PackageBuildError> build_package(const graph::ComputeGraph& graph,
                                                                         const PackageConfig& config) {
  vez_base::log::Span span(vez_base::log::Level::info, log_target, "vez_codegen.package.build",
                           {{"tile_count", config.pipeline.tile_count}, {"operations", graph.operations.size()}});
  // The `false` asks for a normal build, which leaves the profiling setting as configured.
  auto artifacts = build_package_artifacts(graph, config, false);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  return std::move(artifacts->application);
}

namespace {

// A plan's failure as a refusal lists it: the builder's own texts without the prefix that the
// refusal itself already carries.
std::string failure_text(const PackageBuildError& error) {
  // An Invalid error yields its bare message, such as "binding has no shards" without "invalid
  // package build: " in front. Other kinds keep their full display text, which names the stage
  // that failed.
  if (const auto* own = std::get_if<PackageBuildError::Invalid>(&error)) return own->message;
  return vez_base::to_display(error);
}

// Whether planning ended for want of tile memory.
bool planner_found_no_room(const PackageBuildError& error) {
  // Both conditions are needed: the error must come from mid-level lowering and be its
  // InsufficientMemory case. Other lowering errors do not count, as more planning would not answer
  // them.
  const auto* mid = std::get_if<PackageBuildError::Mid>(&error);
  return mid && std::holds_alternative<mid::LoweringError::InsufficientMemory>(mid->error);
}

// The settings a plan was made with, as a refusal lists them: the tile-memory budget only where it
// is not the build's own.
std::string planned_with(const mid::PipelineConfig& planning, const mid::PipelineConfig& first) {
  std::string text = vez_base::format("planned with {} bytes of package support", planning.standard_reservation);
  // Compared with the first attempt's settings, so the budget shows up only in plans that changed
  // it.
  if (planning.tile_memory_budget != first.tile_memory_budget) {
    text += vez_base::format(" within a tile-memory budget of {} bytes", planning.tile_memory_budget);
  }
  return text;
}

// How often a build plans again with what the failed assembly measured before it gives up.
constexpr int planning_attempts = 4;

// One plan, lowered to tiles, compiled and assembled; what memory lacked when that failed for room.
struct Attempt {
  // Holds the artifacts or the error of this attempt. The two fields below stay readable when it
  // is an error, which is when the replanning loop needs them.
  std::expected<PackageArtifacts, PackageBuildError> built;
  MemoryShortfall shortfall;
  std::uint64_t estimated_exchange_rows = 0;
};

Attempt build_once(const graph::ComputeGraph& graph, const PackageConfig& config,
                   const mid::PipelineConfig& planning) {
  // The placeholder error is overwritten on each path out, by `failed` or by the artifacts at the
  // end.
  Attempt attempt{std::unexpected(invalid("not built")), {}, 0};
  // Moves the whole attempt out, so its result has to be returned at once and `attempt` not used
  // afterwards.
  const auto failed = [&](PackageBuildError error) {
    attempt.built = std::unexpected(std::move(error));
    return std::move(attempt);
  };
  auto mid_program = build_phase("lower_mid", [&]() -> std::expected<mid::MidGraph, PackageBuildError> {
    auto lowered = mid::lower(graph, planning, cost::Vez21CostModel{});
    if (!lowered) return std::unexpected(PackageBuildError::Mid{std::move(lowered.error())});
    return std::move(*lowered);
  });
  if (!mid_program) return failed(std::move(mid_program.error()));
  // Copied before assembly can fail, because replanning needs the planner's estimate together with
  // the measured shortfall, and the mid-level program itself is not handed back on failure.
  attempt.estimated_exchange_rows = mid_program->peak_memory.exchange_rows;
  auto low_program = build_phase("lower_tiles", [&]() -> std::expected<low::LowProgram, PackageBuildError> {
    auto lowered = low::lower_to_tiles(*mid_program, planning);
    if (!lowered) return std::unexpected(PackageBuildError::Low{std::move(lowered.error())});
    return std::move(*lowered);
  });
  if (!low_program) return failed(std::move(low_program.error()));
  vez_base::log::info(log_target, "lowered graph for package construction",
                      {{"logical_shards", low_program->shards.size()},
                       {"exchange_phases", low_program->exchange_phases.size()}});

  // The SDK is checked before the compiler is first used, so a problem with it is reported as such
  // and not as a failed runtime build.
  auto runtime = build_phase("compile_runtime", [&]() -> std::expected<vez_elf::KernelArtifact, PackageBuildError> {
    if (auto sdk = config.toolchain.check_sdk(); !sdk) return std::unexpected(PackageBuildError::Elf{sdk.error()});
    auto compiled = config.toolchain.compile(config.runtime_source, "static_runtime", {});
    if (!compiled) return std::unexpected(PackageBuildError::Elf{std::move(compiled.error())});
    return std::move(*compiled);
  });
  if (!runtime) return failed(std::move(runtime.error()));
  auto plan = build_phase("plan_kernels", [&]() -> std::expected<kernel::KernelBuildPlan, PackageBuildError> {
    auto planned = kernel::KernelBuildPlan::from_program(*low_program);
    if (!planned) return std::unexpected(kernel_error(std::move(planned.error())));
    return std::move(*planned);
  });
  if (!plan) return failed(std::move(plan.error()));
  auto objects = build_phase("compile_kernels", [&] { return compile_objects(config, *runtime, *plan, false); });
  if (!objects) return failed(std::move(objects.error()));

  // Assembly gets the settings this plan was made with; with config.pipeline a second plan would
  // be assembled under the first one's reservations.
  PackageConfig assembly{config.toolchain, config.runtime_source, config.kernel_dir, planning};
  auto assembled = build_package_from_objects(*low_program, assembly, *objects, *plan, &attempt.shortfall);
  // Only an Elf error leads to a rebuild, and only once per attempt: an error from the second
  // assembly is returned. Errors of other kinds, among them a lack of memory, go straight to the
  // caller with the shortfall.
  if (!assembled && std::holds_alternative<PackageBuildError::Elf>(assembled.error())) {
    // A cached object can pass the cache's inspection and still fail to link (damaged, or planted
    // before the cache was private). Taken from the cache again it would fail every later build;
    // built afresh once, sound sources link, and the cache holds good entries from then on.
    vez_base::log::warn(log_target, "cached kernel objects failed to link; rebuilding them",
                        {{"error", vez_base::to_display(assembled.error())}});
    auto rebuilt = build_phase("compile_kernels", [&] { return compile_objects(config, *runtime, *plan, true); });
    if (!rebuilt) return failed(std::move(rebuilt.error()));
    // Clears what the first assembly may have written, so that the shortfall describes the second
    // one alone.
    attempt.shortfall = {};
    assembled = build_package_from_objects(*low_program, assembly, *rebuilt, *plan, &attempt.shortfall);
  }
  if (!assembled) return failed(std::move(assembled.error()));
  // The two programs are moved here, after their last use by assembly.
  attempt.built = PackageArtifacts{std::move(assembled->application), std::move(assembled->placement),
                                   std::move(*mid_program), std::move(*low_program), std::move(assembled->leftovers)};
  return attempt;
}

}  // namespace

std::expected<PackageArtifacts, PackageBuildError> build_package_artifacts(const graph::ComputeGraph& graph,
                                                                           const PackageConfig& config,
                                                                           bool diagnostic) {
  if (auto checked = check_tile_count(config.pipeline.tile_count); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The caller's config stays unchanged; the loop works on this copy. A diagnostic build switches
  // profiling off whatever the config says.
  mid::PipelineConfig planning = config.pipeline;
  planning.diagnostic = diagnostic;
  if (diagnostic) planning.profiling = false;

  // The planner's memory model cannot see the package's code and row tables, nor every placement
  // detail: what an assembly measured feeds the next plan.
  std::string earlier;  // what each plan before this one hit, for a refusal that comes after planning again
  // Taken after the diagnostic changes, so a plan that starts over from these settings keeps them.
  const mid::PipelineConfig first = planning;
  std::uint64_t largest_support = 0;  // the most standard window bytes a plan's support areas needed
  bool beside_support = false;        // whether a plan held its tensors beside that support
  // The loop has no end condition of its own. Both ways to go round again require attempt <
  // planning_attempts, so the fourth attempt returns either artifacts or an error.
  for (int attempt = 1;; ++attempt) {
    Attempt built = build_once(graph, config, planning);
    if (built.built) return std::move(*built.built);
    const MemoryShortfall& lacked = built.shortfall;
    // No shortfall means that the failure was not measured as a lack of room, for example a
    // planner, compiler or linker error.
    if (lacked.kind == MemoryShortfall::Kind::None) {
      // On the first attempt the error goes back unchanged, with its kind intact. After replanning
      // it is wrapped in an Invalid message that also tells what the earlier plans hit.
      if (attempt == 1) return std::unexpected(std::move(built.built.error()));
      const bool no_room = planner_found_no_room(built.built.error());
      // A tightened plan may leave the planner without a solution. It then gets one more chance,
      // starting over from the first settings with the largest support measured so far; the flag
      // keeps this from happening twice. If planned_beside_support has no settings to offer, the
      // refusal below follows.
      if (no_room && !beside_support && attempt < planning_attempts) {
        if (const auto next = planned_beside_support(first, largest_support)) {
          beside_support = true;
          // Can begin with a separator at once, because the first attempt never gets here and each
          // later one finds text from the plan before it.
          earlier += vez_base::format("; plan {} ({}): the planner found none", attempt, planned_with(planning, first));
          vez_base::log::info(log_target, "planning again for tile memory",
                              {{"attempt", attempt + 1},
                               {"failure", vez_base::to_display(built.built.error())},
                               {"standard_reservation", next->standard_reservation},
                               {"tile_memory_budget", next->tile_memory_budget}});
          planning = *next;
          continue;
        }
      }
      // The current attempt made no plan that was measured, so the messages count attempt - 1
      // plans; the singular therefore belongs to attempt 2.
      const std::string_view plans = attempt == 2 ? "plan" : "plans";
      if (no_room) {
        return std::unexpected(invalid(vez_base::format("no plan fits tile memory after {} {} ({}), and the planner "
                                                        "finds none within what they measured: {}",
                                                        attempt - 1, plans, earlier, built.built.error())));
      }
      return std::unexpected(
          invalid(vez_base::format("{} (after {} {} that did not fit: {})", built.built.error(), attempt - 1, plans, earlier)));
    }
    // Keeps the maximum over the attempts, since a later plan may need less support than an
    // earlier one and the start-over has to hold the largest.
    if (lacked.kind == MemoryShortfall::Kind::Support) largest_support = std::max(largest_support, lacked.support_bytes);
    // Builds on the current settings and not on the first ones, so adjustments add up from plan to
    // plan. An empty result means there is nothing further to try.
    const std::optional<mid::PipelineConfig> next =
        replanned_for_memory(planning, lacked, built.estimated_exchange_rows);
    const bool again = next && attempt < planning_attempts;
    // A request that did not fit is an error only when no further plan is tried.
    if (lacked.allocation) {
      // With another plan to come the failed request is logged at debug level; on the last attempt
      // it is logged as an error.
      place::log_allocation_failure(*lacked.allocation,
                                    again ? vez_base::log::Level::debug : vez_base::log::Level::error);
    }
    // Reached when the attempts are used up or no new settings exist. The message lists the
    // earlier plans, then the last one with its support bytes against the standard window; with a
    // single plan the list is empty and its separator is dropped.
    if (!again) {
      return std::unexpected(invalid(vez_base::format(
          "no plan fits tile memory after {} {} ({}{}the last planned with {} bytes of package support; its support "
          "areas took {} of the {} standard window bytes): {}",
          attempt, attempt == 1 ? "plan" : "plans", earlier, earlier.empty() ? "" : "; ", planning.standard_reservation,
          lacked.support_bytes, estimate::standard_window, built.built.error())));
    }
    // Must run before `planning` is replaced, as it describes the plan that just failed. A first
    // entry reads "plan 1 (planned with N bytes of package support): " and the failure; the
    // closing bracket comes after the optional support figures.
    earlier += vez_base::format("{}plan {} ({}", earlier.empty() ? "" : "; ", attempt, planned_with(planning, first));
    if (lacked.kind == MemoryShortfall::Kind::Support) {
      earlier += vez_base::format("; its support areas needed {} of the {} standard window bytes, {} of them "
                                  "exchange-row tables and {} the largest tile code",
                                  lacked.support_bytes, estimate::standard_window, lacked.exchange_table_bytes,
                                  lacked.tile_code_bytes);
    }
    earlier += vez_base::format("): {}", failure_text(built.built.error()));
    vez_base::log::info(log_target, "planning again for tile memory",
                        {{"attempt", attempt + 1},
                         {"failure", vez_base::to_display(built.built.error())},
                         {"standard_reservation", next->standard_reservation},
                         {"conversion_streaming", next->conversion_streaming},
                         {"exchange_row_percent", next->exchange_row_percent}});
    // Takes effect in the next round, which lowers the graph anew from the start; nothing of the
    // failed attempt is reused except its measurements.
    planning = *next;
  }
}

}  // namespace vez_codegen::package
