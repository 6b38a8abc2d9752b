// Parks the card's exchange buffer registers while a package loads, and puts them and the
// exchange control register back when dropped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>

#include "vez_driver/device.hpp"

namespace vez_driver {

class ExchangeBufferGuard {
 public:
  // Saves the exchange control register, parks both groups and clears the load bits.
  explicit ExchangeBufferGuard(const Device& device);
  ~ExchangeBufferGuard() { write_back(); }
  ExchangeBufferGuard(const ExchangeBufferGuard&) = delete;
  ExchangeBufferGuard& operator=(const ExchangeBufferGuard&) = delete;

  // Writes the operating values and the saved control back now (the drop does it again).
  std::expected<void, DriverError> restore_all() {
    write_back();
    return {};
  }

 private:
  void write_back();

  const Device& device_;
  std::array<std::uint32_t, 16> restore_values_;
  std::uint32_t saved_control_;
};

}  // namespace vez_driver
