// Runs a low-level program on placed memory: each tile one flat memory addressed like the card's
// tile memory, every shard at its placed address (so shards of one alias group, and shards that
// placement lets reuse memory, really share bytes), exchanges moving bytes from source views into
// destination views, local copies, kernel runs through the card's kernel models, and repeats,
// whose iterated arguments move to each iteration's block. Exchange phases run as their lowered
// exchange programs on the card's exchange fabric (or, when asked, as byte copies between the
// placed views). A test tool: it proves that lowered, placed and exchange-lowered programs compute
// the right numbers without tile programs or a card.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "sim/low_interpreter/interpreter_error.hpp"
#include "vez_codegen/exchange/physical_exchange_phase.hpp"
#include "vez_codegen/low/low_program.hpp"
#include "vez_codegen/place/placement.hpp"
#include "vez_codegen/storage/byte_span.hpp"

namespace vez_sim {

template <class T>
using Interpreted = std::expected<T, InterpreterError>;

struct InterpreterOptions {
  // Fill every byte with F16 NaN halves before the run, so that any read of memory that nothing
  // wrote shows up in the results.
  bool poison = false;
  // Worker threads for the tile-local work between two exchange phases (0: the processor count).
  unsigned threads = 0;
  // Exchange phases lowered to exchange programs for the card's topology and run on the exchange
  // fabric; otherwise every view's bytes are copied between placed addresses.
  bool fabric = true;
};

class LowInterpreter {
 public:
  // On the given placement of the program.
  LowInterpreter(const vez_codegen::low::LowProgram& program, const vez_codegen::place::Placement& placement,
                 InterpreterOptions options = {});
  // Places the program itself over the whole standard data window; a placement error is
  // returned by every later call.
  explicit LowInterpreter(const vez_codegen::low::LowProgram& program, InterpreterOptions options = {});

  // Writes a host tensor (dense row-major over the value's logical shape) into every shard of the
  // value, replicas included; padding is written zero.
  Interpreted<void> write_value(vez_codegen::mid::MidValueId value, std::span<const float> dense);
  // The value's logical elements, dense row-major, read from its shards.
  Interpreted<std::vector<float>> read_value(vez_codegen::mid::MidValueId value) const;

  Interpreted<void> run();

 private:
  struct Lists;
  Interpreted<void> run_lists(const Lists& lists);
  Interpreted<void> run_local(const vez_codegen::low::TileWorkList& list, std::size_t from, std::size_t to);
  Interpreted<void> run_exchange(vez_codegen::low::ExchangePhaseId phase);
  Interpreted<void> run_fabric_exchange(vez_codegen::low::ExchangePhaseId phase);
  Interpreted<void> run_copy(const vez_codegen::low::LocalCopy& copy);
  Interpreted<void> run_kernel(const vez_codegen::low::KernelRun& run);
  Interpreted<void> for_each_tile(std::size_t tiles, const std::function<Interpreted<void>(std::size_t)>& work) const;
  Interpreted<void> run_repeat(std::span<const vez_codegen::low::RepeatRun* const> runs, const Lists& lists);

  void lay_out(const vez_codegen::place::Placement& placement);
  std::uint8_t* bytes(vez_codegen::low::LowShardId shard);
  const std::uint8_t* bytes(vez_codegen::low::LowShardId shard) const;
  Interpreted<std::vector<vez_codegen::storage::ByteSpan>> spans(const vez_codegen::low::ShardView& view) const;
  const std::vector<vez_codegen::low::LowShardId>* value_shards(vez_codegen::mid::MidValueId value) const;

  const vez_codegen::low::LowProgram& program_;
  InterpreterOptions options_;
  std::optional<InterpreterError> error_;          // the program could not be laid out
  std::vector<std::vector<std::uint8_t>> memory_;  // per tile: tile memory from base_ on
  std::vector<std::uint32_t> base_;                // per tile: the tile address of memory_[t][0]
  std::vector<std::uint32_t> address_;             // per shard: its tile address now
  std::vector<bool> placed_;                       // per shard
  std::vector<vez_codegen::exchange::PhysicalExchangePhase> phases_;  // with `fabric`
  std::vector<std::uint16_t> physical_;            // per tile: its physical id
  std::optional<std::uint32_t> iteration_;         // inside a repeat body: the iteration
};

}  // namespace vez_sim
