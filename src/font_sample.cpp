#include "font_sample.hpp"

// FreeType reads TrueType, OpenType and WOFF itself, and WOFF2 through brotli in Debian's build;
// it is the engine the other libraries draw fonts with, and it works from a stream we feed, so
// a font file is read in bounded pieces and never mapped (a file cut while mapped would crash).
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/durable_io.hpp"
#include "util/utf8.hpp"

namespace corvel {

namespace {

// Font files are at most tens of MiB; a CJK collection about a hundred.
constexpr uint64_t kMaxFontBytes = uint64_t{256} << 20;

constexpr std::u32string_view kLatinLine = U"The quick brown fox jumps over the lazy dog";
constexpr std::u32string_view kDigitsLine = U"AaBbCc 0123456789";
constexpr std::u32string_view kChineseLine = U"永和九年，岁在癸丑";

unsigned long read_stream(FT_Stream stream, unsigned long offset, unsigned char* buffer, unsigned long count) {
  auto* file = static_cast<platform::InputFile*>(stream->descriptor.pointer);
  if (count == 0) return offset <= stream->size ? 0 : 1;  // a seek: non-zero is an error
  const ssize_t n = file->pread(buffer, count, offset);
  return n < 0 ? 0 : static_cast<unsigned long>(n);
}

// FreeType reads past a table directory longer than the file and keeps the tables it finds
// there; a font that declares more tables than its file holds is damaged, not a font.
bool directory_fits(platform::InputFile& file) {
  unsigned char head[16];
  if (file.pread(head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return false;
  const uint32_t tag = uint32_t{head[0]} << 24 | uint32_t{head[1]} << 16 | uint32_t{head[2]} << 8 | head[3];
  const auto count = [&](size_t at) { return uint64_t{head[at]} << 8 | head[at + 1]; };
  if (tag == 0x00010000 || tag == 0x4F54544F /* OTTO */ || tag == 0x74727565 /* true */) {
    return 12 + count(4) * 16 <= file.size();
  }
  if (tag == 0x774F4646 /* wOFF */) return 44 + count(12) * 20 <= file.size();
  return true;  // collections and WOFF2 are checked by FreeType alone
}

struct LibraryCloser {
  void operator()(FT_Library lib) const { FT_Done_FreeType(lib); }
};
struct FaceCloser {
  void operator()(FT_Face face) const { FT_Done_Face(face); }
};

// One open face over its file; the stream and the file outlive the face.
class OpenFont {
 public:
  explicit OpenFont(const std::filesystem::path& path) {
    auto file = platform::InputFile::open(path);
    if (!file || file->size() < 16 || file->size() > kMaxFontBytes || !directory_fits(*file)) return;
    file_.emplace(std::move(*file));
    FT_Library lib = nullptr;
    if (FT_Init_FreeType(&lib) != 0) return;
    lib_.reset(lib);
    stream_.size = static_cast<unsigned long>(file_->size());
    stream_.descriptor.pointer = &*file_;
    stream_.read = read_stream;
    FT_Open_Args args{};
    args.flags = FT_OPEN_STREAM;
    args.stream = &stream_;
    FT_Face face = nullptr;
    if (FT_Open_Face(lib_.get(), &args, 0, &face) != 0) return;
    face_.reset(face);
    if (face->num_glyphs <= 0) face_.reset();
  }
  FT_Face face() const { return face_.get(); }

 private:
  std::optional<platform::InputFile> file_;
  FT_StreamRec stream_{};
  std::unique_ptr<FT_LibraryRec_, LibraryCloser> lib_;
  std::unique_ptr<FT_FaceRec_, FaceCloser> face_;  // destroyed first
};

std::string name_of(const char* s) {
  return s == nullptr ? std::string() : replace_bad_utf8(s);
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  for (size_t i = 0; i < utf8.size();) {
    const Utf8Char c = read_utf8(utf8, i);
    out.push_back(c.cp);
    i += c.len;
  }
  return out;
}

bool has_every_glyph(FT_Face face, std::u32string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [&](char32_t c) { return c == U' ' || FT_Get_Char_Index(face, c) != 0; });
}

// A grey canvas that glyph coverage is blended into.
class Canvas {
 public:
  Canvas(uint32_t w, uint32_t h) : w_(w), h_(h), ink_(size_t{w} * h, 0) {}

  bool set_size(FT_Face face, uint32_t pixels) {
    if (FT_IS_SCALABLE(face)) return FT_Set_Pixel_Sizes(face, 0, pixels) == 0;
    return face->num_fixed_sizes > 0 && FT_Select_Size(face, 0) == 0;
  }

  // The pixel size at most `wanted` at which the line fits between the margins.
  uint32_t fitting_size(FT_Face face, std::u32string_view text, uint32_t wanted) {
    if (!FT_IS_SCALABLE(face) || !set_size(face, wanted)) return wanted;
    long width = 0;
    for (char32_t c : text) {
      const FT_UInt index = FT_Get_Char_Index(face, c);
      if (index != 0 && FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) == 0) {
        width += std::clamp<long>(face->glyph->advance.x, 0, long{wanted} * 4 * 64);
      }
    }
    const long room = (static_cast<long>(w_) - 2 * kMargin) << 6;
    if (width <= room) return wanted;
    return std::max<uint32_t>(8, static_cast<uint32_t>(wanted * room / width));
  }

  // Draws one line from the left margin with its top at `top`, shrunk to fit the width; answers
  // the glyphs drawn and moves `top` below the line. Characters the font lacks are left out.
  size_t line(FT_Face face, std::u32string_view text, uint32_t wanted, int& top) {
    const uint32_t pixels = fitting_size(face, text, wanted);
    if (!set_size(face, pixels)) return 0;
    const FT_Size_Metrics& m = face->size->metrics;
    const long ascent = std::clamp<long>(m.ascender >> 6, 1, pixels * 2);
    const long height = std::clamp<long>(m.height >> 6, ascent, pixels * 3);
    const int baseline = top + static_cast<int>(ascent);
    long pen = kMargin << 6;
    size_t drawn = 0;
    FT_UInt previous = 0;
    for (char32_t c : text) {
      const FT_UInt index = FT_Get_Char_Index(face, c);
      if (index == 0) continue;
      if (previous != 0 && FT_HAS_KERNING(face)) {
        FT_Vector k{};
        if (FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &k) == 0)
          pen += std::clamp<long>(k.x, -4096, 4096);
      }
      previous = index;
      // No hinting: a font's own bytecode is never run.
      if (FT_Load_Glyph(face, index, FT_LOAD_NO_HINTING | (FT_IS_SCALABLE(face) ? FT_LOAD_NO_BITMAP : 0)) != 0)
        continue;
      FT_GlyphSlot g = face->glyph;
      if (g->format == FT_GLYPH_FORMAT_OUTLINE) {
        // A damaged glyph can claim any extent; only glyphs of a sane size are rasterised.
        FT_BBox box;
        FT_Outline_Get_CBox(&g->outline, &box);
        const long limit = long{pixels} * 4 * 64;
        if (box.xMax - box.xMin > limit || box.yMax - box.yMin > limit || std::abs(box.xMin) > limit ||
            std::abs(box.yMax) > limit) {
          continue;
        }
      }
      if (g->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(g, FT_RENDER_MODE_NORMAL) != 0) continue;
      if (pen >> 6 >= static_cast<long>(w_) - kMargin) break;
      // Only glyphs that leave ink count: a font whose outlines are gone draws nothing.
      if (blend(g->bitmap, static_cast<int>(pen >> 6) + g->bitmap_left, baseline - g->bitmap_top)) ++drawn;
      pen += std::clamp<long>(g->advance.x, 0, long{pixels} * 4 * 64);
    }
    top += static_cast<int>(height) + kGap;
    return drawn;
  }

  // Moves the drawn lines to the middle, top to bottom.
  void centre_vertically() {
    size_t first = h_, last = 0;
    for (size_t y = 0; y < h_; ++y) {
      const auto row = ink_.begin() + static_cast<long>(y * w_);
      if (std::any_of(row, row + w_, [](uint8_t a) { return a != 0; })) {
        first = std::min(first, y);
        last = y;
      }
    }
    if (first > last) return;
    const size_t block = last - first + 1, to = (h_ - block) / 2;
    std::vector<uint8_t> moved(ink_.size(), 0);
    std::copy_n(ink_.begin() + static_cast<long>(first * w_), block * w_, moved.begin() + static_cast<long>(to * w_));
    ink_ = std::move(moved);
  }

  RgbaImage image() const {
    RgbaImage out;
    out.width = out.source_width = w_;
    out.height = out.source_height = h_;
    out.source_channels = 1;
    out.pixels.resize(size_t{w_} * h_ * 4);
    for (size_t i = 0; i < ink_.size(); ++i) {
      // Ink #1f2328 over white, as a grey level.
      const auto v = static_cast<uint8_t>(255 - (ink_[i] * (255 - 0x22) + 127) / 255);
      out.pixels[i * 4] = out.pixels[i * 4 + 1] = out.pixels[i * 4 + 2] = v;
      out.pixels[i * 4 + 3] = 255;
    }
    return out;
  }

  static constexpr int kMargin = 28;
  static constexpr int kGap = 10;

 private:
  bool blend(const FT_Bitmap& b, int x0, int y0) {
    const bool mono = b.pixel_mode == FT_PIXEL_MODE_MONO;
    if (!mono && b.pixel_mode != FT_PIXEL_MODE_GRAY) return false;
    bool inked = false;
    for (unsigned row = 0; row < b.rows; ++row) {
      const int y = y0 + static_cast<int>(row);
      if (y < 0 || y >= static_cast<int>(h_)) continue;
      const unsigned char* src = b.buffer + static_cast<long>(row) * b.pitch;
      for (unsigned col = 0; col < b.width; ++col) {
        const int x = x0 + static_cast<int>(col);
        if (x < 0 || x >= static_cast<int>(w_) - kMargin / 2) continue;
        const unsigned a = mono ? ((src[col >> 3] >> (7 - (col & 7))) & 1) * 255 : src[col];
        uint8_t& dst = ink_[size_t{static_cast<unsigned>(y)} * w_ + static_cast<unsigned>(x)];
        dst = static_cast<uint8_t>(std::max<unsigned>(dst, a));
        inked = inked || a > 0;
      }
    }
    return inked;
  }

  uint32_t w_, h_;
  std::vector<uint8_t> ink_;
};

}  // namespace

std::optional<FontNames> font_names(const std::filesystem::path& path) {
  try {
    OpenFont font(path);
    if (font.face() == nullptr) return std::nullopt;
    return FontNames{name_of(font.face()->family_name), name_of(font.face()->style_name)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<RgbaImage> draw_font_sample(const std::filesystem::path& path, uint32_t box_width, uint32_t box_height) {
  try {
    OpenFont font(path);
    FT_Face face = font.face();
    if (face == nullptr || box_width < 64 || box_height < 64) return std::nullopt;
    // A landscape card, as wide as the box allows.
    const uint32_t w = box_width;
    const uint32_t h = std::min(box_height, box_width * 3 / 4);
    Canvas canvas(w, h);
    int top = Canvas::kMargin;
    const uint32_t unit = h / 12;
    const std::u32string family = code_points(face->family_name != nullptr ? face->family_name : "");
    canvas.line(face, family, unit * 2, top);
    const size_t latin =
        canvas.line(face, kDigitsLine, unit + unit / 2, top) + canvas.line(face, kLatinLine, unit, top);
    if (latin == 0) return std::nullopt;
    if (has_every_glyph(face, kChineseLine)) canvas.line(face, kChineseLine, unit + unit / 2, top);
    canvas.centre_vertically();
    return canvas.image();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvel
