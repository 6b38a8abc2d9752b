/*
 * Answers questions about a finished low-level program by walking tile work lists and following
 * each entry's index into the program's record tables. Resolving a list and filtering it stay on
 * that one list, while the local-copy queries share a recursive search that also enters repeat
 * bodies. Nothing here changes the program.
 */
#include "vez_codegen/low/low_program.hpp"

namespace vez_codegen::low {

void debug_fmt(std::string& out, const LowInput& input) {
  vez_base::debug_record(out, "LowInput", "name", input.name, "shards", input.shards, "value", input.value,
                         "automatic", input.automatic, "role", input.role);
}

void debug_fmt(std::string& out, const LowValue& value) {
  vez_base::debug_record(out, "LowValue", "shards", value.shards, "value", value.value);
}

std::vector<TileWorkRef> LowProgram::work(const TileWorkList& list) const {
  std::vector<TileWorkRef> refs;
  // Each entry gives one ref, so positions in the result match positions in the list.
  refs.reserve(list.work.size());
  for (const TileWork& entry : list.work) {
    switch (entry.kind()) {
      case TileWork::Kind::Exchange:
        refs.emplace_back(tile_work_ref::Exchange{ExchangePhaseId{entry.index()}});
        break;
      case TileWork::Kind::LocalCopy:
        // The refs point into the program's own tables, so the program must outlive them, and
        // growing a table may leave them dangling.
        refs.emplace_back(tile_work_ref::LocalCopy{&local_copies[entry.index()]});
        break;
      case TileWork::Kind::Kernel:
        refs.emplace_back(tile_work_ref::Kernel{&kernel_runs[entry.index()]});
        break;
      case TileWork::Kind::Repeat:
        refs.emplace_back(tile_work_ref::Repeat{&repeat_runs[entry.index()]});
        break;
      case TileWork::Kind::Checkpoint:
        // A checkpoint has no record table: its index is the operation id itself and its payload
        // the breakpoint.
        refs.emplace_back(tile_work_ref::Checkpoint{entry.payload(), graph::OperationId{entry.index()}});
        break;
    }
  }
  return refs;
}

namespace {

// Stops at the first copy the predicate accepts. A repeat body is itself a work list, so nested
// repeats are reached by recursion.
template <class Predicate>
bool any_copy(const LowProgram& program, const TileWorkList& list, const Predicate& predicate) {
  for (const TileWork& entry : list.work) {
    if (entry.kind() == TileWork::Kind::LocalCopy && predicate(program.local_copies[entry.index()])) return true;
    if (entry.kind() == TileWork::Kind::Repeat && any_copy(program, program.repeat_runs[entry.index()].body, predicate)) {
      return true;
    }
  }
  return false;
}

}  // namespace

bool LowProgram::tile_has_local_copy(std::uint16_t tile) const {
  return any_copy(*this, tile_work[tile], [](const LocalCopy&) { return true; });
}

bool LowProgram::tile_has_halfword_copy(std::uint16_t tile) const {
  // Tests the piece, not the copy's total: a 6-byte piece leaves 2 bytes over a word and counts, a
  // 16-byte one does not.
  return any_copy(*this, tile_work[tile], [](const LocalCopy& copy) { return copy.piece_bytes() % 4 != 0; });
}

TileWorkList LowProgram::inactive_profile_work(const TileWorkList& list) const {
  TileWorkList kept{{}, list.tile};
  for (const TileWork& entry : list.work) {
    if (entry.kind() != TileWork::Kind::LocalCopy && entry.kind() != TileWork::Kind::Kernel) {
      kept.work.push_back(entry);
    }
  }
  return kept;
}

}  // namespace vez_codegen::low
