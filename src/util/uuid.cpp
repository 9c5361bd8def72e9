/*
 * Turns sixteen bytes from OpenSSL's random generator into the 36-character text of a UUID.
 */
#include "util/uuid.hpp"

#include <openssl/rand.h>

namespace corvel {

std::optional<std::string> try_random_uuid_v4() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
  // Fixed version and variant bits: 0xFF becomes 0x4F in byte 6 and 0xBF in byte 8.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace corvel
