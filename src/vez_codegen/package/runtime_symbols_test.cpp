/*
 * Pins the whole symbol table of tile 0, then the scaling by eight at a larger index and at the
 * upper edge of the index range.
 */
#include "vez_codegen/package/runtime_symbols.hpp"

#include <gtest/gtest.h>

namespace vez_codegen::package {
namespace {

TEST(RuntimeSymbols, PerTileValuesAndIndexLimits) {
  auto first = runtime_symbols(0, 0x60000, 0x50180).value();
  EXPECT_EQ(first, (std::map<std::string, std::uint32_t>{{"corvane_static_completion", 0x58000},
                                                         {"corvane_static_host_staging", 0x50180},
                                                         {"corvane_static_prng_seed", 8},
                                                         {"corvane_static_program", 0x60000},
                                                         {"corvane_static_worker_stack_base", 0x580E0},
                                                         {"corvane_static_worker_sync_context", 0}}));
  // 1471 * 8 = 11768, and the seed lies one step of 8 further, at the value the next index would
  // get as its context.
  auto last = runtime_symbols(1471, 0, 0).value();
  EXPECT_EQ(last.at("corvane_static_worker_sync_context"), 11768u);
  EXPECT_EQ(last.at("corvane_static_prng_seed"), 11776u);
  // The largest accepted index: 0x1FFFFFFE * 8 + 8 = 0xFFFFFFF8. The two indexes after it fail
  // with different errors.
  EXPECT_EQ(runtime_symbols(0x1FFFFFFE, 0, 0).value().at("corvane_static_prng_seed"), 0xFFFFFFF8u);
  EXPECT_EQ(runtime_symbols(0x1FFFFFFF, 0, 0).error(), invalid("PRNG seed overflow"));
  EXPECT_EQ(runtime_symbols(0x20000000, 0, 0).error(), invalid("tile index overflow"));
}

}  // namespace
}  // namespace vez_codegen::package
