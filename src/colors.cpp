/*
 * Reduces pictures to one dominant colour with a named family, and fills missing colours and video
 * durations in the catalogue. A picture is decoded into a small box, its pixels are averaged with
 * weights that favour vivid ones, and the mean is classified by hue, saturation and brightness.
 * Both catch-up functions work in three steps: list the rows that lack a value, examine the files
 * in parallel without touching the database, then write the results one by one on the calling
 * thread.
 */
#include "colors.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "formats.hpp"
#include "media.hpp"
#include "platform/parallel.hpp"
#include "util/paths.hpp"

namespace corvel {

namespace {

std::string hex_color(double r, double g, double b) {
  static const char* digits = "0123456789abcdef";
  std::string out = "#";
  for (double c : {r, g, b}) {
    // Rounds to the nearest step and clamps, so the digit lookups stay within 0 to 15: 0.5 becomes
    // 127.5, then 128, written "80".
    const auto byte = static_cast<int>(std::clamp(std::round(c * 255.0), 0.0, 255.0));
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 15]);
  }
  return out;
}

std::string library_folder_text(Db& db, int64_t library_id) {
  Stmt s = db.cached("SELECT path FROM library WHERE id = ?1");
  s.bind(1, library_id);
  require_row(s);
  return s.get_text(0);
}

}  // namespace

// Tests run in order and the first match wins. (1, 0.5, 0) has hue 30 and full brightness and is
// orange; at half brightness, (0.5, 0.25, 0), the same hue is brown.
const char* color_family_for(float red, float green, float blue) {
  const float v = std::max({red, green, blue});
  const float m = std::min({red, green, blue});
  const float d = v - m;
  float h = 0.0f;
  if (d > 0.0f) {
    if (v == red) {
      h = std::fmod((green - blue) / d, 6.0f) * 60.0f;
    } else if (v == green) {
      h = ((blue - red) / d + 2.0f) * 60.0f;
    } else {
      h = ((red - green) / d + 4.0f) * 60.0f;
    }
  }
  // Hues just below red come out negative: (1, 0, 0.5) gives -30, which becomes 330 and ends as
  // pink.
  if (h < 0.0f) h += 360.0f;
  // With all channels at zero this is 0/0, but the black test comes first and does not look at
  // `s`. Keep that test ahead of those that do.
  const float s = d / v;
  if (v < 0.16f) return "black";
  if (s < 0.1f && v > 0.92f) return "white";
  if (s < 0.1f) return "gray";
  if (s > 0.25f && v < 0.55f && h >= 15.0f && h < 50.0f) return "brown";
  if (h < 15.0f || h >= 345.0f) return "red";
  if (h < 40.0f) return "orange";
  if (h < 70.0f) return "yellow";
  if (h < 165.0f) return "green";
  if (h < 200.0f) return "teal";
  if (h < 255.0f) return "blue";
  if (h < 290.0f) return "purple";
  return "pink";
}

std::optional<DominantColor> dominant_color_of_pixels(const uint8_t* rgba, size_t pixel_count) {
  double W = 0, R = 0, G = 0, B = 0;
  for (size_t i = 0; i < pixel_count; ++i, rgba += 4) {
    const double a = rgba[3] / 255.0;
    // Nearly transparent pixels are left out: an alpha byte of 30 is skipped, 31 counts.
    if (a < 0.12) continue;
    const double r = rgba[0] / 255.0, g = rgba[1] / 255.0, b = rgba[2] / 255.0;
    const double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    // Saturated, opaque pixels weigh most; grey ones still count a little.
    const double w = mx > 0 ? a * ((mx - mn) / mx + 0.15) : a * 0.15;
    W += w;
    R += r * w;
    G += g * w;
    B += b * w;
  }
  // Each counted pixel has a positive weight, so zero means that no pixel was visible enough. For
  // one opaque red and one opaque white pixel the weights are 1.15 and 0.15, and the mean is
  // "#ff1d1d", still red.
  if (W <= 0) return std::nullopt;
  const double r = R / W, g = G / W, b = B / W;
  return DominantColor{hex_color(r, g, b),
                       color_family_for(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b))};
}

std::optional<DominantColor> dominant_color(const std::filesystem::path& path) {
  try {
    std::string ext = path.extension().native();
    if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
    const RgbaImage img = decode_picture_fitted(path, ext, kColorBox, kColorBox, Reduction::decoder_may_average);
    // The width is widened first so the product is computed as size_t.
    return dominant_color_of_pixels(img.pixels.data(), size_t{img.width} * img.height);
  } catch (const std::exception&) {
    // Turning failures into an empty result also keeps them from escaping the parallel workers in
    // ensure_asset_colors.
    return std::nullopt;
  }
}

uint64_t ensure_asset_colors(Db& db, int64_t library_id) {
  const std::filesystem::path folder = resolve_stored_path(library_folder_text(db, library_id));
  struct Item {
    std::string id;
    std::string rel_path;
    std::optional<DominantColor> color;
  };
  // Filled completely before any worker starts. Each worker then writes only the element of its
  // own index, so the vector needs no lock but must not grow meanwhile.
  std::vector<Item> items;
  {
    Stmt s = db.prepare(
        "SELECT id, rel_path FROM asset WHERE library_id = ?1 AND kind = 'image' AND color_family IS NULL AND "
        "missing = 0");
    s.bind(1, library_id);
    while (next_row(s)) {
      if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_TEXT) continue;
      items.push_back({s.get_text(0), s.get_text(1), std::nullopt});
    }
  }
  // Decoding is the slow part and touches no shared state: spread it, then write in list order.
  platform::parallel_for(items.size(),
                         [&](size_t i) { items[i].color = dominant_color(folder / text_path(items[i].rel_path)); });
  for (const Item& item : items) {
    Stmt u = db.cached("UPDATE asset SET color = ?1, color_family = ?2 WHERE id = ?3");
    if (item.color) {
      u.bind(1, item.color->color).bind(2, item.color->family);
    } else {
      // Marks the image as handled. With the family left NULL, the query above would pick the same
      // undecodable file again on every call.
      u.bind_null(1).bind(2, "unknown");
    }
    u.bind(3, item.id);
    u.run();
  }
  // Includes the images stored as "unknown", not just those that got a colour.
  return items.size();
}

int64_t ensure_video_durations(Db& db, int64_t library_id) {
  struct Item {
    std::string id;
    std::string rel_path;
    std::optional<int64_t> duration_ms;
  };
  std::vector<Item> items;
  {
    // An empty file has no duration to find, and a library can hold many thousands of them: they
    // are never opened.
    Stmt s = db.prepare(
        "SELECT id, rel_path, ext FROM asset WHERE library_id = ?1 AND kind = 'video' AND missing = 0 AND duration_ms "
        "IS NULL AND size > 0");
    s.bind(1, library_id);
    while (next_row(s)) {
      if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_TEXT || s.column_type(2) != SQLITE_TEXT)
        continue;
      if (is_probed_video_extension(s.get_text(2))) items.push_back({s.get_text(0), s.get_text(1), std::nullopt});
    }
  }
  const std::filesystem::path folder = resolve_stored_path(library_folder_text(db, library_id));
  platform::parallel_for(items.size(), [&](size_t i) {
    if (auto facts = probe_media(folder / text_path(items[i].rel_path), MediaKind::video)) {
      items[i].duration_ms = facts->duration_ms;
    }
  });
  int64_t filled = 0;
  for (const Item& item : items) {
    // The row stays NULL, so unlike a failed image this video is tried again on the next call.
    if (!item.duration_ms) continue;
    Stmt u = db.cached("UPDATE asset SET duration_ms = ?1 WHERE id = ?2");
    u.bind(1, *item.duration_ms).bind(2, item.id);
    u.run();
    ++filled;
  }
  return filled;
}

}  // namespace corvel
