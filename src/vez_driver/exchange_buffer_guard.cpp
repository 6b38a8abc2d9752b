/*
 * Parks the exchange buffer registers for the guard's lifetime and writes them back afterwards.
 * The control register goes last both ways, with a flush, after the buffer registers are set.
 */
#include "vez_driver/exchange_buffer_guard.hpp"

#include "vez_driver/registers.hpp"

namespace vez_driver {

namespace {
// The sixteen registers in visiting order: the first group, then the second, each ascending.
constexpr std::uint32_t exchange_buffer_register(std::size_t index) {
  // With index equal to the group size, the remainder is 0 and the result is the second group's
  // first register.
  const std::uint32_t group = index < reg::exchange_buffer_count ? reg::exchange_buffer_first : reg::exchange_buffer_second;
  return group + reg::exchange_buffer_stride * static_cast<std::uint32_t>(index % reg::exchange_buffer_count);
}
}  // namespace

ExchangeBufferGuard::ExchangeBufferGuard(const Device& device) : device_(device) {
  // These values are constants, not read from the card.
  for (std::size_t i = 0; i < restore_values_.size(); ++i) {
    restore_values_[i] =
        i < reg::exchange_buffer_count ? reg::exchange_buffer_first_operating : reg::exchange_buffer_second_operating;
  }
  // Must be read before the load bits are cleared below, as write_back returns this value.
  saved_control_ = device_.read_register(reg::exchange_control);
  for (std::size_t i = 0; i < restore_values_.size(); ++i) {
    device_.write_register(exchange_buffer_register(i), reg::exchange_buffer_parked);
  }
  device_.write_and_flush(reg::exchange_control, saved_control_ & ~reg::exchange_control_load_bits);
}

void ExchangeBufferGuard::write_back() {
  for (std::size_t i = 0; i < restore_values_.size(); ++i) {
    device_.write_register(exchange_buffer_register(i), restore_values_[i]);
  }
  device_.write_and_flush(reg::exchange_control, saved_control_);
}

}  // namespace vez_driver
