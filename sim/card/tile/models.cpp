/*
 * Runs a model call natively: the model's name selects a branch, the descriptor's parameters give
 * the shape, and the calling context's registers give addresses and lengths. Branches either touch
 * tile memory directly or hand byte offsets to a kernel, whose result passes through one lambda
 * that turns a failure into a fault, adds the cycle cost and applies a planted wrong value.
 * Worklet calls go through model_call_at, which caches decoded bodies in the tile. Cycle cost and
 * return address are handed back to the caller rather than applied here.
 */
#include "sim/card/tile/models.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sim/card/kernels/attention_blocks.hpp"
#include "sim/card/kernels/copy.hpp"
#include "sim/card/kernels/flash_attention.hpp"
#include "sim/card/kernels/gelu.hpp"
#include "sim/card/kernels/gemm.hpp"
#include "sim/card/kernels/rearrange.hpp"
#include "sim/card/kernels/reduce.hpp"
#include "sim/card/runtime/host_routines.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"

namespace vez_sim {

namespace {

// The runtime-state area's completion word, where `complete` stores its 1.
constexpr std::uint32_t completion_word = 0x58000;
// Words below this are addresses, never instructions (docs/runtime-routines.md).
constexpr std::uint32_t lowest_instruction_word = 0x100000;

TileFault fault(Exception exception, std::uint32_t pc, std::string detail) {
  return TileFault{exception, pc, std::move(detail)};
}

// A kernel operand's byte offset in the tile's memory span; below the window it cannot match any
// region, so the kernel reports it as out of range.
std::uint64_t offset_of(std::uint32_t address) {
  return address >= tile_memory_start ? std::uint64_t{address} - tile_memory_start
                                      : std::numeric_limits<std::uint64_t>::max();
}

// A parameter the descriptor lacks reads as 0, so a short list selects the zero choice:
// attention_blocks_f16 with just nine parameters runs the softmax.
std::uint32_t parameter(const ModelDescriptor& d, std::size_t index) {
  return index < d.parameters.size() ? d.parameters[index] : 0;
}

// The attention scale a compilation carries as its ATTENTION_SCALE define (the shortest decimal
// that reads back exactly), else the default for the head dimension.
float attention_scale(const ModelDescriptor& d, std::uint32_t head_dimension) {
  if (auto text = find_define(d, "ATTENTION_SCALE")) {
    float value = 0;
    auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must parse: "0.5x" leaves `end` short of the last character and falls back to
    // the default, as does a number outside float's range.
    if (error == std::errc{} && end == text->data() + text->size()) return value;
  }
  return default_attention_scale(head_dimension);
}

constexpr std::string_view kernel_models[] = {
    "gemm_f16", "gemm_f32", "gelu_exact_f16", "gelu_output_to_left_f16", "reduce_sum_f16", "row_major_to_amp_f16",
    "amp_output_to_row_major_f16", "flash_attention_online_f16", "attention_blocks_f16",
};

// What a planted wrong value writes: far from anything the workloads compute, and exact in F16.
constexpr float wrong_value = 1000.0f;

// Whether the model's output elements are F32 (else F16): the F32 GEMM, online attention and the
// blocked attention's merge write F32 results.
bool writes_f32(const ModelDescriptor& d) {
  return d.model == "gemm_f32" || d.model == "flash_attention_online_f16" ||
         (d.model == "attention_blocks_f16" && parameter(d, 9) != 0);
}

class ModelRun {
 public:
  ModelRun(Tile& tile, std::uint32_t ctx, std::uint32_t call_address)
      : tile_(tile), r_(tile.contexts[ctx].registers), call_(call_address) {}

  std::expected<ModelOutcome, TileFault> run(const ModelDescriptor& d, int depth) {
    const std::string& m = d.model;
    ModelOutcome out{.halt = false, .return_address = call_ + 4, .cycles = 8};
    auto memory = tile_.memory.window();
    // The result argument is computed before this lambda is entered, so the kernel has already
    // written its output when the wrong value is planted on top. A failed kernel returns before
    // that and leaves the planted countdown as it was.
    auto kernel = [&](std::expected<void, KernelFault> result, std::uint64_t cycles)
        -> std::expected<ModelOutcome, TileFault> {
      if (!result) return std::unexpected(fault(Exception::memerr, call_, vez_base::format("{}: {}", m, result.error())));
      out.cycles += cycles;
      plant_wrong_value(d);
      return out;
    };
    if (m == "complete") {
      const std::uint32_t word = d.parameters.empty() ? completion_word : d.parameters[0];
      if (!tile_.memory.store32(word, 1)) return bad_address(m, word);
      out.halt = true;
      return out;
    }
    if (m == "worker_barrier" || m == "worker_support") return out;
    if (m == "host_run" || m == "repeat_call") {
      begin_host_phases(tile_, m == "repeat_call", r_, parameter(d, 0));
      return out;
    }
    // The exchange stress's compute delay: r4 worker-loop iterations of one cycle each. Only
    // time passes; the operand and output words stay as they are.
    if (m == "worker_delay") {
      out.cycles += r_[4];
      return out;
    }
    if (m == "sample_cycle") {
      // The stored value is the counter's low 32 bits and leaves out this call's own 8 cycles,
      // which the caller learns of when the model returns.
      if (!tile_.memory.store32(r_[2], static_cast<std::uint32_t>(tile_.cycles))) return bad_address(m, r_[2]);
      return out;
    }
    if (m == "patch_row") {
      // r3 points to byte offsets, r4 to values and r2 to the row: offset 8 paired with value v
      // stores v at r2 + 8. Pairs are applied one at a time, so those before a faulting one stay
      // written.
      for (std::uint32_t i = 0; i < r_[5]; ++i) {
        auto offset = tile_.memory.load32(r_[3] + 4 * i);
        auto value = tile_.memory.load32(r_[4] + 4 * i);
        if (!offset || !value) return bad_address(m, !offset ? r_[3] + 4 * i : r_[4] + 4 * i);
        if (!tile_.memory.store32(r_[2] + *offset, *value)) return bad_address(m, r_[2] + *offset);
      }
      out.cycles += 2 * std::uint64_t{r_[5]};
      return out;
    }
    if (m == "patch_word") {
      // r5 is a position counted from r4: with r4 = 4 and r5 = 7 the index is 3 and the value
      // comes from r3 + 12.
      const std::uint32_t index = r_[5] - r_[4];
      auto value = tile_.memory.load32(r_[3] + 4 * index);
      if (!value) return bad_address(m, r_[3] + 4 * index);
      if (!tile_.memory.store32(r_[2], *value)) return bad_address(m, r_[2]);
      return out;
    }
    if (m == "copy_u16") {
      // Two calling forms share this model. A following word below 0x100000 is a table address, so
      // r4 source and destination pairs sit inline after the call; otherwise, also when that word
      // cannot be read, the operands are r2 and r3 and r4 is the copy's length.
      auto next = tile_.memory.load32(call_ + 4);
      if (next && *next < lowest_instruction_word) {
        // Checking the table's extent first bounds r4 before the vector is sized by it; the 64-bit
        // product keeps a large count from wrapping into a small one.
        if (!TileMemory::contains(call_ + 4, 8 * std::uint64_t{r_[4]})) return bad_address(m, call_ + 4);
        std::vector<CopyOperands> entries(r_[4]);
        for (std::uint32_t i = 0; i < r_[4]; ++i) {
          auto source = tile_.memory.load32(call_ + 4 + 8 * i);
          auto destination = tile_.memory.load32(call_ + 8 + 8 * i);
          if (!source || !destination) return bad_address(m, call_ + 4 + 8 * i);
          // The table lists the source first, while CopyOperands takes the destination first.
          entries[i] = {offset_of(*destination), offset_of(*source)};
        }
        // Execution resumes behind the table: three entries take 24 bytes, so the context goes on
        // at call_ + 28.
        out.return_address = call_ + 4 + 8 * r_[4];
        return kernel(run_copy_u16_table(memory, entries), r_[4]);
      }
      return kernel(run_copy_u16(memory, {offset_of(r_[2]), offset_of(r_[3])}, r_[4]), r_[4] / 4);
    }
    if (m == "copy_u32") return kernel(run_copy_u32(memory, {offset_of(r_[2]), offset_of(r_[3])}, r_[4]), r_[4] / 2);
    if (m == "copy_u64") {
      return kernel(run_copy_u64(memory, {offset_of(r_[2]), offset_of(r_[3])}, r_[4], r_[5]),
                    6 * std::uint64_t{r_[4]} + r_[5]);
    }
    if (m == "copy_strided_u64") {
      return kernel(run_copy_strided_u64(memory, {offset_of(r_[2]), offset_of(r_[3])},
                                         StridedCopy{r_[4], r_[5], r_[6], r_[7]}),
                    std::uint64_t{r_[4]} * r_[5]);
    }
    if (m == "assert_equal_u32") {
      for (std::uint32_t i = 0; i < r_[5]; ++i) {
        auto received = tile_.memory.load32(r_[3] + 4 * i);
        auto expected = tile_.memory.load32(r_[4] + 4 * i);
        if (!received || !expected) return bad_address(m, !received ? r_[3] + 4 * i : r_[4] + 4 * i);
        if (*received != *expected) {
          return std::unexpected(fault(Exception::exerr, call_,
                                       vez_base::format("assert_equal_u32: word {} received 0x{:08x}, expected 0x{:08x}",
                                                        i, *received, *expected)));
        }
      }
      out.cycles += r_[5];
      return out;
    }
    if (m == "gemm_f16" || m == "gemm_f32") {
      GemmShape shape{.element = m == "gemm_f16" ? GemmElement::F16 : GemmElement::F32,
                      .mode = parameter(d, 0) == 0 ? GemmMode::Initialize : GemmMode::Accumulate,
                      .rows = parameter(d, 1),
                      .inner_block = parameter(d, 2),
                      .output_columns = parameter(d, 3)};
      return kernel(run_gemm(memory, shape, {offset_of(r_[2]), offset_of(r_[3]), offset_of(r_[4])}),
                    std::uint64_t{shape.rows} * shape.inner_block * shape.output_columns / 64);
    }
    if (m == "gelu_exact_f16") return kernel(run_gelu_exact_f16(memory, {offset_of(r_[2]), offset_of(r_[3])}, r_[4]), r_[4]);
    if (m == "gelu_output_to_left_f16") {
      return kernel(run_gelu_output_to_left_f16(memory, {offset_of(r_[2]), offset_of(r_[3])}, r_[4]), r_[4]);
    }
    if (m == "reduce_sum_f16") {
      const std::uint32_t operands = parameter(d, 0);
      // The inputs start at r3 and the element count sits in the register after the last one, so
      // three operands use r3 to r5 with the count in r6. With the limit of twelve the count lands
      // in r15, the last of the 16 registers.
      if (operands == 0 || operands > 12) return bad_parameters(m);
      std::vector<std::uint64_t> inputs;
      for (std::uint32_t i = 0; i < operands; ++i) inputs.push_back(offset_of(r_[3 + i]));
      const std::uint32_t elements = r_[3 + operands];
      return kernel(run_reduce_sum_f16(memory, offset_of(r_[2]), inputs, elements),
                    std::uint64_t{elements} * operands / 4);
    }
    if (m == "row_major_to_amp_f16") {
      static constexpr AmpOrderKind orders[] = {AmpOrderKind::Left, AmpOrderKind::TransposedRight,
                                                AmpOrderKind::RightBlocked};
      // These checks come before the use: parameter 0 indexes the three-entry `orders` array, and
      // parameter 7 is narrowed to 16 bits, where 0x10000 would turn into 0.
      if (parameter(d, 0) > 2 || parameter(d, 7) > 0xFFFF) return bad_parameters(m);
      // The one compilation that serves every partial 64-row block carries 0 logical rows and
      // columns and takes the run's from its scalar words (r4 and r7).
      const bool partial_block = parameter(d, 1) == 0 && parameter(d, 3) == 0;
      const RowMajorToAmpShape shape{
          .target = AmpOrder{orders[parameter(d, 0)], static_cast<std::uint16_t>(parameter(d, 7))},
          .matrices = parameter(d, 6),
          .logical_rows = partial_block ? r_[4] : parameter(d, 1),
          .physical_rows = parameter(d, 2),
          .logical_columns = partial_block ? r_[7] : parameter(d, 3),
          .physical_columns = parameter(d, 4)};
      return kernel(run_row_major_to_amp_f16(memory, {offset_of(r_[2]), offset_of(r_[3])}, shape),
                    std::uint64_t{shape.matrices} * shape.physical_rows * shape.physical_columns / 8);
    }
    if (m == "amp_output_to_row_major_f16") {
      return kernel(run_amp_output_to_row_major_f16(memory, {offset_of(r_[2]), offset_of(r_[3])}, r_[4], parameter(d, 0)),
                    std::uint64_t{r_[4]} * parameter(d, 0) / 8);
    }
    if (m == "flash_attention_online_f16") {
      const FlashAttentionShape shape{parameter(d, 0), parameter(d, 1), parameter(d, 2),
                                      parameter(d, 3), parameter(d, 4), attention_scale(d, parameter(d, 3))};
      return kernel(run_flash_attention_online_f16(
                        memory, {offset_of(r_[2]), offset_of(r_[3]), offset_of(r_[4]), offset_of(r_[5])}, shape),
                    std::uint64_t{shape.matrices} * shape.query_rows * shape.key_rows *
                        (shape.query_dimension + shape.value_dimension) / 32);
    }
    if (m == "attention_blocks_f16") {
      // Parameters 0 to 8 are the program's shape; 9 to 11 the entry's selection: kernel (0
      // softmax, 1 merge), query rows and key rows (0 small, 1 large).
      const std::uint32_t rows = parameter(d, 10) == 0 ? parameter(d, 5) : parameter(d, 6);
      if (parameter(d, 9) == 0) {
        const std::uint32_t keys = parameter(d, 11) == 0 ? parameter(d, 7) : parameter(d, 8);
        // Parameter 4 caps the key rows: a selected size of 64 with a cap of 50 gives the kernel
        // 50.
        const AttentionSoftmaxShape shape{rows, std::min(keys, parameter(d, 4)), attention_scale(d, parameter(d, 0))};
        return kernel(run_attention_softmax_f16(memory, offset_of(r_[2]), offset_of(r_[3]), shape),
                      std::uint64_t{rows} * attention_probability_columns / 4);
      }
      const AttentionMergeShape shape{rows, parameter(d, 2), parameter(d, 3), r_[5] != 0, r_[6] != 0};
      return kernel(run_attention_merge_f16(memory, {offset_of(r_[2]), offset_of(r_[3]), offset_of(r_[4])}, shape),
                    std::uint64_t{rows} * shape.padded_value_dimension / 4);
    }
    // Depth allows one level of indirection: a worklet whose own body is a worklet_call fails this
    // test and ends as unsupported, so bodies that call each other cannot recurse forever.
    if (m == "worklet_call" && depth == 0) {
      auto worklet = model_call_at(tile_, parameter(d, 0));
      if (!worklet) return std::unexpected(worklet.error());
      // A copy, because the cached descriptor serves later calls too; appending to it in place
      // would lengthen its parameter list with each call.
      ModelDescriptor inner = (*worklet)->descriptor;
      // Parameters from index 2 on extend the worklet's own: a body with {1, 50} called with
      // {address, x, 7} runs as {1, 50, 7}.
      for (std::size_t i = 2; i < d.parameters.size(); ++i) inner.parameters.push_back(d.parameters[i]);
      // The inner outcome is returned as it stands, so the base 8 cycles are charged once.
      return run(inner, depth + 1);
    }
    return unsupported(m);
  }

 private:
  // The kernel succeeded, so its output operand lies inside tile memory.
  void plant_wrong_value(const ModelDescriptor& d) {
    // With runs_before at 1, the first matching run lowers it to 0 and the second is spoiled;
    // clearing `planted` makes the write happen once. A worklet's kernel is matched under its own
    // name, since `d` is then the inner descriptor.
    auto& planted = tile_.wrong_value;
    if (!planted || planted->model != d.model) return;
    if (planted->runs_before > 0) {
      --planted->runs_before;
      return;
    }
    planted.reset();
    std::uint8_t bytes[4];
    std::span<const std::uint8_t> element(bytes, writes_f32(d) ? 4 : 2);
    if (element.size() == 4) {
      std::memcpy(bytes, &wrong_value, 4);
    } else {
      const std::uint16_t half = vez_base::f16_bits_from_f32(wrong_value);
      std::memcpy(bytes, &half, 2);
    }
    tile_.memory.write(r_[2], element);
  }

  std::unexpected<TileFault> bad_address(const std::string& model, std::uint32_t address) const {
    return std::unexpected(fault(Exception::invalid_addr, call_,
                                 vez_base::format("{}: address 0x{:x} is outside tile memory", model, address)));
  }
  std::unexpected<TileFault> unsupported(const std::string& model) const {
    return std::unexpected(fault(Exception::invalid_instr, call_, vez_base::format("model {} is not simulated", model)));
  }
  std::unexpected<TileFault> bad_parameters(const std::string& model) const {
    return std::unexpected(fault(Exception::invalid_instr, call_, vez_base::format("model {} has parameters it cannot take", model)));
  }

  Tile& tile_;
  std::array<std::uint32_t, 16>& r_;
  std::uint32_t call_;
};

}  // namespace

bool is_kernel_model(std::string_view model) {
  return std::ranges::find(kernel_models, model) != std::end(kernel_models);
}

std::expected<const DecodedModelCall*, TileFault> model_call_at(Tile& tile, std::uint32_t address) {
  // A cached body is returned without reading memory again, so a body overwritten in memory keeps
  // its old decoding for as long as its entry exists.
  if (auto found = tile.model_calls.find(address); found != tile.model_calls.end()) return &found->second;
  // The range check also guards the subtraction in `subspan`, which would wrap for an address
  // below the start of tile memory.
  if (!TileMemory::contains(address, 4)) {
    return std::unexpected(fault(Exception::invalid_pc, address, vez_base::format("call target 0x{:x} is outside tile memory", address)));
  }
  auto window = tile.memory.window();
  auto decoded = decode_model_call(window.subspan(address - tile_memory_start));
  if (!decoded) {
    return std::unexpected(fault(Exception::invalid_instr, address, vez_base::format("at 0x{:x}: {}", address, decoded.error())));
  }
  // The pointer leads into the tile's cache and is good while the entry stays there. A failed
  // decode stores nothing, so the next call tries again.
  return &tile.model_calls.emplace(address, std::move(*decoded)).first->second;
}

std::expected<ModelOutcome, TileFault> run_model(Tile& tile, std::uint32_t ctx, const ModelDescriptor& descriptor,
                                                 std::uint32_t call_address) {
  return ModelRun(tile, ctx, call_address).run(descriptor, 0);
}

}  // namespace vez_sim
