#pragma once
// Dominant colours and colour families of images, and the catch-up commands for colours and
// video durations.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "db.hpp"

namespace corvel {

struct DominantColor {
  std::string color;   // "#rrggbb", lower-case hex
  std::string family;  // black, white, gray, brown, red, orange, yellow, green, teal, blue, purple, pink
};

// Never fails: a file that cannot be decoded, or without a pixel visible enough, gives none.
std::optional<DominantColor> dominant_color(const std::filesystem::path& path);

// The box a picture is reduced into before its colour is computed.
inline constexpr uint32_t kColorBox = 48;

// The colour of RGBA8 pixels already reduced to at most 48 x 48.
std::optional<DominantColor> dominant_color_of_pixels(const uint8_t* rgba, size_t pixel_count);

// The family of mean channels in [0, 1].
const char* color_family_for(float red, float green, float blue);

// Fills colour and family of every present image of the library that has no family yet; answers
// how many images it handled. Throws DbError.
uint64_t ensure_asset_colors(Db& db, int64_t library_id);

// Measures the play time of every present mp4, m4v or mov video of the library that has none
// yet; answers how many it filled. Throws DbError.
int64_t ensure_video_durations(Db& db, int64_t library_id);

}  // namespace corvel
