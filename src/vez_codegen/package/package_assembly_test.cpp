/*
 * Pins the exact list of link roots, order included, as one low program gains an exchange phase,
 * then a repeat run and an output, with the boolean argument both off and on.
 */
#include "vez_codegen/package/package_assembly.hpp"

#include <gtest/gtest.h>

namespace vez_codegen::package {
namespace {

TEST(PackageLinkRoots, EachRoutineGroupOnlyWhenTheProgramNeedsIt) {
  using Roots = std::vector<std::string>;
  low::LowProgram low;
  EXPECT_EQ(package_link_roots(low, false), Roots{"corvane_static_complete"});
  EXPECT_EQ(package_link_roots(low, true), (Roots{"corvane_static_complete", "corvane_static_sample_cycle"}));
  low.exchange_phases.emplace_back();
  EXPECT_EQ(package_link_roots(low, false),
            (Roots{"corvane_static_complete", "corvane_static_worker_barrier", "corvane_static_patch_row"}));
  // The exchange phase added above stays in `low`, so its two names are expected again next to the
  // new ones.
  low.repeat_runs.emplace_back();
  low.outputs.emplace_back();
  EXPECT_EQ(package_link_roots(low, true),
            (Roots{"corvane_static_complete", "corvane_static_worker_barrier", "corvane_static_patch_row",
                   "corvane_static_patch_word", "corvane_static_sample_cycle", "corvane_static_host_run",
                   "corvane_static_repeat_call"}));
}

}  // namespace
}  // namespace vez_codegen::package
