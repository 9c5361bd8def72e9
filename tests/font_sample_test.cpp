/*
 * Takes one TrueType font built in memory, repacks its tables by hand as WOFF and WOFF2, and
 * checks that font_names and draw_font_sample treat all three alike. The packers read the font's
 * table directory through be32 and emit big-endian headers, a new directory and compressed data.
 * Each test writes its bytes into a TempDir first, because the functions under test take paths.
 * The drawings are judged by counting inked rows, and the last test feeds in cut, patched and
 * bit-flipped fonts.
 */
#include "font_sample.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "raw_font_samples.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

using samples::be;
using samples::ttf_font_bytes;

// Each byte goes through unsigned char first, or a byte of 0x80 and above could sign-extend and
// spoil the higher ones. The caller must make sure that at + 3 lies inside the string.
uint32_t be32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at]) << 24 | static_cast<unsigned char>(b[at + 1]) << 16 |
                               static_cast<unsigned char>(b[at + 2]) << 8 | static_cast<unsigned char>(b[at + 3]));
}

// The same font as WOFF 1.0: every table deflated.
std::string woff_of(const std::string& ttf) {
  const size_t tables = (static_cast<unsigned char>(ttf[4]) << 8) | static_cast<unsigned char>(ttf[5]);
  std::string dir, data;
  // Offsets in the directory count from the start of the file, so the size of the header (44) and
  // of all entries (20 each) must be known before any data is placed: 9 tables put the first at
  // 224.
  const size_t data_at = 44 + tables * 20;
  for (size_t i = 0; i < tables; ++i) {
    const size_t rec = 12 + i * 16;
    const uint32_t offset = be32(ttf, rec + 8), length = be32(ttf, rec + 12);
    // compressBound gives the worst case; compress2 then overwrites packed_len with the real size,
    // to which the buffer is cut.
    uLongf packed_len = compressBound(length);
    std::string packed(packed_len, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_len, reinterpret_cast<const Bytef*>(ttf.data() + offset),
              length, 9);
    packed.resize(packed_len);
    // The entry must be added before data grows, since data.size() is still this table's start.
    // WOFF wants the checksum last, while the TrueType record has it right after the tag, hence
    // rec + 4.
    dir += ttf.substr(rec, 4) + be(data_at + data.size(), 4) + be(packed.size(), 4) + be(length, 4) +
           ttf.substr(rec + 4, 4);
    // Pads to a multiple of four: 10 bytes get 2 more, 12 get none. The length in the entry leaves
    // the padding out.
    data += packed + std::string((4 - packed.size() % 4) % 4, '\0');
  }
  return "wOFF" + be(0x00010000, 4) + be(data_at + data.size(), 4) + be(tables, 2) + be(0, 2) + be(ttf.size(), 4) +
         be(1, 2) + be(0, 2) + std::string(20, '\0') + dir + data;
}

// The same font as WOFF 2.0, every table kept as it is (the null transform) in one brotli stream.
std::string woff2_of(const std::string& ttf) {
  const size_t tables = (static_cast<unsigned char>(ttf[4]) << 8) | static_cast<unsigned char>(ttf[5]);
  // Seven bits per byte, highest group first, with the top bit set on all but the last byte.
  // Leading zero groups are skipped: 300 becomes 0x82 0x2C.
  const auto base128 = [](uint32_t v) {
    std::string out;
    for (int shift = 28; shift > 0; shift -= 7) {
      if (v >> shift) out.push_back(static_cast<char>(0x80 | ((v >> shift) & 0x7F)));
    }
    return out + static_cast<char>(v & 0x7F);
  };
  // Known tags by their index; glyf and loca take the null transform (3 in the top bits).
  const std::string known[] = {"cmap", "head", "hhea", "hmtx", "maxp", "name",
                               "OS/2", "post", "cvt ", "fpgm", "glyf", "loca"};
  std::string dir, stream;
  std::vector<size_t> order;
  for (size_t i = 0; i < tables; ++i) order.push_back(i);
  // loca follows glyf.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    // "glyg" sorts directly after "glyf", so no other table can come between the two.
    const auto key = [&](size_t i) {
      const std::string t = ttf.substr(12 + i * 16, 4);
      return t == "loca" ? std::string("glyg") : t;
    };
    return key(a) < key(b);
  });
  for (size_t i : order) {
    const size_t rec = 12 + i * 16;
    const std::string tag = ttf.substr(rec, 4);
    const uint32_t offset = be32(ttf, rec + 8), length = be32(ttf, rec + 12);
    // A tag missing from the list would give 12, which stands for another table in the format, so
    // every table of the sample font must be listed in known, in the format's order.
    const size_t index = std::find(std::begin(known), std::end(known), tag) - std::begin(known);
    const bool null_transform = tag == "glyf" || tag == "loca";
    dir += static_cast<char>(index | (null_transform ? 0xC0 : 0));
    dir += base128(length);
    // The stream carries no offsets: a reader finds each table by adding up the lengths, so dir
    // and stream must grow in the same order.
    stream += ttf.substr(offset, length);
  }
  std::string packed(BrotliEncoderMaxCompressedSize(stream.size()), '\0');
  size_t packed_len = packed.size();
  BrotliEncoderCompress(9, 22, BROTLI_MODE_FONT, stream.size(), reinterpret_cast<const uint8_t*>(stream.data()),
                        &packed_len, reinterpret_cast<uint8_t*>(packed.data()));
  packed.resize(packed_len);
  std::string body = dir + packed;
  body += std::string((4 - body.size() % 4) % 4, '\0');
  // The header takes 48 bytes. The total length counts the padding at the end, but the compressed
  // size does not.
  return "wOF2" + be(0x00010000, 4) + be(48 + body.size(), 4) + be(tables, 2) + be(0, 2) + be(ttf.size(), 4) +
         be(packed.size(), 4) + be(1, 2) + be(0, 2) + std::string(20, '\0') + body;
}

// Ink (dark pixels) per row band of a sample picture.
size_t ink_rows(const RgbaImage& img, uint32_t from, uint32_t to) {
  size_t rows = 0;
  for (uint32_t y = from; y < to && y < img.height; ++y) {
    for (uint32_t x = 0; x < img.width; ++x) {
      // Only the red channel is tested, which is enough for black on white. The break makes a row
      // count once however many dark pixels it has.
      if (img.pixels[(size_t{y} * img.width + x) * 4] < 128) {
        ++rows;
        break;
      }
    }
  }
  return rows;
}

TEST(FontSample, NamesAndDrawsTrueTypeWoffAndWoff2) {
  TempDir tmp;
  const std::string ttf = ttf_font_bytes("Corvel Sample", "Regular");
  for (const auto& [name, bytes] :
       {std::pair{"sample.ttf", ttf}, {"sample.woff", woff_of(ttf)}, {"sample.woff2", woff2_of(ttf)}}) {
    const fs::path p = tmp.path() / name;
    write_file(p, bytes);
    const auto names = font_names(p);
    ASSERT_TRUE(names.has_value()) << name;
    EXPECT_EQ(names->family, "Corvel Sample") << name;
    EXPECT_EQ(names->style, "Regular") << name;
    // The box is square but the sample is 4:3, so the width fills it and the height comes out as
    // 384.
    const auto img = draw_font_sample(p, 512, 512);
    ASSERT_TRUE(img.has_value()) << name;
    EXPECT_EQ(img->width, 512u);
    EXPECT_EQ(img->height, 384u);
    EXPECT_EQ(img->source_channels, 1);
    EXPECT_GT(ink_rows(*img, 0, img->height), 40u) << name;
    EXPECT_EQ(img->pixels[0], 255) << "the margin stays white";
  }
}

TEST(FontSample, DrawsChineseOnlyWithAFontThatHoldsIt) {
  TempDir tmp;
  write_file(tmp.path() / "latin.ttf", ttf_font_bytes());
  const fs::path cjk = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";  // fonts-noto-cjk, from setup
  if (!fs::exists(cjk)) GTEST_SKIP() << "no CJK font installed";
  const auto latin = draw_font_sample(tmp.path() / "latin.ttf", 512, 512);
  const auto chinese = draw_font_sample(cjk, 512, 512);
  // Stops here if either drawing failed, because both are dereferenced below.
  ASSERT_TRUE(latin && chinese);
  // The last quarter holds the Chinese line.
  EXPECT_EQ(ink_rows(*latin, 290, 384), 0u);
  EXPECT_GT(ink_rows(*chinese, 290, 384), 20u);
  EXPECT_EQ(font_names(cjk)->family, "Noto Sans CJK JP");
}

TEST(FontSample, ADamagedFontGivesNoPicture) {
  TempDir tmp;
  const std::string good = ttf_font_bytes();
  // Relies on the layout of the sample font: nine tables, with glyf as the second record. That
  // record starts at byte 28, its offset field at 36 and its length field at 40.
  const size_t tables = 9, glyf_at = be32(good, 12 + 1 * 16 + 8);
  const auto patched = [&](size_t at, uint32_t v) { return good.substr(0, at) + be(v, 4) + good.substr(at + 4); };
  // The cuts land in different structures. With 9 tables the directory ends at byte 156, so 12 +
  // 72 = 84 stops halfway through it. The WOFF directory ends at 224, so 200 bytes cut it too,
  // while 120 bytes of WOFF2 reach into the brotli stream.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"the header only", good.substr(0, 12)},
      {"cut inside the table directory", good.substr(0, 12 + tables * 8)},
      {"cut inside the glyphs", good.substr(0, glyf_at + 100)},
      {"cut at half", good.substr(0, good.size() / 2)},
      {"not a font", std::string(4000, 'x')},
      {"huge table count", good.substr(0, 4) + be(0xFFFF, 2) + good.substr(6)},
      {"glyph table past the end", patched(12 + 1 * 16 + 8, 0x7FFFFFF0)},
      {"huge glyph table", patched(12 + 1 * 16 + 12, 0x7FFFFFF0)},
      {"a woff cut short", woff_of(good).substr(0, 200)},
      {"a woff2 cut short", woff2_of(good).substr(0, 120)},
  };
  for (const auto& c : cases) {
    const fs::path p = tmp.path() / "damaged.ttf";
    write_file(p, c.bytes);
    EXPECT_FALSE(draw_font_sample(p, 512, 512).has_value()) << c.name;
  }
  // Bytes flipped anywhere never crash or hang.
  for (size_t at = 0; at < good.size(); at += 13) {
    // A fresh copy each time keeps the damage to one byte. As 13 shares no factor with the 16-byte
    // records, the hits drift over their different fields. Results are ignored, since a flip may
    // land where it does no harm.
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
    write_file(tmp.path() / "flipped.ttf", bytes);
    (void)font_names(tmp.path() / "flipped.ttf");
    (void)draw_font_sample(tmp.path() / "flipped.ttf", 512, 512);
  }
}

}  // namespace
}  // namespace corvel::test
