/*
 * Checks the size and the fitted picture that picture_dimensions and decode_picture_fitted give
 * for HEIF, AVIF, SVG, ICO, PSD, PDF, AI, Sketch and Fig files. Fixtures are generated at run
 * time, partly by helpers here that assemble PSD and ICO bytes field by field, and are written to
 * the temporary directory of the Formats fixture. The first test compares sizes and sampled
 * pixels, the second makes sure an SVG pulls in nothing from outside itself, and the last damages
 * good files. Failure shows in two ways throughout: no value for the size, an Error for the
 * picture.
 */
#include "formats.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "error.hpp"
#include "image_fixtures.hpp"
#include "sample_files.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

using samples::be;
using samples::le;

// Gives an empty string if the file can't be opened. The extra parentheses around the first
// iterator keep the line from being parsed as a function declaration.
std::string file_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// PackBits as literal runs of up to 128 bytes.
std::string pack_bits(const std::string& row) {
  std::string out;
  for (size_t i = 0; i < row.size(); i += 128) {
    const size_t n = std::min<size_t>(128, row.size() - i);
    // A header byte of 0 to 127 announces one more literal byte than its value. A row of 300 bytes
    // becomes runs of 128, 128 and 44 with headers 127, 127 and 43, so 303 bytes in all. Nothing
    // is shrunk, but the result is valid PackBits.
    out += static_cast<char>(n - 1);
    out += row.substr(i, n);
  }
  return out;
}

// An RGB Photoshop file with one layer and a transparent merged picture: its right half opaque
// `colour`, its left half clear; the merged channels PackBits-compressed.
std::string layered_psd(uint32_t w, uint32_t h, Rgba colour) {
  const auto inside = [&](uint32_t x, uint32_t) { return x >= w / 2; };
  // One string per channel in the order red, green, blue, alpha, since the format stores whole
  // planes and not interleaved pixels.
  std::string planes[4];
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const bool on = inside(x, y);
      planes[0] += static_cast<char>(on ? colour.r : 0);
      planes[1] += static_cast<char>(on ? colour.g : 0);
      planes[2] += static_cast<char>(on ? colour.b : 0);
      planes[3] += static_cast<char>(on ? 255 : 0);
    }
  }
  // The layer: the same four channels (alpha first, id -1), stored raw.
  const std::string name = "\x05layer\0\0";  // Pascal name padded to four bytes
  // The layer's rectangle as top, left, bottom, right, followed by its number of channels.
  std::string record = be(0, 4) + be(0, 4) + be(h, 4) + be(w, 4) + be(4, 2);
  // The length of each channel includes the two bytes that name its compression, hence the 2 + w *
  // h. The id -1 is written as 0xFFFF.
  for (int id : {-1, 0, 1, 2}) record += be(static_cast<uint16_t>(id), 2) + be(2 + size_t{w} * h, 4);
  record +=
      std::string("8BIMnorm") + "\xff" + std::string(3, '\0') + be(8 + name.size(), 4) + be(0, 4) + be(0, 4) + name;
  std::string channel_data;
  // Must follow the order of the ids in the record: plane 3 is alpha for id -1, then red, green
  // and blue. Each starts with compression 0, meaning raw.
  for (int c : {3, 0, 1, 2}) channel_data += be(0, 2) + planes[c];
  // The layer count is negative on purpose: its absolute value is the count, and the sign says
  // that the first extra channel of the merged picture is its transparency. With a plain 1 the
  // fourth channel would not be marked as such.
  std::string layer_info = be(static_cast<uint16_t>(-1), 2) + record + channel_data;
  // The layer info must have an even length, and the pad byte is counted in the size written next.
  if (layer_info.size() % 2) layer_info += '\0';
  const std::string layers = be(layer_info.size(), 4) + layer_info + be(0, 4);

  // Height comes before width here. The closing 8 and 3 are the bits per channel and the RGB mode.
  std::string out = "8BPS" + be(1, 2) + std::string(6, '\0') + be(4, 2) + be(h, 4) + be(w, 4) + be(8, 2) + be(3, 2);
  out += be(0, 4) + be(0, 4) + be(layers.size(), 4) + layers + be(1, 2);
  // The format wants the packed lengths of all rows of all channels before the first row of data,
  // so the two are gathered apart. At 64 x 32 that is 128 counts of two bytes, then 128 rows of 65
  // bytes.
  std::string counts, rows;
  for (const std::string& plane : planes) {
    for (uint32_t y = 0; y < h; ++y) {
      const std::string packed = pack_bits(plane.substr(size_t{y} * w, w));
      counts += be(packed.size(), 2);
      rows += packed;
    }
  }
  return out + counts + rows;
}

// An icon of one bitmap image: 8-bit palette colours, transparency from the 1-bit mask (the left
// half clear).
std::string bitmap_ico(uint32_t w, uint32_t h, Rgba colour) {
  // Rows of both bitmaps are padded to four bytes. The colours take a byte per pixel and the mask
  // a bit, so a width of 32 gives 32 and 4, and 33 would give 36 and 8.
  const uint32_t xor_row = (w + 3) / 4 * 4, and_row = (w + 31) / 32 * 4;
  // The height is doubled because an icon's bitmap header counts the colour rows and the mask rows
  // together. The later 2 is the number of palette entries that follow.
  std::string dib = le(40, 4) + le(w, 4) + le(h * 2, 4) + le(1, 2) + le(8, 2) + le(0, 4) + le(0, 4) + le(0, 4) +
                    le(0, 4) + le(2, 4) + le(0, 4);
  // Palette entries are stored blue, green, red. Every pixel below has index 0 and so takes this
  // entry; the second one is only filler.
  dib += std::string{static_cast<char>(colour.b), static_cast<char>(colour.g), static_cast<char>(colour.r), 0};
  dib += std::string(4, '\0');
  for (uint32_t y = 0; y < h; ++y) dib += std::string(w, '\0') + std::string(xor_row - w, '\0');
  for (uint32_t y = 0; y < h; ++y) {
    std::string mask(and_row, '\0');
    // A set bit means transparent, with the leftmost pixel in the highest bit. At a width of 32
    // the first two bytes become 0xFF and the other two stay 0. All rows are equal, so the
    // bottom-up row order of the format makes no difference.
    for (uint32_t x = 0; x < w / 2; ++x) mask[x / 8] = static_cast<char>(mask[x / 8] | (0x80 >> (x % 8)));
    dib += mask;
  }
  // The image starts at byte 22, after the 6-byte header and one 16-byte entry. Width and height
  // have a single byte each, so both must stay below 256.
  return le(0, 2) + le(1, 2) + le(1, 2) + std::string{static_cast<char>(w), static_cast<char>(h), 0, 0} + le(1, 2) +
         le(8, 2) + le(dib.size(), 4) + le(22, 4) + dib;
}

// Points at the four RGBA bytes inside img, so it is valid only while img lives. Coordinates are
// not checked.
const uint8_t* pixel(const RgbaImage& img, uint32_t x, uint32_t y) {
  return &img.pixels[(size_t{y} * img.width + x) * 4];
}

// GoogleTest constructs a new fixture object for each test, so every test has its own tmp_ and
// file names can repeat between tests.
class Formats : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const std::string& bytes) {
    samples::write_bytes(tmp_ / name, bytes);
    return tmp_ / name;
  }
  TempDir tmp_;
};

TEST_F(Formats, EachFormatGivesItsSizeAndPicture) {
  samples::write_heif(tmp_ / "a.heic", heif_compression_HEVC, 160, 96, {150, 90, 210, 255});
  samples::write_heif(tmp_ / "a.avif", heif_compression_AV1, 160, 96, {40, 170, 170, 255});
  // Has no width or height, so its size must come from the viewBox. Only the right half is
  // painted, which leaves the left one clear.
  put("icon.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 12'><rect x='12' width='12' height='12' "
      "fill='#2050e0'/></svg>");
  // Tests physical units: at the 96 pixels per inch of CSS, 2in by 1in is 192 x 96, whatever the
  // viewBox says.
  put("sized.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' width='2in' height='1in' viewBox='0 0 2 1'>"
      "<rect width='2' height='1' fill='#e02020'/></svg>");
  put("png.ico", samples::ico_bytes(tmp_ / "scratch.png"));
  put("bmp.ico", bitmap_ico(32, 16, {20, 160, 40, 255}));
  put("flat.psd", samples::psd_bytes(40, 20));
  put("layered.psd", layered_psd(64, 32, {220, 30, 30, 255}));
  put("a.pdf", samples::pdf_bytes("Corvel"));
  put("logo.ai", samples::pdf_bytes("logo", "%AI5_FileFormat 3"));
  write_png(tmp_ / "preview.png", 30, 20, uniform(240, 200, 20));
  // For both zip formats the picture is a PNG stored inside, but under different entry names:
  // previews/preview.png here and thumbnail.png in the .fig.
  samples::write_zip(tmp_ / "a.sketch",
                     {{"document.json", "{}"}, {"previews/preview.png", file_bytes(tmp_ / "preview.png")}});
  samples::write_zip(tmp_ / "a.fig", {{"canvas.fig", "fig-kiwi"}, {"thumbnail.png", file_bytes(tmp_ / "preview.png")}});

  struct Case {
    const char* name;
    uint32_t w, h;
    // Expected colour in the middle of the right half and the alpha in the middle of the left.
    Rgba right;
    int left_alpha;
  };
  const Case cases[] = {
      {"a.heic", 160, 96, {150, 90, 210, 255}, 255},  {"a.avif", 160, 96, {40, 170, 170, 255}, 255},
      {"icon.svg", 24, 12, {32, 80, 224, 255}, 0},    {"sized.svg", 192, 96, {224, 32, 32, 255}, 255},
      {"png.ico", 16, 16, {230, 120, 30, 255}, 255},  {"bmp.ico", 32, 16, {20, 160, 40, 255}, 0},
      {"flat.psd", 40, 20, {200, 60, 90, 255}, 255},  {"layered.psd", 64, 32, {220, 30, 30, 255}, 0},
      {"a.pdf", 200, 200, {255, 255, 255, 255}, 255}, {"logo.ai", 200, 200, {255, 255, 255, 255}, 255},
      {"a.sketch", 30, 20, {240, 200, 20, 255}, 255}, {"a.fig", 30, 20, {240, 200, 20, 255}, 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The readers take the extension without its dot: ".heic" becomes "heic".
    const std::string ext = fs::path(c.name).extension().string().substr(1);
    const PictureFormat* format = picture_format_for(ext);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(picture_dimensions(tmp_ / c.name, ext), std::make_pair(c.w, c.h));
    const RgbaImage img = decode_picture_fitted(tmp_ / c.name, ext, 128, 128);
    EXPECT_EQ(std::make_pair(img.width, img.height), fit_inside(c.w, c.h, 128, 128));
    // The source size must remain that of the file even where the picture was scaled: sized.svg
    // comes out at 128 x 64 but still reports 192 x 96.
    EXPECT_EQ(std::make_pair(img.source_width, img.source_height), std::make_pair(c.w, c.h));
    // Samples the centre of each half, away from the edge between them where scaling may blend.
    // For 128 x 64 these are the points (96, 32) and (32, 32).
    const uint8_t* right = pixel(img, img.width * 3 / 4, img.height / 2);
    // The tolerance allows for lossy coding and colour conversion in HEIC and AVIF. Alpha is
    // compared exactly.
    EXPECT_NEAR(right[0], c.right.r, 8);
    EXPECT_NEAR(right[1], c.right.g, 8);
    EXPECT_NEAR(right[2], c.right.b, 8);
    EXPECT_EQ(right[3], 255);
    EXPECT_EQ(pixel(img, img.width / 4, img.height / 2)[3], c.left_alpha);
  }
  // The PDF shows its text in black on the white page.
  const RgbaImage pdf = decode_picture_fitted(tmp_ / "a.pdf", "pdf", 200, 200);
  int dark = 0;
  // Each comparison adds 0 or 1, so this counts the pixels with a dark red channel. The samples
  // above only saw white paper and would pass on a blank page too.
  for (size_t i = 0; i < pdf.pixels.size(); i += 4) dark += pdf.pixels[i] < 100;
  EXPECT_GT(dark, 50);
  // A zip without a preview gives nothing.
  samples::write_zip(tmp_ / "bare.sketch", {{"document.json", "{}"}});
  EXPECT_THROW(decode_picture_fitted(tmp_ / "bare.sketch", "sketch", 64, 64), Error);
  EXPECT_EQ(picture_dimensions(tmp_ / "bare.sketch", "sketch"), std::nullopt);
  // A PNG named .svg is read as the SVG its name says, and refused.
  write_png(tmp_ / "png-data.svg", 4, 4, uniform(1, 2, 3));
  EXPECT_THROW(decode_picture_fitted(tmp_ / "png-data.svg", "svg", 48, 48), Error);
  EXPECT_EQ(picture_dimensions(tmp_ / "png-data.svg", "svg"), std::nullopt);
}

TEST_F(Formats, SvgReadsNoOtherFile) {
  // A red picture beside the SVG, and a file whose text would make a fill red through an entity.
  write_png(tmp_ / "red.png", 8, 8, uniform(255, 0, 0));
  put("colour.txt", "red");
  const std::string red = (tmp_ / "red.png").string();
  const std::string open =
      "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink' "
      "xmlns:xi='http://www.w3.org/2001/XInclude' width='40' height='40'>";
  const std::pair<const char*, std::string> cases[] = {
      {"relative image", open + "<image href='red.png' width='40' height='40'/></svg>"},
      {"absolute image", open + "<image xlink:href='" + red + "' width='40' height='40'/></svg>"},
      {"file URL image", open + "<image href='file://" + red + "' width='40' height='40'/></svg>"},
      {"network image", open + "<image href='http://127.0.0.1:9/red.png' width='40' height='40'/></svg>"},
      {"external use", open + "<use href='other.svg#r'/></svg>"},
      {"external style", "<?xml-stylesheet href='style.css'?>" + open + "<rect id='r' width='40' height='40'/></svg>"},
      {"pattern from a file", open + "<rect width='40' height='40' fill='url(other.svg#p)'/></svg>"},
      {"xinclude", open + "<xi:include href='colour.txt' parse='text'/></svg>"},
      {"external entity", "<!DOCTYPE svg [<!ENTITY c SYSTEM 'file://" + (tmp_ / "colour.txt").string() + "'>]>" + open +
                              "<rect width='40' height='40' fill='&c;'/></svg>"},
      {"relative entity",
       "<!DOCTYPE svg [<!ENTITY c SYSTEM 'colour.txt'>]>" + open + "<rect width='40' height='40' fill='&c;'/></svg>"},
  };
  // The targets that the cases refer to, with matching ids r and p, must exist before the loop.
  // Otherwise a reader that did follow the links would find nothing and the test would still pass.
  put("other.svg",
      "<svg xmlns='http://www.w3.org/2000/svg'><rect id='r' width='40' height='40' fill='red'/>"
      "<pattern id='p' width='4' height='4'><rect width='4' height='4' fill='red'/></pattern></svg>");
  // The rectangle in that case has no fill of its own, which means black, so red could only come
  // from this sheet.
  put("style.css", "rect { fill: red }");
  for (const auto& [label, text] : cases) {
    SCOPED_TRACE(label);
    // Lies in the same directory as red.png, colour.txt and the others, so that the relative
    // references would resolve if they were followed.
    const fs::path p = put("case.svg", text);
    try {
      const RgbaImage img = decode_picture_fitted(p, "svg", 40, 40);
      for (size_t i = 0; i < img.pixels.size(); i += 4) {
        // Red here means strong red, little green and not fully transparent. A black or empty
        // drawing passes.
        ASSERT_FALSE(img.pixels[i] > 200 && img.pixels[i + 1] < 60 && img.pixels[i + 3] > 0) << "red at " << i / 4;
      }
    } catch (const Error&) {
      // Refusing the document is as good.
    }
  }
  // What the document holds itself is drawn.
  put("own.svg", open + "<rect width='40' height='40' fill='#00ff00'/></svg>");
  // The counterpart to the loop: without it, a reader that draws nothing at all would pass every
  // case.
  EXPECT_EQ(decode_picture_fitted(tmp_ / "own.svg", "svg", 40, 40).pixels[1], 255);
}

// A damaged file never crashes or hangs; cut short or declaring an impossible size, it gives
// neither a size nor a picture.
TEST_F(Formats, DamagedFilesGiveNoPictureAndNoSize) {
  samples::write_heif(tmp_ / "a.heic", heif_compression_HEVC, 128, 96, {150, 90, 210, 255});
  samples::write_heif(tmp_ / "a.avif", heif_compression_AV1, 128, 96, {40, 170, 170, 255});
  put("a.svg",
      "<svg xmlns='http://www.w3.org/2000/svg' width='64' height='48'><rect width='64' height='48' "
      "fill='#2a7de1'/><circle cx='32' cy='24' r='10' fill='#fff'/></svg>");
  put("a.ico", samples::ico_bytes(tmp_ / "scratch.png"));
  put("b.ico", bitmap_ico(32, 16, {20, 160, 40, 255}));
  put("a.psd", layered_psd(64, 32, {220, 30, 30, 255}));
  put("b.psd", samples::psd_bytes(40, 20));
  put("a.pdf", samples::pdf_bytes("Corvel"));

  // Returns an empty string if the pattern is not found. The loop over huge asserts on that, so a
  // change in a fixture shows up as a failure and not as a test run on an undamaged file.
  const auto replace_first = [](std::string s, const std::string& from, const std::string& to) {
    const size_t at = s.find(from);
    return at == std::string::npos ? std::string() : s.replace(at, from.size(), to);
  };
  const auto heic = file_bytes(tmp_ / "a.heic");
  // In an ispe box the type is followed by four bytes of version and flags, then by width and
  // height at four bytes each. That is why bytes 8 to 15 after the match are replaced.
  const auto huge_ispe = [&](const std::string& s) {
    const size_t at = s.find("ispe");
    return at == std::string::npos ? std::string()
                                   : s.substr(0, at + 8) + be(0x7FFFFFFF, 4) + be(0x7FFFFFFF, 4) + s.substr(at + 16);
  };
  // Each pattern mirrors how its format stores the size. The PNG inside a.ico has big-endian 16,
  // 16, while b.ico has little-endian 32, 32, as its height of 16 is doubled. The PSDs put height
  // first, so the 64 x 32 one is found as 32, 64.
  const std::pair<const char*, std::string> huge[] = {
      {"a.heic", huge_ispe(heic)},
      {"a.avif", huge_ispe(file_bytes(tmp_ / "a.avif"))},
      {"a.svg", replace_first(file_bytes(tmp_ / "a.svg"), "width='64' height='48'", "width='9e9' height='9e9'")},
      {"a.ico",
       replace_first(file_bytes(tmp_ / "a.ico"), be(16, 4) + be(16, 4), be(0x7FFFFFFF, 4) + be(0x7FFFFFFF, 4))},
      {"b.ico",
       replace_first(file_bytes(tmp_ / "b.ico"), le(32, 4) + le(32, 4), le(0x7FFFFFFF, 4) + le(0x7FFFFFFF, 4))},
      {"a.psd", replace_first(file_bytes(tmp_ / "a.psd"), be(32, 4) + be(64, 4), be(30000, 4) + be(30000, 4))},
      {"b.psd", replace_first(file_bytes(tmp_ / "b.psd"), be(20, 4) + be(40, 4), be(30000, 4) + be(30000, 4))},
      {"a.pdf", replace_first(file_bytes(tmp_ / "a.pdf"), "[0 0 200 200]", "[0 0 3000000 3000000]")},
  };
  // Both entry points must refuse the file, each in its own way. The extension goes into the file
  // name and into the calls, as it selects the reader.
  const auto expect_nothing = [&](const std::string& ext, const std::string& bytes, const std::string& label) {
    SCOPED_TRACE(label);
    const fs::path p = put("damaged." + ext, bytes);
    EXPECT_EQ(picture_dimensions(p, ext), std::nullopt);
    EXPECT_THROW(decode_picture_fitted(p, ext, 512, 512), Error);
  };
  for (const auto& [name, bytes] : huge) {
    ASSERT_FALSE(bytes.empty()) << name;
    expect_nothing(fs::path(name).extension().string().substr(1), bytes, std::string(name) + " huge");
  }
  // An icon entry shorter than the bitmap header it starts.
  std::string short_entry = file_bytes(tmp_ / "b.ico");
  // Byte 14 is the size field of the first entry: 6 bytes of header plus 8 into the entry. It now
  // claims 20 bytes, though the bitmap header alone takes 40.
  short_entry.replace(14, 4, le(20, 4));
  expect_nothing("ico", short_entry, "b.ico entry shorter than its header");
  // Entities that expand to a billion copies are refused, not expanded.
  std::string bomb = "<!DOCTYPE svg [<!ENTITY a0 'lol'>";
  // Each level refers ten times to the one before, so a9 would expand to 10^9 copies of a0 from a
  // document of well under a kilobyte.
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY a" + std::to_string(i) + " '";
    for (int k = 0; k < 10; ++k) bomb += "&a" + std::to_string(i - 1) + ";";
    bomb += "'>";
  }
  expect_nothing("svg", bomb + "]><svg xmlns='http://www.w3.org/2000/svg' width='9' height='9'><text>&a9;</text></svg>",
                 "entity expansion");
  for (const char* name : {"a.heic", "a.avif", "a.svg", "a.ico", "b.ico", "a.psd", "b.psd", "a.pdf"}) {
    const std::string ext = fs::path(name).extension().string().substr(1);
    const std::string whole = file_bytes(tmp_ / name);
    // Makes sure the intact file is readable, so that the failures below can only stem from the
    // cuts.
    ASSERT_TRUE(picture_dimensions(tmp_ / name, ext).has_value()) << name;
    // Cut inside the header, in the middle, and a byte short of the end. A PDF's first page
    // lies before its cross-reference table, which poppler rebuilds, so its late cuts still show
    // the page, as every reader of PDF does.
    std::vector<size_t> cuts = {0, 7, 30, whole.size() / 2};
    if (ext != "pdf") cuts.push_back(whole.size() - 1);
    for (size_t cut : cuts)
      expect_nothing(ext, whole.substr(0, cut), std::string(name) + " cut at " + std::to_string(cut));
    // Bytes flipped all over: whatever it gives, it never crashes or hangs.
    for (size_t step : {size_t{7}, size_t{31}, size_t{97}}) {
      std::string flipped = whole;
      // Starts at byte 4 so that signatures such as 8BPS and %PDF survive and the damage reaches
      // the code behind that check. The steps go from dense to sparse: 7 changes about every
      // seventh byte, 97 leaves most structures whole.
      for (size_t i = 4; i < flipped.size(); i += step) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
      const fs::path p = put("flipped." + ext, flipped);
      (void)picture_dimensions(p, ext);
      // A picture or an Error are both accepted, but an exception of another type fails the test.
      // A picture that does come back must still keep to the box.
      try {
        const RgbaImage img = decode_picture_fitted(p, ext, 512, 512);
        EXPECT_LE(std::max(img.width, img.height), 512u) << name;
      } catch (const Error&) {
      }
    }
  }
}

}  // namespace
}  // namespace corvel::test
