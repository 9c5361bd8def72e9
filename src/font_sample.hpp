#pragma once
// Font files (otf, ttf, woff, woff2) read in process with FreeType: their family and style names,
// and a sample picture drawn with the font itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "image.hpp"

namespace corvel {

struct FontNames {
  std::string family;  // FreeType's names, as valid UTF-8; empty when the font gives none
  std::string style;
};

// None when FreeType cannot read the font.
std::optional<FontNames> font_names(const std::filesystem::path& path);

// Black on white within box_width x box_height: the family name, a line of Latin and, when the
// font holds every glyph of it, a line of Chinese. Grey (source_channels 1). None when the font
// cannot be read or draws none of the Latin line.
std::optional<RgbaImage> draw_font_sample(const std::filesystem::path& path, uint32_t box_width, uint32_t box_height);

}  // namespace corvel
