#pragma once
// Baseline JPEG encoding with libjpeg-turbo.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvel {

// Encodes 8-bit RGBA pixels (alpha dropped, not blended) as a baseline JPEG of `quality`.
// Answers false when encoding fails.
bool encode_jpeg_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, int quality, std::vector<uint8_t>& out);

// Encodes and writes the file, created or truncated. Answers false on any failure.
bool write_jpeg_rgba(const std::filesystem::path& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                     int quality);

}  // namespace corvel
