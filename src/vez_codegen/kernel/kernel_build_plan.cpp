/*
 * Works out which kernels a lowered program needs and lists the compilations that build them, with
 * tables from shape to entry symbol. A walk over the tiles validates each kernel run it meets and
 * gathers the distinct shapes in a KernelCollection; the plan_ functions then turn each part of
 * that collection into compilations, preprocessor flags and symbols. The walk may be split among
 * workers, but parts are joined in tile order, so the plan does not depend on their number. The
 * shape functions at the end read a single run and rely on its extents.
 */
#include "vez_codegen/kernel/kernel_build_plan.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/format.hpp"
#include "vez_base/parallel_indices.hpp"
#include "vez_codegen/kernel/kernel_abi.hpp"

namespace vez_codegen::kernel {

namespace {

using mid::AmpOrder;
using mid::TileKernelSpec;
using vez_base::format;

std::unexpected<KernelAbiError> mismatch() { return std::unexpected<KernelAbiError>(KernelAbiError::RequirementMismatch{}); }

// Includes padding. The lengths are unsigned, so an end before the start would wrap to a huge
// value.
std::uint32_t physical_length(const low::ShardExtent& extent) { return extent.physical_end - extent.start; }
std::uint32_t logical_length(const low::ShardExtent& extent) { return extent.logical_end - extent.start; }

// The result points into the argument and lives no longer than it does; it is null when the
// requirements take another form.
const mid::OperatorRequirements* operator_form(const low::KernelRequirements& requirements) {
  const auto* op = std::get_if<low::KernelRequirements::Operator>(&requirements);
  return op ? &op->requirements : nullptr;
}

// The product of the physical lengths of `extents` but the one at `skip`.
std::optional<std::uint32_t> physical_product(const std::vector<low::ShardExtent>& extents, std::size_t begin,
                                              std::size_t end, std::size_t skip) {
  // Covers the half-open range from begin to end. An empty range gives 1, a skip outside the range
  // leaves nothing out, and a product beyond 32 bits gives nullopt. Lengths 2, 3, 64 with skip 2
  // give 6.
  std::uint32_t product = 1;
  for (std::size_t i = begin; i < end; ++i) {
    if (i == skip) continue;
    const auto next = vez_base::checked_mul(product, physical_length(extents[i]));
    if (!next) return std::nullopt;
    product = *next;
  }
  return product;
}

// These numbers must agree with the target_order word passed at the call, which the ABI test
// expects as 0 for Left, 1 for TransposedRight and 2 for RightBlocked. They also go into the
// symbol tag and the worklet's flags.
std::uint32_t target_code(const AmpOrder& order) {
  switch (order.kind()) {
    case AmpOrder::Kind::TransposedRight:
      return 1;
    case AmpOrder::Kind::RightBlocked:
      return 2;
    default:
      return 0;
  }
}

// What one walk over the program gathers; sets make each shape one compilation.
struct KernelCollection {
  // The inner set keeps row counts ascending and distinct, which plan_gemm relies on when it pairs
  // neighbours as small and large.
  std::map<GemmShape, std::set<std::uint32_t>> gemm_rows;
  // A flag is enough for Gelu and for reductions, since one source without flags provides all
  // their symbols.
  bool gelu = false;
  bool reduction = false;
  std::set<AttentionKernelShape> attention_shapes;
  std::vector<std::pair<TileKernelSpec, std::uint32_t>> attention_blocks;  // distinct, first-encounter order
  std::set<RearrangeKey> rearrange_keys;
  std::set<std::uint32_t> unpack_columns;
};

std::expected<void, KernelAbiError> collect_run(const low::KernelRun& run, KernelCollection& out) {
  // Validation comes first because the shape functions below read operands and extents and are
  // meant for runs that already fit their ABI.
  const auto abi = validate_kernel_run(run);
  if (!abi) return std::unexpected(abi.error());
  const TileKernelSpec& kernel = run.metadata->kernel.spec();
  // Validation leaves the flag to its caller. Here it becomes an error, so a program with one
  // kernel lacking a device implementation gets no plan.
  if (abi->unavailable) return unavailable_kernel(kernel);
  if (const auto* gemm = std::get_if<TileKernelSpec::Gemm>(&kernel)) {
    const auto rows = gemm_rows(run);
    if (!rows) return std::unexpected(rows.error());
    // The mode is left out of the shape, because each Gemm compilation provides both the
    // initialize and the accumulate entry.
    out.gemm_rows[GemmShape{gemm->multiply, gemm->weights, gemm->inner_block, gemm->output_columns, gemm->accumulate}]
        .insert(*rows);
  } else if (std::holds_alternative<TileKernelSpec::Gelu>(kernel)) {
    out.gelu = true;
  } else if (std::holds_alternative<TileKernelSpec::ReductionSum>(kernel)) {
    out.reduction = true;
  } else if (std::holds_alternative<TileKernelSpec::FlashAttention>(kernel)) {
    const auto shape = attention_shape(run);
    if (!shape) return std::unexpected(shape.error());
    out.attention_shapes.insert(*shape);
  } else if (std::holds_alternative<TileKernelSpec::AttentionSoftmax>(kernel) ||
             std::holds_alternative<TileKernelSpec::AttentionMerge>(kernel)) {
    // For attention blocks the same function yields the query row count: every output axis but the
    // columns, multiplied together.
    const auto rows = gemm_rows(run);
    if (!rows) return std::unexpected(rows.error());
    const std::pair entry{kernel, *rows};
    // A linear search keeps the entries distinct and in the order first met, which later sets the
    // order of the wrapper's symbols.
    if (std::find(out.attention_blocks.begin(), out.attention_blocks.end(), entry) == out.attention_blocks.end()) {
      out.attention_blocks.push_back(entry);
    }
  } else if (std::holds_alternative<KernelSymbols::RowMajorToAmp>(abi->symbols)) {
    // Rearrangements are told apart by the ABI's symbol choice, not by the spec, since the same
    // spec type covers both directions.
    const auto key = rearrange_key(run);
    if (!key) return std::unexpected(key.error());
    out.rearrange_keys.insert(*key);
  } else if (std::holds_alternative<KernelSymbols::AmpOutputToRowMajor>(abi->symbols)) {
    const auto columns = unpack_columns(run);
    if (!columns) return std::unexpected(columns.error());
    out.unpack_columns.insert(*columns);
  }
  return {};
}

// Walks a work list depth first. The index of a work item refers to the table of its own kind,
// kernel runs or repeat runs. A repeated body is walked once, since running it again adds no new
// shape, and the first error ends the walk at every level.
std::expected<void, KernelAbiError> collect_kernels(const low::LowProgram& program, const low::TileWorkList& list,
                                                    KernelCollection& out) {
  for (const low::TileWork& work : list.work) {
    if (work.kind() == low::TileWork::Kind::Kernel) {
      if (auto collected = collect_run(program.kernel_runs[work.index()], out); !collected) return collected;
    } else if (work.kind() == low::TileWork::Kind::Repeat) {
      if (auto collected = collect_kernels(program, program.repeat_runs[work.index()].body, out); !collected) {
        return collected;
      }
    }
  }
  return {};
}

// Adds what a walk over later tiles gathered to what a walk over earlier ones did, as one walk over
// both would have gathered it.
void join_collection(KernelCollection& into, KernelCollection&& later) {
  // Indexing creates an empty row set for a shape not seen before. Merging moves over only the
  // values still missing; duplicates stay behind in the later collection, which is dropped.
  for (auto& [shape, rows] : later.gemm_rows) into.gemm_rows[shape].merge(rows);
  into.gelu = into.gelu || later.gelu;
  into.reduction = into.reduction || later.reduction;
  into.attention_shapes.merge(later.attention_shapes);
  for (auto& entry : later.attention_blocks) {
    // Appending only unseen entries after the existing ones preserves first-encounter order across
    // the join. Joining parts out of tile order would change the order of the symbols.
    if (std::find(into.attention_blocks.begin(), into.attention_blocks.end(), entry) == into.attention_blocks.end()) {
      into.attention_blocks.push_back(std::move(entry));
    }
  }
  into.rearrange_keys.merge(later.rearrange_keys);
  into.unpack_columns.merge(later.unpack_columns);
}

// Programs with fewer kernel runs than this are walked on the calling thread.
constexpr std::size_t parallel_collected_runs = 16384;

// Every tile's kernels, walked in tile order. Runs of tiles are walked side by side, each into a
// collection of its own, and joined in tile order; the first failure in tile order is returned.
std::expected<KernelCollection, KernelAbiError> collect_program(const low::LowProgram& program, std::size_t workers) {
  const std::size_t tiles = program.tile_work.size();
  const std::size_t runs = vez_base::index_runs(tiles, workers, vez_base::tile_runs_per_worker);
  std::vector<KernelCollection> parts(runs);
  std::vector<std::expected<void, KernelAbiError>> walked(runs);
  vez_base::parallel_indices(runs, workers, [&](std::size_t, std::size_t r) {
    // The bounds split the tiles into contiguous runs of nearly equal size: 10 tiles in 4 runs
    // start at 0, 2, 5 and 7. A default-constructed result counts as success, so the loop starts,
    // and it stops at the first failure in its run. Each index writes only its own slots in parts
    // and walked, so no lock is needed.
    for (std::size_t t = tiles * r / runs; t < tiles * (r + 1) / runs && walked[r]; ++t) {
      walked[r] = collect_kernels(program, program.tile_work[t], parts[r]);
    }
  });
  // Scanning in run order picks the earliest failure in tile order, whichever worker finished
  // first.
  for (const auto& run : walked) {
    if (!run) return std::unexpected(run.error());
  }
  // There must be at least one run here. The first part is the base, and the others are joined to
  // it in ascending order.
  KernelCollection collected = std::move(parts.front());
  for (std::size_t r = 1; r < runs; ++r) join_collection(collected, std::move(parts[r]));
  return collected;
}

void plan_unpack(const KernelCollection& collected, KernelBuildPlan& plan) {
  for (const std::uint32_t columns : collected.unpack_columns) {
    // Each column count gets its own compilation. For 64 columns the tag is c64 and the symbol
    // ends in _f16_c64.
    const std::string tag = format("c{}", columns);
    std::string symbol = format("corvane_rearrange_amp_output_to_row_major_f16_{}", tag);
    // The symbol is copied into the flags and the symbol list here and moved into the lookup table
    // only afterwards.
    plan.compilations.push_back(KernelCompilation{
        format("unpack_amp_output_f16_wrapper_{}", tag),
        {format("-DUNPACK_CALL_SYMBOL={}", symbol), format("-DUNPACK_COLUMNS={}", columns)},
        {symbol},
        "unpack_amp_output_f16.S"});
    plan.unpack_symbols[columns] = std::move(symbol);
  }
}

// Everything but F32 reads as f16. The 8-bit Gemm cases in the ABI test come out as unavailable or
// mismatched, and collect_run stops both before a name is made.
std::string_view precision_text(mid::Precision precision) {
  return precision.kind() == mid::Precision::Kind::F32 ? "f32" : "f16";
}

std::uint32_t accumulation_bits(mid::AccumulationPrecision accumulate) {
  return accumulate == mid::AccumulationPrecision::F32 ? 32 : 16;
}

// Empty for the accumulation a multiply precision has by default (F16 for F16, F32 for F32).
std::string accumulation_text(const GemmShape& shape) {
  const bool f32_multiply = shape.multiply.kind() == mid::Precision::Kind::F32;
  const bool f32_accumulate = shape.accumulate == mid::AccumulationPrecision::F32;
  // F16 multiplied with F32 accumulation gives "_acc_f32" and the reverse gives "_acc_f16".
  // Without the suffix, two shapes differing only in accumulation would share their symbols.
  if (f32_multiply == f32_accumulate) return {};
  return f32_accumulate ? "_acc_f32" : "_acc_f16";
}

// Plans one Gemm compilation for up to two row counts. When single is set, small and large are the
// same number and only the small entries are registered.
void plan_gemm_pair(const GemmShape& shape, std::uint32_t small, std::uint32_t large, bool single,
                    KernelBuildPlan& plan) {
  using mid::GemmKernelMode;
  const std::string_view p = precision_text(shape.multiply);
  const std::string accumulation = accumulation_text(shape);
  const bool interleaved = shape.weights == mid::GemmWeightLoad::Interleaved;
  const std::string_view x = interleaved ? "_interleaved" : "";
  auto symbol = [&](std::string_view mode, std::string_view size) {
    // Both row counts go into every name, so that pairs of the same shape stay distinct. Standard
    // F16 weights, inner block 64, 64 columns and rows 16 and 32 give
    // corvane_gemm_f16_init_small_rows_k64_c64_r16_r32.
    return format("corvane_gemm_{}{}_{}_{}_rows{}_k{}_c{}_r{}_r{}", p, accumulation, mode, size, x, shape.inner_block,
                  shape.output_columns, small, large);
  };
  const std::string init_small = symbol("init", "small");
  const std::string init_large = symbol("init", "large");
  const std::string accumulate_small = symbol("accumulate", "small");
  const std::string accumulate_large = symbol("accumulate", "large");

  // The key holds the run's actual row count, so a lookup needs no knowledge of which pair the
  // count landed in or whether it was the small or the large half.
  plan.gemm_symbols[{shape, GemmKernelMode::Initialize, small}] = init_small;
  plan.gemm_symbols[{shape, GemmKernelMode::Accumulate, small}] = accumulate_small;
  if (!single) {
    plan.gemm_symbols[{shape, GemmKernelMode::Initialize, large}] = init_large;
    plan.gemm_symbols[{shape, GemmKernelMode::Accumulate, large}] = accumulate_large;
  }

  // The large symbols are passed as flags even for a single row count, but they are then left out
  // of the symbol list filled in below.
  KernelCompilation compilation{
      format("gemm_{}{}{}_k{}_c{}_r{}_r{}", p, accumulation, x, shape.inner_block, shape.output_columns, small, large),
      {format("-DGEMM_SMALL_ROWS={}", small), format("-DGEMM_LARGE_ROWS={}", large),
       format("-DGEMM_OUTPUT_COLUMNS={}", shape.output_columns),
       format("-DGEMM_INNER_BLOCK_DIMENSION={}", shape.inner_block), format("-DGEMM_INIT_SMALL_SYMBOL={}", init_small),
       format("-DGEMM_INIT_LARGE_SYMBOL={}", init_large),
       format("-DGEMM_ACCUMULATE_SMALL_SYMBOL={}", accumulate_small),
       format("-DGEMM_ACCUMULATE_LARGE_SYMBOL={}", accumulate_large)},
      {},
      shape.multiply.kind() == mid::Precision::Kind::F32 ? "gemm_f32_64_amp.S" : "gemm_f16_amp.S"};
  if (single) compilation.flags.emplace_back("-DGEMM_SINGLE_ROWS=1");
  if (interleaved) compilation.flags.emplace_back("-DGEMM_INTERLEAVED_WEIGHTS=1");
  compilation.flags.push_back(format("-DGEMM_ACCUMULATION_BITS={}", accumulation_bits(shape.accumulate)));
  // Must list the same entries that were put into the lookup table above: two for a single row
  // count, four for a pair.
  compilation.symbols = single ? std::vector{init_small, accumulate_small}
                               : std::vector{init_small, init_large, accumulate_small, accumulate_large};
  plan.compilations.push_back(std::move(compilation));
}

void plan_gemm(const KernelCollection& collected, KernelBuildPlan& plan) {
  for (const auto& [shape, row_set] : collected.gemm_rows) {
    const std::vector<std::uint32_t> rows(row_set.begin(), row_set.end());
    // Takes the ascending row counts two at a time. Rows 8, 16 and 24 give the pair 8 and 16, then
    // 24 alone as a single; the second element is read only when it exists.
    for (std::size_t i = 0; i < rows.size(); i += 2) {
      const bool single = i + 1 == rows.size();
      plan_gemm_pair(shape, rows[i], single ? rows[i] : rows[i + 1], single, plan);
    }
    plan.gemm_row_counts[shape] = rows;
  }
}

void plan_gelu_and_reduction(const KernelCollection& collected, KernelBuildPlan& plan) {
  // Both Gelu entries come from one source, so both are listed even if the program uses just one
  // of them; the reductions below work the same way.
  if (collected.gelu) {
    plan.compilations.push_back(
        KernelCompilation{"gelu_f16", {}, {"corvane_gelu_exact_f16", "corvane_gelu_output_to_left_f16"}, "gelu_f16.S"});
  }
  if (collected.reduction) {
    plan.compilations.push_back(KernelCompilation{
        "reduce_add_f16",
        {},
        {"corvane_reduce_sum_2_f16", "corvane_reduce_sum_3_f16", "corvane_reduce_sum_4_f16"},
        "reduce_add_f16.S"});
  }
}

constexpr std::uint32_t kRearrangeInnerDimension = 16;

void plan_rearrange(const KernelCollection& collected, KernelBuildPlan& plan) {
  for (const RearrangeKey& key : collected.rearrange_keys) {
    // The tag must tell apart keys that need different code. A Left target with 40 of 64 rows and
    // 16 of 16 columns gives o0_r40_p64_c16_p16; matrix count and block size are added only when
    // they matter, as in _m3 or _b16.
    std::string tag = format("o{}_r{}_p{}_c{}_p{}", target_code(key.target), key.logical_rows, key.physical_rows,
                             key.logical_columns, key.physical_columns);
    if (key.matrices != 1) vez_base::format_to(tag, "_m{}", key.matrices);
    if (key.target.kind() == AmpOrder::Kind::RightBlocked) vez_base::format_to(tag, "_b{}", key.target.block());
    const std::string vertex = format("RearrangeRowMajorToAmpF16_{}", tag);
    const std::string worklet = format("__runWorklet_{}", vertex);
    std::string symbol = format("corvane_rearrange_row_major_to_amp_f16_{}", tag);
    // Exactly one full block of 64 by 16 in one matrix has an assembly routine of its own and
    // needs no worklet. Any padding, other size or further matrix falls through to the generic
    // pair below.
    const bool whole_transposed_right_block = key == RearrangeKey{AmpOrder::TransposedRight, 64, 64, 16, 16, 1};
    if (whole_transposed_right_block) {
      plan.compilations.push_back(KernelCompilation{format("rearrange_transposed_right_f16_{}", tag),
                                                    {format("-DREARRANGE_CALL_SYMBOL={}", symbol)},
                                                    {symbol},
                                                    "rearrange_transposed_right_f16.S"});
    } else {
      // The worklet half. It lists no symbols, since callers enter through the wrapper; the
      // wrapper finds it by the name __runWorklet_ followed by the vertex name, so the two must be
      // derived from the same tag.
      plan.compilations.push_back(KernelCompilation{
          format("rearrange_f16_worklet_{}", tag),
          {"-O2", format("-DREARRANGE_TARGET_ORDER={}", target_code(key.target)),
           format("-DREARRANGE_LOGICAL_ROWS={}", key.logical_rows),
           format("-DREARRANGE_PHYSICAL_ROWS={}", key.physical_rows),
           format("-DREARRANGE_LOGICAL_COLUMNS={}", key.logical_columns),
           format("-DREARRANGE_PHYSICAL_COLUMNS={}", key.physical_columns),
           format("-DREARRANGE_INNER_DIMENSION={}", kRearrangeInnerDimension),
           format("-DREARRANGE_VERTEX_NAME={}", vertex), format("-DREARRANGE_MATRICES={}", key.matrices),
           format("-DREARRANGE_BLOCK_ROWS={}", key.target.block())},
          {},
          "rearrange_f16.cpp"});
      plan.compilations.push_back(KernelCompilation{
          format("rearrange_f16_wrapper_{}", tag),
          {format("-DREARRANGE_CALL_SYMBOL={}", symbol), format("-DREARRANGE_WORKLET_SYMBOL={}", worklet)},
          {symbol},
          "rearrange_f16.S"});
    }
    plan.rearrange_symbols[key] = std::move(symbol);
  }
}

void plan_flash_attention(const KernelCollection& collected, KernelBuildPlan& plan) {
  for (const AttentionKernelShape& shape : collected.attention_shapes) {
    // The scale goes into the tag as eight hex digits of its bit pattern, which keeps scales apart
    // that could print alike. A scale of 0.125 gives 3e000000.
    const std::string tag = format("m{}_q{}_k{}_d{}_v{}_{:08x}", shape.matrices, shape.query_rows, shape.key_rows,
                                   shape.query_dimension, shape.value_dimension, shape.scale_bits);
    std::string symbol = format("corvane_flash_attention_online_f16_{}", tag);
    const std::string vertex = format("FlashAttentionOnlineF16_{}", tag);
    const std::string worklet = format("__runWorklet_{}", vertex);
    // As with the generic rearrangement, a worklet is compiled for the shape and a wrapper below
    // provides the callable symbol, joined by the worklet name.
    plan.compilations.push_back(KernelCompilation{
        format("flash_attention_worklet_{}", tag),
        {format("-DATTENTION_MATRICES={}", shape.matrices), format("-DATTENTION_QUERY_ROWS={}", shape.query_rows),
         format("-DATTENTION_KEY_ROWS={}", shape.key_rows),
         format("-DATTENTION_QUERY_DIMENSION={}", shape.query_dimension),
         format("-DATTENTION_VALUE_DIMENSION={}", shape.value_dimension),
         format("-DATTENTION_SCALE={}", std::bit_cast<float>(shape.scale_bits)),
         format("-DATTENTION_VERTEX_NAME={}", vertex)},
        {},
        "flash_attention_online_f16.cpp"});
    plan.compilations.push_back(KernelCompilation{
        format("flash_attention_wrapper_{}", tag),
        {format("-DATTENTION_CALL_SYMBOL={}", symbol), format("-DATTENTION_WORKLET_SYMBOL={}", worklet)},
        {symbol},
        "flash_attention_online_f16.S"});
    plan.attention_symbols[shape] = std::move(symbol);
  }
}

// One worklet serves every softmax and merge run of a program: it is compiled for a small and a
// large query row count, a small and a large key row count, one head dimension and one merge
// shape. A program that needs more is refused rather than run with another shape's constants.
std::expected<void, KernelAbiError> check_one_worklet(const KernelCollection& collected) {
  std::set<std::uint32_t> query_rows;
  std::set<std::uint32_t> key_rows;
  std::set<std::uint32_t> head_dimensions;
  std::set<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t>> merge_shapes;
  for (const auto& [kernel, rows] : collected.attention_blocks) {
    // Softmax and merge runs share one set of query row counts, so a softmax on 8 rows and a merge
    // on 16 already use up both places.
    query_rows.insert(rows);
    if (const auto* softmax = std::get_if<TileKernelSpec::AttentionSoftmax>(&kernel)) {
      key_rows.insert(softmax->key_block_columns);
      head_dimensions.insert(softmax->head_dimension);
    } else if (const auto* merge = std::get_if<TileKernelSpec::AttentionMerge>(&kernel)) {
      merge_shapes.insert({merge->value_dimension, merge->padded_value_dimension, merge->key_block_columns});
    }
  }
  auto check = [](std::string_view quantity, std::size_t count, std::size_t limit) -> std::expected<void, KernelAbiError> {
    if (count > limit) return std::unexpected<KernelAbiError>(KernelAbiError::AttentionBlockShapes{quantity, count, limit});
    return {};
  };
  // The checks run in a fixed order and the first limit exceeded is the one reported, even if
  // several are.
  if (auto c = check("query row counts", query_rows.size(), 2); !c) return c;
  if (auto c = check("key row counts", key_rows.size(), 2); !c) return c;
  if (auto c = check("head dimensions", head_dimensions.size(), 1); !c) return c;
  return check("merge shapes", merge_shapes.size(), 1);
}

std::expected<void, KernelAbiError> plan_attention_blocks(const KernelCollection& collected, KernelBuildPlan& plan) {
  const auto& entries = collected.attention_blocks;
  // A program without attention blocks gets neither worklet nor wrapper and is no error.
  if (entries.empty()) return {};
  std::uint32_t small_query = entries.front().second;
  std::uint32_t large_query = small_query;
  // Only softmax entries carry a key row count, so these stay empty until one is met.
  std::optional<std::uint32_t> small_key;
  std::optional<std::uint32_t> large_key;
  bool dimensions_set = false;
  std::uint32_t head_dimension = 0;
  std::uint32_t value_dimension = 0;
  std::uint32_t padded_value_dimension = 0;
  std::uint32_t key_block_columns = 0;
  for (const auto& [kernel, rows] : entries) {
    small_query = std::min(small_query, rows);
    large_query = std::max(large_query, rows);
    if (const auto* softmax = std::get_if<TileKernelSpec::AttentionSoftmax>(&kernel)) {
      small_key = std::min(small_key.value_or(softmax->key_block_columns), softmax->key_block_columns);
      large_key = std::max(large_key.value_or(softmax->key_block_columns), softmax->key_block_columns);
      if (!dimensions_set) {
        head_dimension = softmax->head_dimension;
        key_block_columns = 64;
        dimensions_set = true;
      }
    } else if (const auto* merge = std::get_if<TileKernelSpec::AttentionMerge>(&kernel)) {
      // Later merge entries overwrite earlier ones. That loses nothing, as check_one_worklet
      // refuses a program whose merges differ in these three values.
      value_dimension = merge->value_dimension;
      padded_value_dimension = merge->padded_value_dimension;
      key_block_columns = merge->key_block_columns;
      dimensions_set = true;
    }
  }
  // Merges without any softmax leave no key row count to compile for, so they are refused; the
  // dereferences further down depend on this.
  if (!small_key) return mismatch();
  // Must precede the compilation. The minimum and maximum alone would hide a middle value: of
  // query rows 8, 16 and 24, the 16 would be treated as large.
  if (auto one = check_one_worklet(collected); !one) return one;

  // Rounds up to a multiple of 16, so 40 becomes 48 and 64 stays 64; a result beyond 32 bits is
  // refused.
  const auto padded_head_dimension = vez_base::checked_round_up<std::uint32_t>(head_dimension, 16);
  if (!padded_head_dimension) return mismatch();
  plan.compilations.push_back(KernelCompilation{
      format("flash_attention_blocks_q{}_q{}_d{}_v{}", small_query, large_query, head_dimension, value_dimension),
      {"-Os", format("-DATTENTION_HEAD_DIMENSION={}", head_dimension),
       format("-DATTENTION_PADDED_HEAD_DIMENSION={}", *padded_head_dimension),
       format("-DATTENTION_VALUE_DIMENSION={}", value_dimension),
       format("-DATTENTION_PADDED_VALUE_DIMENSION={}", padded_value_dimension),
       format("-DATTENTION_KEY_BLOCK_COLUMNS={}", key_block_columns),
       format("-DATTENTION_SMALL_QUERY_ROWS={}", small_query), format("-DATTENTION_LARGE_QUERY_ROWS={}", large_query),
       format("-DATTENTION_SMALL_KEY_ROWS={}", *small_key), format("-DATTENTION_LARGE_KEY_ROWS={}", *large_key)},
      {},
      "flash_attention_f16.cpp"});

  KernelCompilation wrapper{"flash_attention_blocks_wrapper", {}, {}, "flash_attention_f16.S"};
  for (const auto& [kernel, rows] : entries) {
    // At most two counts remain after the check, so whatever is not the small one is the large
    // one. With a single count everything is named small.
    const std::string_view query_size = rows == small_query ? "small" : "large";
    std::string symbol;
    if (const auto* softmax = std::get_if<TileKernelSpec::AttentionSoftmax>(&kernel)) {
      const std::string_view key_size = softmax->key_block_columns == *small_key ? "small" : "large";
      symbol = format("corvane_attention_softmax_{}_query_{}_key_f16", query_size, key_size);
    } else {
      symbol = format("corvane_attention_merge_{}_query_f16", query_size);
    }
    // Distinct entries can share a symbol, since the merge name carries only the query size. The
    // wrapper lists each symbol once, while the lookup table below still gets a row for every
    // entry.
    if (std::find(wrapper.symbols.begin(), wrapper.symbols.end(), symbol) == wrapper.symbols.end()) {
      wrapper.symbols.push_back(symbol);
    }
    plan.attention_block_symbols.push_back(AttentionBlockSymbol{kernel, rows, std::move(symbol)});
  }
  plan.compilations.push_back(std::move(wrapper));
  return {};
}

}  // namespace

// Multiplies all output extents but the column axis, padding included. The columns are the last
// axis, or the second to last for a transposed output: [2, 8, 64] gives 16 rows, and a transposed
// [64, 16] gives 16 as well. A zero or overflowing product is reported as MissingGemmRows, so a
// returned count is never 0.
std::expected<std::uint32_t, KernelAbiError> gemm_rows(const low::KernelRun& run) {
  const mid::OperatorRequirements* op = operator_form(run.metadata->requirements);
  if (op == nullptr) return mismatch();
  const std::vector<low::ShardExtent>& extents = run.output.extents;
  const bool transposed = op->output.format.layout.order.is_amp(AmpOrder::Kind::TransposedOutput);
  const std::size_t from_end = transposed ? 2 : 1;
  if (extents.size() < from_end) return std::unexpected<KernelAbiError>(KernelAbiError::MissingGemmRows{});
  const auto rows = physical_product(extents, 0, extents.size(), extents.size() - from_end);
  if (!rows || *rows == 0) return std::unexpected<KernelAbiError>(KernelAbiError::MissingGemmRows{});
  return *rows;
}

std::expected<AttentionKernelShape, KernelAbiError> attention_shape(const low::KernelRun& run) {
  const auto* attention = std::get_if<TileKernelSpec::FlashAttention>(&run.metadata->kernel.spec());
  // The planned kernel covers only non-causal attention accumulated in F32 with exactly three
  // operands; anything else is a mismatch.
  if (attention == nullptr || attention->options.causal || attention->accumulate != mid::AccumulationPrecision::F32 ||
      run.operands.size() != 3) {
    return mismatch();
  }
  for (const low::KernelOperand& operand : run.operands) {
    // The lengths below are read from the first view alone, so a second view would be ignored if
    // it were let through.
    if (operand.views.size() != 1) return mismatch();
  }
  const auto lengths = [&](std::size_t i) {
    std::vector<std::uint32_t> out;
    for (const low::ShardExtent& extent : run.operands[i].views[0].extents) out.push_back(physical_length(extent));
    return out;
  };
  const std::vector<std::uint32_t> q = lengths(0);
  const std::vector<std::uint32_t> k = lengths(1);
  const std::vector<std::uint32_t> v = lengths(2);
  const std::size_t r = q.size();
  // Query and key must agree on the last axis, key and value on the row axis. Query [2, 8, 64],
  // key [2, 16, 64] and value [2, 16, 80] fit, and give 2 matrices, 8 query rows, 16 key rows and
  // dimensions 64 and 80.
  if (r < 2 || k.size() != r || v.size() != r || q[r - 1] != k[r - 1] || k[r - 2] != v[r - 2]) return mismatch();
  std::uint32_t matrices = 1;
  // The leading axes must be equal in all three operands and are folded into one matrix count,
  // which is 1 for rank 2.
  for (std::size_t i = 0; i + 2 < r; ++i) {
    if (q[i] != k[i] || q[i] != v[i]) return mismatch();
    const auto product = vez_base::checked_mul(matrices, q[i]);
    if (!product) return std::unexpected<KernelAbiError>(KernelAbiError::ElementCountOverflow{});
    matrices = *product;
  }
  std::uint32_t scale_bits = 0;
  if (attention->options.scale.kind() == graph::AttentionScale::Kind::ValueBits) {
    scale_bits = attention->options.scale.bits();
  } else {
    // Without an explicit scale it is one over the square root of the query's last length: 64
    // gives 0.125. It is kept as bits, so the shape key compares exactly.
    scale_bits = std::bit_cast<std::uint32_t>(1.0f / std::sqrt(static_cast<float>(q[r - 1])));
  }
  return AttentionKernelShape{matrices, q[r - 2], k[r - 2], q[r - 1], v[r - 1], scale_bits};
}

std::expected<RearrangeKey, KernelAbiError> rearrange_key(const low::KernelRun& run) {
  const auto* rearrange = std::get_if<TileKernelSpec::Rearrange>(&run.metadata->kernel.spec());
  // The order must be an AMP order, because it is dereferenced below.
  if (rearrange == nullptr || !rearrange->to.order.amp()) return mismatch();
  const std::vector<low::ShardExtent>& extents = run.output.extents;
  const std::size_t rank = extents.size();
  if (rank < 2) return mismatch();
  const AmpOrder target = *rearrange->to.order.amp();
  RearrangeKey key{target,
                   logical_length(extents[rank - 2]),
                   physical_length(extents[rank - 2]),
                   logical_length(extents[rank - 1]),
                   physical_length(extents[rank - 1]),
                   1};
  const bool column_target =
      target.kind() == AmpOrder::Kind::TransposedRight || target.kind() == AmpOrder::Kind::RightBlocked;
  // Partly filled 64-row blocks share one compilation: their logical lengths are zeroed in the
  // key, so 40 and 24 rows of 64 map to the same entry. The real lengths still reach the kernel as
  // scalar words. A full block keeps its lengths and can thus match the special case in
  // plan_rearrange.
  if (key.physical_rows == 64 && key.logical_rows < 64 && column_target) {
    key.logical_rows = 0;
    key.logical_columns = 0;
  }
  // The skip index lies outside the range, so every axis before the last two is multiplied in;
  // rank 2 gives 1.
  const auto matrices = physical_product(extents, 0, rank - 2, rank);
  if (!matrices) return std::unexpected<KernelAbiError>(KernelAbiError::ElementCountOverflow{});
  key.matrices = *matrices;
  return key;
}

// The width comes from the operand, not the output, and includes padding: an operand of [2, 3, 64]
// gives 64.
std::expected<std::uint32_t, KernelAbiError> unpack_columns(const low::KernelRun& run) {
  if (run.operands.empty() || run.operands[0].views.empty() || run.operands[0].views[0].extents.empty()) {
    return mismatch();
  }
  return physical_length(run.operands[0].views[0].extents.back());
}

std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_program(const low::LowProgram& program) {
  // The threshold looks at the number of kernel runs, while the worker count is derived from the
  // number of tiles, the unit the walk is split by.
  return from_program(program, program.kernel_runs.size() < parallel_collected_runs
                                   ? 1
                                   : vez_base::worker_count(program.tile_work.size()));
}

std::expected<KernelBuildPlan, KernelAbiError> KernelBuildPlan::from_program(const low::LowProgram& program,
                                                                             std::size_t workers) {
  auto walked = collect_program(program, workers);
  if (!walked) return std::unexpected(walked.error());
  const KernelCollection& collected = *walked;
  KernelBuildPlan plan;
  // Each step appends to the same compilation list, so the order of these calls is also the order
  // of the compilations and of retained_symbols.
  plan_unpack(collected, plan);
  plan_gemm(collected, plan);
  plan_gelu_and_reduction(collected, plan);
  plan_rearrange(collected, plan);
  // The support source is added once, however many shapes there are, when the program has a
  // row-major-to-AMP rearrangement or any attention kernel.
  if (!collected.rearrange_keys.empty() || !collected.attention_shapes.empty() ||
      !collected.attention_blocks.empty()) {
    plan.compilations.push_back(KernelCompilation{"worker_support", {}, {}, "worker_support.S"});
  }
  plan_flash_attention(collected, plan);
  // The only planning step that can fail; the plan built so far is then discarded.
  if (auto blocks = plan_attention_blocks(collected, plan); !blocks) return std::unexpected(blocks.error());
  return plan;
}

// Joins the symbol lists in compilation order without removing duplicates. Worklet compilations
// add nothing, because their lists are empty.
std::vector<std::string> KernelBuildPlan::retained_symbols() const {
  std::vector<std::string> symbols;
  for (const KernelCompilation& compilation : compilations) {
    symbols.insert(symbols.end(), compilation.symbols.begin(), compilation.symbols.end());
  }
  return symbols;
}

void debug_fmt(std::string& out, const KernelCompilation& compilation) {
  vez_base::debug_record(out, "KernelCompilation", "name", compilation.name, "flags", compilation.flags, "symbols",
                         compilation.symbols, "source", compilation.source);
}

void debug_fmt(std::string& out, const GemmShape& shape) {
  vez_base::debug_record(out, "GemmShape", "multiply", shape.multiply, "weights", shape.weights, "inner_block",
                         shape.inner_block, "output_columns", shape.output_columns, "accumulate", shape.accumulate);
}

void debug_fmt(std::string& out, const AttentionKernelShape& shape) {
  // The scale is handed over as an integer, so the text shows its bit pattern: 0.125 appears as
  // 1040187392.
  vez_base::debug_record(out, "AttentionKernelShape", "matrices", shape.matrices, "query_rows", shape.query_rows,
                         "key_rows", shape.key_rows, "query_dimension", shape.query_dimension, "value_dimension",
                         shape.value_dimension, "scale_bits", shape.scale_bits);
}

void debug_fmt(std::string& out, const RearrangeKey& key) {
  vez_base::debug_record(out, "RearrangeKey", "target", key.target, "logical_rows", key.logical_rows, "physical_rows",
                         key.physical_rows, "logical_columns", key.logical_columns, "physical_columns",
                         key.physical_columns, "matrices", key.matrices);
}

}  // namespace vez_codegen::kernel
