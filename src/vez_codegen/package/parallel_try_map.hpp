// The package builder's per-tile work on worker threads: results in item order, and the error of
// the lowest failing item whichever failed first in time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "vez_base/parallel_indices.hpp"

#include <sched.h>

namespace vez_codegen::package {

inline constexpr std::size_t max_tile_workers = 32;

// The processors this process may run on, or none when the platform cannot say.
inline std::optional<std::size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<std::size_t>(count);
}

// How many threads `items` are worked on; `processors` is the available processor count, absent
// when unknown (then one thread).
inline std::size_t tile_workers(std::size_t items, std::optional<std::size_t> processors) {
  return std::min({processors.value_or(1), items, max_tile_workers});
}

// Calls f(position, tile) for every item; f returns std::expected<R, E> and must be safe to call
// on several threads at once. Every item is processed even when an early one fails. A worker
// that throws ends the call by rethrowing on the calling thread once all workers have ended.
// Items are handed out one at a time on the process's worker pool, not in fixed chunks: tiles
// differ in cost by far more than a chunk's share, so fixed chunks left most workers idle while
// the heaviest chunk finished.
template <class F>
auto parallel_try_map(std::span<const std::uint16_t> items, F&& f,
                      std::optional<std::size_t> processors = available_processors())
    -> std::expected<std::vector<typename std::invoke_result_t<F&, std::size_t, std::uint16_t>::value_type>,
                     typename std::invoke_result_t<F&, std::size_t, std::uint16_t>::error_type> {
  using Result = std::invoke_result_t<F&, std::size_t, std::uint16_t>;
  using Value = typename Result::value_type;
  std::vector<std::optional<Result>> results(items.size());
  vez_base::parallel_indices(items.size(), tile_workers(items.size(), processors), [&](std::size_t, std::size_t position) {
    results[position].emplace(f(position, items[position]));
  });
  std::vector<Value> output;
  output.reserve(items.size());
  for (std::optional<Result>& result : results) {
    if (!*result) return std::unexpected(std::move(result->error()));
    output.push_back(std::move(**result));
  }
  return output;
}

}  // namespace vez_codegen::package
