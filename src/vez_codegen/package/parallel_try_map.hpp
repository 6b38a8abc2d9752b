// The package builder's per-tile work on worker threads: results in item order, and the error of
// the lowest failing item whichever failed first in time.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <optional>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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
// Items are handed out one at a time, not in fixed chunks: tiles differ in cost by far more than
// a chunk's share, so fixed chunks left most workers idle while the heaviest chunk finished.
// The workers are threads of the call's own, not the shared pool's: the results outlive the call,
// and made on threads that end here they lie together in heaps of their own, which give whole
// stretches back once the build is freed. Strewn among the pool threads' other blocks, they left
// thousands of scattered free pieces, each handed back on its own while the card ran.
template <class F>
auto parallel_try_map(std::span<const std::uint16_t> items, F&& f,
                      std::optional<std::size_t> processors = available_processors())
    -> std::expected<std::vector<typename std::invoke_result_t<F&, std::size_t, std::uint16_t>::value_type>,
                     typename std::invoke_result_t<F&, std::size_t, std::uint16_t>::error_type> {
  using Result = std::invoke_result_t<F&, std::size_t, std::uint16_t>;
  using Value = typename Result::value_type;
  const std::size_t workers = tile_workers(items.size(), processors);
  std::vector<std::optional<Result>> results(items.size());
  std::vector<std::exception_ptr> failures(workers);
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      threads.emplace_back([&, w] {
        try {
          for (std::size_t position = next++; position < items.size(); position = next++) {
            results[position].emplace(f(position, items[position]));
          }
        } catch (...) {
          failures[w] = std::current_exception();
          next = items.size();
        }
      });
    }
  }
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  std::vector<Value> output;
  output.reserve(items.size());
  for (std::optional<Result>& result : results) {
    if (!*result) return std::unexpected(std::move(result->error()));
    output.push_back(std::move(**result));
  }
  return output;
}

}  // namespace vez_codegen::package
