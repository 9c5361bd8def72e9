#pragma once
// SHA-256 digests as 64 lower-case hexadecimal characters.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// Incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, size_t n);
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex_digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::string sha256_hex(std::string_view data);

// The digest of a regular file's whole content, read in 64 KiB blocks; none when the file cannot
// be opened (a folder, a FIFO, a device, a missing path) or any read fails.
std::optional<std::string> sha256_file(const std::filesystem::path& path);

}  // namespace corvel
