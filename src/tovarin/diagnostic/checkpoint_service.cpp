/*
 * Serves diagnostic checkpoints by polling: a call returns at once unless context 0 of every tile
 * has stopped. Then it checks that each tile raised the breakpoint exception of the next
 * checkpoint, reads sampled tensor elements from tile memory, compares them with the host
 * reference, prints a summary line and releases the tiles. Between calls the state carries the
 * number of completed checkpoints, which is also the index of the next one, and a flag that a
 * release has not yet been observed. The first failure ends the call with an error, and a mismatch
 * leaves the tiles stopped.
 */
#include "tovarin/diagnostic/checkpoint_service.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "tovarin/diagnostic/diagnostic_inputs.hpp"
#include "tovarin/diagnostic/sample_tolerance.hpp"
#include "vez_base/checked.hpp"
#include "vez_base/f16.hpp"
#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_driver/tile_state.hpp"

namespace tovarin::diagnostic {

namespace {

using vez_codegen::package::DiagnosticCheckpoint;
using vez_codegen::package::DiagnosticTensor;
template <class T>
using Result = std::expected<T, CheckpointError>;

constexpr const char* target = "tovarin::diagnostic";

// Bit 1 of a context's run state is its stopped bit: states 2 and 3 are both stopped.
bool is_stopped(std::uint32_t run_state) { return (run_state & 2) != 0; }

// Breakpoint 0 maps to Pbrk0 and any other number to Pbrk1. The release check in
// service_checkpoint can tell a new stop from the old one only if successive checkpoints expect
// different exceptions.
vez_driver::TileException expected_exception(const DiagnosticCheckpoint& checkpoint) {
  return checkpoint.breakpoint == 0 ? vez_driver::TileException::Pbrk0 : vez_driver::TileException::Pbrk1;
}

// Device calls take 16-bit tile numbers, so a physical tile of 65536 gives the Integer error
// instead of wrapping to tile 0.
Result<std::uint16_t> tile_number(const vez_package::TileImage& image) {
  auto tile = vez_base::narrow<std::uint16_t>(image.physical_tile);
  if (!tile) return std::unexpected(CheckpointError::Kind::Integer);
  return *tile;
}

// Lifts a driver error into CheckpointError, so callers here can pass it on unchanged.
template <class T>
Result<T> device_result(std::expected<T, vez_driver::DriverError> result) {
  if (!result) return std::unexpected(CheckpointError(std::move(result.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

struct TensorResult {
  std::uint64_t samples = 0;
  float maximum_error = 0.0f;
};

// An empty shape counts as one element, a scalar, and a zero dimension gives zero.
std::uint64_t element_count(const std::vector<std::uint32_t>& shape) {
  std::uint64_t elements = 1;
  for (std::uint32_t d : shape) elements *= d;  // wraps like the shape's own count
  return elements;
}

// `word` is the aligned word that contains `address`. For F16 the low address bits pick the half:
// an address ending in 2 modulo 4 shifts by 16 and takes the upper one.
Result<float> decode(const vez_codegen::mid::Precision& precision, std::uint32_t address, std::uint32_t word) {
  switch (precision.kind()) {
    case vez_codegen::mid::Precision::Kind::F16:
      return vez_base::f32_from_f16_bits(static_cast<std::uint16_t>((word >> (8 * (address % 4))) & 0xFFFF));
    case vez_codegen::mid::Precision::Kind::F32:
      if (address % 4 != 0) return std::unexpected(CheckpointError::Kind::UnalignedF32);
      return std::bit_cast<float>(word);
    case vez_codegen::mid::Precision::Kind::F8F143: break;
  }
  return std::unexpected(CheckpointError::Kind::F8Decoding);
}

// An empty optional means the tensor was skipped, not that it failed. The reference is looked up
// first, so even a tensor without shards must have one.
Result<std::optional<TensorResult>> compare_tensor(const vez_driver::Device& device, const CheckpointState& state,
                                                   const DiagnosticCheckpoint& checkpoint,
                                                   const DiagnosticTensor& tensor) {
  auto host = state.reference.find(vez_codegen::graph::ValueId{tensor.value});
  if (host == state.reference.end()) {
    return std::unexpected(checkpoint_error::MissingReference{tensor.value});
  }
  if (tensor.shards.empty()) {
    vez_base::log::warn(target, "operator result has no materialized canonical storage; skipping readback",
                        {{"operation", checkpoint.operation}, {"value", tensor.value}});
    return std::optional<TensorResult>();
  }
  const std::uint64_t elements = element_count(tensor.shape);
  // A limit of 0 still compares one element.
  const std::uint64_t limit = state.sample_limit == 0 ? 1 : state.sample_limit;
  std::vector<std::uint64_t> samples;
  // Since the limit is at least 1, this branch has two or more elements, as sample_indices needs.
  // Both branches leave the indices ascending, which the binary search below relies on.
  if (limit < elements) {
    samples = sample_indices(elements, limit);
  } else {
    samples.resize(elements);
    for (std::uint64_t i = 0; i < elements; ++i) samples[i] = i;
  }

  // The first shard that holds an element supplies its value; each word is read once.
  std::vector<std::optional<float>> device_values(samples.size());
  for (const auto& shard : tensor.shards) {
    // Starts empty for each shard. It spares a second read when two F16 samples share a word.
    std::map<std::pair<std::uint16_t, std::uint32_t>, std::uint32_t> words;
    auto shard_list = shard_elements(tensor, shard);
    if (!shard_list) return std::unexpected(CheckpointError(std::move(shard_list.error())));
    for (const auto& [index, offset] : *shard_list) {
      auto at = std::lower_bound(samples.begin(), samples.end(), index);
      if (at == samples.end() || *at != index) continue;
      auto& value = device_values[static_cast<std::size_t>(at - samples.begin())];
      if (value) continue;
      auto address = vez_base::checked_add(shard.address, offset);
      if (!address) return std::unexpected(CheckpointError::Kind::AddressOverflow);
      // Reads go by whole words: address 0x1006 reads the word at 0x1004, and decode then takes
      // its upper half.
      const std::uint32_t word_address = *address & ~3u;
      const auto key = std::pair(shard.physical_tile, word_address);
      auto cached = words.find(key);
      if (cached == words.end()) {
        auto word = device_result(device.read_tile_word(shard.physical_tile, word_address));
        if (!word) return std::unexpected(std::move(word.error()));
        cached = words.emplace(key, *word).first;
      }
      auto decoded = decode(tensor.precision, *address, cached->second);
      if (!decoded) return std::unexpected(std::move(decoded.error()));
      value = *decoded;
    }
  }

  std::vector<float> device_samples(samples.size());
  std::vector<float> host_samples(samples.size());
  for (std::size_t s = 0; s < samples.size(); ++s) {
    // Tells an element that no shard holds from one whose value is zero.
    if (!device_values[s]) return std::unexpected(checkpoint_error::AbsentSample{tensor.value, samples[s]});
    if (samples[s] >= host->second.values.size()) return std::unexpected(CheckpointError::Kind::SampleOutOfRange);
    device_samples[s] = *device_values[s];
    host_samples[s] = host->second.values[static_cast<std::size_t>(samples[s])];
  }
  SampleComparison compared = compare_samples(samples, host_samples, device_samples, state.atol, state.rtol);
  if (compared.mismatches != 0) {
    return std::unexpected(checkpoint_error::Mismatch{checkpoint.operation, tensor.value, std::move(compared.records),
                                                      compared.mismatches, samples.size()});
  }
  TensorResult result;
  result.maximum_error = compared.maximum_error;
  result.samples = samples.size();
  return std::optional<TensorResult>(result);
}

// Every tile has stopped at checkpoint `completed`: check, compare, report, resume.
Result<void> service_stopped_tiles(const vez_driver::Device& device, CheckpointState& state,
                                   const std::vector<std::uint16_t>& tiles) {
  const auto& checkpoints = state.package.checkpoints;
  const std::uint64_t index = state.completed;
  if (index >= checkpoints.size()) return std::unexpected(checkpoint_error::ExtraCheckpoint{index});
  const DiagnosticCheckpoint& checkpoint = checkpoints[static_cast<std::size_t>(index)];
  // All tiles are checked before any tensor is read or any tile released, so a wrong stop leaves
  // every tile as it was found.
  for (std::uint16_t tile : tiles) {
    auto status = device_result(device.read_tile_context_status(tile, 0));
    if (!status) return std::unexpected(std::move(status.error()));
    if (vez_driver::tile_exception_of_status(*status) != expected_exception(checkpoint)) {
      return std::unexpected(checkpoint_error::WrongException{tile, checkpoint.operation, *status});
    }
  }

  std::uint64_t samples = 0;
  float maximum_error = 0.0f;
  for (const DiagnosticTensor& tensor : checkpoint.tensors) {
    auto compared = compare_tensor(device, state, checkpoint, tensor);
    if (!compared) return std::unexpected(std::move(compared.error()));
    // A skipped tensor adds no samples, though the printed tensor count includes it.
    if (!*compared) continue;
    samples += (*compared)->samples;
    if ((*compared)->maximum_error > maximum_error) maximum_error = (*compared)->maximum_error;
  }
  const std::string line =
      vez_base::format("checkpoint={} operation={} tensors={} samples={} maximumAbsoluteError={:.6}\n", index,
                       checkpoint.operation, checkpoint.tensors.size(), samples, maximum_error);
  std::fputs(line.c_str(), stdout);
  // Flushed before the release, so the line is out even if a later step fails.
  std::fflush(stdout);

  // The order matters: the program counter is read and the word there replaced through the stopped
  // context, and only then is the exception cleared.
  for (std::uint16_t tile : tiles) {
    auto pc = device_result(device.read_tile_program_counter(tile, 0));
    if (!pc) return std::unexpected(std::move(pc.error()));
    if (auto ok = device_result(device.write_tile_word_from_stopped_context(tile, 0, *pc, resume_instruction)); !ok) {
      return ok;
    }
    if (auto ok = device_result(device.clear_tile_exception(tile, 0)); !ok) return ok;
  }
  // Set only once every tile has been released. The flag keeps the next call from taking a tile
  // that still shows this stop for a new checkpoint.
  state.awaiting_release = true;
  state.completed += 1;
  return {};
}

}  // namespace

// Spreads `count` indices evenly from 0 to the last element, rounding down: 10 elements and a
// count of 4 give 0, 3, 6, 9. A count of 1 gives index 0, and the divisor of 1 avoids dividing by
// zero. Needs at least one element. Duplicates arise when the count exceeds the elements: 3
// elements and a count of 5 give 0, 0, 1, 1, 2, returned as 0, 1, 2.
std::vector<std::uint64_t> sample_indices(std::uint64_t elements, std::uint64_t count) {
  const std::uint64_t d = count == 1 ? 1 : count - 1;
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t index = i * (elements - 1) / d;
    if (out.empty() || out.back() != index) out.push_back(index);  // ascending: equal ones are adjacent
  }
  return out;
}

std::expected<void, CheckpointError> service_checkpoint(const vez_driver::Device& device, CheckpointState& state) {
  const auto& images = state.package.application.tiles;
  if (images.empty()) return std::unexpected(CheckpointError::Kind::NoTiles);
  auto first = tile_number(images.front());
  if (!first) return std::unexpected(first.error());
  // The first tile stands for the rest while the application runs, so an idle poll costs one state
  // read.
  auto first_state = device_result(device.tile_context_state(*first, 0));
  if (!first_state) return std::unexpected(first_state.error());

  if (state.awaiting_release) {
    // Seen running, so the release took effect. The next stop is left to a later call.
    if (!is_stopped(*first_state)) {
      state.awaiting_release = false;
      return {};
    }
    auto status = device_result(device.read_tile_context_status(*first, 0));
    if (!status) return std::unexpected(status.error());
    // `completed` already counts the released checkpoint, so its index is one less.
    const std::uint64_t previous = state.completed == 0 ? 0 : state.completed - 1;
    if (previous >= state.package.checkpoints.size()) {
      return std::unexpected(CheckpointError::Kind::PreviousMissing);
    }
    const auto& checkpoint = state.package.checkpoints[static_cast<std::size_t>(previous)];
    // Still showing the old exception means the release has not taken effect yet, so the flag
    // stays set. A different one means the tile ran on and stopped again between two calls, and
    // that stop is handled now.
    if (vez_driver::tile_exception_of_status(*status) == expected_exception(checkpoint)) return {};
    state.awaiting_release = false;
  } else if (!is_stopped(*first_state)) {
    return {};
  }

  std::vector<std::uint16_t> tiles;
  tiles.reserve(images.size());
  for (const auto& image : images) {
    auto tile = tile_number(image);
    if (!tile) return std::unexpected(tile.error());
    auto run_state = device_result(device.tile_context_state(*tile, 0));
    if (!run_state) return std::unexpected(run_state.error());
    // Tiles reach a breakpoint at different times. One still running ends the call without
    // touching the others, and a later call scans them all again.
    if (!is_stopped(*run_state)) return {};
    tiles.push_back(*tile);
  }
  return service_stopped_tiles(device, state, tiles);
}

}  // namespace tovarin::diagnostic
