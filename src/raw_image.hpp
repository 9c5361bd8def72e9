#pragma once
// Camera raw files (arw, cr2, cr3, dng, nef, orf, raf, raw, rw2) read in process with LibRaw:
// the picture's size and a reduced picture, from the embedded preview when it is big enough,
// else from the sensor data.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "image.hpp"

namespace corvel {

struct RawPicture {
  uint32_t width = 0, height = 0;  // the whole picture as shown, the camera's rotation applied
  RgbaImage image;                 // fitted into the box asked for, rotated the same way
};

// None when LibRaw cannot read the file, the file is cut short, its sensor data is damaged or
// larger than the decode limits allow.
std::optional<RawPicture> read_raw_picture(const std::filesystem::path& path, uint32_t box_width, uint32_t box_height);

}  // namespace corvel
