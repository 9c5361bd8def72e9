/*
 * Computes SHA-256 through OpenSSL's digest context, which the object owns from constructor to
 * destructor. Data goes in through update, in pieces of any size, and hex_digest finishes the
 * context, so it comes last. The two free functions wrap that sequence for a buffer and for a
 * file.
 */
#include "util/sha256.hpp"

#include <openssl/evp.h>

#include <new>
#include <vector>

#include "platform/durable_io.hpp"

namespace corvel {

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(impl_->ctx);
}

void Sha256::update(const void* data, size_t n) {
  EVP_DigestUpdate(impl_->ctx, data, n);
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &len);
  static const char* hex = "0123456789abcdef";
  // Two characters per byte, so 32 digest bytes give 64; the high half goes first and 0xa7 becomes
  // "a7".
  std::string out(static_cast<size_t>(len) * 2, '0');
  for (unsigned i = 0; i < len; ++i) {
    out[2 * i] = hex[md[i] >> 4];
    out[2 * i + 1] = hex[md[i] & 0x0f];
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data.data(), data.size());
  return h.hex_digest();
}

std::optional<std::string> sha256_file(const std::filesystem::path& path) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::nullopt;
  file->advise_sequential();
  std::vector<unsigned char> buf(65536);
  Sha256 h;
  while (true) {
    const ssize_t n = file->read(buf.data(), buf.size());
    // A failed read drops the digest so far, so a partly read file is not mistaken for a shorter
    // one.
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
  }
  return h.hex_digest();
}

}  // namespace corvel
