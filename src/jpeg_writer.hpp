#pragma once
// Baseline JPEG encoding with libjpeg-turbo.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvel {

// Colour JPEGs take R, G and B; grey ones take R, which a grey source repeats in all three.
enum class JpegColor { rgb, grey };

// Encodes 8-bit RGBA pixels (alpha dropped, not blended) as a baseline JPEG of `quality`.
// Answers false when encoding fails.
bool encode_jpeg_rgba(const uint8_t* rgba, uint32_t width, uint32_t height, int quality, std::vector<uint8_t>& out,
                      JpegColor color = JpegColor::rgb);

// Encodes and writes the file, created or truncated. Answers false on any failure.
bool write_jpeg_rgba(const std::filesystem::path& path, const uint8_t* rgba, uint32_t width, uint32_t height,
                     int quality, JpegColor color = JpegColor::rgb);

}  // namespace corvel
