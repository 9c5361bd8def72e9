/*
 * Builds two binary files in memory as byte strings. For the raw image, tags gather in a sorted
 * directory object, offsets are worked out from the directories' serialized sizes, and the
 * placeholder offsets are then replaced before anything is written. For the font, one loop over
 * the glyph bitmaps fills the outline, offset and metrics tables together, and the remaining
 * tables describe those results before a directory with checksums goes in front. The image is
 * little-endian and the font big-endian, so each side uses its own integer helper throughout.
 */
#pragma once
// A camera raw file and a font written from nothing: a DNG of uncompressed 16-bit sensor data
// under an RGGB colour filter with a JPEG preview, and a TrueType font whose glyphs are drawn from
// a 3 x 5 pixel alphabet.
#include <cmath>
#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "image_fixtures.hpp"
#include "jpeg_writer.hpp"

namespace corvel::test::samples {

// Integers as little- and big-endian bytes.
inline std::string le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
inline std::string be(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

namespace rawfont_detail {

// One little-endian TIFF directory; values longer than four bytes go to `data` at `data_at`.
class TiffDirectory {
 public:
  // Adding a tag twice replaces the earlier entry. The image builder relies on this to put real
  // offsets over placeholders; a replacement of the same length leaves the directory's size
  // unchanged.
  void add(uint16_t tag, uint16_t type, uint32_t count, const std::string& value) {
    entries_[tag] = {type, count, value};
  }
  void add_short(uint16_t tag, uint16_t v) { add(tag, 3, 1, le(v, 2)); }
  void add_long(uint16_t tag, uint32_t v) { add(tag, 4, 1, le(v, 4)); }
  void add_ascii(uint16_t tag, const std::string& s) { add(tag, 2, static_cast<uint32_t>(s.size() + 1), s + '\0'); }
  // Covers the entry count, twelve bytes per entry and the link to the next directory, but not the
  // long values that follow.
  size_t size() const { return 2 + entries_.size() * 12 + 4; }
  // The directory placed at `at`, its long values following it; `next` is the next directory.
  std::string write(uint32_t at, uint32_t next = 0) const {
    std::string dir = le(entries_.size(), 2), data;
    const uint32_t data_at = at + static_cast<uint32_t>(size());
    for (const auto& [tag, e] : entries_) {
      dir += le(tag, 2) + le(e.type, 2) + le(e.count, 4);
      if (e.value.size() <= 4) {
        // A short value sits in the offset field itself, first byte first and padded with zeros on
        // the right.
        dir += e.value + std::string(4 - e.value.size(), '\0');
      } else {
        dir += le(data_at + data.size(), 4);
        data += e.value;
        // Padding keeps each following long value on an even offset, as TIFF requires.
        if (data.size() % 2) data.push_back('\0');
      }
    }
    return dir + le(next, 4) + data;
  }
  // The length does not depend on the position, so a trial write at 0 measures the directory
  // before its place is known.
  size_t written_size() const { return write(0).size(); }

 private:
  struct Entry {
    uint16_t type;
    uint32_t count;
    std::string value;
  };
  // Ordered by tag, because TIFF wants entries in ascending order whatever order they were added
  // in.
  std::map<uint16_t, Entry> entries_;
};

// Each value becomes a signed numerator over 10000, keeping four decimals: -1.5372 turns into
// -15372 / 10000. The casts through int32_t and uint32_t give the negative numerator its two's
// complement bytes.
inline std::string srationals(const std::vector<double>& values) {
  std::string out;
  for (double v : values)
    out += le(static_cast<uint32_t>(static_cast<int32_t>(std::lround(v * 10000))), 4) + le(10000, 4);
  return out;
}

}  // namespace rawfont_detail

// A DNG of width x height sensor pixels showing `picture`, with a JPEG preview of
// preview_width x preview_height (none when 0) in a sub-directory showing `preview_picture` (else the
// same picture), turned by the TIFF orientation given.
inline std::string dng_bytes(uint32_t width, uint32_t height, const PixelFn& picture, uint32_t preview_width = 0,
                             uint32_t preview_height = 0, const PixelFn& preview_picture = {},
                             uint16_t orientation = 1) {
  using namespace rawfont_detail;
  std::string jpeg;
  if (preview_width > 0) {
    const auto rgba = render(preview_width, preview_height, [&](uint32_t x, uint32_t y) {
      // Scales a preview pixel back to sensor coordinates, so both picture functions are called in
      // sensor space. With a width of 4000 and a preview width of 400, x = 10 samples column 100.
      const uint32_t sx = x * width / preview_width, sy = y * height / preview_height;
      return preview_picture ? preview_picture(sx, sy) : picture(sx, sy);
    });
    std::vector<uint8_t> out;
    if (!encode_jpeg_rgba(rgba.data(), preview_width, preview_height, 90, out)) throw std::runtime_error("jpeg");
    jpeg.assign(out.begin(), out.end());
  }
  // Linear light under the colour filter: R G on even rows, G B on odd ones.
  std::string sensor(size_t{width} * height * 2, '\0');
  std::vector<uint16_t> linear(256);
  // Undoes a 2.2 display gamma and spreads the result over 16 bits. Level 255 becomes 65535, the
  // same figure given as the white level in tag 50717.
  for (int v = 0; v < 256; ++v) linear[v] = static_cast<uint16_t>(std::lround(std::pow(v / 255.0, 2.2) * 65535));
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const Rgba p = picture(x, y);
      // Numbers the position in the 2 x 2 block: 0 is red, 1 and 2 are green, 3 is blue. This must
      // agree with the pattern bytes 0, 1, 1, 2 in tag 33422.
      const uint32_t c = (y & 1) * 2 + (x & 1);
      const uint8_t level = c == 0 ? p.r : c == 3 ? p.b : p.g;
      const uint16_t v = linear[level];
      sensor[(size_t{y} * width + x) * 2] = static_cast<char>(v & 0xFF);
      sensor[(size_t{y} * width + x) * 2 + 1] = static_cast<char>(v >> 8);
    }
  }

  TiffDirectory main, preview;
  main.add_long(254, 0);
  main.add_long(256, width);
  main.add_long(257, height);
  main.add_short(258, 16);
  main.add_short(259, 1);
  main.add_short(262, 32803);  // colour filter array
  main.add_ascii(271, "Corvel");
  main.add_ascii(272, "Sample Camera");
  // The placeholder has to exist before the directory is measured; adding the tag only afterwards
  // would lengthen it by twelve bytes and shift everything behind it.
  main.add_long(273, 0);  // set below
  main.add_short(274, orientation);
  main.add_short(277, 1);
  main.add_long(278, height);
  main.add_long(279, static_cast<uint32_t>(sensor.size()));
  main.add_short(284, 1);
  if (!jpeg.empty()) main.add_long(330, 0);  // set below
  main.add(33421, 3, 2, le(2, 2) + le(2, 2));
  // The explicit length is needed because the literal starts with a zero byte, which would
  // otherwise end the string at once.
  main.add(33422, 1, 4, std::string("\x00\x01\x01\x02", 4));
  main.add(50706, 1, 4, std::string("\x01\x04\x00\x00", 4));
  main.add(50707, 1, 4, std::string("\x01\x01\x00\x00", 4));
  main.add_ascii(50708, "Corvel Sample Camera");
  main.add_long(50717, 65535);
  // The sensor records linear sRGB: its matrix is that of XYZ to sRGB.
  main.add(50721, 10, 9, srationals({3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570}));
  // Three unsigned rationals of 1/1: a neutral object has equal red, green and blue sensor values,
  // so no white balance gain is called for.
  main.add(50728, 5, 3, le(1, 4) + le(1, 4) + le(1, 4) + le(1, 4) + le(1, 4) + le(1, 4));
  main.add_short(50778, 21);

  // The layout is header, main directory, preview directory, JPEG, sensor data. With a preview,
  // the main directory has 24 entries (294 bytes) and 140 bytes of long values, so the preview
  // directory starts at 8 + 294 + 140 = 442. That one takes 132 bytes, which puts the JPEG at 574.
  const uint32_t main_at = 8;
  const uint32_t preview_at = main_at + static_cast<uint32_t>(main.written_size());
  if (!jpeg.empty()) {
    preview.add_long(254, 1);
    preview.add_long(256, preview_width);
    preview.add_long(257, preview_height);
    preview.add(258, 3, 3, le(8, 2) + le(8, 2) + le(8, 2));
    preview.add_short(259, 7);
    preview.add_short(262, 6);
    preview.add_long(273, 0);
    preview.add_short(277, 3);
    preview.add_long(278, preview_height);
    preview.add_long(279, static_cast<uint32_t>(jpeg.size()));
  }
  const uint32_t jpeg_at = preview_at + static_cast<uint32_t>(jpeg.empty() ? 0 : preview.written_size());
  // Rounds the JPEG length up to even; the single zero byte appended after an odd-sized JPEG below
  // must match this rounding.
  const uint32_t sensor_at = jpeg_at + static_cast<uint32_t>((jpeg.size() + 1) / 2 * 2);
  main.add_long(273, sensor_at);
  if (!jpeg.empty()) {
    main.add_long(330, preview_at);
    preview.add_long(273, jpeg_at);
  }
  std::string out = "II" + le(42, 2) + le(main_at, 4) + main.write(main_at);
  if (!jpeg.empty()) out += preview.write(preview_at) + jpeg + std::string(jpeg.size() % 2, '\0');
  return out + sensor;
}

// A TrueType font of the family `family` holding a space, the digits and the Latin letters (the
// small ones drawn as the capitals).
inline std::string ttf_font_bytes(const std::string& family = "Corvel Sample", const std::string& style = "Regular") {
  using namespace rawfont_detail;
  // Rows top to bottom, three bits each, leftmost pixel highest.
  static const uint16_t kDigits[10] = {075557, 026227, 061247, 061216, 055711, 074616, 034757, 071222, 075757, 075716};
  // Octal literals give one digit per row, like the numerals above. The order A to Z matters,
  // since the character map reaches a letter by adding its distance from A to glyph 12.
  static const uint16_t kLetters[26] = {025755, 065656, 034443, 065556, 074647, 074644, 034553, 055755, 072227,
                                        011152, 055655, 044447, 057755, 065555, 025552, 065644, 025563, 065655,
                                        034216, 072222, 055557, 055552, 055775, 055255, 055222, 071247};
  constexpr int kCell = 140, kAdvance = 560;
  std::vector<uint16_t> shapes = {0, 0};  // .notdef and space draw nothing
  for (uint16_t d : kDigits) shapes.push_back(d);
  for (uint16_t l : kLetters) shapes.push_back(l);

  std::string glyf, loca, hmtx;
  uint16_t max_points = 0, max_contours = 0;
  for (uint16_t shape : shapes) {
    // The offset is recorded before the outline is added. A glyph that draws nothing leaves the
    // next offset equal to its own, which is how TrueType marks an empty outline.
    loca += be(glyf.size(), 4);
    hmtx += be(kAdvance, 2) + be(0, 2);
    std::vector<std::pair<int, int>> cells;
    for (int row = 0; row < 5; ++row) {
      for (int col = 0; col < 3; ++col) {
        // The top left pixel is bit 14 and the bottom right one bit 0. Font y runs upwards, so row
        // 0 is placed at y = 560 and row 4 at 0. The numeral 1 has top row 2, binary 010, giving a
        // square at x = 140.
        if (shape >> ((4 - row) * 3 + (2 - col)) & 1) cells.push_back({col * kCell, (4 - row) * kCell});
      }
    }
    if (cells.empty()) continue;
    std::string g = be(cells.size(), 2) + be(0, 2) + be(0, 2) + be(3 * kCell, 2) + be(5 * kCell, 2);
    // Each square is its own contour of four points, and the format stores the index of its last
    // point: 3, 7, 11 and so on.
    for (size_t i = 0; i < cells.size(); ++i) g += be(i * 4 + 3, 2);
    g += be(0, 2) + std::string(cells.size() * 4, '\x01');  // no instructions, every point on the curve
    std::string xs, ys;
    // Coordinates are stored as differences from the previous point. The running position carries
    // over from one square to the next and starts again at the origin for each glyph.
    int px = 0, py = 0;
    for (auto [x, y] : cells) {
      // Clockwise: up, right, down.
      for (auto [qx, qy] : {std::pair{x, y}, {x, y + kCell}, {x + kCell, y + kCell}, {x + kCell, y}}) {
        // The flag byte 1 selects no short form, so each difference takes a full 16 bits, with
        // negative ones in two's complement.
        xs += be(static_cast<uint16_t>(qx - px), 2);
        ys += be(static_cast<uint16_t>(qy - py), 2);
        px = qx;
        py = qy;
      }
    }
    g += xs + ys;
    while (g.size() % 4) g.push_back('\0');
    glyf += g;
    max_points = std::max<uint16_t>(max_points, static_cast<uint16_t>(cells.size() * 4));
    max_contours = std::max<uint16_t>(max_contours, static_cast<uint16_t>(cells.size()));
  }
  // One offset more than there are glyphs, so that the last glyph's length can be found too.
  loca += be(glyf.size(), 4);
  const auto glyphs = static_cast<uint16_t>(shapes.size());

  struct Segment {
    uint16_t first, last, glyph;
  };
  // Ranges must stay sorted by last character and end with 0xFFFF. Glyph numbers follow the order
  // of `shapes`: 0 .notdef, 1 space, 2 to 11 digits, 12 to 37 letters. Both letter cases start at
  // glyph 12 and so share outlines.
  const Segment segments[] = {
      {0x20, 0x20, 1}, {0x30, 0x39, 2}, {0x41, 0x5A, 12}, {0x61, 0x7A, 12}, {0xFFFF, 0xFFFF, 0}};
  std::string ends, starts, deltas, offsets;
  for (const auto& s : segments) {
    ends += be(s.last, 2);
    starts += be(s.first, 2);
    // The delta is added to the character code modulo 65536. For digits it is 2 - 48 = -46, so '5'
    // (53) gives glyph 7. The closing range uses 1, so 0xFFFF wraps round to glyph 0.
    deltas += be(s.first == 0xFFFF ? 1 : static_cast<uint16_t>(s.glyph - s.first), 2);
    offsets += be(0, 2);
  }
  // The first four numbers depend on there being five segments: twice the count, 8 as twice the
  // largest power of two within it, its exponent 2, and the remainder 10 - 8. Adding a segment
  // means changing them.
  const std::string sub_body = be(10, 2) + be(8, 2) + be(2, 2) + be(2, 2) + ends + be(0, 2) + starts + deltas + offsets;
  const std::string cmap = be(0, 2) + be(1, 2) + be(3, 2) + be(1, 2) + be(12, 4) + be(4, 2) +
                           be(6 + sub_body.size(), 2) + be(0, 2) + sub_body;

  const std::pair<uint16_t, std::string> names[] = {
      {1, family}, {2, style}, {4, family + " " + style}, {6, "CorvelSample-Regular"}};
  std::string records, strings;
  for (const auto& [id, text] : names) {
    std::string utf16;
    for (char c : text) utf16 += be(static_cast<unsigned char>(c), 2);  // ASCII names
    // Length and offset count bytes of UTF-16, not characters, and the offset is relative to the
    // start of the string storage.
    records += be(3, 2) + be(1, 2) + be(0x409, 2) + be(id, 2) + be(utf16.size(), 2) + be(strings.size(), 2);
    strings += utf16;
  }
  const std::string name = be(0, 2) + be(std::size(names), 2) + be(6 + records.size(), 2) + records + strings;

  // The 1 near the end declares four-byte glyph offsets, matching how `loca` is written above.
  const std::string head = be(0x00010000, 4) + be(0x00010000, 4) + be(0, 4) + be(0x5F0F3CF5, 4) + be(0x000B, 2) +
                           be(1000, 2) + std::string(16, '\0') + be(0, 2) + be(0, 2) + be(3 * kCell, 2) +
                           be(5 * kCell, 2) + be(0, 2) + be(8, 2) + be(2, 2) + be(1, 2) + be(0, 2);
  // The closing glyph count says that `hmtx` holds a full advance and bearing pair for every
  // glyph.
  const std::string hhea = be(0x00010000, 4) + be(800, 2) + be(static_cast<uint16_t>(-200), 2) + be(100, 2) +
                           be(kAdvance, 2) + be(0, 2) + be(0, 2) + be(3 * kCell, 2) + be(1, 2) + be(0, 2) + be(0, 2) +
                           std::string(8, '\0') + be(0, 2) + be(glyphs, 2);
  const std::string maxp = be(0x00010000, 4) + be(glyphs, 2) + be(max_points, 2) + be(max_contours, 2) + be(0, 2) +
                           be(0, 2) + be(2, 2) + std::string(16, '\0');
  // Version 3 of this table carries no glyph names.
  const std::string post =
      be(0x00030000, 4) + be(0, 4) + be(static_cast<uint16_t>(-100), 2) + be(50, 2) + std::string(20, '\0');

  // The map sorts the tables by tag, the order the font directory requires.
  const std::map<std::string, std::string> tables = {{"cmap", cmap}, {"glyf", glyf}, {"head", head},
                                                     {"hhea", hhea}, {"hmtx", hmtx}, {"loca", loca},
                                                     {"maxp", maxp}, {"name", name}, {"post", post}};
  // The search fields 128 and 3 hold for 8 to 15 tables. With nine, the last field is 9 * 16 - 128
  // = 16.
  std::string dir = be(0x00010000, 4) + be(tables.size(), 2) + be(128, 2) + be(3, 2) + be(tables.size() * 16 - 128, 2);
  std::string body;
  const size_t body_at = 12 + tables.size() * 16;
  for (const auto& [tag, data] : tables) {
    uint32_t sum = 0;
    // The checksum adds up whole four-byte words, so the table is padded first. The directory
    // still records the unpadded length: `head` is listed as 54 bytes but takes up 56.
    std::string padded = data + std::string((4 - data.size() % 4) % 4, '\0');
    for (size_t i = 0; i < padded.size(); i += 4) {
      sum += static_cast<uint32_t>(
          static_cast<unsigned char>(padded[i]) << 24 | static_cast<unsigned char>(padded[i + 1]) << 16 |
          static_cast<unsigned char>(padded[i + 2]) << 8 | static_cast<unsigned char>(padded[i + 3]));
    }
    // Offsets count from the start of the file, so the first table, `cmap`, lies at 12 + 9 * 16 =
    // 156.
    dir += tag + be(sum, 4) + be(body_at + body.size(), 4) + be(data.size(), 4);
    body += padded;
  }
  return dir + body;
}

}  // namespace corvel::test::samples
