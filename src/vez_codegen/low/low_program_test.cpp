/*
 * Checks the program queries on a small hand-built program, then the printed forms of errors and
 * work records, and last the order of shard views. The fixture keeps its local copies inside
 * repeat bodies only, so the copy queries can succeed only by entering them, while `work` must
 * leave the repeats closed.
 */
#include "vez_codegen/low/low_program.hpp"

#include <gtest/gtest.h>

#include "vez_base/debug.hpp"
#include "vez_codegen/low/low_lowering_error.hpp"

namespace vez_codegen::low {
namespace {

// The fixture makes no shards, so ids 0 and 1 name nothing in it; the queries under test look only
// at the kind of entry and the copy's piece size.
LocalCopy copy_of(std::uint32_t bytes, LocalCopyPattern pattern = LocalCopyPattern::Contiguous{}) {
  return LocalCopy{LowShardId{0}, 0, LowShardId{1}, 0, bytes, pattern};
}

// Tile 0: exchange, kernel, a repeat whose body holds a strided copy of 16-byte rows, checkpoint.
// Tile 1: a repeat whose body holds a 6-byte copy. Tile 2: nothing.
LowProgram program_with_repeats() {
  LowProgram program;
  program.tile_count = 3;
  program.exchange_phases.push_back(ExchangePhase{ExchangePhaseId{0}, {}, {}});
  program.kernel_runs.push_back(KernelRun::new_({}, mid::TileKernelSpec::Gelu{}, {}, {}, KernelRequirements::Operator{}));
  // The 48 bytes are 3 rows of 16. Copy 0 is the strided one and copy 1 the 6-byte one; the repeat
  // bodies below refer to them by these indices.
  program.local_copies = {copy_of(48, LocalCopyPattern::Strided{3, 16, 32, 16}), copy_of(6)};
  RepeatRun strided;
  strided.body = TileWorkList{{TileWork::LocalCopy(0)}, 0};
  RepeatRun halfword;
  halfword.body = TileWorkList{{TileWork::LocalCopy(1)}, 1};
  program.repeat_runs = {strided, halfword};
  program.tile_work = {
      TileWorkList{{TileWork::Exchange(ExchangePhaseId{0}), TileWork::Kernel(0), TileWork::Repeat(0),
                    TileWork::Checkpoint(1, graph::OperationId{4})},
                   0},
      TileWorkList{{TileWork::Repeat(1)}, 1},
      TileWorkList{{}, 2},
  };
  return program;
}

TEST(LowProgram, WorkResolvesEntriesWithoutEnteringBodies) {
  const LowProgram program = program_with_repeats();
  const std::vector<TileWorkRef> work = program.work(std::uint16_t{0});
  // An assertion that ends the test, because the checks below index up to `work[3]`.
  ASSERT_EQ(work.size(), 4u);
  EXPECT_EQ(std::get<tile_work_ref::Exchange>(work[0]).phase, ExchangePhaseId{0});
  // Compares addresses: the ref must point at the program's own record, not at an equal copy.
  EXPECT_EQ(std::get<tile_work_ref::Kernel>(work[1]).run, &program.kernel_runs[0]);
  EXPECT_EQ(std::get<tile_work_ref::Repeat>(work[2]).run, &program.repeat_runs[0]);
  EXPECT_EQ(std::get<tile_work_ref::Checkpoint>(work[3]).breakpoint, 1);
  EXPECT_EQ(std::get<tile_work_ref::Checkpoint>(work[3]).operation, graph::OperationId{4});
  EXPECT_TRUE(program.work(std::uint16_t{2}).empty());
}

TEST(LowProgram, BuilderQueriesLookIntoRepeatBodies) {
  const LowProgram program = program_with_repeats();
  // Tile 0's own list has no local copy entry; the answer comes from the body of its repeat.
  EXPECT_TRUE(program.tile_has_local_copy(0));
  EXPECT_TRUE(program.tile_has_local_copy(1));
  EXPECT_FALSE(program.tile_has_local_copy(2));
  // 3 rows of 16 bytes: the row, not the 48-byte total, decides.
  EXPECT_FALSE(program.tile_has_halfword_copy(0));
  // 6 % 4 is 2, so this piece is not a whole number of words.
  EXPECT_TRUE(program.tile_has_halfword_copy(1));
  // Of tile 0's four entries only the kernel is dropped, and the other three keep their order. The
  // repeat entry still names run 0, although that run's body holds a copy.
  const TileWorkList inactive = program.inactive_profile_work(program.tile_work[0]);
  EXPECT_EQ(inactive.work, (std::vector<TileWork>{TileWork::Exchange(ExchangePhaseId{0}), TileWork::Repeat(0),
                                                 TileWork::Checkpoint(1, graph::OperationId{4})}));
  EXPECT_EQ(inactive.tile, 0);
}

TEST(LowProgram, PrintedForms) {
  EXPECT_EQ(vez_base::to_display(LowLoweringError{LowLoweringError::TileCountMismatch{mid::MidValueId{7}, 2000, 1472}}),
            "value MidValueId(7) declares 2000 tiles, but the schedule capacity is 1472");
  // The wrapped storage error prints its own text after the prefix.
  EXPECT_EQ(vez_base::to_display(LowLoweringError{LowLoweringError::Storage{storage::StorageError::Overflow{}}}),
            "invalid tensor storage view: tensor storage size overflowed");
  EXPECT_EQ(vez_base::to_debug(WorkReason::OperatorInput(2)), "OperatorInput { input: 2 }");
  EXPECT_EQ(vez_base::to_debug(ShardOrigin::Alias(LowShardId{5})), "Alias(LowShardId(5))");
  EXPECT_EQ(vez_base::to_debug(TileWork::Checkpoint(0, graph::OperationId{3})),
            "Checkpoint { breakpoint: 0, operation: OperationId(3) }");
}

// `ExchangeMap` is keyed by views, so this order also decides the order of the exchanges in a
// phase. The shard id is compared first: shard 1 comes before shard 2 even though its extent `b`
// is the greater one. With equal ids the extents decide, and a list that is a prefix of another
// comes first.
TEST(LowProgram, ViewsOrderByShardThenExtents) {
  const ShardExtent a{0, 0, 4, 4}, b{0, 4, 8, 8};
  EXPECT_LT((ShardView{LowShardId{1}, {b}}), (ShardView{LowShardId{2}, {a}}));
  EXPECT_LT((ShardView{LowShardId{1}, {a}}), (ShardView{LowShardId{1}, {b}}));
  EXPECT_LT((ShardView{LowShardId{1}, {a}}), (ShardView{LowShardId{1}, {a, b}}));
}

}  // namespace
}  // namespace vez_codegen::low
