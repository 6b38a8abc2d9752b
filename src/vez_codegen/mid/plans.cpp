/*
 * Lists the ways an operation can be carried out, each as a plan stating the formats it needs and
 * the kernels it runs. Plans come from two sources: split heads and blocked attention are built
 * straight from the shapes, while configured candidates are matched, fitted to the actual input
 * layouts, expanded into variants and checked. The merged list, free of duplicates, loses plans
 * whose kernels the device lacks and is then divided by whether each plan fits tile memory.
 * Nothing here changes the configuration or keeps state between calls.
 */
#include "vez_codegen/mid/plans.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <utility>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/overloaded.hpp"
#include "vez_codegen/estimate/memory_estimate.hpp"
#include "vez_codegen/kernel/device_kernels.hpp"
#include "vez_codegen/mid/derived_gemm_candidates.hpp"
#include "vez_codegen/mid/layout.hpp"

namespace vez_codegen::mid {
namespace {

using graph::OperationKind;

using estimate::interleaved_window;
// The blocked element orders and the attention kernels below spell the same 64 as a literal, so
// they have to change together with this constant.
constexpr std::uint32_t key_block_rows = 64;
// A power of two, as `valid_alignment` demands of candidates; plans built directly in this code do
// not go through that check.
constexpr std::uint32_t operand_alignment = 8;

OperandRequirement requirement(Layout layout, Precision precision, OperandMaterialization materialization) {
  return OperandRequirement{TensorFormat{precision, std::move(layout)}, operand_alignment, 0,
                            LocalOperandStaging::Direct, materialization};
}

// The first of several equal plans keeps its place, so the order in which sources are tried is the
// order of the list.
void append_unique(std::vector<Plan>& list, Plan plan) {
  if (std::find(list.begin(), list.end(), plan) == list.end()) list.push_back(std::move(plan));
}

// Rounds up to a multiple of 16: 100 gives 7 * 16 = 112, and 64 stays 64.
std::uint32_t ceil16(std::uint32_t x) { return static_cast<std::uint32_t>(vez_base::div_ceil<std::uint64_t>(x, 16) * 16); }

// Split heads produced straight into the query, key or value layout that a following attention
// reads, so the consumer may take it as a view of the input instead of a copy.
void split_heads_plans(const OperationKind::SplitHeads& split, std::span<const TensorType> inputs,
                       const TensorShape& output_shape, std::uint16_t tiles, std::vector<Plan>& out) {
  if (inputs.size() != 1 || output_shape.rank() != 3) return;
  const std::uint32_t batch = output_shape.dimensions[0];
  const std::uint32_t rows = output_shape.dimensions[1];
  // A batch of at least 1 keeps the division below defined, and the upper bound lets it be stored
  // as a 16-bit stream count.
  if (batch < 1 || batch > 65'535 || rows > 65'535) return;
  // Tiles per head, rounded down. With 100 tiles, 16 heads and 100 rows, each head gets 6 tiles,
  // so there are min(6, 100) = 6 query groups and min(6, 2) = 2 key blocks. With more heads than
  // tiles this is 0 and no layout is offered.
  const std::uint32_t group = tiles / batch;
  const auto streams = static_cast<std::uint16_t>(batch);
  const auto query_groups = static_cast<std::uint16_t>(std::min(group, rows));
  const auto key_blocks = static_cast<std::uint16_t>(std::min(group, vez_base::div_ceil(rows, key_block_rows)));

  std::vector<Layout> layouts;
  if (query_groups > 0) layouts.push_back(Layout::attention_query(streams, query_groups));
  if (key_blocks > 0) {
    layouts.push_back(Layout::attention_key_value(AmpOrder::TransposedRight, streams, key_blocks));
    layouts.push_back(Layout::attention_key_value(AmpOrder::RightBlocked(64), streams, key_blocks));
  }
  // The input is required in the format it already has, so the split never asks for a conversion
  // of its own operand, and the result keeps the input's precision.
  const TensorFormat& input = inputs[0].format;
  for (Layout& layout : layouts) {
    OperatorRequirements requirements{
        {requirement(input.layout, input.precision, OperandMaterialization::Complete)},
        requirement(std::move(layout), input.precision, OperandMaterialization::Complete),
        OutputAliasing::Fresh{},
        {}};
    // The deferred output names operand 0 as the one to read through. Its cycle count is left at 0
    // here and filled in when the plan is applied.
    append_unique(out, Plan{MidOperator::SplitHeads{split.options}, OperatorDispatch::SplitHeads{},
                            std::move(requirements),
                            DeferredOutputPlan{0, DeferredTransform::SplitLastAxisIntoLeading{split.options.heads}, 0}});
  }
}

// `Continue` covers both a plan that was added and an operation the blocked form does not suit, so
// configured candidates still get their turn. `NoPlans` ends planning without trying them.
enum class AttentionOutcome { Continue, NoPlans };

// Whether the blocked attention kernels compute the operation as asked; when they do not, the
// operation is planned on the whole-attention kernel, which takes any scale.
bool blocked_kernels_express(const OperationKind::FlashAttention& attention, std::span<const TensorType> inputs) {
  // Without a query shape there is no width to test, so only the causal flag decides.
  if (inputs.empty() || inputs[0].shape.dimensions.empty()) return !attention.options.causal;
  return kernel::blocked_attention_expresses(attention.options, inputs[0].shape.dimensions.back());
}

// Attention over 64-row key blocks, one query group per stream and tile group. `refusal` says why
// when the operation can have no plan at all.
AttentionOutcome blocked_attention_plan(const OperationKind::FlashAttention& attention,
                                        std::span<const TensorType> inputs, std::uint16_t tiles,
                                        std::vector<Plan>& out, std::string& refusal) {
  // Every mismatch up to the tile checks returns `Continue`, not a refusal, because another kernel
  // may still take the operation.
  if (inputs.size() != 3 || !blocked_kernels_express(attention, inputs)) return AttentionOutcome::Continue;
  const auto& query = inputs[0].shape.dimensions;
  const auto& key = inputs[1].shape.dimensions;
  const auto& value = inputs[2].shape.dimensions;
  if (query.size() != 3 || key.size() != 3 || value.size() != 3) return AttentionOutcome::Continue;
  const std::uint32_t streams = query[0];
  if (key[0] != streams || value[0] != streams || streams < 1 || streams > 65'535) return AttentionOutcome::Continue;

  const std::uint32_t query_rows = query[1];
  // Each stream gets an equal whole number of tiles, but no more groups than query rows. With 128
  // tiles, 16 streams and 100 rows that is min(8, 100) = 8 groups, each of at most ceil(100 / 8) =
  // 13 rows.
  const std::uint32_t query_groups = std::min<std::uint32_t>(tiles / streams, std::min<std::uint32_t>(query_rows, 65'535));
  // Reached when there are fewer tiles than streams or no query rows. It comes before the refusals
  // below, so such an operation is left to the candidates.
  if (query_groups == 0) return AttentionOutcome::Continue;

  const std::uint32_t key_rows = key[1];
  const std::uint32_t key_blocks = std::min<std::uint32_t>(vez_base::div_ceil(key_rows, key_block_rows), 65'535);
  const std::uint32_t key_tiles = std::min<std::uint64_t>(std::uint64_t{streams} * key_blocks, 65'535);
  if (key_rows == 0) {
    refusal = "attention has no key rows";
    return AttentionOutcome::NoPlans;
  }
  // Each key block of each stream needs a tile of its own. 16 heads of 1,000 key rows make 16
  // blocks per head, so 256 tiles; planning on 128 is refused with a message.
  if (key_tiles > tiles) {
    refusal = vez_base::format(
        "attention needs a tile for each {}-row key block of each head: {} heads of {} key rows take {} x {} = {} "
        "tiles, more than the {} planned",
        key_block_rows, streams, key_rows, streams, key_blocks, key_tiles, tiles);
    return AttentionOutcome::NoPlans;
  }

  // Both widths are rounded up to a multiple of 16, and the kernels are sized for the padded
  // widths.
  const std::uint32_t padded_query = ceil16(query[2]);
  const std::uint32_t padded_value = ceil16(value[2]);
  using GemmKernel = TileKernelSpec::Gemm;
  // The kernel sizes chain: the query-key product goes from the padded query width to 64, one
  // column for each row of a key block, and the second product goes from those 64 to the padded
  // value width.
  OperatorDispatch::BlockedAttention dispatch{
      GemmKernel{Precision::F16, AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard,
                 padded_query, 64},
      GemmKernel{Precision::F16, AccumulationPrecision::F32, GemmKernelMode::Initialize, GemmWeightLoad::Standard, 64,
                 padded_value},
      vez_base::div_ceil(query_rows, query_groups),
      key_block_rows,
      padded_query,
      padded_value};
  // The limits applied above keep all three counts within 16 bits.
  const auto s = static_cast<std::uint16_t>(streams);
  const auto qg = static_cast<std::uint16_t>(query_groups);
  const auto kb = static_cast<std::uint16_t>(key_blocks);
  // These are the layouts `split_heads_plans` offers. On the same tile count the stream, group and
  // block counts agree too, so a split result can feed attention without being rearranged.
  // Operands are F16 and arrive in slices, while the result is F32 to match the accumulation
  // precision.
  OperatorRequirements requirements{
      {requirement(Layout::attention_query(s, qg), Precision::F16, OperandMaterialization::DispatchSlices),
       requirement(Layout::attention_key_value(AmpOrder::TransposedRight, s, kb), Precision::F16,
                   OperandMaterialization::DispatchSlices),
       requirement(Layout::attention_key_value(AmpOrder::RightBlocked(64), s, kb), Precision::F16,
                   OperandMaterialization::DispatchSlices)},
      requirement(Layout::attention_output(s, qg), Precision::F32, OperandMaterialization::Complete),
      OutputAliasing::Fresh{},
      {}};
  append_unique(out, Plan{MidOperator::FlashAttention{attention.options, AccumulationPrecision::F32},
                          std::move(dispatch), std::move(requirements), std::nullopt});
  return AttentionOutcome::Continue;
}

// Zero has no bit set, so it is rejected along with every value that is not a power of two.
bool valid_alignment(std::uint32_t alignment) { return std::has_single_bit(alignment); }

// Input k can share the result's storage: same shape and the same format.
bool can_alias(std::uint64_t k, std::span<const TensorType> inputs, const TensorShape& output_shape,
               const OperatorRequirements& requirements) {
  // The formats compared are the required ones, not those the operands have now, because operands
  // are converted before the operator runs.
  return k < inputs.size() && k < requirements.inputs.size() && inputs[k].shape == output_shape &&
         requirements.inputs[k].format == requirements.output.format;
}

// A relation must name at least two operands, all different, and each input it names must exist. A
// relation listing input 0 twice therefore fails.
bool valid_memory_relations(const OperatorRequirements& requirements, std::size_t input_count) {
  for (const MemoryRelation& relation : requirements.memory_relations) {
    const auto& operands = std::get<MemoryRelation::DistinctElements>(relation).operands;
    if (operands.size() < 2) return false;
    for (std::size_t a = 0; a < operands.size(); ++a) {
      if (operands[a].is_input() && operands[a].index() >= input_count) return false;
      for (std::size_t b = a + 1; b < operands.size(); ++b) {
        if (operands[a] == operands[b]) return false;
      }
    }
  }
  return true;
}

// The plan a checked candidate gives, or nothing when the candidate does not fit the operands.
std::optional<Plan> candidate_plan(const OperatorCandidate& candidate, std::span<const TensorType> inputs,
                                   const TensorShape& output_shape) {
  const OperatorRequirements& requirements = candidate.requirements;
  if (requirements.inputs.size() != inputs.size()) return std::nullopt;
  // `padded_shape` gives nothing when a layout cannot hold the shape, so this rejects layouts that
  // do not fit as well as bad alignments.
  if (!valid_alignment(requirements.output.alignment) ||
      !requirements.output.format.layout.padded_shape(output_shape)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (!valid_alignment(requirements.inputs[i].alignment) ||
        !requirements.inputs[i].format.layout.padded_shape(inputs[i].shape)) {
      return std::nullopt;
    }
  }

  // Worked on as a copy because the list of allowed inputs may shrink. A mandatory alias that
  // cannot hold rejects the candidate. An optional one loses only the inputs that do not fit: {0,
  // 1} with a differently shaped input 1 becomes {0}, and an empty list rejects the candidate.
  OutputAliasing aliasing = requirements.output_aliasing;
  if (auto* must = std::get_if<OutputAliasing::MustAliasInput>(&aliasing)) {
    if (!can_alias(must->input, inputs, output_shape, requirements)) return std::nullopt;
  } else if (auto* may = std::get_if<OutputAliasing::MayAliasInputs>(&aliasing)) {
    std::vector<std::uint16_t> kept;
    for (std::uint16_t k : may->inputs) {
      if (can_alias(k, inputs, output_shape, requirements)) kept.push_back(k);
    }
    if (kept.empty()) return std::nullopt;
    may->inputs = std::move(kept);
  }
  if (!valid_memory_relations(requirements, inputs.size())) return std::nullopt;

  std::vector<TensorType> operand_types;
  operand_types.reserve(inputs.size());
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Validation sees each operand's real shape in the format the candidate asks for, since that
    // is what the operator will receive.
    operand_types.push_back(TensorType{inputs[i].shape, requirements.inputs[i].format});
  }
  const TensorType output_type{output_shape, requirements.output.format};
  // A stand-alone operator plan built only to run `validate`; its exchange footprint and deferred
  // inputs are left blank.
  const OperatorPlan trial{candidate.operator_, candidate.dispatch, requirements, cost::ExchangeFootprint{},
                           std::nullopt, std::vector<std::optional<DeferredInputPlan>>(inputs.size())};
  if (!trial.validate(operand_types, output_type)) return std::nullopt;

  // Plans from candidates carry no deferred output; only the split heads plans built above do.
  Plan plan{candidate.operator_, candidate.dispatch, requirements, std::nullopt};
  plan.requirements.output_aliasing = std::move(aliasing);
  return plan;
}

// The candidate, the parallel-reduction designs derived from it, and the variants that give
// each weight input storage of its own.
std::vector<OperatorCandidate> expanded_candidates(OperatorCandidate base, std::span<const TensorType> inputs,
                                                   const std::vector<bool>& parameter_inputs,
                                                   const PipelineConfig& config) {
  std::vector<OperatorCandidate> expanded;
  // Reductions are derived first because the next line moves `base` away.
  std::vector<OperatorCandidate> reductions = parallel_reduction_candidates(base, inputs, config);
  expanded.push_back(std::move(base));
  std::move(reductions.begin(), reductions.end(), std::back_inserter(expanded));
  // Weight variants derive from the candidate and its reductions only, never from each other.
  const std::size_t existing = expanded.size();
  for (std::size_t j = 0; j < parameter_inputs.size(); ++j) {
    if (!parameter_inputs[j]) continue;
    for (std::size_t x = 0; x < existing; ++x) {
      for (OperatorCandidate& derived : independent_parameter_storage(expanded[x], inputs, j, config)) {
        // Compared against the whole list, so a variant already produced for an earlier weight
        // input is not added twice.
        if (std::find(expanded.begin(), expanded.end(), derived) == expanded.end()) {
          expanded.push_back(std::move(derived));
        }
      }
    }
  }
  return expanded;
}

// The candidate at the operation's own attention scale, for a scale the blocked kernels cannot
// take: the whole-attention kernel computes with the scale it is given.
std::optional<OperatorCandidate> rescaled_attention(const OperatorCandidate& candidate,
                                                    const graph::AttentionOptions& options) {
  const auto* op = std::get_if<MidOperator::FlashAttention>(&candidate.operator_);
  const auto* pointwise = std::get_if<OperatorDispatch::Pointwise>(&candidate.dispatch);
  // Only the scale may differ. The causal flag has to agree already, and the dispatch must be the
  // whole-attention kernel.
  if (op == nullptr || pointwise == nullptr || op->options.causal != options.causal ||
      !std::holds_alternative<TileKernelSpec::FlashAttention>(pointwise->kernel)) {
    return std::nullopt;
  }
  OperatorCandidate rescaled = candidate;
  // The options are stored in both the operator and its kernel, and both copies are replaced so
  // that they keep agreeing.
  std::get<MidOperator::FlashAttention>(rescaled.operator_).options = options;
  auto& kernel = std::get<OperatorDispatch::Pointwise>(rescaled.dispatch).kernel;
  std::get<TileKernelSpec::FlashAttention>(kernel).options = options;
  return rescaled;
}

// The first kernel of the plan's dispatch that no device kernel implements on the plan's operands.
std::optional<TileKernelSpec> unimplemented_kernel(const Plan& plan) {
  std::vector<TensorFormat> inputs;
  for (const OperandRequirement& input : plan.requirements.inputs) inputs.push_back(input.format);
  const TensorFormat& output = plan.requirements.output.format;
  // Split heads gives an empty list, so it can never be dropped for lack of a kernel.
  std::vector<TileKernelSpec> kernels = std::visit(
      vez_base::Overloaded{
          [](const OperatorDispatch::Pointwise& d) { return std::vector{d.kernel}; },
          [](const OperatorDispatch::BlockedGemm& d) {
            std::vector kernels{d.initialize, d.accumulate};
            // Only a parallel reduction needs a sum kernel as well. Clamping the fan-in also makes
            // it fit in 8 bits: 1 becomes 2 and 300 becomes 255.
            if (const auto* reduction = std::get_if<GemmDistribution::ParallelReduction>(&d.distribution)) {
              // The sums take two to the fan-in partial results at a time.
              kernels.push_back(TileKernelSpec::ReductionSum{
                  static_cast<std::uint8_t>(std::clamp<std::uint16_t>(reduction->reduction_fan_in, 2, 255))});
            }
            return kernels;
          },
          [](const OperatorDispatch::BlockedAttention& d) { return std::vector{d.query_key, d.probability_value}; },
          [](const OperatorDispatch::SplitHeads&) { return std::vector<TileKernelSpec>{}; },
      },
      plan.dispatch);
  for (TileKernelSpec& kernel : kernels) {
    if (!kernel::device_implements(kernel, inputs, output)) return std::move(kernel);
  }
  return std::nullopt;
}

}  // namespace

// The configuration can lower the budget below the default but never raise it above.
std::uint64_t planning_memory_budget(const PipelineConfig& config) {
  return std::min(config.tile_memory_budget, default_tile_memory_budget);
}

// How strictly options are compared depends on the kind: all of them for Gemm, the head count for
// split heads, and the causal flag and exact scale for attention. A kind not listed here matches
// nothing.
bool candidate_matches(const OperationKind& kind, const OperatorCandidate& candidate) {
  const MidOperator& op = candidate.operator_;
  if (const auto* gemm = std::get_if<OperationKind::Gemm>(&kind)) {
    const auto* c = std::get_if<MidOperator::Gemm>(&op);
    return c && c->options == gemm->options;
  }
  if (std::holds_alternative<OperationKind::Gelu>(kind)) return std::holds_alternative<MidOperator::Gelu>(op);
  if (std::holds_alternative<OperationKind::Add>(kind)) return std::holds_alternative<MidOperator::Add>(op);
  if (const auto* split = std::get_if<OperationKind::SplitHeads>(&kind)) {
    const auto* c = std::get_if<MidOperator::SplitHeads>(&op);
    return c && c->options.heads == split->options.heads;
  }
  if (const auto* attention = std::get_if<OperationKind::FlashAttention>(&kind)) {
    const auto* c = std::get_if<MidOperator::FlashAttention>(&op);
    return c && c->options.causal == attention->options.causal && c->options.scale == attention->options.scale;
  }
  return false;
}

std::optional<OperatorCandidate> apply_layout_source(OperatorCandidate candidate,
                                                     std::span<const TensorType> input_types) {
  const CandidateLayoutSource source = candidate.layout_source;
  if (source.kind() == CandidateLayoutSource::Kind::Fixed) return candidate;
  const std::size_t i = source.input();
  OperatorRequirements& requirements = candidate.requirements;
  if (i >= input_types.size() || i >= requirements.inputs.size()) return std::nullopt;
  const TensorFormat& actual = input_types[i].format;
  // Only layouts are copied below, so the actual precision must already equal what the candidate
  // requires of both this input and the output.
  if (actual.precision != requirements.inputs[i].format.precision ||
      actual.precision != requirements.output.format.precision) {
    return std::nullopt;
  }
  // The whole layout, with element order and memory class, goes to input and output alike.
  if (source.kind() == CandidateLayoutSource::Kind::InputLayout) {
    requirements.inputs[i].format.layout = actual.layout;
    requirements.output.format.layout = actual.layout;
    return candidate;
  }
  // Orders of one kind are equal orders: only the blocked AMP orders carry a block, and theirs must agree.
  if (actual.layout.order != requirements.inputs[i].format.layout.order) return std::nullopt;
  // Here the output takes over only the tiling and keeps the candidate's own element order and
  // memory class.
  requirements.inputs[i].format.layout = actual.layout;
  requirements.output.format.layout.tiling = actual.layout.tiling;
  return candidate;
}

// Drops the refusal text and the plans that were too large, so an empty result does not say why;
// `plan_set` does.
std::vector<Plan> plans(const graph::Operation& operation, std::span<const TensorType> input_types,
                        const std::vector<bool>& parameter_inputs, const TensorShape& output_shape,
                        const PipelineConfig& config) {
  return plan_set(operation, input_types, parameter_inputs, output_shape, config).plans;
}

PlanSet plan_set(const graph::Operation& operation, std::span<const TensorType> input_types,
                 const std::vector<bool>& parameter_inputs, const TensorShape& output_shape,
                 const PipelineConfig& config) {
  const OperationKind& kind = operation.kind;
  // Repeat gets an empty set with no refusal text.
  if (std::holds_alternative<OperationKind::Repeat>(kind)) return {};
  std::vector<Plan> list;
  if (const auto* split = std::get_if<OperationKind::SplitHeads>(&kind)) {
    split_heads_plans(*split, input_types, output_shape, config.tile_count, list);
  }
  const auto* attention = std::get_if<OperationKind::FlashAttention>(&kind);
  if (attention) {
    // Separate from the final set because its refusal is returned only when attention can have no
    // plan at all.
    PlanSet none;
    if (blocked_attention_plan(*attention, input_types, config.tile_count, list, none.refusal) ==
        AttentionOutcome::NoPlans) {
      return none;
    }
  }
  // True only when the blocked attention plan was skipped for its options, which is when a
  // candidate with another scale may be adapted.
  const bool rescale = attention && !blocked_kernels_express(*attention, input_types);

  for (const OperatorCandidate& candidate : config.candidates) {
    std::optional<OperatorCandidate> matched;
    if (candidate_matches(kind, candidate)) {
      matched = candidate;
    } else if (rescale) {
      matched = rescaled_attention(candidate, attention->options);
    }
    if (!matched) continue;
    // Layouts are filled in before expansion, so that the derived variants inherit the real input
    // layout.
    std::optional<OperatorCandidate> sourced = apply_layout_source(std::move(*matched), input_types);
    if (!sourced) continue;
    for (const OperatorCandidate& x : expanded_candidates(std::move(*sourced), input_types, parameter_inputs, config)) {
      if (std::optional<Plan> plan = candidate_plan(x, input_types, output_shape)) append_unique(list, std::move(*plan));
    }
  }

  PlanSet set;
  std::optional<TileKernelSpec> missing;
  std::erase_if(list, [&](const Plan& plan) {
    std::optional<TileKernelSpec> kernel = unimplemented_kernel(plan);
    // Only the first missing kernel is kept for the message. A moved-from optional still holds a
    // value, so the return below still reports this plan as one to erase.
    if (kernel && !missing) missing = std::move(kernel);
    return kernel.has_value();
  });
  // A refusal is given only if missing kernels emptied the list. One surviving plan, or a list
  // that was empty from the start, leaves the text blank.
  if (list.empty() && missing) {
    set.refusal = vez_base::format("no device kernel implements {}", vez_base::to_debug(*missing));
  }
  for (Plan& plan : list) {
    // Plans that do not fit are kept apart instead of dropped, and both lists keep the order in
    // which plans were found.
    const bool fits = plan_fits_operator_memory(plan, input_types, output_shape, config);
    (fits ? set.plans : set.too_large).push_back(std::move(plan));
  }
  return set;
}

bool plan_fits_operator_memory(const Plan& plan, std::span<const TensorType> input_types,
                               const TensorShape& output_shape, const PipelineConfig& config) {
  // Stops at the shorter list, so a plan with a different operand count does not read past either
  // end.
  const std::size_t count = std::min(input_types.size(), plan.requirements.inputs.size());
  std::vector<TensorType> operands;
  operands.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    operands.push_back(TensorType{input_types[i].shape, plan.requirements.inputs[i].format});
  }
  const TensorType output{output_shape, plan.requirements.output.format};
  const MemoryEstimate estimate =
      estimate::operator_memory_estimate(plan.dispatch, plan.requirements, operands, output);
  // Saturating sums turn an overflow into the largest value, which then fails the budget test
  // instead of wrapping to a small total.
  const std::uint64_t total = vez_base::saturating_add(
      vez_base::saturating_add(estimate.peak.standard, estimate.peak.interleaved), config.standard_reservation);
  // Two limits apply: interleaved memory must fit its own window, and everything together must fit
  // the budget. Peaks of 300,000 standard and 100,000 interleaved bytes with 50,000 reserved need
  // a budget of at least 450,000; exactly that much still fits.
  return estimate.peak.interleaved <= interleaved_window && total <= planning_memory_budget(config);
}

}  // namespace vez_codegen::mid
