/*
 * Links parsed ELF objects into one flat byte image with load addresses, leaving out sections that
 * nothing reachable refers to. The steps run in a fixed order: collect global definitions, walk
 * relocations from the entry and root symbols, lay the kept sections out over the address regions,
 * copy their bytes, build the name table and patch the relocations in place. A section is
 * identified by object index plus section index, so the readers must keep their order throughout.
 * Placement carries image offsets and addresses from the layout to the steps after it. The first
 * step that fails ends the link with its error.
 */
#include "vez_elf/link.hpp"

#include <elf.h>

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/hash_combine.hpp"
#include "vez_base/log.hpp"
#include "vez_elf/elf_reader.hpp"
#include "vez_elf/relocation.hpp"

namespace vez_elf {
namespace {

constexpr std::string_view target = "vez_elf";
constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();

// Key for one section across the whole link: the object's position in the input span and the
// section's header index in that object. Section indices repeat between objects, so neither number
// is enough alone.
struct SectionRef {
  std::size_t object;
  std::uint32_t section;
  friend bool operator==(const SectionRef&, const SectionRef&) = default;
};

// Mixes both members, since the standard library has no hash for this struct. It must stay
// consistent with the member-wise equality: equal keys hash alike.
struct SectionRefHash {
  std::size_t operator()(const SectionRef& ref) const {
    std::size_t seed = std::hash<std::size_t>{}(ref.object);
    vez_base::hash_combine(seed, ref.section);
    return seed;
  }
};

// The image offset and the address are separate because they drift apart: moving to another region
// makes the address jump while the offset simply continues.
struct PlacedSection {
  std::size_t object;
  std::uint32_t section;
  std::uint64_t image_offset;
  std::uint64_t size;
  std::uint32_t address;
};

// The placed sections with a per-object index, so relocation passes need not search.
class Placement {
 public:
  // Sizes each object's index from its section header count, with every slot starting as unplaced.
  // A section passed to `add` must lie within those bounds.
  explicit Placement(std::span<const ElfReader> objects) : index_(objects.size()) {
    for (std::size_t o = 0; o < objects.size(); ++o) index_[o].assign(objects[o].sections().size(), none);
  }
  // The index takes the position the new element is about to get, so it must be written before the
  // push.
  void add(const PlacedSection& placed) {
    index_[placed.object][placed.section] = sections_.size();
    sections_.push_back(placed);
  }
  // Returns null both for an index beyond the header table and for a section that was not placed;
  // the object index is not checked. The pointer goes into a vector, so a later `add` may
  // invalidate it.
  const PlacedSection* find(std::size_t object, std::uint32_t section) const {
    if (section >= index_[object].size() || index_[object][section] == none) return nullptr;
    return &sections_[index_[object][section]];
  }
  // The same lookup for callers to whom an unplaced section is an error, not something to skip.
  std::expected<const PlacedSection*, ElfError> placement(std::size_t object, std::uint32_t section) const {
    if (const PlacedSection* placed = find(object, section)) return placed;
    return std::unexpected(ElfError::link("symbol refers to discarded section"));
  }
  // In the order of placement, which is also rising image offset; `merge_segments` depends on that
  // order because it compares neighbours only.
  const std::vector<PlacedSection>& sections() const { return sections_; }

 private:
  // Zero is the valid position of the first placed section, so the largest value marks an empty
  // slot.
  static constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
  std::vector<std::vector<std::size_t>> index_;
  std::vector<PlacedSection> sections_;
};

using Regions = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Returns `std::unexpected` itself, which converts to whatever `std::expected` the calling
// function returns.
std::unexpected<ElfError> fail(std::string message) { return std::unexpected(ElfError::link(std::move(message))); }

// Maps each global name to the section defining it. This runs before unreachable sections are
// dropped, so two global definitions of one name fail the link even if neither section would be
// kept.
std::expected<std::unordered_map<std::string, SectionRef>, ElfError> global_definitions(
    std::span<const ElfReader> objects) {
  std::unordered_map<std::string, SectionRef> globals;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const auto& symbols = objects[o].symbols();
    // Index 0 is the null symbol, so the scan starts at 1.
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      const ElfSymbol& symbol = symbols[i];
      if (!symbol.is_definition() || !symbol.is_global() || symbol.section == 0 || !symbol.name) continue;
      if (!globals.emplace(*symbol.name, SectionRef{o, symbol.section}).second) {
        return fail(vez_base::format("duplicate symbol {}", *symbol.name));
      }
    }
  }
  return globals;
}

// Depth-first walk with an explicit work list: a section is kept when the entry, a root or a
// relocation of a kept section leads to it. The entry and the roots must be global definitions
// with a section; a name that is missing there fails at once.
std::expected<std::unordered_set<SectionRef, SectionRefHash>, ElfError> reachable_sections(
    std::span<const ElfReader> objects, const std::unordered_map<std::string, SectionRef>& globals,
    const LinkOptions& options) {
  std::vector<SectionRef> work;
  auto push_root = [&](const std::string& name) -> std::expected<void, ElfError> {
    auto found = globals.find(name);
    if (found == globals.end()) return fail(vez_base::format("missing retained symbol {}", name));
    work.push_back(found->second);
    return {};
  };
  if (auto pushed = push_root(options.entry); !pushed) return std::unexpected(pushed.error());
  for (const std::string& root : options.roots) {
    if (auto pushed = push_root(root); !pushed) return std::unexpected(pushed.error());
  }
  std::unordered_set<SectionRef, SectionRefHash> visited;
  while (!work.empty()) {
    const SectionRef ref = work.back();
    work.pop_back();
    // A section may be queued many times; only its first visit expands it, which also ends cycles
    // of sections that refer to each other.
    if (!visited.insert(ref).second) continue;
    const ElfReader& object = objects[ref.object];
    if (!object.has_relocations(ref.section)) continue;
    auto relocations = object.relocations(ref.section);
    if (!relocations) return std::unexpected(relocations.error());
    for (const ElfRelocation& r : *relocations) {
      if (r.symbol == 0) continue;
      auto symbol = object.symbol(r.symbol);
      if (!symbol) return std::unexpected(symbol.error());
      // A symbol with a section in its own object is followed directly, without its name, so local
      // symbols and unnamed section symbols work.
      if ((*symbol)->section != 0) {
        work.push_back(SectionRef{ref.object, (*symbol)->section});
        continue;
      }
      if (!(*symbol)->name) return std::unexpected(ElfError::object("symbol name cannot be read"));
      // A name without a global definition is no error yet: it may be supplied by an absolute
      // symbol, and `relocation_target` reports it if it is still unresolved.
      if (auto found = globals.find(*(*symbol)->name); found != globals.end()) work.push_back(found->second);
    }
  }
  return visited;
}

// Without regions, one region runs from the relocation base to 0xFFFFFFFF. Ends are exclusive, and
// an empty or reversed region is rejected. Sorting lets `place_sections` move through them by
// rising start address.
std::expected<Regions, ElfError> sorted_regions(const LinkOptions& options) {
  Regions regions = options.regions;
  if (regions.empty()) regions.emplace_back(options.relocation_base, 0xFFFFFFFF);
  std::sort(regions.begin(), regions.end());
  for (const auto& [start, end] : regions) {
    if (start >= end) return fail("invalid executable region");
  }
  return regions;
}

// Stored sections need SHF_ALLOC, and thread-local ones are refused unless executable. SHT_NOBITS
// sections are accepted without looking at SHF_ALLOC, but never when thread-local.
bool is_placed_kind(const ElfSection& section) {
  if (section.type == SHT_PROGBITS) {
    return (section.flags & SHF_ALLOC) != 0 && !((section.flags & SHF_TLS) != 0 && (section.flags & SHF_EXECINSTR) == 0);
  }
  return section.type == SHT_NOBITS && (section.flags & SHF_TLS) == 0;
}

// The alignment must be a non-zero power of two, or the mask is meaningless. For example, 0x1001
// with alignment 16 becomes 0x1010, and 0x1010 stays as it is.
std::uint64_t round_up(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);  // value < 2^32 and alignment <= 2^63: no wrap
}

struct Layout {
  Placement placement;
  std::uint64_t image_length = 0;
};

// Walks objects in input order and sections in header order, using the kept set for lookups only,
// so the layout does not depend on hash order. Empty sections get no place, and a relocation
// against a symbol in one fails later as a reference to a discarded section.
std::expected<Layout, ElfError> place_sections(std::span<const ElfReader> objects,
                                               const std::unordered_set<SectionRef, SectionRefHash>& kept,
                                               const Regions& regions) {
  Layout layout{Placement(objects)};
  std::uint32_t cursor = regions.front().first;
  std::size_t current = 0;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const auto& sections = objects[o].sections();
    for (std::uint32_t s = 1; s < sections.size(); ++s) {
      const ElfSection& section = sections[s];
      if (!kept.contains(SectionRef{o, s}) || !is_placed_kind(section) || section.size == 0) continue;
      const std::uint64_t alignment = section.addralign == 0 ? 1 : section.addralign;
      if ((alignment & (alignment - 1)) != 0) return fail("non-power-of-two section alignment");
      std::uint64_t candidate = round_up(std::max(cursor, regions[current].first), alignment);
      // The size is bounded before it is added to the candidate address; with both at most 32
      // bits, the sum in the loop below cannot wrap.
      if (section.size > u32_max) {
        return fail(candidate <= u32_max ? "section size exceeds address space" : "aligned address overflow");
      }
      if (candidate > u32_max) return fail("aligned address overflow");
      std::size_t region = current;
      // A section may end exactly at the region's end but is never split. With regions 0x100 to
      // 0x200 and 0x400 to 0x800 and the cursor at 0x1F0, a section of 0x20 bytes aligned to 16
      // would end at 0x210, so it goes to 0x400.
      while (candidate + section.size > regions[region].second) {
        if (region + 1 == regions.size()) {
          std::uint32_t total = 0;
          for (const auto& [start, end] : regions) total += end - start;
          return fail(vez_base::format(
              "retained section {} ({} bytes, alignment {}) cannot fit executable regions {} ({} bytes total, {} "
              "image bytes already placed)",
              section.name.value_or("?"), section.size, alignment, vez_base::to_debug(regions), total,
              layout.image_length));
        }
        ++region;
        candidate = round_up(regions[region].first, alignment);
        if (candidate > u32_max) return fail("aligned address overflow");
      }
      // Alignment padding inside a region is stored in the image: after 6 bytes at 0x100, a
      // section aligned to 4 goes to 0x108 with 2 padding bytes and offset 8 if the first had
      // offset 0. A jump to another region stores nothing, so the bytes follow on directly.
      if (region == current) {
        auto with_gap = vez_base::checked_add(layout.image_length, candidate - cursor);
        if (!with_gap) return fail("image size overflow");
        layout.image_length = *with_gap;
      }
      layout.placement.add(PlacedSection{o, s, layout.image_length, section.size, static_cast<std::uint32_t>(candidate)});
      auto grown = vez_base::checked_add(layout.image_length, section.size);
      if (!grown) return fail("image size overflow");
      layout.image_length = *grown;
      // The region only moves forward, so space left at the end of an earlier one is not offered
      // to later, smaller sections.
      current = region;
      // Fits in 32 bits, because the loop above ensured that the sum does not exceed the region's
      // end.
      cursor = static_cast<std::uint32_t>(candidate + section.size);
    }
  }
  return layout;
}

std::expected<std::vector<std::uint8_t>, ElfError> build_image(std::span<const ElfReader> objects,
                                                               const Layout& layout) {
  // Every section's bytes are checked before the image is allocated, so a malformed object cannot
  // make the link reserve memory that it then throws away.
  std::vector<std::span<const std::uint8_t>> data(layout.placement.sections().size());
  for (std::size_t i = 0; i < data.size(); ++i) {
    const PlacedSection& placed = layout.placement.sections()[i];
    const ElfReader& object = objects[placed.object];
    // Such a section has a size but no stored bytes, so the size comparison below would reject it.
    // Its span stays empty and the copy loop writes nothing for it.
    if (object.sections()[placed.section].type == SHT_NOBITS) continue;
    auto bytes = object.section_data(placed.section);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() != placed.size) return fail("section data size mismatch");
    data[i] = *bytes;
  }
  // The zero fill supplies the content of SHT_NOBITS sections and of alignment padding.
  std::vector<std::uint8_t> image(layout.image_length, 0);
  for (std::size_t i = 0; i < data.size(); ++i) {
    std::copy(data[i].begin(), data[i].end(), image.begin() + layout.placement.sections()[i].image_offset);
  }
  return image;
}

// Gives final addresses to named definitions in placed sections and to global absolute symbols.
// Unlike `global_definitions`, it also takes local definitions, so a repeated name fails here
// whatever its binding.
std::expected<std::map<std::string, std::uint32_t>, ElfError> symbol_table(std::span<const ElfReader> objects,
                                                                           const Placement& placement,
                                                                           const LinkOptions& options) {
  std::map<std::string, std::uint32_t> table;
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const auto& symbols = objects[o].symbols();
    for (std::size_t i = 1; i < symbols.size(); ++i) {
      const ElfSymbol& symbol = symbols[i];
      const bool absolute = symbol.is_absolute();
      if (!absolute && !symbol.is_definition()) continue;
      if (!symbol.name || symbol.name->empty()) continue;
      std::uint32_t address = 0;
      if (absolute) {
        if (!symbol.is_global()) continue;
        if (symbol.value > u32_max) return fail("absolute symbol value overflow");
        address = static_cast<std::uint32_t>(symbol.value);
      } else {
        if (symbol.section == 0) continue;
        const PlacedSection* placed = placement.find(o, symbol.section);
        // The section was dropped or is of a kind that gets no address, so its symbols are left
        // out instead of failing the link.
        if (placed == nullptr) continue;
        const std::uint64_t sum = std::uint64_t{placed->address} + (symbol.value & u32_max);
        if (sum > u32_max) return fail("symbol address overflow");
        address = static_cast<std::uint32_t>(sum);
      }
      if (!table.emplace(*symbol.name, address).second) {
        return fail(vez_base::format("duplicate symbol {}", *symbol.name));
      }
    }
  }
  // Caller-supplied values replace those from the objects. This reaches references that are
  // resolved by name, and the entry address, but not a relocation whose symbol is defined in its
  // own object.
  for (const auto& [name, value] : options.absolute_symbols) table.insert_or_assign(name, value);
  return table;
}

// Finds the value a relocation refers to, before the addend. Only undefined symbols go through the
// name table; a symbol defined in this object uses its own value or its section's address, so a
// definition of the same name elsewhere cannot capture it.
std::expected<std::uint64_t, ElfError> relocation_target(const ElfReader& object, std::size_t o,
                                                         const ElfRelocation& r, const Placement& placement,
                                                         const std::map<std::string, std::uint32_t>& table) {
  if (r.symbol == 0) return fail("unsupported relocation target Absolute");
  auto found = object.symbol(r.symbol);
  if (!found) return std::unexpected(found.error());
  const ElfSymbol& symbol = **found;
  if (symbol.is_undefined()) {
    if (!symbol.name) return std::unexpected(ElfError::object("symbol name cannot be read"));
    auto entry = table.find(*symbol.name);
    if (entry == table.end()) return fail(vez_base::format("undefined symbol {}", *symbol.name));
    return entry->second;
  }
  if (symbol.is_absolute()) return symbol.value;
  if (symbol.section != 0) {
    auto placed = placement.placement(o, symbol.section);
    if (!placed) return std::unexpected(placed.error());
    return std::uint64_t{(*placed)->address} + symbol.value;
  }
  return fail("relocation symbol has no section");
}

// Patches the finished image, so it needs the copied bytes and the complete name table.
// Relocations of sections that were not placed are skipped, and their unresolved names therefore
// do not fail the link.
std::expected<void, ElfError> apply_relocations(std::span<const ElfReader> objects, const Placement& placement,
                                                const std::map<std::string, std::uint32_t>& table,
                                                std::vector<std::uint8_t>& image, std::uint32_t base) {
  for (std::size_t o = 0; o < objects.size(); ++o) {
    const ElfReader& object = objects[o];
    for (std::uint32_t s = 1; s < object.sections().size(); ++s) {
      const PlacedSection* placed = placement.find(o, s);
      if (placed == nullptr || !object.has_relocations(s)) continue;
      auto relocations = object.relocations(s);
      if (!relocations) return std::unexpected(relocations.error());
      for (const ElfRelocation& r : *relocations) {
        auto target_value = relocation_target(object, o, r, placement, table);
        if (!target_value) return std::unexpected(target_value.error());
        std::int64_t value = 0;
        // The addend is signed: target 0x1000 with addend -0x10 gives 0xFF0, while target 8 with
        // the same addend gives -8 and is refused below.
        if (__builtin_add_overflow(static_cast<std::int64_t>(*target_value), r.addend, &value)) {
          return fail("relocation value overflow");
        }
        if (value < 0) return fail("negative relocation value");
        // A relocation's offset counts from the start of its section, so offset 4 in a section at
        // image offset 0x20 patches the image at 0x24.
        auto position = vez_base::checked_add(r.offset, placed->image_offset);
        if (!position) return fail("relocation offset overflow");
        auto applied = apply_relocation(image, *position, r.type, static_cast<std::uint64_t>(value), base);
        if (!applied) return std::unexpected(applied.error());
      }
    }
  }
  return {};
}

// Joins neighbours that continue each other in both address and image offset. Padding breaks a
// run: 6 bytes at 0x100 followed by a section at 0x108 give two segments, and the 2 padding bytes
// belong to neither. A change of region breaks it too, unless the new address happens to continue
// the old one.
std::vector<LinkedSegment> merge_segments(const Placement& placement) {
  std::vector<LinkedSegment> segments;
  for (const PlacedSection& placed : placement.sections()) {
    if (!segments.empty()) {
      LinkedSegment& last = segments.back();
      if (static_cast<std::uint32_t>(last.address + static_cast<std::uint32_t>(last.size)) == placed.address &&
          last.offset + last.size == placed.image_offset) {
        last.size += placed.size;
        continue;
      }
    }
    segments.push_back(LinkedSegment{placed.image_offset, placed.size, placed.address});
  }
  return segments;
}

}  // namespace

// Keeps the input order, so a reader's index is also its object's index, and stops at the first
// object that does not parse.
std::expected<std::vector<ElfReader>, ElfError> parse_objects(std::span<const std::vector<std::uint8_t>> objects) {
  std::vector<ElfReader> readers;
  readers.reserve(objects.size());
  for (const auto& bytes : objects) {
    auto reader = ElfReader::parse(bytes);
    if (!reader) return std::unexpected(reader.error());
    readers.push_back(std::move(*reader));
  }
  return readers;
}

std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options) {
  auto readers = parse_objects(objects);
  if (!readers) return std::unexpected(readers.error());
  return link(std::span<const ElfReader>(*readers), options);
}

// Both overloads end here; callers that already hold parsed readers can use this one and avoid
// parsing twice.
std::expected<LinkedImage, ElfError> link(std::span<const ElfReader> readers, const LinkOptions& options) {
  namespace log = vez_base::log;
  // The guard spares the formatting of the fields when debug logging is off.
  if (log::enabled(log::Level::debug, target)) {
    log::debug(target, "linking tile image",
               {{"objects", readers.size()},
                {"relocation_base", vez_base::format("0x{:x}", options.relocation_base)},
                {"regions", vez_base::to_debug(options.regions)},
                {"entry", options.entry}});
  }
  auto globals = global_definitions(readers);
  if (!globals) return std::unexpected(globals.error());
  auto kept = reachable_sections(readers, *globals, options);
  if (!kept) return std::unexpected(kept.error());
  log::debug(target, "retained reachable sections", {{"sections", kept->size()}});

  auto regions = sorted_regions(options);
  if (!regions) return std::unexpected(regions.error());
  auto layout = place_sections(readers, *kept, *regions);
  if (!layout) return std::unexpected(layout.error());
  auto image = build_image(readers, *layout);
  if (!image) return std::unexpected(image.error());

  auto symbols = symbol_table(readers, layout->placement, options);
  if (!symbols) return std::unexpected(symbols.error());
  if (log::enabled(log::Level::debug, target)) {
    log::debug(target, "resolved linked symbols", {{"symbols", vez_base::to_debug(*symbols)}});
  }

  if (auto applied = apply_relocations(readers, layout->placement, *symbols, *image, options.relocation_base);
      !applied) {
    return std::unexpected(applied.error());
  }

  // Being a global definition was enough for the reachability walk, but the name is missing here
  // if its section is empty or of a kind that is not placed. The address found may also come from
  // the caller's absolute symbols.
  auto entry = symbols->find(options.entry);
  if (entry == symbols->end()) return fail(vez_base::format("missing entry symbol {}", options.entry));

  LinkedImage linked;
  linked.entry = entry->second;
  linked.segments = merge_segments(layout->placement);
  linked.image = std::move(*image);
  linked.symbols = std::move(*symbols);
  linked.relocation_base = options.relocation_base;
  if (log::enabled(log::Level::debug, target)) {
    log::debug(target, "tile image linked",
               {{"bytes", linked.image.size()},
                {"symbols", linked.symbols.size()},
                {"entry", vez_base::format("0x{:x}", linked.entry)}});
  }
  return linked;
}

void debug_fmt(std::string& out, const LinkedSegment& segment) {
  vez_base::debug_record(out, "LinkedSegment", "offset", segment.offset, "size", segment.size, "address",
                         segment.address);
}

}  // namespace vez_elf
