// Replaying a captured device configuration ("VEZCFG1"): opaque register writes recorded
// elsewhere, minus the two HSP registers, which carry the live hand-shake and are cleared instead.
#include <cstring>

#include "vez_base/format.hpp"
#include "vez_base/log.hpp"
#include "vez_driver/device.hpp"
#include "vez_driver/little_endian.hpp"
#include "vez_driver/registers.hpp"

namespace vez_driver {

namespace {
constexpr std::string_view target = "vez_driver";
// The closing zero belongs to the signature and makes it eight bytes, which is why the record
// count is read at offset 8.
constexpr std::uint8_t magic[8] = {'V', 'E', 'Z', 'C', 'F', 'G', '1', 0};
// Eight signature bytes plus a 32-bit count; each record after it is a 32-bit offset and a 32-bit
// value, all little-endian.
constexpr std::size_t header_size = 12;
constexpr std::size_t record_size = 8;
}  // namespace

// Signature and length are checked before the first store, but an offset only when its record is
// written. A bad offset in the third record leaves the first two applied and the HSP registers
// uncleared.
std::expected<void, DriverError> Device::replay_configuration(std::span<const std::uint8_t> image) const {
  if (image.size() < header_size || std::memcmp(image.data(), magic, sizeof magic) != 0) {
    return std::unexpected(DriverError::invalid("bad configuration image"));
  }
  const std::uint32_t count = load_le32(image.data() + 8);
  vez_base::log::info(target, "replaying device configuration", {{"register_writes", count}});
  // 12 + 8 · count fits 64 bits for every 32-bit count.
  if (image.size() != header_size + record_size * std::uint64_t{count}) {
    return std::unexpected(DriverError::invalid("bad configuration image size"));
  }
  std::uint64_t skipped = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* record = image.data() + header_size + record_size * i;
    const std::uint32_t offset = load_le32(record);
    if (offset == reg::hsp_first || offset == reg::hsp_second) {
      ++skipped;
      continue;
    }
    if (auto ok = write_config(offset, load_le32(record + 4)); !ok) return ok;
  }
  // The clearing comes after the records. The read back also flushes the store, and only its low
  // 16 bits count: 0xFFFF0000 passes, 0xFFFF0001 is reported as 1.
  for (const std::uint32_t hsp : {reg::hsp_first, reg::hsp_second}) {
    write_register(hsp, 0);
    const std::uint32_t observed = read_register(hsp) & 0xFFFF;
    if (observed != 0) {
      return std::unexpected(
          DriverError::invalid(vez_base::format("HSP register 0x{:x} did not clear: observed {}", hsp, observed)));
    }
  }
  vez_base::log::debug(target, "discarded captured HSP protocol writes", {{"skipped_host_sync_writes", skipped}});
  return {};
}

}  // namespace vez_driver
