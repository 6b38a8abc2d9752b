// Planning of a repeat on one beam branch: the body is planned by a nested beam search for the
// formats this branch gives its inputs, then the sequence entries and the yields are brought into
// the formats the body and the carried values need.
//
// Every entry of a value sequence takes the storage origin of the sequence's first entry, so
// that the entries count as one iterated block: tile lowering gives each such root group one
// start tile and places the iterated blocks in the first entry's arena. These entries are the
// one exception to graph inputs being their own origin.
#pragma once

#include <cstddef>
#include <expected>

#include "vez_codegen/graph/operation.hpp"
#include "vez_codegen/mid/beam_branch.hpp"
#include "vez_codegen/mid/beam_search.hpp"
#include "vez_codegen/mid/lowering_error.hpp"

namespace vez_codegen::mid {

// Adds at most one expanded branch for `branch` to `expansion`: the repeat built from the best
// plan of its body that fits, with the peaks of those that did not as rejected. Any error,
// including one of the body's own planning, ends the planning of the whole program.
std::expected<void, LoweringError> lower_repeat(const graph::Operation& operation, const BeamBranch& branch,
                                                std::size_t index, const RegionPlanning& region,
                                                Expansion& expansion);

}  // namespace vez_codegen::mid
