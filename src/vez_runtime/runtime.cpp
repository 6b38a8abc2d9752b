/*
 * Each step returns std::expected, and the first driver error ends the call, wrapped in a
 * RuntimeError. The caller receives ownership of the device from open, then lends it to load and
 * host_session, normally with the same application for both.
 */
#include "vez_runtime/runtime.hpp"

#include "vez_driver/loader.hpp"

namespace vez_runtime {

std::expected<vez_driver::Device, RuntimeError> Runtime::open(std::string_view path,
                                                              std::span<const std::uint8_t> configuration) {
  // Nothing here unblocks the signals again, so they stay blocked in the calling thread even when
  // a later step fails.
  if (auto ok = vez_driver::block_device_interrupt_signals(); !ok) return std::unexpected(RuntimeError(ok.error()));
  auto device = vez_driver::Device::open(path);
  if (!device) return std::unexpected(RuntimeError(std::move(device.error())));
  // A failure below drops the device, unmapping its window and closing its descriptor.
  if (auto ok = device->initialize(); !ok) return std::unexpected(RuntimeError(std::move(ok.error())));
  if (auto ok = device->replay_configuration(configuration); !ok) {
    return std::unexpected(RuntimeError(std::move(ok.error())));
  }
  return device;
}

std::expected<void, RuntimeError> Runtime::load(const vez_driver::Device& device,
                                                const vez_package::Application& application,
                                                std::span<const std::uint8_t> bootloader, std::uint32_t mark) {
  {
    // The inner scope destroys the loader before the first configuration write below.
    auto loader = vez_driver::Loader::new_(device, bootloader);
    if (!loader) return std::unexpected(RuntimeError(std::move(loader.error())));
    if (auto ok = loader->load(application, mark); !ok) return std::unexpected(RuntimeError(std::move(ok.error())));
  }
  // A rejected write ends the loop but leaves the earlier ones applied: with offsets 0x200,
  // 0x80000 and 0x204, the second fails, 0x200 stays written and 0x204 is not reached.
  for (const auto& write : application.device_config_writes) {
    if (auto ok = device.write_config(write.offset, write.value); !ok) {
      return std::unexpected(RuntimeError(std::move(ok.error())));
    }
  }
  return {};
}

std::expected<vez_driver::HostSession, RuntimeError> Runtime::host_session(
    const vez_driver::Device& device, const vez_package::Application& application) {
  auto session = vez_driver::HostSession::new_(device, application.host_exchange);
  if (!session) return std::unexpected(RuntimeError(std::move(session.error())));
  return std::move(*session);
}

}  // namespace vez_runtime
