/*
 * Describes how each tile kernel is called: its symbol, the registers of its pointers and scalars,
 * and whether the device lacks it. tile_kernel_abi chooses a builder by kernel kind, and the
 * builders end in make_abi, which numbers the registers. validate_kernel_run gets that description
 * for a planned run and checks the run's operands against it; scalar_values then turns the scalar
 * names into numbers. Those names are the only link between the two halves, so a name used in a
 * builder needs a matching branch in scalar_values before such a run can get its values.
 */
#include "vez_codegen/kernel/kernel_abi.hpp"

#include <array>

#include "vez_base/checked.hpp"
#include "vez_base/debug.hpp"
#include "vez_base/overloaded.hpp"
#include "vez_codegen/kernel/device_kernels.hpp"

namespace vez_codegen::kernel {

namespace {

using mid::AmpOrder;
using mid::ElementOrder;
using mid::Precision;
using mid::TileKernelSpec;
using Kind = Precision::Kind;

// Pointers take registers from 3 upwards and scalars follow directly after them.
constexpr std::uint8_t kFirstPointerRegister = 3;

// Returns the bare std::unexpected, which converts to std::expected of whatever value type the
// calling function returns.
std::unexpected<KernelAbiError> mismatch() { return std::unexpected<KernelAbiError>(KernelAbiError::RequirementMismatch{}); }

// With two pointers and three scalars, the pointers get registers 3 and 4 and the scalars 5, 6 and
// 7. `unavailable` is only recorded: the description is complete even for a kernel the device does
// not have.
KernelAbi make_abi(KernelSymbols symbols, std::uint8_t pointers, std::initializer_list<std::string_view> scalars,
                   bool unavailable) {
  KernelAbi abi{std::move(symbols), {}, {}, unavailable};
  for (std::uint8_t i = 0; i < pointers; ++i) abi.pointer_registers.push_back(kFirstPointerRegister + i);
  abi.scalars = scalar_arguments(pointers, std::span(scalars.begin(), scalars.size()));
  return abi;
}

// Null means the requirements are a conversion. The pointer refers into `requirements` and is
// valid only as long as that object.
const mid::OperatorRequirements* operator_form(const low::KernelRequirements& requirements) {
  const auto* op = std::get_if<low::KernelRequirements::Operator>(&requirements);
  return op ? &op->requirements : nullptr;
}

// The input formats and output format of a run's requirements, whichever form they take.
std::pair<std::vector<mid::TensorFormat>, mid::TensorFormat> operand_formats(const low::KernelRequirements& requirements) {
  if (const mid::OperatorRequirements* op = operator_form(requirements)) {
    std::vector<mid::TensorFormat> inputs;
    for (const mid::OperandRequirement& input : op->inputs) inputs.push_back(input.format);
    return {std::move(inputs), op->output.format};
  }
  // The variant has just these two forms, so once the operator form is ruled out this get finds a
  // conversion. It always yields exactly one input.
  const auto& conversion = std::get<low::KernelRequirements::Conversion>(requirements);
  return {{conversion.input.format}, conversion.output.format};
}

bool implemented(const TileKernelSpec& kernel, const low::KernelRequirements& requirements) {
  // GELU and whole attention are called on an operator's operands only.
  if ((std::holds_alternative<TileKernelSpec::Gelu>(kernel) ||
       std::holds_alternative<TileKernelSpec::FlashAttention>(kernel)) &&
      operator_form(requirements) == nullptr) {
    // Without this test a conversion could pass as GELU, because it too has a single input and may
    // have F16 on both sides.
    return false;
  }
  const auto [inputs, output] = operand_formats(requirements);
  return device_implements(kernel, inputs, output);
}

std::string_view gelu_symbol(const low::KernelRequirements& requirements) {
  const mid::OperatorRequirements* op = operator_form(requirements);
  // Passing this check also proves that there is exactly one input, which the inputs[0] below
  // relies on. The placeholder name goes with an ABI marked unavailable, since tile_kernel_abi
  // asks the same question.
  if (op == nullptr || !implemented(TileKernelSpec::Gelu{}, requirements)) return "corvane_unsupported_gelu";
  return op->inputs[0].format.layout == op->output.format.layout ? "corvane_gelu_exact_f16"
                                                                   : "corvane_gelu_output_to_left_f16";
}

std::string_view cast_symbol(Precision from, Precision to) {
  // Rows are the source and columns the target, both in the order f8, f16, f32, so the numeric
  // values of Precision::Kind must follow that order from 0. For example, f16 to f32 is row 1,
  // column 2.
  static constexpr std::array<std::array<std::string_view, 3>, 3> table{{
      {"corvane_cast_identity", "corvane_cast_f8_f16", "corvane_cast_f8_f32"},
      {"corvane_cast_f16_f8", "corvane_cast_identity", "corvane_cast_f16_f32"},
      {"corvane_cast_f32_f8", "corvane_cast_f32_f16", "corvane_cast_identity"},
  }};
  return table[static_cast<std::size_t>(from.kind())][static_cast<std::size_t>(to.kind())];
}

KernelAbi rearrange_abi(const TileKernelSpec::Rearrange& kernel, const low::KernelRequirements& requirements) {
  if (implemented(kernel, requirements)) {
    // implemented() has admitted only two directions, so a source that is not row-major must be in
    // AMP output order.
    if (kernel.from.order.is_row_major()) {
      return make_abi(KernelSymbols::RowMajorToAmp{}, 1,
                      {"logical_rows", "physical_rows", "target_order", "logical_columns", "physical_columns"}, false);
    }
    return make_abi(KernelSymbols::AmpOutputToRowMajor{}, 1, {"flat_physical_rows"}, false);
  }
  // Other changes of layout still get a description, but one marked unavailable and without
  // scalars.
  return make_abi(KernelSymbols::Fixed{"corvane_rearrange"}, 1, {}, true);
}

std::expected<KernelAbi, KernelAbiError> gemm_abi(const TileKernelSpec::Gemm& kernel,
                                                  const low::KernelRequirements& requirements) {
  if (operator_form(requirements) == nullptr) return mismatch();
  // The f8 form needs standard weights and has one symbol per mode. device_implements refuses this
  // precision, so its ABI is always marked unavailable.
  if (kernel.multiply.kind() == Kind::F8F143) {
    if (kernel.weights != mid::GemmWeightLoad::Standard) return mismatch();
    const std::string_view symbol = kernel.mode == mid::GemmKernelMode::Initialize ? "corvane_gemm_f8_init"
                                                                                   : "corvane_gemm_f8_accumulate";
    return make_abi(KernelSymbols::Fixed{symbol}, 2, {"scale_exponent"}, !implemented(kernel, requirements));
  }
  // Interleaved weights exist for F16 only; asking for them with F32 is an error, not an
  // unavailable kernel.
  if (kernel.weights == mid::GemmWeightLoad::Interleaved && kernel.multiply.kind() != Kind::F16) return mismatch();
  return make_abi(KernelSymbols::GemmRows{}, 2, {}, !implemented(kernel, requirements));
}

std::expected<KernelAbi, KernelAbiError> reduction_abi(const TileKernelSpec::ReductionSum& kernel,
                                                       const low::KernelRequirements& requirements) {
  static constexpr std::array<std::string_view, 3> symbols{"corvane_reduce_sum_2_f16", "corvane_reduce_sum_3_f16",
                                                           "corvane_reduce_sum_4_f16"};
  // The range check must come before the table lookup below, where three inputs give index 1 and
  // the symbol for a sum of three. It repeats the device's own condition, so an ABI that gets past
  // it is available.
  if (output_precision(requirements) != Precision::F16 || kernel.inputs < 2 || kernel.inputs > 4) return mismatch();
  return make_abi(KernelSymbols::Fixed{symbols[kernel.inputs - 2]}, kernel.inputs, {"element_count"},
                  !implemented(kernel, requirements));
}

std::string_view add_symbol(Precision output) {
  switch (output.kind()) {
    case Kind::F8F143:
      return "corvane_unsupported_f8_kernel";
    case Kind::F16:
      return "corvane_add_f16";
    case Kind::F32:
      return "corvane_add_f32";
  }
  // Reached only if the kind holds a value outside the three cases.
  return "";
}

// Element count divisibility of the kernels that walk their output in fixed steps.
std::expected<void, KernelAbiError> check_element_step(const low::KernelRun& run, std::string_view symbol,
                                                       std::uint32_t divisor) {
  const auto count = kernel_element_count(run);
  if (!count) return std::unexpected(count.error());
  // A count of zero passes. A count of 24 passes with divisor 8 but fails with 16, where 8
  // elements are left over. The divisor must not be zero; the callers pass 2, 8 or 16.
  if (*count % divisor != 0) {
    return std::unexpected<KernelAbiError>(KernelAbiError::UnsupportedElementCount{symbol, *count, divisor});
  }
  return {};
}

// The physical length includes padding and the logical one does not: start 0, logical end 60 and
// physical end 64 give 64 and 60. Neither end may lie before the start, or the unsigned difference
// wraps.
std::uint32_t physical_length(const low::ShardExtent& extent) { return extent.physical_end - extent.start; }
std::uint32_t logical_length(const low::ShardExtent& extent) { return extent.logical_end - extent.start; }

}  // namespace

mid::Precision output_precision(const low::KernelRequirements& requirements) {
  return std::visit(vez_base::Overloaded{
                        [](const low::KernelRequirements::Operator& r) { return r.requirements.output.format.precision; },
                        [](const low::KernelRequirements::Conversion& r) { return r.output.format.precision; },
                    },
                    requirements);
}

// The position of a name decides its register, so reordering a list changes the calling
// convention. The row-major to AMP kernel has one pointer and five scalars, which land in
// registers 4 to 8.
std::vector<ScalarArgument> scalar_arguments(std::uint8_t pointer_count, std::span<const std::string_view> names) {
  std::vector<ScalarArgument> scalars;
  scalars.reserve(names.size());
  for (std::size_t j = 0; j < names.size(); ++j) {
    scalars.push_back(ScalarArgument{
        names[j], static_cast<std::uint8_t>(kFirstPointerRegister + pointer_count + static_cast<std::uint8_t>(j))});
  }
  return scalars;
}

// A kernel the device lacks is usually a success with `unavailable` set. Errors come only from the
// GEMM and reduction builders, when the requirements do not fit the kernel at all.
std::expected<KernelAbi, KernelAbiError> tile_kernel_abi(const mid::TileKernelSpec& kernel,
                                                         const low::KernelRequirements& requirements) {
  using Result = std::expected<KernelAbi, KernelAbiError>;
  // std::visit needs one return type from every lambda, so each names Result even where make_abi
  // gives a plain KernelAbi.
  return std::visit(
      vez_base::Overloaded{
          [&](const TileKernelSpec::Gemm& k) -> Result { return gemm_abi(k, requirements); },
          [&](const TileKernelSpec::Gelu&) -> Result {
            const std::string_view symbol = gelu_symbol(requirements);
            return make_abi(KernelSymbols::Fixed{symbol}, 1, {"element_count"}, !implemented(kernel, requirements));
          },
          [&](const TileKernelSpec::ReductionSum& k) -> Result { return reduction_abi(k, requirements); },
          [&](const TileKernelSpec::Add&) -> Result {
            // Unavailable for every precision, since device_implements has no Add kernel.
            return make_abi(KernelSymbols::Fixed{add_symbol(output_precision(requirements))}, 2,
                            {"element_count", "left_broadcast_stride", "right_broadcast_stride"},
                            !implemented(TileKernelSpec::Add{}, requirements));
          },
          [&](const TileKernelSpec::FlashAttention&) -> Result {
            return make_abi(KernelSymbols::AttentionShape{}, 3, {}, !implemented(kernel, requirements));
          },
          [&](const TileKernelSpec::AttentionSoftmax&) -> Result {
            return make_abi(KernelSymbols::AttentionBlocks{}, 1, {}, !implemented(kernel, requirements));
          },
          [&](const TileKernelSpec::AttentionMerge&) -> Result {
            // The pointers take registers 3 and 4, so the first block arrives in 5 and the last in
            // 6.
            return make_abi(KernelSymbols::AttentionBlocks{}, 2, {"initial_block", "final_block"},
                            !implemented(kernel, requirements));
          },
          [&](const TileKernelSpec::Cast& k) -> Result {
            return make_abi(KernelSymbols::Fixed{cast_symbol(k.from, k.to)}, 1, {"element_count"},
                            !implemented(kernel, requirements));
          },
          [&](const TileKernelSpec::Rearrange& k) -> Result { return rearrange_abi(k, requirements); },
      },
      kernel);
}

// Multiplies physical lengths, so padding is counted: a length of 2 by one of 60 padded to 64
// gives 128. No extents give 1 and a zero length gives 0. A product such as 65536 by 65536 no
// longer fits 32 bits and is reported as an overflow.
std::expected<std::uint32_t, KernelAbiError> kernel_element_count(const low::KernelRun& run) {
  std::uint32_t count = 1;
  for (const low::ShardExtent& extent : run.output.extents) {
    const auto product = vez_base::checked_mul(count, physical_length(extent));
    if (!product) return std::unexpected<KernelAbiError>(KernelAbiError::ElementCountOverflow{});
    count = *product;
  }
  return count;
}

// Checks run from the general to the specific: the ABI itself, the number of operands, their
// views, then the element count. An unavailable kernel is not refused here; the flag is returned
// and the caller has to look at it.
std::expected<KernelAbi, KernelAbiError> validate_kernel_run(const low::KernelRun& run) {
  const mid::TileKernelSpec& kernel = run.metadata->kernel.spec();
  auto abi = tile_kernel_abi(kernel, run.metadata->requirements);
  if (!abi) return abi;
  // Each operand takes one pointer register. The output is held apart in run.output and is not
  // part of this count.
  if (run.operands.size() != abi->pointer_registers.size()) {
    return std::unexpected<KernelAbiError>(KernelAbiError::PointerArity{abi->pointer_registers.size(), run.operands.size()});
  }
  for (std::size_t i = 0; i < run.operands.size(); ++i) {
    // One register carries one address, so an operand in several pieces cannot be passed. An
    // operand with no view is refused here too.
    if (run.operands[i].views.size() != 1) return std::unexpected<KernelAbiError>(KernelAbiError::FragmentedOperand{i});
  }
  if (std::holds_alternative<TileKernelSpec::Gelu>(kernel)) {
    const auto* fixed = std::get_if<KernelSymbols::Fixed>(&abi->symbols);
    // tile_kernel_abi gives GELU a fixed symbol, so this guards against the two functions drifting
    // apart.
    if (fixed == nullptr) return mismatch();
    // The step is chosen by the symbol's text, which must stay spelled as in gelu_symbol; a rename
    // in one place alone would quietly relax the check from 16 to 2.
    const std::uint32_t divisor = fixed->symbol == "corvane_gelu_output_to_left_f16" ? 16 : 2;
    if (auto step = check_element_step(run, fixed->symbol, divisor); !step) return std::unexpected(step.error());
  } else if (std::holds_alternative<TileKernelSpec::ReductionSum>(kernel)) {
    // The error carries this shared name for sums of two, three and four inputs alike.
    if (auto step = check_element_step(run, "corvane_reduce_sum_f16", 8); !step) {
      return std::unexpected(step.error());
    }
  }
  return abi;
}

// The values come back in the order of `scalars`, so each belongs to the register at the same
// position. `element_count` is taken from the caller and not computed again. The first name that
// does not fit the run ends the call with an error and no partial list.
std::expected<std::vector<std::uint32_t>, KernelAbiError> scalar_values(std::span<const ScalarArgument> scalars,
                                                                        const low::KernelRun& run,
                                                                        std::uint32_t element_count) {
  const mid::TileKernelSpec& kernel = run.metadata->kernel.spec();
  const std::vector<low::ShardExtent>& extents = run.output.extents;
  const std::size_t rank = extents.size();
  std::vector<std::uint32_t> values;
  values.reserve(scalars.size());
  for (const ScalarArgument& scalar : scalars) {
    const std::string_view name = scalar.name;
    if (name == "element_count") {
      values.push_back(element_count);
    } else if (name == "logical_rows" || name == "physical_rows") {
      // The rank is tested before the subtraction, which would wrap for an unsigned rank below 2.
      // Rows are the second-last dimension and columns the last; dimensions before them do not
      // count here.
      if (rank < 2) return mismatch();
      const low::ShardExtent& rows = extents[rank - 2];
      values.push_back(name == "logical_rows" ? logical_length(rows) : physical_length(rows));
    } else if (name == "logical_columns" || name == "physical_columns") {
      if (rank < 1) return mismatch();
      const low::ShardExtent& columns = extents[rank - 1];
      values.push_back(name == "logical_columns" ? logical_length(columns) : physical_length(columns));
    } else if (name == "target_order") {
      const auto* rearrange = std::get_if<TileKernelSpec::Rearrange>(&kernel);
      if (rearrange == nullptr) return mismatch();
      // The target order travels as a plain number, and any order but these three is a mismatch.
      const ElementOrder& to = rearrange->to.order;
      if (to.is_amp(AmpOrder::Kind::Left)) {
        values.push_back(0);
      } else if (to.is_amp(AmpOrder::Kind::TransposedRight)) {
        values.push_back(1);
      } else if (to.is_amp(AmpOrder::Kind::RightBlocked)) {
        values.push_back(2);
      } else {
        return mismatch();
      }
    } else if (name == "flat_physical_rows") {
      if (run.operands.empty() || run.operands[0].views.empty()) return mismatch();
      // These extents come from the operand, not the output. All dimensions but the last are
      // folded into one row count, so physical lengths 2, 3 and 64 give 6 rows. One dimension or
      // none gives 1.
      const std::vector<low::ShardExtent>& first = run.operands[0].views[0].extents;
      std::uint32_t rows = 1;
      if (first.size() >= 2) {
        for (std::size_t i = 0; i + 1 < first.size(); ++i) {
          const auto product = vez_base::checked_mul(rows, physical_length(first[i]));
          if (!product) return std::unexpected<KernelAbiError>(KernelAbiError::ElementCountOverflow{});
          rows = *product;
        }
      }
      values.push_back(rows);
    } else if (name == "initial_block" || name == "final_block") {
      const auto* merge = std::get_if<TileKernelSpec::AttentionMerge>(&kernel);
      if (merge == nullptr) return mismatch();
      values.push_back(name == "initial_block" ? merge->initial : merge->final_block);
    } else if (name == "scale_exponent") {
      const auto* gemm = std::get_if<TileKernelSpec::Gemm>(&kernel);
      if (gemm == nullptr || gemm->multiply.kind() != Kind::F8F143) return mismatch();
      // Widening to a signed 32-bit value first keeps the sign, so an exponent of -4 is passed as
      // 0xFFFFFFFC.
      values.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(gemm->multiply.scale_exponent())));
    } else {
      return mismatch();
    }
  }
  return values;
}

// Only Fixed carries data, so it prints its symbol; the other forms print just their name.
void debug_fmt(std::string& out, const KernelSymbols& symbols) {
  std::visit(vez_base::Overloaded{
                 [&](const KernelSymbols::Fixed& s) { vez_base::debug_tuple(out, "Fixed", s.symbol); },
                 [&](const KernelSymbols::GemmRows&) { out += "GemmRows"; },
                 [&](const KernelSymbols::AttentionShape&) { out += "AttentionShape"; },
                 [&](const KernelSymbols::AttentionBlocks&) { out += "AttentionBlocks"; },
                 [&](const KernelSymbols::RowMajorToAmp&) { out += "RowMajorToAmp"; },
                 [&](const KernelSymbols::AmpOutputToRowMajor&) { out += "AmpOutputToRowMajor"; },
             },
             symbols);
}

// The field has a trailing underscore because `register` is a reserved word in C++; the printed
// name leaves it out.
void debug_fmt(std::string& out, const ScalarArgument& argument) {
  vez_base::debug_record(out, "ScalarArgument", "name", argument.name, "register", argument.register_);
}

void debug_fmt(std::string& out, const KernelAbi& abi) {
  vez_base::debug_record(out, "KernelAbi", "symbols", abi.symbols, "pointer_registers", abi.pointer_registers,
                         "scalars", abi.scalars, "unavailable", abi.unavailable);
}

}  // namespace vez_codegen::kernel
