/*
 * Builds DNG files in memory with dng_bytes, writes them to a temporary folder and checks what
 * read_raw_picture makes of them: which picture it takes, the size it reports, the rotation, and
 * an empty result for damaged bytes. Colour or brightness tells the embedded preview from the
 * sensor data and one half of a picture from the other. The damage cases patch header fields
 * through with_le32 and entry_value_at, which rely on the layout dng_bytes writes. The last test
 * goes through a library scan and reads the asset rows back.
 */
#include "raw_image.hpp"

#include <gtest/gtest.h>

#include "colors.hpp"
#include "raw_font_samples.hpp"
#include "scan.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

using samples::dng_bytes;

std::string family_of(const RgbaImage& img) {
  // A pixel takes four bytes, so the byte count divided by 4 is the number of pixels. Without a
  // dominant colour the answer is "none", which matches no expected family.
  auto c = dominant_color_of_pixels(img.pixels.data(), img.pixels.size() / 4);
  return c ? c->family : "none";
}

TEST(RawPicture, TakesTheEmbeddedPreviewOnlyWhenItFillsTheBox) {
  TempDir tmp;
  // Red sensor data under a blue preview, so the picture tells which one it came from.
  const auto red = uniform(220, 30, 30), blue = uniform(30, 60, 220);
  const struct {
    const char* name;
    uint32_t preview_w, preview_h;
    const char* family;
    // Scaling 660x440 by 512/660 gives 512 by 341.3, hence 341. The 600x400 preview has the same
    // 3:2 shape and lands on the same size.
    uint32_t out_w, out_h;
  } cases[] = {
      {"a preview larger than the box", 600, 400, "blue", 512, 341},
      {"a preview smaller than the box: the sensor data", 120, 80, "red", 512, 341},
      {"no preview: the sensor data", 0, 0, "red", 512, 341},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp.path() / "shot.dng";
    write_file(p, dng_bytes(660, 440, red, c.preview_w, c.preview_h, blue));
    const auto raw = read_raw_picture(p, 512, 512);
    ASSERT_TRUE(raw.has_value()) << c.name;
    // The reported size is the sensor picture's, even when the pixels came from the 600x400
    // preview.
    EXPECT_EQ(raw->width, 660u) << c.name;
    EXPECT_EQ(raw->height, 440u) << c.name;
    EXPECT_EQ(raw->image.width, c.out_w) << c.name;
    EXPECT_EQ(raw->image.height, c.out_h) << c.name;
    EXPECT_EQ(family_of(raw->image), c.family) << c.name;
  }
}

TEST(RawPicture, FollowsTheCameraRotation) {
  TempDir tmp;
  // Left half dark, right half light; turned a quarter clockwise, the top becomes dark.
  const PixelFn halves = [](uint32_t x, uint32_t) {
    return x < 100 ? Rgba{20, 20, 20, 255} : Rgba{240, 240, 240, 255};
  };
  for (const uint32_t preview_w : {0u, 200u}) {
    const fs::path p = tmp.path() / "turned.dng";
    // Orientation 6 is the quarter turn clockwise. Width 0 leaves the preview out, so the rotation
    // is checked without a preview and with a 200x100 one.
    write_file(p, dng_bytes(200, 100, halves, preview_w, preview_w / 2, {}, 6));
    const auto raw = read_raw_picture(p, 100, 100);
    ASSERT_TRUE(raw.has_value()) << preview_w;
    EXPECT_EQ(raw->width, 100u);
    EXPECT_EQ(raw->height, 200u);
    // Turned, 200x100 becomes 100x200, and the 100x100 box halves that to 50x100. A wrong size
    // must end the test here, because level() indexes with a fixed row length of 50.
    ASSERT_EQ(raw->image.width, 50u);
    ASSERT_EQ(raw->image.height, 100u);
    const auto level = [&](uint32_t y) { return raw->image.pixels[(size_t{y} * 50 + 25) * 4]; };
    EXPECT_LT(level(10), 100) << "preview " << preview_w;
    EXPECT_GT(level(90), 150) << "preview " << preview_w;
  }
}

// Offsets in the generated DNG: the main directory's entry count at 8, its entries after it.
std::string with_le32(std::string bytes, size_t at, uint32_t v) {
  // Lowest byte first: 0x7FFFFFF0 is stored as F0 FF FF 7F.
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return bytes;
}

// The value field of the main directory's entry for `tag`.
size_t entry_value_at(const std::string& dng, uint16_t tag) {
  const size_t count = static_cast<unsigned char>(dng[8]) | static_cast<unsigned char>(dng[9]) << 8;
  for (size_t i = 0; i < count; ++i) {
    // An entry is 12 bytes, with the tag in its first two and the value in its last four. Entry 1
    // starts at 22, so its value is at 30.
    const size_t e = 10 + i * 12;
    if ((static_cast<unsigned char>(dng[e]) | static_cast<unsigned char>(dng[e + 1]) << 8) == tag) return e + 8;
  }
  throw std::runtime_error("no such tag");
}

TEST(RawPicture, ADamagedFileGivesNothing) {
  TempDir tmp;
  const std::string good = dng_bytes(300, 200, uniform(200, 120, 40), 200, 130);
  // Sensor samples take two bytes each and end the file, so their start lies 300 * 200 * 2 =
  // 120000 bytes before the end.
  const size_t sensor_at = good.size() - 300 * 200 * 2;
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"the header only", good.substr(0, 8)},
      {"cut inside the directory", good.substr(0, 60)},
      {"cut inside the preview", good.substr(0, sensor_at - 500)},
      {"cut at the sensor data", good.substr(0, sensor_at)},
      {"cut inside the sensor data", good.substr(0, sensor_at + 300 * 100 * 2)},
      {"one byte short", good.substr(0, good.size() - 1)},
      {"byte order mark flipped", std::string("MM") + good.substr(2)},
      {"directory past the end", with_le32(good, 4, 0x7FFFFFF0)},
      {"huge width", with_le32(good, entry_value_at(good, 256), 0xFFFFFFF0)},
      {"huge height", with_le32(good, entry_value_at(good, 257), 0x00FFFFFF)},
      {"sensor data past the end", with_le32(good, entry_value_at(good, 273), 0x7FFFFFF0)},
      {"a photograph's bytes", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(2000, '\x11')},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp.path() / "damaged.dng";
    write_file(p, c.bytes);
    EXPECT_FALSE(read_raw_picture(p, 512, 512).has_value()) << c.name;
  }
  // Bytes flipped anywhere in the structure never crash or hang; the picture may survive.
  for (size_t at = 0; at < sensor_at; at += 37) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
    write_file(tmp.path() / "flipped.dng", bytes);
    (void)read_raw_picture(tmp.path() / "flipped.dng", 512, 512);
  }
}

TEST(RawPicture, TheScanRecordsSizeAndColourOfReadableRawFiles) {
  TempDir tmp;
  EnvGuard env;
  env.set("CORVEL_DATA_DIR", (tmp.path() / "data").string());
  write_file(tmp.path() / "lib/a.dng", dng_bytes(120, 80, uniform(40, 170, 60), 60, 40));
  // The sensor data alone would need 120 * 80 * 2 = 19200 bytes, so the first 3000 bytes cannot
  // hold the picture.
  write_file(tmp.path() / "lib/cut.dng", dng_bytes(120, 80, uniform(40, 170, 60)).substr(0, 3000));
  auto db = open_db();
  const int64_t lib = add_library_folder(*db, (tmp.path() / "lib").string()).id;
  scan_library_folder(*db, lib, [](uint64_t) {});
  const auto row = [&](const char* name) {
    Stmt s = db->prepare("SELECT width, height, color_family FROM asset WHERE name = ?1");
    s.bind(1, std::string(name));
    EXPECT_TRUE(s.step()) << name;
    // NULL becomes -1, so a size that was never recorded differs from any real one.
    return std::tuple{s.is_null(0) ? -1 : s.get_int(0), s.is_null(1) ? -1 : s.get_int(1), s.get_text(2)};
  };
  EXPECT_EQ(row("a.dng"), std::tuple(int64_t{120}, int64_t{80}, std::string("green")));
  EXPECT_EQ(row("cut.dng"), std::tuple(int64_t{-1}, int64_t{-1}, std::string("unknown")));
}

}  // namespace
}  // namespace corvel::test
