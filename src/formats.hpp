#pragma once
// Pictures of the formats our own decoders in image.* do not read: HEIF and AVIF, SVG, ICO,
// Photoshop composites, PDF first pages (and Illustrator files through their PDF content), and the
// previews that Sketch and Figma files carry. One table row per extension; above the table, the
// entry that reads a picture of any format, by its extension.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "image.hpp"

namespace corvel {

struct PictureFormat {
  std::string_view ext;  // lower case, as the scan stores it
  // Decoded and reduced to fit inside the box (a smaller picture is enlarged to fit, as every
  // thumbnail is), alpha kept. Throws corvel::Error; a damaged file never gives a picture.
  RgbaImage (*fitted)(const std::filesystem::path& path, uint32_t box_width, uint32_t box_height);
  // The picture's pixel size, read without decoding where the format allows it; none on any
  // failure, a file cut short or with an impossible size included.
  std::optional<std::pair<uint32_t, uint32_t>> (*dimensions)(const std::filesystem::path& path);
  // The web view cannot show the file, so a large preview is made for it.
  bool large_preview;
};

// The row for an extension (exact bytes, lower case), or none.
const PictureFormat* picture_format_for(std::string_view ext);

// Any picture, by its extension: ours decode in image.*, the others through their table row.
// As decode_image_fitted; throws corvel::Error.
RgbaImage decode_picture_fitted(const std::filesystem::path& path, std::string_view ext, uint32_t box_width,
                                uint32_t box_height, Reduction reduction = Reduction::exact);

// The pixel size of any picture, as image_dimensions reads it; none on any failure.
std::optional<std::pair<uint32_t, uint32_t>> picture_dimensions(const std::filesystem::path& path,
                                                                std::string_view ext);

// Longest edge of a large preview.
inline constexpr uint32_t kPreviewBox = 1400;

}  // namespace corvel
