/*
 * Wraps an OpenSSL digest context: the constructor prepares it, update feeds it bytes in call
 * order and finish closes it, so input split over several updates gives the same digest as one.
 */
#include "vez_elf/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace vez_elf {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  // If this throws, context_ is already built, so its destructor still frees the context.
  if (context_->ctx == nullptr || EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest could not be initialised");
  }
}

// Defined here because unique_ptr needs the complete Context to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

void Sha256::update(std::string_view bytes) {
  if (!bytes.empty()) EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size());
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_->ctx, digest.data(), &length);
  return digest;
}

std::string Sha256::hex(const Digest& digest) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t byte : digest) {
    // High half first: 0xAF gives "af".
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

}  // namespace vez_elf
