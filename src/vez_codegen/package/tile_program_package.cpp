/*
 * Packages finished tile programs with the device runtime into one validated application. A
 * reference link supplies the routine addresses that generated code needs and the memory it must
 * avoid; the programs are emitted once to measure them and again at the address found for that
 * size. The runtime is then linked for each tile with its own symbols, and the images are sorted
 * by physical number. Programs and generated code are indexed by logical tile, so the card's table
 * has to be applied wherever a physical tile is named.
 */
#include "vez_codegen/package/tile_program_package.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/emit/emit.hpp"
#include "vez_codegen/emit/host_program.hpp"
#include "vez_codegen/kernel/kernel_build_plan.hpp"
#include "vez_codegen/memory/tile_memory_map.hpp"
#include "vez_codegen/package/memory_plan.hpp"
#include "vez_codegen/package/runtime_symbols.hpp"
#include "vez_codegen/package/tile_image_assembly.hpp"
#include "vez_exchange/topology.hpp"

namespace vez_codegen::package {
namespace {

// Emits the programs for one common base address and keeps their order, so `assemble` can look up
// a result by logical tile. The first failure ends the whole run.
std::expected<std::vector<GeneratedProgram>, PackageBuildError> emit_all(std::span<const TileProgram> programs,
                                                                        const RuntimeSymbols& symbols,
                                                                        std::uint32_t code_address) {
  const HostProgram no_host;
  EmitOptions options;
  options.base = code_address;
  options.invocations = 1;
  std::vector<GeneratedProgram> generated;
  generated.reserve(programs.size());
  for (const TileProgram& program : programs) {
    auto code = emit(program, symbols, no_host, options);
    if (!code) return std::unexpected(PackageBuildError::Codegen{std::move(code.error())});
    // Checked here so that the later casts of code sizes to 32 bits keep their value.
    if (auto length = vez_base::narrow<std::uint32_t>(code->code.size()); !length) {
      return std::unexpected(PackageBuildError::Integer{length.error()});
    }
    generated.push_back(std::move(*code));
  }
  return generated;
}

}  // namespace

// Descends into repeat bodies, since a symbol used just inside a loop is needed as much as one
// outside it. Names may be added more than once; `assemble` sorts them and removes duplicates.
void collect_compute_symbols(std::span<const TileStep> steps, std::vector<std::string>& symbols) {
  for (const TileStep& step : steps) {
    if (const auto* compute = std::get_if<TileStep::Compute>(&step)) {
      symbols.push_back(compute->symbol);
    } else if (const auto* repeat = std::get_if<TileStep::Repeat>(&step)) {
      collect_compute_symbols(repeat->body, symbols);
    }
  }
}

// Maps each row's start address to the largest end seen there. Tiles have memory of their own, so
// many may use one address, while the package plans a single layout for them: rows of 2 and 5
// words at 0x5C000 become one entry ending at 0x5C014.
std::expected<void, PackageBuildError> collect_exchange_rows(std::map<std::uint32_t, std::uint32_t>& rows,
                                                             std::span<const TileStep> steps) {
  for (const TileStep& step : steps) {
    if (const auto* repeat = std::get_if<TileStep::Repeat>(&step)) {
      if (auto collected = collect_exchange_rows(rows, repeat->body); !collected) return collected;
      continue;
    }
    const auto* exchange = std::get_if<TileStep::Exchange>(&step);
    if (!exchange) continue;
    auto count = vez_base::narrow<std::uint32_t>(exchange->program.size());
    if (!count) return std::unexpected(PackageBuildError::Integer{count.error()});
    // Keeps the byte count below from wrapping: 0x40000000 words times 4 would be 0 in 32 bits.
    if (*count > 0x3FFFFFFF) return std::unexpected(invalid("exchange row size overflow"));
    auto end = vez_base::checked_add<std::uint32_t>(exchange->row_address, *count * 4);
    if (!end) return std::unexpected(invalid("exchange row range overflow"));
    auto [entry, inserted] = rows.emplace(exchange->row_address, *end);
    if (!inserted) entry->second = std::max(entry->second, *end);
  }
  return {};
}

// Drops the tile numbers and joins the blocks' ranges, because blocks of different tiles may cover
// the same addresses and the memory map refuses overlapping reservations.
std::expected<std::vector<std::pair<std::uint32_t, std::uint32_t>>, PackageBuildError> merged_data_ranges(
    std::span<const TileProgramData> data) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ranges;
  ranges.reserve(data.size());
  for (const TileProgramData& block : data) {
    auto length = vez_base::narrow<std::uint32_t>(block.payload.size());
    if (!length) return std::unexpected(PackageBuildError::Integer{length.error()});
    auto end = vez_base::checked_add<std::uint32_t>(block.address, *length);
    if (!end) return std::unexpected(invalid("tile data range overflow"));
    ranges.emplace_back(block.address, *end);
  }
  // The merge compares a range with the last merged one alone, which works because starts are
  // ascending.
  std::sort(ranges.begin(), ranges.end());
  std::vector<std::pair<std::uint32_t, std::uint32_t>> merged;
  for (const auto& range : ranges) {
    if (!merged.empty() && range.first <= merged.back().second) {
      // The maximum matters for a range inside the previous one: 0x61000..0x61100 followed by
      // 0x61010..0x61020 must still end at 0x61100. Ranges that merely touch are joined too.
      merged.back().second = std::max(merged.back().second, range.second);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

namespace {

// Links the runtime once for reference and once per tile, and assembles the package around the
// finished tile programs.
std::expected<vez_package::Application, PackageBuildError> assemble(
    std::span<const TileProgram> programs, std::span<const TileProgramData> data,
    std::expected<vez_elf::KernelArtifact, vez_elf::ElfError> runtime, std::uint16_t tile_count) {
  const vez_exchange::Topology card = vez_exchange::Topology::k600();
  // The compile result arrives unopened, so a failed compile becomes an `Elf` error like a failed
  // link and reaches the caller's rebuild as well.
  if (!runtime) return std::unexpected(PackageBuildError::Elf{std::move(runtime.error())});
  auto object = read_kernel_object(*runtime);
  if (!object) return std::unexpected(std::move(object.error()));
  auto objects = vez_elf::parse_objects(std::vector<std::vector<std::uint8_t>>{std::move(*object)});
  if (!objects) return std::unexpected(PackageBuildError::Elf{std::move(objects.error())});

  std::vector<std::string> roots{std::string(runtime_routine::complete), std::string(runtime_routine::worker_barrier)};
  // Generated code is not among the linked objects, so the routines it calls have to be named as
  // roots of the link.
  for (const TileProgram& program : programs) collect_compute_symbols(program.steps, roots);
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());

  const kernel::KernelBuildPlan no_kernels;
  // Index 0 and zero addresses serve for the reference link. Its routine addresses go into the
  // code of every tile, so the links per tile must place those routines at the same addresses; the
  // objects and roots are therefore the same for both.
  auto reference_symbols = runtime_symbols(0, 0, 0);
  if (!reference_symbols) return std::unexpected(std::move(reference_symbols.error()));
  auto reference = link_runtime(*objects, std::move(*reference_symbols), no_kernels, roots);
  if (!reference) return std::unexpected(std::move(reference.error()));
  const RuntimeSymbols symbols(reference->symbols.begin(), reference->symbols.end());
  auto end_of_link = linked_end(reference->segments);
  if (!end_of_link) return std::unexpected(std::move(end_of_link.error()));

  memory::TileMemoryMap map;
  // The linked image, fixed areas, tile data and exchange rows are reserved before any code is
  // placed, so that the search for code space sees what is taken.
  if (auto reserved = reserve_linked_image(map, reference->segments, "linked runtime"); !reserved) {
    return std::unexpected(std::move(reserved.error()));
  }
  if (auto fixed = reserve_fixed_areas(map); !fixed) return std::unexpected(std::move(fixed.error()));
  auto data_ranges = merged_data_ranges(data);
  if (!data_ranges) return std::unexpected(std::move(data_ranges.error()));
  for (const auto& [start, end] : *data_ranges) {
    if (auto reserved = map.reserve("tile-program data", start, end); !reserved) {
      return std::unexpected(PackageBuildError(reserved.error()));
    }
  }
  std::map<std::uint32_t, std::uint32_t> rows;
  for (const TileProgram& program : programs) {
    if (auto collected = collect_exchange_rows(rows, program.steps); !collected) {
      return std::unexpected(std::move(collected.error()));
    }
  }
  for (const auto& [start, end] : rows) {
    if (auto reserved = map.reserve("exchange rows", start, end); !reserved) {
      return std::unexpected(PackageBuildError(reserved.error()));
    }
  }

  // The final address depends on the code size, which is not known yet, so the programs are first
  // emitted at a provisional free address.
  auto probe = next_free_for(map, *end_of_link, 8, "generated tile programs");
  if (!probe) return std::unexpected(std::move(probe.error()));
  auto sized = emit_all(programs, symbols, *probe);
  if (!sized) return std::unexpected(std::move(sized.error()));
  std::uint32_t size = 0;
  // The tiles share one code address, so the longest program sets the room: programs of 400 and
  // 1000 bytes ask for 1000.
  for (const GeneratedProgram& program : *sized) size = std::max(size, static_cast<std::uint32_t>(program.code.size()));
  auto code_address = allocate_tile_code(map, *end_of_link, size);
  if (!code_address) return std::unexpected(std::move(code_address.error()));
  // The first emission served for its sizes alone; the code is made again because its base address
  // may have changed.
  auto generated = emit_all(programs, symbols, *code_address);
  if (!generated) return std::unexpected(std::move(generated.error()));

  // Indexed by physical tile, while a block names its logical one. The table's entries for these
  // tiles must therefore lie below `tile_count`.
  std::vector<std::vector<vez_package::Segment>> shared(tile_count);
  for (const TileProgramData& block : data) {
    shared[card.table()[block.tile]].push_back(
        {block.address, static_cast<std::uint32_t>(block.payload.size()), block.payload, data_segment_flags});
  }
  const TileBuildContext context{*objects, no_kernels, roots, *code_address, 0};
  vez_package::Application application = vez_package::Application::default_();
  application.tiles.reserve(tile_count);
  // The logical index selects the program and the symbols, the physical one the data blocks and
  // the image's label.
  for (std::uint16_t logical = 0; logical < tile_count; ++logical) {
    const std::uint16_t physical = card.table()[logical];
    auto image = build_tile(physical, logical, (*generated)[logical], shared[physical], context);
    if (!image) return std::unexpected(std::move(image.error()));
    application.tiles.push_back(std::move(*image));
  }
  std::sort(application.tiles.begin(), application.tiles.end(),
            [](const auto& a, const auto& b) { return a.physical_tile < b.physical_tile; });
  // The linked code is described once for the whole card, from the reference link, so absolute
  // symbols in it have the values of tile 0.
  if (auto mapped = add_linked_debug_map(application, *reference); !mapped) {
    return std::unexpected(std::move(mapped.error()));
  }
  for (std::uint16_t logical = 0; logical < tile_count; ++logical) {
    if (auto mapped = add_generated_debug_map(application, card.table()[logical], *code_address,
                                              (*generated)[logical]);
        !mapped) {
      return std::unexpected(std::move(mapped.error()));
    }
  }
  application.outputs.push_back({"completion", "u32", {1}, {{0, completion_address, 0, 4}}});
  // Validation comes last, once the tiles, debug entries and completion output are in place.
  if (auto valid = application.validate(); !valid) return std::unexpected(PackageBuildError::Package{valid.error()});
  return application;
}


}  // namespace

std::expected<vez_package::Application, PackageBuildError> build_tile_program_package(
    std::span<const TileProgram> programs, std::span<const TileProgramData> data, const vez_elf::Toolchain& toolchain,
    const std::filesystem::path& runtime_source) {
  const vez_exchange::Topology card = vez_exchange::Topology::k600();
  auto tile_count = vez_base::narrow<std::uint16_t>(card.tile_count());
  if (!tile_count) return std::unexpected(PackageBuildError::Integer{tile_count.error()});
  // The size is compared first, and a mismatch skips the loop. Position must equal tile number
  // because `assemble` indexes the emitted code by logical tile.
  bool in_order = programs.size() == *tile_count;
  for (std::size_t i = 0; in_order && i < programs.size(); ++i) in_order = programs[i].tile == i;
  if (!in_order) return std::unexpected(invalid("finalized tile programs must cover every K600 logical tile in order"));
  for (const TileProgramData& block : data) {
    // `assemble` uses the tile number as an index into the card's table without a further check,
    // so a number out of range has to stop here.
    if (block.tile >= *tile_count || block.payload.empty()) {
      return std::unexpected(invalid("tile-program data has an invalid tile or empty payload"));
    }
  }

  if (auto sdk = toolchain.check_sdk(); !sdk) return std::unexpected(PackageBuildError::Elf{sdk.error()});
  auto built = assemble(programs, data, toolchain.compile(runtime_source, "static_runtime", {}), *tile_count);
  // Covers a failed compile, parse or link, and runs once. The second result replaces the first
  // whether it succeeds or not, so the first error survives in the log alone.
  if (!built && std::holds_alternative<PackageBuildError::Elf>(built.error())) {
    // The cached runtime may pass inspection and still fail to link: built afresh once, it links.
    vez_base::log::warn(log_target, "cached kernel objects failed to link; rebuilding them",
                        {{"error", vez_base::to_display(built.error())}});
    built = assemble(programs, data, toolchain.rebuild(runtime_source, "static_runtime", {}), *tile_count);
  }
  return built;
}

}  // namespace vez_codegen::package
