/*
 * Turns one tile's generated program into a loadable image, and gives the package builder the
 * measurements and debug entries that go with it. `build_tile` derives the tile's symbols, links
 * the shared objects against them, then writes the segments in a fixed order: jump stub, linked
 * code, exchange rows by address, shared segments, generated code, runtime state. The other link
 * functions work on a finished link: its end and its reservations bound where generated code may
 * go, and its segments and symbols feed the debug map.
 */
#include "vez_codegen/package/tile_image_assembly.hpp"

#include <algorithm>

#include "vez_base/checked.hpp"
#include "vez_codegen/host/words.hpp"
#include "vez_codegen/package/runtime_symbols.hpp"

namespace vez_codegen::package {
namespace {

// The stub sets m0 to the entry with a 20-bit immediate and jumps through it.
constexpr std::uint32_t set_m0_word = 0x19000000;
constexpr std::uint32_t jump_m0_word = 0x43000000;
// One past the largest 20-bit value. A larger entry would change bits above the immediate:
// 0x100000 or-ed into `set_m0_word` gives 0x19100000, no longer the same instruction word with an
// operand.
constexpr std::uint32_t stub_operand_limit = 0x100000;

// A size beyond 32 bits becomes an `Integer` error instead of being cut short, so callers copy,
// reserve and record the same length.
std::expected<std::uint32_t, PackageBuildError> segment_size(const vez_elf::LinkedSegment& segment) {
  auto size = vez_base::narrow<std::uint32_t>(segment.size);
  if (!size) return std::unexpected(PackageBuildError::Integer{size.error()});
  return *size;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, PackageBuildError> read_kernel_object(const vez_elf::KernelArtifact& artifact) {
  auto bytes = artifact.read_object();
  if (bytes) return std::move(*bytes);
  // The split matters to `build_tile_program_package`, which rebuilds the runtime after an `Elf`
  // error but returns an `Io` error at once.
  if (const auto* io = std::get_if<vez_elf::ElfError::Io>(&bytes.error().variant)) {
    return std::unexpected(PackageBuildError::Io{io->code});
  }
  return std::unexpected(PackageBuildError::Elf{std::move(bytes.error())});
}

std::expected<vez_elf::LinkedImage, PackageBuildError> link_runtime(std::span<const vez_elf::ElfReader> objects,
                                                                    std::map<std::string, std::uint32_t> symbols,
                                                                    const kernel::KernelBuildPlan& kernel_plan,
                                                                    std::span<const std::string> link_roots) {
  vez_elf::LinkOptions options;
  // The first region starts where the 8-byte stub at 0x4C010 ends. The gap between the two holds
  // the completion word at 0x58000 and the worker stack base at 0x580E0, so linked code must stay
  // out of it.
  options.regions = {{0x4C018, 0x50000}, {0x5C000, 0x80000}};
  options.entry = "corvane_static_start";
  options.roots.assign(link_roots.begin(), link_roots.end());
  for (std::string& symbol : kernel_plan.retained_symbols()) options.roots.push_back(std::move(symbol));
  options.absolute_symbols = std::move(symbols);
  options.relocation_base = relocation_base;
  auto linked = vez_elf::link(objects, options);
  if (!linked) return std::unexpected(PackageBuildError::Elf{std::move(linked.error())});
  return std::move(*linked);
}

// Links anew for this tile because its symbols carry values scaled from `tile_index`;
// `physical_tile` just labels the image. Swapping the two would give the tile another tile's
// context and seed.
std::expected<vez_package::TileImage, PackageBuildError> build_tile(std::uint32_t physical_tile,
                                                                    std::uint32_t tile_index,
                                                                    const GeneratedProgram& generated,
                                                                    std::span<const vez_package::Segment> shared,
                                                                    const TileBuildContext& context) {
  auto symbols = runtime_symbols(tile_index, context.code_address, context.host_staging_address);
  if (!symbols) return std::unexpected(std::move(symbols.error()));
  auto linked = link_runtime(context.objects, std::move(*symbols), context.kernel_plan, context.link_roots);
  if (!linked) return std::unexpected(std::move(linked.error()));
  // Checked before the stub is encoded, since the entry is or-ed into the instruction without a
  // mask.
  if (linked->entry >= stub_operand_limit) {
    return std::unexpected(PackageBuildError::Exchange{vez_exchange::ExchangeError::Schedule{"setzi operand"}});
  }

  // Ordered by address, so the row segments come out ascending whatever order the program lists
  // them in. The map points into `generated.rows`, which must stay unchanged until the segments
  // are written.
  std::map<std::uint32_t, const PlacedExchangeRow*> rows;
  for (const PlacedExchangeRow& row : generated.rows) {
    if (!rows.emplace(row.address, &row).second) {
      return std::unexpected(invalid("duplicate exchange-row address in one tile program"));
    }
  }

  vez_package::TileImage image;
  image.physical_tile = physical_tile;
  image.entry_address = jump_stub_address;
  image.reserved = 0;
  image.completion_address = completion_address;
  auto& segments = image.segments;
  // The 2 and the 1 stand for the stub, the generated code and the runtime state, which are added
  // whatever the other counts are.
  segments.reserve(2 + linked->segments.size() + rows.size() + shared.size() + 1);
  const std::uint32_t stub[] = {set_m0_word | linked->entry, jump_m0_word};
  segments.push_back({jump_stub_address, 8, host::words(stub), code_segment_flags});
  for (const vez_elf::LinkedSegment& segment : linked->segments) {
    auto size = segment_size(segment);
    if (!size) return std::unexpected(std::move(size.error()));
    // `offset` locates the segment in the linked image's bytes, while `address` is where it goes
    // in tile memory; the two are independent.
    const auto first = linked->image.begin() + static_cast<std::ptrdiff_t>(segment.offset);
    segments.push_back({segment.address, *size, std::vector<std::uint8_t>(first, first + *size), code_segment_flags});
  }
  for (const auto& [address, row] : rows) {
    std::vector<std::uint8_t> bytes = host::words(row->words);
    const auto size = static_cast<std::uint32_t>(bytes.size());
    segments.push_back({address, size, std::move(bytes), code_segment_flags});
  }
  segments.insert(segments.end(), shared.begin(), shared.end());
  segments.push_back({context.code_address, static_cast<std::uint32_t>(generated.code.size()), generated.code,
                      code_segment_flags});
  // The segment spans 0x58000 to 0x586E0, which takes in the worker stack base, but carries bytes
  // for its first word alone: the completion word starts at zero.
  segments.push_back({completion_address, runtime_state_size, std::vector<std::uint8_t>(4, 0), data_segment_flags});
  return image;
}

// Takes the maximum over the segments, so their order does not matter. The end is exclusive: 0x40
// bytes at 0x5C000 give 0x5C040. An empty list and a range past 32 bits share one error.
std::expected<std::uint32_t, PackageBuildError> linked_end(std::span<const vez_elf::LinkedSegment> segments) {
  if (segments.empty()) return std::unexpected(invalid("linked runtime has no valid segments"));
  std::uint32_t end = 0;
  for (const vez_elf::LinkedSegment& segment : segments) {
    auto size = vez_base::narrow<std::uint32_t>(segment.size);
    auto segment_end = size ? vez_base::checked_add<std::uint32_t>(segment.address, *size) : std::nullopt;
    if (!segment_end) return std::unexpected(invalid("linked runtime has no valid segments"));
    end = std::max(end, *segment_end);
  }
  return end;
}

// Stops at the first segment that cannot be reserved and does not undo the ones before it, so a
// map that saw a failure should be dropped.
std::expected<void, PackageBuildError> reserve_linked_image(memory::TileMemoryMap& map,
                                                            std::span<const vez_elf::LinkedSegment> segments,
                                                            const std::string& label) {
  for (const vez_elf::LinkedSegment& segment : segments) {
    auto size = segment_size(segment);
    if (!size) return std::unexpected(std::move(size.error()));
    auto end = vez_base::checked_add<std::uint32_t>(segment.address, *size);
    if (!end) return std::unexpected(invalid("linked runtime segment range overflow"));
    if (auto reserved = map.reserve(label, segment.address, *end); !reserved) {
      return std::unexpected(PackageBuildError(reserved.error()));
    }
  }
  return {};
}

std::expected<void, PackageBuildError> add_linked_debug_map(vez_package::Application& application,
                                                            const vez_elf::LinkedImage& linked) {
  for (const vez_elf::LinkedSegment& segment : linked.segments) {
    auto size = segment_size(segment);
    if (!size) return std::unexpected(std::move(size.error()));
    application.debug_regions.push_back({"linked executable", vez_package::every_tile, segment.address, *size});
  }
  for (const auto& [name, value] : linked.symbols) {
    const bool inside = std::any_of(linked.segments.begin(), linked.segments.end(), [&](const auto& segment) {
      // The loop above has already returned an error for a size beyond 32 bits, so this cast keeps
      // the value.
      const auto size = static_cast<std::uint32_t>(segment.size);
      // The end is exclusive, which drops a symbol that marks the end of a segment, as well as
      // absolute symbols outside the linked code. Saturating keeps a segment that reaches the top
      // of the address space from wrapping to a small end and losing its symbols.
      return segment.address <= value && value < vez_base::saturating_add<std::uint32_t>(segment.address, size);
    });
    if (inside) application.debug_symbols.push_back({name, value});
  }
  std::sort(application.debug_symbols.begin(), application.debug_symbols.end(),
            [](const auto& a, const auto& b) { return a.address < b.address; });
  return {};
}

std::expected<void, PackageBuildError> add_generated_debug_map(vez_package::Application& application,
                                                               std::uint32_t physical_tile, std::uint32_t code_address,
                                                               const GeneratedProgram& generated) {
  // Empty code and empty rows are left out, so no debug region has zero length.
  if (!generated.code.empty()) {
    auto size = vez_base::narrow<std::uint32_t>(generated.code.size());
    if (!size) return std::unexpected(PackageBuildError::Integer{size.error()});
    application.debug_regions.push_back({"generated tile program", physical_tile, code_address, *size});
  }
  for (const PlacedExchangeRow& row : generated.rows) {
    if (row.words.empty()) continue;
    auto count = vez_base::narrow<std::uint32_t>(row.words.size());
    if (!count) return std::unexpected(PackageBuildError::Integer{count.error()});
    // 0x3FFFFFFF words make 0xFFFFFFFC bytes, the largest whole-word size in 32 bits; one word
    // more would wrap the product below to 0.
    if (*count > 0x3FFFFFFF) return std::unexpected(invalid("exchange debug range overflow"));
    application.debug_regions.push_back({"exchange row", physical_tile, row.address, *count * 4});
  }
  return {};
}

}  // namespace vez_codegen::package
