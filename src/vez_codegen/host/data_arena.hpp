// One tile's free data memory, from which its host exchange data words and run-table entries are
// allocated.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "vez_codegen/host/host_plan.hpp"
#include "vez_codegen/package/package_build_error.hpp"

namespace vez_codegen::host {

class DataArena {
 public:
  explicit DataArena(std::vector<DataRange> ranges);

  // Best fit at 4-byte alignment: the range that leaves the least slack behind the allocation,
  // then the lowest address; on a full tie the earlier range.
  std::expected<std::uint32_t, package::PackageBuildError> allocate(std::uint32_t size);

  // In the order given, then sorted by (start, end) from the first allocation on.
  const std::vector<DataRange>& ranges() const { return ranges_; }

 private:
  std::vector<DataRange> ranges_;
};

}  // namespace vez_codegen::host
