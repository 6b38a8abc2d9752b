/*
 * Builds a package in diagnostic mode and records where the graph inputs and the results of
 * top-level operations lie on the card, so that they can be located in tile memory.
 * build_diagnostic_package runs the shared build, then diagnostic_records turns its mid-level
 * graph, tile program and placement into tensors. Each tensor comes from diagnostic_tensor, which
 * follows a mid-level value to its shards and looks up their addresses and physical tiles. The
 * three programs have to stem from the same build, since ids of one are looked up in another.
 */
#include "vez_codegen/package/build_diagnostic_package.hpp"

#include <algorithm>
#include <variant>

#include "vez_base/debug.hpp"
#include "vez_base/log.hpp"
#include "vez_codegen/package/build_package.hpp"

namespace vez_codegen::package {
namespace {

// Accepts operator and repeat operations that know their source operation. diagnostic_records
// reads `source` without a further check and depends on this test having passed.
bool checkpointed(const mid::MidOperation& operation) {
  const bool kind = std::holds_alternative<mid::MidOperationKind::Operator>(operation.kind) ||
                    std::holds_alternative<mid::MidOperationKind::Repeat>(operation.kind);
  return kind && operation.source.has_value();
}

// The card rounds every value a repeat body computes to the precision it stores it in.
void collect_body_precisions(const mid::MidGraph& mid, const std::vector<mid::MidOperation>& operations,
                             std::map<graph::ValueId, mid::Precision>& precisions) {
  // Operations outside a repeat add nothing here; a repeat's direct operators are taken first and
  // its nested repeats after them by recursion. The map is keyed by graph value and later entries
  // overwrite earlier ones, so where several mid-level values stand for one graph value, the last
  // one visited gives the precision.
  for (const mid::MidOperation& operation : operations) {
    if (const auto* repeat = std::get_if<mid::MidOperationKind::Repeat>(&operation.kind)) {
      for (const mid::MidOperation& inner : repeat->repeat.body.operations) {
        if (!std::holds_alternative<mid::MidOperationKind::Operator>(inner.kind)) continue;
        for (mid::MidValueId result : inner.results) {
          // A result id beyond the value table is passed over rather than reported.
          if (result.value >= mid.values.size()) continue;
          const mid::MidValue& value = mid.values[result.value];
          precisions.insert_or_assign(value.graph_value, value.tensor_type.format.precision);
        }
      }
      collect_body_precisions(mid, repeat->repeat.body.operations, precisions);
    }
  }
}

void log_recorded(std::uint32_t operation, const DiagnosticTensor& tensor) {
  // Leaves before the debug strings are built, so they cost nothing when this level is off.
  if (!vez_base::log::enabled(vez_base::log::Level::debug, log_target)) return;
  std::optional<mid::ElementOrder> order;
  std::optional<mid::MemoryClass> memory_class;
  std::optional<std::vector<low::ShardExtent>> first_extents;
  // Layout and extents are those of the first shard only, as a sample. For a tensor without shards
  // the three optionals stay empty and are logged so.
  if (!tensor.shards.empty()) {
    const low::LowShard& first = tensor.shards.front().shard;
    order = first.tensor.format.layout.order;
    memory_class = first.tensor.format.layout.memory_class;
    first_extents = first.extents;
  }
  vez_base::log::debug(log_target, "recorded diagnostic tensor",
                       {{"operation", operation},
                        {"value", tensor.value},
                        {"shape", vez_base::to_debug(tensor.shape)},
                        {"precision", vez_base::to_debug(tensor.precision)},
                        {"shards", tensor.shards.size()},
                        {"order", vez_base::to_debug(order)},
                        {"memory_class", vez_base::to_debug(memory_class)},
                        {"first_extents", vez_base::to_debug(first_extents)}});
}

}  // namespace

std::expected<DiagnosticTensor, PackageBuildError> diagnostic_tensor(const mid::MidGraph& mid,
                                                                     const low::LowProgram& low,
                                                                     const place::Placement& placement,
                                                                     const vez_exchange::Topology& topology,
                                                                     mid::MidValueId value,
                                                                     std::optional<std::string> name) {
  // An id outside the graph is an error, whereas a known value with no entry in the tile program
  // gives a tensor that has its shape and precision but no shards. Callers tell the second case by
  // the empty shard list.
  if (value.value >= mid.values.size()) return std::unexpected(invalid("diagnostic mid-level value is missing"));
  const mid::MidValue& mid_value = mid.values[value.value];
  DiagnosticTensor tensor;
  tensor.shape = mid_value.tensor_type.shape.dimensions;
  tensor.name = std::move(name);
  tensor.value = mid_value.graph_value.value;
  tensor.precision = mid_value.tensor_type.format.precision;
  const auto entry = std::find_if(low.values.begin(), low.values.end(),
                                  [&](const low::LowValue& candidate) { return candidate.value == value; });
  if (entry == low.values.end()) return tensor;
  for (low::LowShardId id : entry->shards) {
    if (id.value >= low.shards.size()) continue;
    const low::LowShard& shard = low.shards[id.value];
    // Deferred shards are dropped before the address lookup. The order matters, because such a
    // shard may have no address and would otherwise fail the whole tensor.
    if (shard.origin.kind() == low::ShardOrigin::Kind::Deferred) continue;
    const auto address = placement.addresses.find(id);
    if (!address) return std::unexpected(invalid("diagnostic shard placement is missing"));
    auto physical = topology.physical(shard.tile);
    if (!physical) return std::unexpected(PackageBuildError::Exchange{physical.error()});
    tensor.shards.push_back(DiagnosticShard{shard, *address, *physical});
  }
  return tensor;
}

std::expected<DiagnosticPackage, PackageBuildError> diagnostic_records(vez_package::Application application,
                                                                       const mid::MidGraph& mid,
                                                                       const low::LowProgram& low,
                                                                       const place::Placement& placement) {
  const vez_exchange::Topology k600 = vez_exchange::Topology::k600();
  const auto card = k600.table();
  // Logical tile i becomes entry i of the K600 table, cut to the program's tile count: a program
  // for 64 tiles uses the first 64 entries. The minimum keeps the copy within the table when the
  // program claims more tiles than the card has.
  auto topology = vez_exchange::Topology::new_(
      std::vector<std::uint16_t>(card.begin(), card.begin() + std::min<std::size_t>(low.tile_count, card.size())));
  if (!topology) return std::unexpected(PackageBuildError::Exchange{topology.error()});

  DiagnosticPackage package;
  package.application = std::move(application);
  // Inputs are recorded even when no shard of theirs was found, unlike the checkpoints below.
  for (const low::LowInput& input : low.inputs) {
    auto tensor = diagnostic_tensor(mid, low, placement, *topology, input.value, input.name);
    if (!tensor) return std::unexpected(std::move(tensor.error()));
    package.inputs.push_back(std::move(*tensor));
  }
  for (const mid::MidOperation& operation : mid.operations) {
    if (!checkpointed(operation)) continue;
    std::vector<DiagnosticTensor> tensors;
    for (mid::MidValueId result : operation.results) {
      auto tensor = diagnostic_tensor(mid, low, placement, *topology, result, std::nullopt);
      if (!tensor) return std::unexpected(std::move(tensor.error()));
      tensors.push_back(std::move(*tensor));
    }
    // An operation is left out only if none of its results has a shard; one result with shards
    // keeps them all. The test also holds for an empty list, so an operation without results makes
    // no checkpoint.
    if (std::all_of(tensors.begin(), tensors.end(), [](const auto& t) { return t.shards.empty(); })) continue;
    const std::uint32_t source = operation.source->value;
    for (const DiagnosticTensor& tensor : tensors) log_recorded(source, tensor);
    // Alternates 0, 1, 0 over the checkpoints recorded so far, so neighbouring checkpoints differ.
    // It counts checkpoints and not operations: a skipped operation does not shift the pattern. It
    // must be computed before the push below changes the size.
    const auto breakpoint = static_cast<std::uint8_t>(package.checkpoints.size() % 2);
    package.checkpoints.push_back(DiagnosticCheckpoint{std::move(tensors), source, breakpoint});
  }
  collect_body_precisions(mid, mid.operations, package.repeat_body_precisions);
  return package;
}

std::expected<DiagnosticPackage, PackageBuildError> build_diagnostic_package(const graph::ComputeGraph& graph,
                                                                             const PackageConfig& config) {
  // The `true` selects the diagnostic build, which also turns profiling off. Only the application
  // is moved out of the artifacts; the programs and the placement are read by reference and live
  // until this function returns.
  auto artifacts = build_package_artifacts(graph, config, true);
  if (!artifacts) return std::unexpected(std::move(artifacts.error()));
  return diagnostic_records(std::move(artifacts->application), artifacts->mid, artifacts->low,
                            artifacts->placement);
}

}  // namespace vez_codegen::package
