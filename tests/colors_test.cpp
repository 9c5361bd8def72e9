/*
 * Pins how one colour and its family name are derived from a picture, first through image files in
 * temporary folders, then on a raw RGBA buffer, and last through the commands that fill in missing
 * catalogue values. Exact hex strings are compared, so thresholds, weights and rounding are all
 * fixed here. The fixture tests must add a library and scan it before the catch-up commands have
 * asset rows to work on.
 */
#include "colors.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "image_fixtures.hpp"
#include "scan.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

TEST(DominantColor, UniformImagesGiveTheirColourAndFamily) {
  struct Case {
    uint8_t r, g, b;
    const char* color;
    const char* family;
  };
  // The neighbouring greys fix the limits: 40 is still black and 41 gray, 234 is still gray and
  // 235 white. Brown is a dark orange hue, and (200, 100, 100) shows that a paler red keeps its
  // family.
  const Case cases[] = {
      {255, 0, 0, "#ff0000", "red"},      {255, 128, 0, "#ff8000", "orange"}, {255, 255, 0, "#ffff00", "yellow"},
      {0, 255, 0, "#00ff00", "green"},    {0, 128, 128, "#008080", "teal"},   {0, 0, 255, "#0000ff", "blue"},
      {128, 0, 255, "#8000ff", "purple"}, {255, 0, 128, "#ff0080", "pink"},   {120, 70, 20, "#784614", "brown"},
      {200, 100, 100, "#c86464", "red"},  {40, 40, 40, "#282828", "black"},   {41, 41, 41, "#292929", "gray"},
      {128, 128, 128, "#808080", "gray"}, {234, 234, 234, "#eaeaea", "gray"}, {235, 235, 235, "#ebebeb", "white"},
      {0, 0, 0, "#000000", "black"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    const fs::path png = tmp / ("c" + std::string(c.color + 1) + ".png");
    write_png(png, 64, 40, uniform(c.r, c.g, c.b));
    const auto got = dominant_color(png);
    ASSERT_TRUE(got.has_value()) << c.color;
    EXPECT_EQ(got->color, c.color);
    EXPECT_EQ(got->family, c.family) << c.color;
  }
}

TEST(DominantColor, FaintPixelsAreSkippedAndUnreadableFilesGiveNone) {
  TempDir tmp;
  // The limit lies between alpha 30, skipped, and 31, counted. A picture with no counted pixel
  // gives none, the same answer as an undecodable file.
  write_png(tmp / "clear.png", 10, 10, uniform(255, 0, 0, 0));
  write_png(tmp / "faint.png", 10, 10, uniform(255, 0, 0, 30));
  // Half faint red, half barely visible blue: only the blue counts.
  write_png(tmp / "half.png", 10, 10, [](uint32_t x, uint32_t) {
    return x < 5 ? Rgba{255, 0, 0, 30} : Rgba{0, 0, 255, 31};
  });
  write_file(tmp / "broken.png", "not a png");
  write_file(tmp / "vector.svg", "<svg xmlns='http://www.w3.org/2000/svg'/>");
  write_file(tmp / "photo.heic", "x");
  write_file(tmp / "icon.ico", "x");
  for (const char* name :
       {"clear.png", "faint.png", "broken.png", "vector.svg", "photo.heic", "icon.ico", "gone.png"}) {
    EXPECT_FALSE(dominant_color(tmp / name).has_value()) << name;
  }
  const auto half = dominant_color(tmp / "half.png");
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->color, "#0000ff");
}

TEST(DominantColor, WhiteLogoOnTransparencyStaysWhite) {
  TempDir tmp;
  // A white disc with a soft edge on transparent black, as PNG and as TIFF with unassociated alpha.
  const PixelFn logo = [](uint32_t x, uint32_t y) {
    // Pixels up to distance 39 from the centre are opaque, one at 39.5 gets alpha 127, and those
    // from 40 on are transparent black. Averaging without regard to alpha would pull that black
    // into the rim and turn the white grey.
    const double d = std::hypot(x - 49.5, y - 49.5);
    const double a = std::clamp(40.0 - d, 0.0, 1.0) * 255;
    return a > 0 ? Rgba{255, 255, 255, static_cast<uint8_t>(a)} : Rgba{0, 0, 0, 0};
  };
  write_png(tmp / "logo.png", 100, 100, logo);
  write_tiff(tmp / "logo.tif", 100, 100, logo);
  write_webp(tmp / "logo.webp", 100, 100, logo);  // reduced by the WebP decoder itself
  // Were the colour multiplied by its alpha, this would come out as #804000 and not #ff8000.
  write_tiff(tmp / "half.tif", 10, 10, uniform(255, 128, 0, 128));
  for (const char* name : {"logo.png", "logo.tif", "logo.webp"}) {
    const auto got = dominant_color(tmp / name);
    ASSERT_TRUE(got.has_value()) << name;
    EXPECT_EQ(got->color, "#ffffff") << name;
    EXPECT_EQ(got->family, "white") << name;
  }
  const auto half = dominant_color(tmp / "half.tif");
  ASSERT_TRUE(half.has_value());
  EXPECT_EQ(half->color, "#ff8000");
}

TEST(DominantColor, SaturatedPixelsOutweighGreyOnes) {
  // Weights: red 1.15 per pixel, grey 0.15; the mean leans far to red.
  const uint8_t px[] = {255, 0, 0, 255, 128, 128, 128, 255};
  const auto c = dominant_color_of_pixels(px, 2);
  ASSERT_TRUE(c.has_value());
  // In numbers, red is (255 * 1.15 + 128 * 0.15) / 1.3 = 240 and the other two are 128 * 0.15 /
  // 1.3 = 15, which gives #f00f0f.
  const double w = 1.15 + 0.15, g = 128.0 / 255.0;
  const auto byte = [](double v) { return static_cast<int>(std::lround(v * 255)); };
  char expect[8];
  std::snprintf(expect, sizeof expect, "#%02x%02x%02x", byte((1.15 + g * 0.15) / w), byte(g * 0.15 / w),
                byte(g * 0.15 / w));
  EXPECT_EQ(c->color, expect);
  EXPECT_EQ(c->family, "red");
}

class CatchUp : public AppFixture {
 protected:
  int64_t add_library() { return call("add_library", {{"path", lib_dir().string()}})["id"].get<int64_t>(); }
};

TEST_F(CatchUp, EnsureAssetColorsFillsFamiliesOnce) {
  write_png(lib_dir() / "red.png", 8, 8, uniform(255, 0, 0));
  write_png(lib_dir() / "clear.png", 8, 8, uniform(0, 0, 0, 0));
  write_file(lib_dir() / "note.txt", "x");
  const auto id = add_library();
  call("scan_library", {{"libraryId", id}});
  with_db([](Db& db) {
    db.exec("UPDATE asset SET color = NULL, color_family = NULL");
    return 0;
  });
  // Counts the images handled, not the colours found: clear.png has no visible pixel, yet it is
  // included and stored as unknown, so that the next call finds nothing left to do and returns 0.
  // The text file is left alone.
  EXPECT_EQ(call("ensure_asset_colors", {{"libraryId", id}}), 2);
  const auto family = [&](const char* rel) {
    return with_db([&](Db& db) {
      Stmt s = db.prepare("SELECT color, color_family FROM asset WHERE rel_path = ?1");
      s.bind(1, rel);
      s.step();
      return s.get_opt_text(0).value_or("NULL") + " " + s.get_opt_text(1).value_or("NULL");
    });
  };
  EXPECT_EQ(family("red.png"), "#ff0000 red");
  EXPECT_EQ(family("clear.png"), "NULL unknown");
  EXPECT_EQ(family("note.txt"), "NULL NULL");
  EXPECT_EQ(call("ensure_asset_colors", {{"libraryId", id}}), 0);

  // A folder that is gone: every listed image becomes unknown.
  with_db([](Db& db) {
    // Only the family is cleared, so #ff0000 is still stored for red.png; the NULL expected below
    // shows that a failed read also wipes the old colour.
    db.exec("UPDATE asset SET color_family = NULL");
    return 0;
  });
  fs::remove_all(lib_dir());
  EXPECT_EQ(call("ensure_asset_colors", {{"libraryId", id}}), 2);
  EXPECT_EQ(family("red.png"), "NULL unknown");
  EXPECT_EQ(call_error("ensure_asset_colors", {{"libraryId", 99}}), "Query returned no rows");
}

TEST_F(CatchUp, EnsureVideoDurationsFillsNothingItCannotMeasure) {
  write_file(lib_dir() / "clip.mp4", "x");
  const auto id = add_library();
  call("scan_library", {{"libraryId", id}});
  // A video that cannot be measured is not counted, unlike an unreadable image, which counts once
  // it is marked unknown.
  EXPECT_EQ(call("ensure_video_durations", {{"libraryId", id}}), 0);
  EXPECT_EQ(call_error("ensure_video_durations", {{"libraryId", 99}}), "Query returned no rows");
}

}  // namespace
}  // namespace corvel::test
