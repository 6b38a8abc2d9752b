// A small static linker for device objects: keeps the sections that the entry and the roots
// reach, places them first-fit into the executable regions, resolves symbols, applies the
// relocations and merges back-to-back sections into segments.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vez_elf/elf_error.hpp"
#include "vez_elf/elf_reader.hpp"

namespace vez_elf {

struct LinkOptions {
  // (start, end) tile addresses, end exclusive. Empty: the one region (relocation_base, 0xFFFFFFFF).
  std::vector<std::pair<std::uint32_t, std::uint32_t>> regions;
  std::string entry;
  // Further symbols whose sections the link keeps.
  std::vector<std::string> roots;
  // Symbols the caller defines; they replace object symbols of the same name.
  std::map<std::string, std::uint32_t> absolute_symbols;
  std::uint32_t relocation_base = 0;
};

struct LinkedSegment {
  std::uint64_t offset = 0;  // into LinkedImage::image
  std::uint64_t size = 0;
  std::uint32_t address = 0;
  friend bool operator==(const LinkedSegment&, const LinkedSegment&) = default;
};

struct LinkedImage {
  std::vector<std::uint8_t> image;
  std::vector<LinkedSegment> segments;  // in placement order
  std::map<std::string, std::uint32_t> symbols;
  std::uint32_t relocation_base = 0;
  std::uint32_t entry = 0;
  friend bool operator==(const LinkedImage&, const LinkedImage&) = default;
};

// Each object is one whole relocatable ELF file; their order decides placement. Pure apart from
// its DEBUG log events, so links may run on several threads at once.
std::expected<LinkedImage, ElfError> link(std::span<const std::vector<std::uint8_t>> objects,
                                          const LinkOptions& options);

// The same with objects parsed beforehand: a build links the same objects once per tile, and
// parsing them is most of a link's work. The readers are only read, so links on several threads
// may share them.
std::expected<LinkedImage, ElfError> link(std::span<const ElfReader> objects, const LinkOptions& options);

// Parses each object for `link`, in order; the first object that does not parse is the error.
std::expected<std::vector<ElfReader>, ElfError> parse_objects(std::span<const std::vector<std::uint8_t>> objects);

void debug_fmt(std::string& out, const LinkedSegment& segment);

}  // namespace vez_elf
