// An incremental SHA-256 digest.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace vez_elf {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const std::uint8_t> bytes);
  void update(std::string_view bytes);
  // Ends the computation; the object is spent afterwards.
  Digest finish();

  // 64 lower-case hexadecimal digits, first byte first.
  static std::string hex(const Digest& digest);

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace vez_elf
