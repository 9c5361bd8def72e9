/*
 * Decodes image files into 8-bit RGBA and shrinks them by exact area averaging. The file extension
 * picks a decoder, which pushes rows into a RowSink; one sink collects them as a picture, another
 * feeds them straight to the resampler. The calls on a sink come in a fixed order: wanted() with
 * the full size, then any reserve(), then start(), then the rows. For decodes of files, the
 * reserved bytes are drawn from one shared budget and held until the decode ends. A separate set
 * of readers answers a picture's size from its header without decoding pixels.
 */
#include "image.hpp"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>

#include "error.hpp"
#include "platform/durable_io.hpp"
#include "util/memory_budget.hpp"
#include "util/text.hpp"

// Only BMP: the other formats have their own decoders, and stb must never guess a format.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_LINEAR
#define STBI_NO_HDR
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <stb_image.h>
#pragma GCC diagnostic pop

namespace corvel {

namespace {

// Full-size buffers beyond this are refused instead of attempted (about 1 GiB of RGBA).
constexpr uint64_t kMaxPixels = kMaxDecodePixels;

// The value none marks an extension that no decoder here takes; decode_into refuses it and
// image_dimensions answers nothing for it.
enum class Format { none, png, jpeg, gif, webp, tiff, bmp };

// The name alone decides and the contents are not looked at, so a PNG named "jpg" goes to the JPEG
// decoder and fails there. The extension is expected without its dot: ".png" answers none.
Format format_for(std::string_view ext) {
  const std::string e = ascii_lower(ext);
  if (e == "png" || e == "apng") return Format::png;
  if (e == "jpg" || e == "jpeg" || e == "jfif") return Format::jpeg;
  if (e == "gif") return Format::gif;
  if (e == "webp") return Format::webp;
  if (e == "tif" || e == "tiff") return Format::tiff;
  if (e == "bmp") return Format::bmp;
  return Format::none;
}

// Both sides are 64-bit, so the product of two 32-bit sizes cannot wrap: 65536 x 65536 gives
// 4294967296 here, where 32 bits would give 0 and pass the limit.
void check_pixel_count(uint64_t width, uint64_t height) {
  if (width == 0 || height == 0) throw Error("image has no pixels");
  if (width * height > kMaxPixels) throw Error("image too large to decode");
}

// Channels and depth as the file stores them, reported beside the picture. The rows handed to a
// sink are 8-bit RGBA whatever stands here.
struct Layout {
  uint8_t channels = 4;
  uint8_t bit_depth = 8;
};

// Receives decoded RGBA rows, top to bottom.
class RowSink {
 public:
  virtual ~RowSink() = default;
  // The file's full size is known: answers the smallest size a scaling decoder may produce
  // (0 x 0 for the full size).
  virtual std::pair<uint32_t, uint32_t> wanted(uint32_t full_width, uint32_t full_height) = 0;
  // The size of the rows that follow.
  virtual void start(uint32_t width, uint32_t height) = 0;
  // The row is as wide as start() said. Its buffer belongs to the decoder and may be overwritten
  // by the next row, so a sink has to use or copy it before returning.
  virtual void row(const uint8_t* rgba) = 0;
  // The pixels of row y at columns x0, x0 + dx, ...: an interlaced pass, rows in any order.
  virtual void pass_row(uint32_t y, uint32_t x0, uint32_t dx, const uint8_t* rgba, uint32_t count) = 0;
  // Called before a decoder allocates a buffer that grows with the image; may wait for memory.
  virtual void reserve(uint64_t) {}
  // True when the decoder may itself average the image down to wanted(), where the format's own
  // scaler averages the source pixels (WebP); JPEG's DCT scaling is always allowed.
  virtual bool decoder_may_reduce() const { return false; }
};

struct FileCloser {
  void operator()(FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// For the decoders, which report failure by throwing. The dimension readers open files themselves
// because they answer false instead.
FilePtr open_file(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) throw Error(std::string("cannot open image: ") + std::strerror(errno));
  return FilePtr(f);
}

// Serves the WebP decoder, whose library calls work on bytes in memory.
std::vector<uint8_t> read_whole(const std::filesystem::path& path) {
  FilePtr f = open_file(path);
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) data.insert(data.end(), buf, buf + n);
  // fread answers 0 both at the end of the file and on a read error; without this test a half-read
  // file would pass for a whole one.
  if (std::ferror(f.get())) throw Error("cannot read image");
  return data;
}

// Feeds a finished full-size RGBA buffer to a sink.
void emit_buffer(RowSink& sink, const uint8_t* pixels, uint32_t width, uint32_t height) {
  sink.start(width, height);
  const size_t stride = size_t{width} * 4;
  for (uint32_t y = 0; y < height; ++y) sink.row(pixels + y * stride);
}

// ---------------------------------------------------------------- JPEG

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to this part, and jpeg_fail casts it
  // to the whole JpegError.
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that its error handler does not return. The text is formatted before the jump
// because the landing code destroys the decompressor before it builds the Error.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// Warnings and trace messages are dropped instead of reaching stderr, and a decode that merely
// warns goes on.
void jpeg_quiet(j_common_ptr, int) {}

// A JPEG file by name, or one held in memory.
struct JpegInput {
  // When path is set it wins; otherwise data and size are used. The bytes are read in place, so
  // they must outlive the decode.
  const std::filesystem::path* path = nullptr;
  const uint8_t* data = nullptr;
  size_t size = 0;
};

// libjpeg reports errors by longjmp, so nothing with a destructor is created after setjmp here.
void decode_jpeg(const JpegInput& input, RowSink& sink, Layout& layout, uint32_t& full_w, uint32_t& full_h) {
  FilePtr file = input.path != nullptr ? open_file(*input.path) : FilePtr();
  jpeg_decompress_struct cinfo;
  // Zeroed so that destroying it is defined even when jpeg_create_decompress itself reports the
  // error.
  std::memset(&cinfo, 0, sizeof cinfo);
  JpegError err;
  std::vector<uint8_t> line;
  std::vector<uint8_t> rgba;
  cinfo.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpeg_fail;
  err.mgr.emit_message = jpeg_quiet;
  if (setjmp(err.jump)) {
    jpeg_destroy_decompress(&cinfo);
    throw Error(std::string("JPEG: ") + err.message);
  }
  jpeg_create_decompress(&cinfo);
  // There are two ways out on failure. libjpeg's own errors jump to the setjmp branch above, while
  // C++ exceptions from the sink or from the checks below reach the catch. Each path destroys the
  // decompressor once.
  try {
    if (file)
      jpeg_stdio_src(&cinfo, file.get());
    else
      jpeg_mem_src(&cinfo, input.data, static_cast<unsigned long>(input.size));
    jpeg_read_header(&cinfo, TRUE);
    full_w = cinfo.image_width;
    full_h = cinfo.image_height;
    const auto [min_w, min_h] = sink.wanted(full_w, full_h);
    // libjpeg turns YCCK into CMYK but not into RGB, so both kinds are read as CMYK and converted
    // below. For the rest, libjpeg-turbo's JCS_EXT_RGBA delivers four bytes a pixel with opaque
    // alpha, which go to the sink unchanged.
    const bool cmyk = cinfo.jpeg_color_space == JCS_CMYK || cinfo.jpeg_color_space == JCS_YCCK;
    cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    // One component is reported as grey; all other files, CMYK among them, as three channels.
    layout.channels = cinfo.num_components == 1 ? 1 : 3;
    layout.bit_depth = 8;
    if (jpeg_has_multiple_scans(&cinfo)) {
      // Progressive and multi-scan files keep every coefficient until the last scan.
      uint64_t coefficients = 0;
      // A block holds 64 coefficients. An 8000 x 8000 picture with three components at full
      // resolution has 1000 x 1000 x 64 x 3 = 192,000,000 of them, 384,000,000 bytes at two bytes
      // each. This has to be reserved before jpeg_start_decompress, which allocates and fills
      // them.
      for (int c = 0; c < cinfo.num_components; ++c) {
        const jpeg_component_info& comp = cinfo.comp_info[c];
        coefficients += uint64_t{comp.width_in_blocks} * comp.height_in_blocks * DCTSIZE2;
      }
      sink.reserve(coefficients * sizeof(JCOEF));
    }
    cinfo.scale_denom = 8;
    cinfo.scale_num = 8;
    if (min_w > 0 && min_h > 0) {
      // The smallest DCT scale whose result still covers the wanted size.
      for (unsigned num = 1; num <= 8; ++num) {
        // The output is the full size times num / 8, rounded up. A 4000 x 3000 file wanted at 400
        // x 300 stops at num 1 with 500 x 375; wanted at 600 x 450 it needs num 2, 1000 x 750.
        // When no scale covers the wanted size the loop ends at 8, the full size.
        cinfo.scale_num = num;
        jpeg_calc_output_dimensions(&cinfo);
        if (cinfo.output_width >= min_w && cinfo.output_height >= min_h) break;
      }
    }
    jpeg_start_decompress(&cinfo);
    const uint32_t w = cinfo.output_width;
    const uint32_t h = cinfo.output_height;
    if (w == 0 || h == 0) throw Error("image has no pixels");
    sink.start(w, h);
    line.resize(size_t{w} * static_cast<size_t>(cinfo.output_components));
    if (cmyk) rgba.resize(size_t{w} * 4);
    while (cinfo.output_scanline < h) {
      JSAMPROW row = line.data();
      // A call that yields no line ends the loop, and the check after it turns the missing rows
      // into an error.
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) break;
      if (cmyk) {
        // Adobe writes inverted CMYK, which is what nearly every CMYK JPEG holds.
        for (uint32_t x = 0; x < w; ++x) {
          const unsigned c = line[x * 4], m = line[x * 4 + 1], yy = line[x * 4 + 2], k = line[x * 4 + 3];
          // With inverted values 255 means no ink, so each colour is the product of its ink and
          // black, scaled back and rounded: c 200 with k 128 gives (25600 + 127) / 255 = 100. Two
          // values of 255 give 255, so the result fits a byte.
          rgba[x * 4] = static_cast<uint8_t>((c * k + 127) / 255);
          rgba[x * 4 + 1] = static_cast<uint8_t>((m * k + 127) / 255);
          rgba[x * 4 + 2] = static_cast<uint8_t>((yy * k + 127) / 255);
          rgba[x * 4 + 3] = 255;
        }
        sink.row(rgba.data());
      } else {
        sink.row(line.data());
      }
    }
    if (cinfo.output_scanline < h) throw Error("JPEG: truncated image");
  } catch (...) {
    jpeg_destroy_decompress(&cinfo);
    throw;
  }
  // Trailing data after the last scan line is of no interest.
  jpeg_destroy_decompress(&cinfo);
}

// Walks the marker segments up to the first frame header; far cheaper than a decoder start.
bool jpeg_dimensions(const std::filesystem::path& path, uint32_t& w, uint32_t& h) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  FilePtr file(f);
  // A JPEG opens with the start-of-image marker, FF D8; anything else is not walked.
  if (std::fgetc(f) != 0xFF || std::fgetc(f) != 0xD8) return false;
  while (true) {
    int c = std::fgetc(f);
    // Each segment starts with FF, and further FF bytes may pad it; the loop below skips the
    // padding and leaves the marker code in c.
    if (c != 0xFF) return false;
    while (c == 0xFF) c = std::fgetc(f);
    if (c == EOF) return false;
    const int marker = c;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
    if (marker == 0xD9 || marker == 0xDA) return false;                  // image data before any frame
    // The length is big-endian and counts its own two bytes, hence the least legal value of 2 and
    // the seek of length - 2 at the end of the loop.
    const int hi = std::fgetc(f), lo = std::fgetc(f);
    if (hi == EOF || lo == EOF) return false;
    const int length = (hi << 8) | lo;
    if (length < 2) return false;
    // C0 to CF are frame headers apart from three codes: C4 holds Huffman tables, C8 is reserved
    // and CC sets up arithmetic coding. Reading a size from one of those would give nonsense.
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      uint8_t sof[5];
      // Five bytes are one of sample precision, two of height and two of width; with the length
      // field they make the 7 demanded here.
      if (length < 7 || std::fread(sof, 1, 5, f) != 5) return false;
      // Height comes before width, both big-endian: 0B B8 is 3000.
      h = (uint32_t{sof[1]} << 8) | sof[2];
      w = (uint32_t{sof[3]} << 8) | sof[4];
      return true;
    }
    if (std::fseek(f, length - 2, SEEK_CUR) != 0) return false;
  }
}

// ---------------------------------------------------------------- PNG

struct PngError {
  char message[256] = "";
};

// libpng also requires that its error handler does not return. The message goes into a PngError in
// decode_png's frame, which outlives the jump; longer texts are cut to fit.
void png_fail(png_structp png, png_const_charp msg) {
  auto* err = static_cast<PngError*>(png_get_error_ptr(png));
  std::snprintf(err->message, sizeof err->message, "%s", msg != nullptr ? msg : "error");
  png_longjmp(png, 1);
}

void png_quiet(png_structp, png_const_charp) {}

void decode_png(const std::filesystem::path& path, RowSink& sink, Layout& layout) {
  FilePtr file = open_file(path);
  uint8_t sig[8];
  if (std::fread(sig, 1, 8, file.get()) != 8 || png_sig_cmp(sig, 0, 8) != 0) throw Error("PNG: not a PNG file");
  PngError err;
  std::vector<uint8_t> pixels;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_fail, png_quiet);
  if (png == nullptr) throw Error("PNG: out of memory");
  png_infop info = png_create_info_struct(png);
  // The two create calls report failure by answering null, so they are checked by hand before the
  // setjmp below takes over error handling.
  if (info == nullptr) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    throw Error("PNG: out of memory");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw Error(std::string("PNG: ") + err.message);
  }
  try {
    png_init_io(png, file.get());
    // The signature has already been read from the file; without this libpng would look for it
    // again at byte 8 and reject the picture.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    const uint32_t w = png_get_image_width(png, info);
    const uint32_t h = png_get_image_height(png, info);
    const int color_type = png_get_color_type(png, info);
    const int depth = png_get_bit_depth(png, info);
    // Read before the transforms are set up, so that layout describes the file and not the RGBA
    // made from it.
    const bool trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    switch (color_type) {
      case PNG_COLOR_TYPE_GRAY:
        layout.channels = trns ? 2 : 1;
        break;
      case PNG_COLOR_TYPE_GRAY_ALPHA:
        layout.channels = 2;
        break;
      case PNG_COLOR_TYPE_RGB_ALPHA:
        layout.channels = 4;
        break;
      default:
        // Plain RGB and palette images; a transparency chunk makes them count as having alpha.
        layout.channels = trns ? 4 : 3;
        break;
    }
    // Depths of 1, 2 and 4 bits are reported as 8.
    layout.bit_depth = depth == 16 ? 16 : 8;
    // Together these four turn each PNG layout into 8-bit RGBA: palettes, low-depth greys and
    // transparency chunks are expanded, 16-bit samples cut to 8, grey copied to three channels,
    // and opaque alpha added where none exists.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    // No interlace handling: each pass comes as its own small rows, which go straight to the
    // sink, so an interlaced image is never held at full size either.
    const bool interlaced = png_get_interlace_type(png, info) == PNG_INTERLACE_ADAM7;
    png_read_update_info(png, info);
    if (w == 0 || h == 0) throw Error("image has no pixels");
    // Confirms that the transforms gave four bytes a pixel. The row buffer is sized by that figure
    // and the sinks read by it, so another layout would run past the end.
    if (png_get_rowbytes(png, info) != size_t{w} * 4) throw Error("PNG: unexpected row layout");
    // The answer is ignored, as libpng does not scale, but the call is still needed: it tells the
    // sink the full size, from which ResizeSink sets its target before start().
    sink.wanted(w, h);
    sink.start(w, h);
    pixels.resize(size_t{w} * 4);
    if (interlaced) {
      for (int pass = 0; pass < 7; ++pass) {
        const uint32_t cols = PNG_PASS_COLS(w, pass), pass_rows = PNG_PASS_ROWS(h, pass);
        // A picture 4 pixels wide has no columns in pass 1, which begins at column 4. Asking
        // libpng for such a row would read from the next pass.
        if (cols == 0 || pass_rows == 0) continue;  // libpng skips empty passes too
        for (uint32_t r = 0; r < pass_rows; ++r) {
          png_read_row(png, pixels.data(), nullptr);
          // The packed pass row is placed by its start column and step: pass 1 starts at 4 with a
          // shift of 3, so its pixels belong to columns 4, 12, 20 and so on.
          sink.pass_row(PNG_ROW_FROM_PASS_ROW(r, pass), PNG_PASS_START_COL(pass), 1u << PNG_PASS_COL_SHIFT(pass),
                        pixels.data(), cols);
        }
      }
    } else {
      for (uint32_t y = 0; y < h; ++y) {
        png_read_row(png, pixels.data(), nullptr);
        sink.row(pixels.data());
      }
    }
  } catch (...) {
    png_destroy_read_struct(&png, &info, nullptr);
    throw;
  }
  // Chunks after the last row are left unread.
  png_destroy_read_struct(&png, &info, nullptr);
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// Answers false just when the file cannot be opened. A short file answers true with a smaller got,
// so callers must check got before using the bytes.
bool read_prefix(const std::filesystem::path& path, uint8_t* buf, size_t want, size_t& got) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  FilePtr file(f);
  got = std::fread(buf, 1, want, f);
  return true;
}

bool png_dimensions(const std::filesystem::path& path, uint32_t& w, uint32_t& h) {
  // The 24 bytes are the 8-byte signature, the first chunk's length and type, then width and
  // height at offsets 16 and 20.
  uint8_t head[24];
  size_t got = 0;
  if (!read_prefix(path, head, sizeof head, got) || got < 24) return false;
  if (png_sig_cmp(head, 0, 8) != 0 || std::memcmp(head + 12, "IHDR", 4) != 0) return false;
  w = be32(head + 16);
  h = be32(head + 20);
  return true;
}

// ---------------------------------------------------------------- GIF

// giflib answers no text for some codes (an open that fails without setting one leaves 0).
std::string gif_error(int code) {
  const char* text = GifErrorString(code);
  return std::string("GIF: ") + (text != nullptr ? text : "bad file");
}

void decode_gif(const std::filesystem::path& path, RowSink& sink, Layout& layout) {
  int code = 0;
  GifFileType* gif = DGifOpenFileName(path.c_str(), &code);
  if (gif == nullptr) throw Error(gif_error(code));
  // giflib reports errors by return value, not by jumping, so an ordinary destructor closes the
  // file on each way out, the throws from fail() included.
  struct Closer {
    GifFileType* g;
    ~Closer() {
      int e = 0;
      DGifCloseFile(g, &e);
    }
  } closer{gif};
  auto fail = [&] { throw Error(gif_error(gif->Error)); };
  layout.channels = 4;
  layout.bit_depth = 8;
  // The transparent index of the latest graphic control block, or -1 when there is none; -1 equals
  // no pixel index, so nothing is skipped then.
  int transparent = -1;
  while (true) {
    GifRecordType type;
    if (DGifGetRecordType(gif, &type) == GIF_ERROR) fail();
    if (type == TERMINATE_RECORD_TYPE) throw Error("GIF: no image");
    if (type == EXTENSION_RECORD_TYPE) {
      int ext_code = 0;
      GifByteType* ext = nullptr;
      if (DGifGetExtension(gif, &ext_code, &ext) == GIF_ERROR) fail();
      // The first byte is the payload length. The payload itself is the flags at 1, two delay
      // bytes, and the transparent index at 4, which counts only when the lowest flag bit is set.
      if (ext_code == GRAPHICS_EXT_FUNC_CODE && ext != nullptr && ext[0] >= 4) {
        transparent = (ext[1] & 1) != 0 ? ext[4] : -1;
      }
      // An extension is a chain of sub-blocks. It has to be read to its end, marked by null,
      // before the next record type can be asked for.
      while (ext != nullptr) {
        if (DGifGetExtensionNext(gif, &ext) == GIF_ERROR) fail();
      }
      continue;
    }
    if (type != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(gif) == GIF_ERROR) fail();
    const GifImageDesc& desc = gif->Image;
    // A frame's own colour table takes precedence over the one shared by the file.
    const ColorMapObject* map = desc.ColorMap != nullptr ? desc.ColorMap : gif->SColorMap;
    if (map == nullptr) throw Error("GIF: no colour table");
    const int fw = desc.Width, fh = desc.Height;
    if (fw <= 0 || fh <= 0) throw Error("image has no pixels");
    // A logical screen with a zero side falls back to the frame's size, so the canvas is never
    // empty.
    uint32_t cw = gif->SWidth > 0 ? static_cast<uint32_t>(gif->SWidth) : static_cast<uint32_t>(fw);
    uint32_t ch = gif->SHeight > 0 ? static_cast<uint32_t>(gif->SHeight) : static_cast<uint32_t>(fh);
    check_pixel_count(cw, ch);
    sink.wanted(cw, ch);
    // Asked for before the canvas is allocated, so the wait for memory happens while this decode
    // holds none of it.
    sink.reserve(uint64_t{cw} * ch * 4);
    // The first frame on a transparent canvas of the logical screen size.
    std::vector<uint8_t> canvas(size_t{cw} * ch * 4, 0);
    std::vector<GifPixelType> line(static_cast<size_t>(fw));
    // A frame may reach beyond the canvas, so rows and pixels outside it are dropped here. The
    // callers still read each line from the file, since skipping one would put the compressed
    // stream out of step.
    auto put_row = [&](int fy) {
      const int y = desc.Top + fy;
      if (y < 0 || static_cast<uint32_t>(y) >= ch) return;
      for (int fx = 0; fx < fw; ++fx) {
        const int x = desc.Left + fx;
        if (x < 0 || static_cast<uint32_t>(x) >= cw) continue;
        const int idx = line[static_cast<size_t>(fx)];
        // The canvas starts as all zeros, so a skipped pixel stays fully transparent.
        if (idx == transparent) continue;
        uint8_t* p = &canvas[(size_t{static_cast<uint32_t>(y)} * cw + static_cast<uint32_t>(x)) * 4];
        // An index past the end of the colour table is drawn as opaque black instead of being read
        // from beyond the table.
        if (idx < map->ColorCount) {
          p[0] = map->Colors[idx].Red;
          p[1] = map->Colors[idx].Green;
          p[2] = map->Colors[idx].Blue;
        } else {
          p[0] = p[1] = p[2] = 0;
        }
        p[3] = 255;
      }
    };
    // Interlaced lines arrive in four passes. For 10 rows the order is 0, 8, then 4, then 2, 6,
    // then 1, 3, 5, 7, 9, and put_row sets each in its real place.
    if (desc.Interlace) {
      static const int start[] = {0, 4, 2, 1};
      static const int step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass) {
        for (int fy = start[pass]; fy < fh; fy += step[pass]) {
          if (DGifGetLine(gif, line.data(), fw) == GIF_ERROR) fail();
          put_row(fy);
        }
      }
    } else {
      for (int fy = 0; fy < fh; ++fy) {
        if (DGifGetLine(gif, line.data(), fw) == GIF_ERROR) fail();
        put_row(fy);
      }
    }
    emit_buffer(sink, canvas.data(), cw, ch);
    // The first image ends the decode; later frames are not read.
    return;
  }
}

// The header is the logical screen descriptor with its global colour table, as giflib reads it.
bool gif_dimensions(const std::filesystem::path& path, uint32_t& w, uint32_t& h) {
  // 13 bytes of header and screen descriptor, and room for the largest colour table, 256 entries
  // of 3 bytes.
  uint8_t head[13 + 768];
  size_t got = 0;
  if (!read_prefix(path, head, sizeof head, got) || got < 13) return false;
  // The low three bits n give a table of 2 << n colours: n = 0 needs 13 + 6 = 19 bytes, n = 7
  // needs 13 + 768 = 781. A file that ends inside its table is refused.
  if ((head[10] & 0x80) != 0 && got < 13 + 3 * (size_t{2} << (head[10] & 7))) return false;
  if (std::memcmp(head, "GIF87a", 6) != 0 && std::memcmp(head, "GIF89a", 6) != 0) return false;
  w = uint32_t{head[6]} | (uint32_t{head[7]} << 8);
  h = uint32_t{head[8]} | (uint32_t{head[9]} << 8);
  return true;
}

// ---------------------------------------------------------------- WebP

void decode_webp(const std::filesystem::path& path, RowSink& sink, Layout& layout) {
  // Has to live until the end of the function, because the decoders below read from it in place.
  const std::vector<uint8_t> data = read_whole(path);
  WebPBitstreamFeatures features;
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) throw Error("WebP: bad file");
  const auto w = static_cast<uint32_t>(features.width), h = static_cast<uint32_t>(features.height);
  check_pixel_count(w, h);
  layout.channels = features.has_alpha ? 4 : 3;
  layout.bit_depth = 8;
  const auto [want_w, want_h] = sink.wanted(w, h);
  // libwebp's scaler is an area average; it weighs colour by alpha only for lossless data.
  const bool lossless = features.format == 2;
  // libwebp may scale only when the caller allows it, the file is not animated, any alpha comes
  // from lossless data, and both sides really shrink. In all other cases the full picture is
  // decoded and the sink does the reduction.
  if (sink.decoder_may_reduce() && !features.has_animation && (!features.has_alpha || lossless) && want_w > 0 &&
      want_h > 0 && want_w < w && want_h < h) {
    sink.reserve(data.size() + uint64_t{want_w} * want_h * 4);
    WebPDecoderConfig config;
    if (WebPInitDecoderConfig(&config) == 0) throw Error("WebP: cannot decode");
    config.options.use_scaling = 1;
    config.options.scaled_width = static_cast<int>(want_w);
    config.options.scaled_height = static_cast<int>(want_h);
    config.output.colorspace = MODE_RGBA;
    const VP8StatusCode status = WebPDecode(data.data(), data.size(), &config);
    // Takes ownership before the status is looked at, so the output buffer is freed on the throw
    // below, after the last row, or when the sink throws.
    std::unique_ptr<WebPDecBuffer, void (*)(WebPDecBuffer*)> output(&config.output, WebPFreeDecBuffer);
    if (status != VP8_STATUS_OK || config.output.width != static_cast<int>(want_w) ||
        config.output.height != static_cast<int>(want_h)) {
      throw Error("WebP: cannot decode");
    }
    sink.start(want_w, want_h);
    // Rows are found by libwebp's stride, which need not equal want_w * 4.
    for (uint32_t y = 0; y < want_h; ++y) sink.row(config.output.u.RGBA.rgba + size_t{y} * config.output.u.RGBA.stride);
    return;
  }
  // The animation decoder keeps the previous canvas beside the current one.
  sink.reserve(data.size() + uint64_t{w} * h * 4 * (features.has_animation ? 2 : 1));
  if (features.has_animation) {
    // The first frame on the full canvas, as for GIF.
    WebPAnimDecoderOptions options;
    if (WebPAnimDecoderOptionsInit(&options) == 0) throw Error("WebP: cannot decode");
    options.color_mode = MODE_RGBA;
    options.use_threads = 0;
    const WebPData webp{data.data(), data.size()};
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> dec(WebPAnimDecoderNew(&webp, &options),
                                                                     WebPAnimDecoderDelete);
    WebPAnimInfo info;
    uint8_t* frame = nullptr;
    int timestamp = 0;
    // The canvas must match the size from the file's features, because emit_buffer reads w x h
    // pixels from frame. That memory belongs to the animation decoder, so it is passed on while
    // dec is still alive.
    if (!dec || WebPAnimDecoderGetInfo(dec.get(), &info) == 0 || info.canvas_width != w || info.canvas_height != h ||
        WebPAnimDecoderGetNext(dec.get(), &frame, &timestamp) == 0 || frame == nullptr) {
      throw Error("WebP: cannot decode");
    }
    emit_buffer(sink, frame, w, h);
    return;
  }
  std::vector<uint8_t> pixels(size_t{w} * h * 4);
  if (WebPDecodeRGBAInto(data.data(), data.size(), pixels.data(), pixels.size(), static_cast<int>(w * 4)) == nullptr) {
    throw Error("WebP: cannot decode");
  }
  emit_buffer(sink, pixels.data(), w, h);
}

bool webp_dimensions(const std::filesystem::path& path, uint32_t& w, uint32_t& h) {
  uint8_t head[4096];
  size_t got = 0;
  if (!read_prefix(path, head, sizeof head, got)) return false;
  int iw = 0, ih = 0;
  if (WebPGetInfo(head, got, &iw, &ih) == 0) return false;
  w = static_cast<uint32_t>(iw);
  h = static_cast<uint32_t>(ih);
  return true;
}

// ---------------------------------------------------------------- TIFF

thread_local std::string tiff_message;

// libtiff's error handler is shared by the whole process, but the text is kept per thread, so
// decodes on different threads do not mix up their messages. A later error replaces an earlier
// one.
void tiff_error(const char*, const char* fmt, va_list ap) {
  char buf[256];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  tiff_message = buf;
}

void tiff_quiet(const char*, const char*, va_list) {}

TIFF* open_tiff(const std::filesystem::path& path) {
  static std::once_flag once;
  // The handlers are global to libtiff, so they are installed once, before the first file is
  // opened.
  std::call_once(once, [] {
    TIFFSetErrorHandler(tiff_error);
    TIFFSetWarningHandler(tiff_quiet);
  });
  // Drops the text of an earlier file on this thread; otherwise a failure without a message would
  // be reported with the wrong one.
  tiff_message.clear();
  return TIFFOpen(path.c_str(), "r");
}

struct TiffCloser {
  void operator()(TIFF* t) const {
    if (t != nullptr) TIFFClose(t);
  }
};

void decode_tiff(const std::filesystem::path& path, RowSink& sink, Layout& layout) {
  std::unique_ptr<TIFF, TiffCloser> tif(open_tiff(path));
  if (!tif) throw Error("TIFF: " + (tiff_message.empty() ? std::string("cannot open") : tiff_message));
  uint32_t w = 0, h = 0;
  // libtiff writes through untyped variadic pointers, so these widths have to match its tags: 32
  // bits for the sizes, 16 for the others. A tag that is absent leaves the initial value, and a
  // missing size stays 0 and is refused by check_pixel_count.
  uint16_t spp = 1, bps = 8, photometric = PHOTOMETRIC_MINISBLACK, format = SAMPLEFORMAT_UINT;
  TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  check_pixel_count(w, h);
  // The RGBA reader answers premultiplied colour. Unassociated alpha declared associated comes
  // through exactly as stored; associated alpha is divided out below.
  bool premultiplied = false;
  uint16_t extra_count = 0;
  uint16_t* extra = nullptr;
  if (TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extra_count, &extra) == 1 && extra_count > 0 && extra != nullptr) {
    if (extra[0] == EXTRASAMPLE_UNASSALPHA) {
      // Copied first because extra points into libtiff's own storage, which TIFFSetField replaces.
      // Only the first extra sample is changed, as that is the one treated as alpha.
      std::vector<uint16_t> kinds(extra, extra + extra_count);
      kinds[0] = EXTRASAMPLE_ASSOCALPHA;
      TIFFSetField(tif.get(), TIFFTAG_EXTRASAMPLES, extra_count, kinds.data());
    } else {
      premultiplied = extra[0] == EXTRASAMPLE_ASSOCALPHA;
    }
  }
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  if (grey) {
    layout.channels = spp >= 2 ? 2 : 1;
  } else {
    layout.channels = spp >= 4 ? 4 : 3;
  }
  // Floating-point samples are reported as 32 bits whatever their stored width; integers as 16 or
  // 8.
  layout.bit_depth = format == SAMPLEFORMAT_IEEEFP ? 32 : (bps == 16 ? 16 : 8);
  sink.wanted(w, h);
  sink.reserve(uint64_t{w} * h * 4);
  std::vector<uint32_t> raster(size_t{w} * h);
  // Asked for with the top-left corner first, so raster row 0 is the top row the sink expects.
  if (TIFFReadRGBAImageOriented(tif.get(), w, h, raster.data(), ORIENTATION_TOPLEFT, 0) != 1) {
    throw Error("TIFF: " + (tiff_message.empty() ? std::string("cannot decode") : tiff_message));
  }
  std::vector<uint8_t> line(size_t{w} * 4);
  sink.start(w, h);
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t* src = raster.data() + size_t{y} * w;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t a = TIFFGetA(src[x]);
      const uint32_t rgb[3] = {TIFFGetR(src[x]), TIFFGetG(src[x]), TIFFGetB(src[x])};
      for (int c = 0; c < 3; ++c) {
        // Divides alpha back out with rounding: a stored 64 at alpha 128 becomes (16320 + 64) /
        // 128 = 128. A colour larger than its alpha is capped at 255, and at alpha 0 the stored
        // value is kept, which also avoids dividing by zero.
        const uint32_t v = premultiplied && a > 0 ? std::min<uint32_t>(255, (rgb[c] * 255 + a / 2) / a) : rgb[c];
        line[x * 4 + c] = static_cast<uint8_t>(v);
      }
      line[x * 4 + 3] = static_cast<uint8_t>(a);
    }
    sink.row(line.data());
  }
}

bool tiff_dimensions(const std::filesystem::path& path, uint32_t& w, uint32_t& h) {
  std::unique_ptr<TIFF, TiffCloser> tif(open_tiff(path));
  if (!tif) return false;
  return TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &w) == 1 && TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &h) == 1;
}

// ---------------------------------------------------------------- BMP

void decode_bmp(const std::filesystem::path& path, RowSink& sink, Layout& layout) {
  FilePtr file = open_file(path);
  int w = 0, h = 0, comp = 0;
  // stb puts the file position back after reading the header, so the load below can use the same
  // handle from the start.
  if (stbi_info_from_file(file.get(), &w, &h, &comp) == 0) {
    throw Error(std::string("BMP: ") + (stbi_failure_reason() ? stbi_failure_reason() : "bad file"));
  }
  // Checked on the header's size, before stb allocates the pixels.
  check_pixel_count(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  layout.channels = comp == 4 ? 4 : 3;
  layout.bit_depth = 8;
  sink.wanted(static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  sink.reserve(uint64_t{static_cast<uint32_t>(w)} * static_cast<uint32_t>(h) * 4);
  // The last argument asks for four channels whatever the file holds; comp still answers the
  // file's own count.
  stbi_uc* data = stbi_load_from_file(file.get(), &w, &h, &comp, 4);
  if (data == nullptr) {
    throw Error(std::string("BMP: ") + (stbi_failure_reason() ? stbi_failure_reason() : "cannot decode"));
  }
  // stb's memory must go back through stbi_image_free, also when the sink throws part way.
  std::unique_ptr<stbi_uc, void (*)(void*)> owned(data, stbi_image_free);
  emit_buffer(sink, data, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
}

bool bmp_dimensions(const std::filesystem::path& path, uint32_t& w, uint32_t& h) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  FilePtr file(f);
  int iw = 0, ih = 0, comp = 0;
  if (stbi_info_from_file(f, &iw, &ih, &comp) == 0) return false;
  w = static_cast<uint32_t>(iw);
  h = static_cast<uint32_t>(ih);
  return true;
}

// ---------------------------------------------------------------- dispatch

// Decodes into `sink`; answers the file's full size in full_w/full_h.
void decode_into(const std::filesystem::path& path, std::string_view ext, RowSink& sink, Layout& layout,
                 uint32_t& full_w, uint32_t& full_h) {
  const Format format = format_for(ext);
  if (format == Format::none) throw Error("unsupported image format: " + std::string(ext));
  // The decoders open by name and would wait forever on a FIFO standing at the path.
  int err = 0;
  if (!platform::InputFile::open(path, &err)) throw Error(std::string("cannot open image: ") + std::strerror(err));
  // The sink learns the full size through wanted(); scaling happens only for JPEG.
  struct Recorder : RowSink {
    RowSink& inner;
    uint32_t& fw;
    uint32_t& fh;
    Recorder(RowSink& i, uint32_t& w, uint32_t& h) : inner(i), fw(w), fh(h) {}
    std::pair<uint32_t, uint32_t> wanted(uint32_t w, uint32_t h) override {
      // Writes the full size into the caller's variables, which is how it gets out of the decoders
      // that have no parameters for it.
      fw = w;
      fh = h;
      return inner.wanted(w, h);
    }
    void start(uint32_t w, uint32_t h) override { inner.start(w, h); }
    void row(const uint8_t* rgba) override { inner.row(rgba); }
    void pass_row(uint32_t y, uint32_t x0, uint32_t dx, const uint8_t* rgba, uint32_t count) override {
      inner.pass_row(y, x0, dx, rgba, count);
    }
    bool decoder_may_reduce() const override { return inner.decoder_may_reduce(); }
    // Held here, outside the decoders' setjmp frames, until the decode has ended either way.
    void reserve(uint64_t bytes) override {
      // Requests add up over a decode: one that holds 100 bytes and asks for 50 more gives up its
      // hold and waits for 150. As it holds nothing while waiting, two decodes cannot block each
      // other with partial holds.
      const uint64_t total = memory.bytes() + bytes;
      memory.reset();  // a hold never waits on itself
      memory = image_decode_budget().acquire(total);
    }
    MemoryBudget::Hold memory;
  } recorder(sink, full_w, full_h);
  try {
    switch (format) {
      case Format::jpeg:
        decode_jpeg(JpegInput{&path}, recorder, layout, full_w, full_h);
        break;
      case Format::png:
        decode_png(path, recorder, layout);
        break;
      case Format::gif:
        decode_gif(path, recorder, layout);
        break;
      case Format::webp:
        decode_webp(path, recorder, layout);
        break;
      case Format::tiff:
        decode_tiff(path, recorder, layout);
        break;
      case Format::bmp:
        decode_bmp(path, recorder, layout);
        break;
      case Format::none:
        break;
    }
  } catch (const Error&) {
    throw;
  } catch (const std::bad_alloc&) {
    // The buffers grow with the image, so running out of memory, or asking a vector for more than
    // it can hold, is reported as an image that is too large.
    throw Error("image too large to decode");
  } catch (const std::length_error&) {
    throw Error("image too large to decode");
  }
}

// Keeps the rows as one picture in the size the decoder delivers, which may be larger than the
// wanted minimum.
class CollectSink : public RowSink {
 public:
  CollectSink(uint32_t min_w, uint32_t min_h) : min_w_(min_w), min_h_(min_h) {}
  std::pair<uint32_t, uint32_t> wanted(uint32_t, uint32_t) override { return {min_w_, min_h_}; }
  void start(uint32_t w, uint32_t h) override {
    // The limit applies to the size after any scaling by the decoder, so a huge JPEG passes when
    // its reduced form is small enough.
    check_pixel_count(w, h);
    image.width = w;
    image.height = h;
    image.pixels.clear();
    image.pixels.reserve(size_t{w} * h * 4);
  }
  void row(const uint8_t* rgba) override {
    // Rows are appended, so a decode that stops early leaves fewer bytes than the size calls for;
    // decode_image_file compares the two.
    image.pixels.insert(image.pixels.end(), rgba, rgba + size_t{image.width} * 4);
  }
  void pass_row(uint32_t y, uint32_t x0, uint32_t dx, const uint8_t* rgba, uint32_t count) override {
    const size_t w = image.width;
    // Passes fill the picture out of order, so the first call brings it to full size with zeros;
    // later calls leave the size as it is.
    image.pixels.resize(w * image.height * 4);
    for (uint32_t k = 0, x = x0; k < count && x < w; ++k, x += dx) {
      std::memcpy(&image.pixels[(y * w + x) * 4], rgba + size_t{k} * 4, 4);
    }
  }
  RgbaImage image;

 private:
  uint32_t min_w_, min_h_;
};

// ---------------------------------------------------------------- area resampler

// The source cells under each target cell along one axis. Positions are counted in units of
// 1 / target of a source cell, so each covered fraction is an exact integer: source cell i spans
// [i * target, (i + 1) * target) and target cell o spans [o * source, (o + 1) * source).
struct AxisTaps {
  std::vector<uint32_t> first;   // per target index: first source index
  std::vector<uint32_t> offset;  // per target index: start in weights (size target + 1)
  std::vector<uint32_t> weights;

  AxisTaps(uint32_t source, uint32_t target) {
    first.resize(target);
    offset.resize(size_t{target} + 1);
    for (uint32_t o = 0; o < target; ++o) {
      // With 5 source and 2 target cells, target 0 spans 0 to 5 and source cells are 2 wide,
      // giving weights 2, 2, 1 from cell 0. Target 1 spans 5 to 10 and gets 1, 2, 2 from cell 2.
      // The weights of one target always sum to the source size.
      const uint64_t lo = uint64_t{o} * source;
      const uint64_t hi = lo + source;
      auto i = static_cast<uint32_t>(lo / target);
      first[o] = i;
      offset[o] = static_cast<uint32_t>(weights.size());
      for (; i < source && uint64_t{i} * target < hi; ++i) {
        const uint64_t cell_lo = uint64_t{i} * target;
        const uint64_t covered = std::min(hi, cell_lo + target) - std::max(lo, cell_lo);
        weights.push_back(static_cast<uint32_t>(covered));
      }
    }
    // The closing entry lets count() work for the last target too.
    offset[target] = static_cast<uint32_t>(weights.size());
  }
  uint32_t count(uint32_t o) const { return offset[o + 1] - offset[o]; }
};

// Integer sums throughout, so results are exact and never depend on the order of additions
// (which lets interlaced passes arrive in any order). Alpha is sum(alpha * covered area) / (source
// area); each colour channel is weighted by covered area times alpha, so transparent pixels lend
// no colour to their visible neighbours. Where every covered pixel is fully transparent the
// colour is the plain area mean of the stored values. All divisions round half up.
class AreaResizer {
 public:
  // Per target pixel: alpha-weighted red, green, blue and alpha; beside them the plain sums of the
  // fully transparent pixels, which only a row that holds one has to touch.
  static constexpr size_t kSums = 4;
  static constexpr size_t kClearSums = 3;

  AreaResizer(uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th)
      : sw_(sw),
        sh_(sh),
        tw_(tw),
        th_(th),
        xs_(sw, tw),
        ys_(sh, th),
        hrow_(size_t{tw} * kSums),
        hclear_(size_t{tw} * kClearSums),
        acc_(size_t{tw} * th * kSums),
        clear_acc_(size_t{tw} * th * kClearSums) {
    // Built up front because both ways of pushing rows end in spread_row, which looks up targets
    // by source row.
    invert(ys_, sh_, th_, row_start_, row_targets_);
  }

  // One whole source row, top to bottom.
  void push_row(const uint8_t* rgba) {
    // Rows past the declared height are ignored; row_start_ has no entries for them.
    if (y_ >= sh_) return;
    // One scan decides whether the plain sums matter for this row. The same flag goes to
    // spread_row, since hclear_ still holds an older row's values when it is false.
    const bool clear = any_clear(rgba, sw_);
    for (uint32_t ox = 0; ox < tw_; ++ox) {
      uint64_t sums[kSums] = {};
      uint64_t plain[kClearSums] = {};
      const uint8_t* p = rgba + size_t{xs_.first[ox]} * 4;
      const uint32_t* w = &xs_.weights[xs_.offset[ox]];
      const uint32_t n = xs_.count(ox);
      for (uint32_t k = 0; k < n; ++k, p += 4) add(sums, plain, clear, w[k], p);
      // Each target column is overwritten, so this path needs no clearing of hrow_ beforehand.
      std::copy(sums, sums + kSums, &hrow_[size_t{ox} * kSums]);
      if (clear) std::copy(plain, plain + kClearSums, &hclear_[size_t{ox} * kClearSums]);
    }
    spread_row(y_++, clear);
  }

  // The pixels of source row y at columns x0, x0 + dx, ... (an interlaced pass), in any row order.
  void push_pass_row(uint32_t y, uint32_t x0, uint32_t dx, const uint8_t* rgba, uint32_t count) {
    if (y >= sh_) return;
    // The column lookup serves interlaced input alone, so it is built when the first pass row
    // arrives.
    if (col_start_.empty()) invert(xs_, sw_, tw_, col_start_, col_targets_);
    const bool clear = any_clear(rgba, count);
    // The row holds just some of the columns and adds into the sums pixel by pixel, so what the
    // previous row left has to go first.
    std::fill(hrow_.begin(), hrow_.end(), 0);
    if (clear) std::fill(hclear_.begin(), hclear_.end(), 0);
    for (uint32_t k = 0, x = x0; k < count && x < sw_; ++k, x += dx, rgba += 4) {
      // Goes from source pixel to target columns, the reverse of push_row, but with the same
      // weights. Once all passes are in, the totals equal those of whole rows.
      for (uint32_t t = col_start_[x]; t < col_start_[x + 1]; ++t) {
        const auto [ox, wx] = col_targets_[t];
        add(&hrow_[size_t{ox} * kSums], &hclear_[size_t{ox} * kClearSums], clear, wx, rgba);
      }
    }
    spread_row(y, clear);
  }

  RgbaImage finish() {
    RgbaImage out;
    out.width = tw_;
    out.height = th_;
    out.pixels.resize(size_t{tw_} * th_ * 4);
    // The weights under one target pixel sum to the source width along x and the source height
    // along y, so their products sum to the full source area.
    const uint64_t area = uint64_t{sw_} * sh_;
    auto mean = [](uint64_t sum, uint64_t weight) {
      return static_cast<uint8_t>(std::min<uint64_t>(255, (sum + weight / 2) / weight));
    };
    for (size_t i = 0; i < size_t{tw_} * th_; ++i) {
      // Take an opaque red pixel beside a clear black one, reduced to one pixel. The red sum is
      // 255 x 255 = 65025 and the alpha sum 255, so red is 65025 / 255 = 255, not half of it,
      // while alpha is (255 + 1) / 2 = 128.
      const uint64_t* a = &acc_[i * kSums];
      const uint64_t* plain = &clear_acc_[i * kClearSums];
      uint8_t* o = &out.pixels[i * 4];
      // Nothing visible under the pixel: every pixel under it is clear, so these are plain means.
      for (int c = 0; c < 3; ++c) o[c] = a[3] > 0 ? mean(a[c], a[3]) : mean(plain[c], area);
      // Divides by the whole area, so source rows that were never pushed count as transparent.
      o[3] = mean(a[3], area);
    }
    return out;
  }

 private:
  static bool any_clear(const uint8_t* rgba, uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) {
      if (rgba[size_t{i} * 4 + 3] == 0) return true;
    }
    return false;
  }

  static void add(uint64_t* sums, uint64_t* plain, bool clear, uint64_t w, const uint8_t* p) {
    // Computed in 64 bits. A plain sum is kept just for pixels with alpha 0, and the caller's flag
    // spares the test on rows without any.
    const uint64_t wa = w * p[3];
    sums[0] += wa * p[0];
    sums[1] += wa * p[1];
    sums[2] += wa * p[2];
    sums[3] += wa;
    if (clear && p[3] == 0) {
      plain[0] += w * p[0];
      plain[1] += w * p[1];
      plain[2] += w * p[2];
    }
  }

  // For each source index, the target indices it falls under with its covered share.
  static void invert(const AxisTaps& taps, uint32_t source, uint32_t target, std::vector<uint32_t>& start,
                     std::vector<std::pair<uint32_t, uint32_t>>& targets) {
    // Counts the targets of each source index one place ahead, then a running sum turns the counts
    // into start positions. For 5 cells onto 2 the counts are 1, 1, 2, 1, 1 and the starts 0, 1,
    // 2, 4, 5, 6; the middle cell has two entries as it lies under both targets.
    start.assign(size_t{source} + 1, 0);
    for (uint32_t o = 0; o < target; ++o) {
      for (uint32_t k = 0; k < taps.count(o); ++k) ++start[taps.first[o] + k + 1];
    }
    for (uint32_t i = 0; i < source; ++i) start[i + 1] += start[i];
    targets.resize(start[source]);
    // A copy serves as the write positions, because start has to keep the beginnings for later
    // lookups.
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (uint32_t o = 0; o < target; ++o) {
      for (uint32_t k = 0; k < taps.count(o); ++k) {
        targets[fill[taps.first[o] + k]++] = {o, taps.weights[taps.offset[o] + k]};
      }
    }
  }

  // Adds the horizontal sums of source row y into every target row it falls under.
  void spread_row(uint32_t y, bool clear) {
    for (uint32_t t = row_start_[y]; t < row_start_[y + 1]; ++t) {
      const auto [oy, wy] = row_targets_[t];
      uint64_t* dst = &acc_[size_t{oy} * tw_ * kSums];
      for (size_t i = 0; i < size_t{tw_} * kSums; ++i) dst[i] += uint64_t{wy} * hrow_[i];
      // The clear sums are left alone here, since hclear_ was not refreshed for a row without
      // clear pixels.
      if (!clear) continue;
      uint64_t* plain = &clear_acc_[size_t{oy} * tw_ * kClearSums];
      for (size_t i = 0; i < size_t{tw_} * kClearSums; ++i) plain[i] += uint64_t{wy} * hclear_[i];
    }
  }

  uint32_t sw_, sh_, tw_, th_;
  AxisTaps xs_, ys_;
  // The entries from start[i] up to start[i + 1] in the matching targets list belong to source
  // index i. The column pair stays empty until a pass row arrives.
  std::vector<uint32_t> row_start_, col_start_;
  std::vector<std::pair<uint32_t, uint32_t>> row_targets_, col_targets_;
  // Scratch sums for the one source row being pushed, already reduced to the target width.
  std::vector<uint64_t> hrow_, hclear_;
  // Running totals at target size, 7 sums of 8 bytes or 56 bytes a pixel, so memory follows the
  // result and not the source. A 16384 x 16384 source reaches at most about 1.7e13 in one sum, far
  // inside 64 bits.
  std::vector<uint64_t> acc_, clear_acc_;
  // The next row for push_row; pass rows name their own row and leave this alone.
  uint32_t y_ = 0;
};

class ResizeSink : public RowSink {
 public:
  ResizeSink(uint32_t box_w, uint32_t box_h, bool decoder_may_reduce)
      : box_w_(box_w), box_h_(box_h), decoder_may_reduce_(decoder_may_reduce) {}
  bool decoder_may_reduce() const override { return decoder_may_reduce_; }
  std::pair<uint32_t, uint32_t> wanted(uint32_t w, uint32_t h) override {
    if (w == 0 || h == 0) throw Error("image has no pixels");
    // The target comes from the file's full size, not from the rows a scaling decoder delivers. A
    // 4000 x 3000 JPEG in a 400 x 400 box has the target 400 x 300, even when its rows arrive at
    // 500 x 375 and are resampled from there.
    target_ = fit_inside(w, h, box_w_, box_h_);
    return target_;
  }
  void start(uint32_t w, uint32_t h) override {
    if (w == 0 || h == 0) throw Error("image has no pixels");
    // Needs the target set by wanted(), and has to run before the first row, since row() and
    // pass_row() use the resizer without checking that it exists.
    resizer_.emplace(w, h, target_.first, target_.second);
  }
  void row(const uint8_t* rgba) override { resizer_->push_row(rgba); }
  void pass_row(uint32_t y, uint32_t x0, uint32_t dx, const uint8_t* rgba, uint32_t count) override {
    resizer_->push_pass_row(y, x0, dx, rgba, count);
  }
  RgbaImage finish() {
    // True when no decoder ever called start().
    if (!resizer_) throw Error("image has no pixels");
    return resizer_->finish();
  }

 private:
  uint32_t box_w_, box_h_;
  bool decoder_may_reduce_;
  std::pair<uint32_t, uint32_t> target_{1, 1};
  std::optional<AreaResizer> resizer_;
};

// The reduced picture, labelled with the file's own size and layout.
RgbaImage finish_fitted(ResizeSink& sink, const Layout& layout, uint32_t full_w, uint32_t full_h) {
  RgbaImage out;
  try {
    // The output picture is allocated here, after the decode has ended, so a lack of memory has to
    // be translated again.
    out = sink.finish();
  } catch (const std::bad_alloc&) {
    throw Error("image too large to decode");
  }
  out.source_width = full_w;
  out.source_height = full_h;
  out.source_channels = layout.channels;
  out.source_bit_depth = layout.bit_depth;
  return out;
}

}  // namespace

// The coefficient image of one 64-megapixel progressive JPEG with full-resolution colour (384 MB)
// fits, a second does not: those are what the scan and the picture workers meet in photographers'
// libraries, and two at once took the process past 750 MB. A decode larger than this runs alone.
MemoryBudget& image_decode_budget() {
  // One budget for the whole process, created on first use; C++ guarantees that this
  // initialisation runs once even when threads race to it. The size is 402,653,184 bytes.
  static MemoryBudget budget(uint64_t{384} << 20);
  return budget;
}

bool is_decodable_image_extension(std::string_view ext) {
  return format_for(ext) != Format::none;
}

std::pair<uint32_t, uint32_t> fit_inside(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height) {
  if (width == 0 || height == 0) return {1, 1};
  // The smaller ratio keeps the proportions and may be above 1, so small pictures are enlarged:
  // 100 x 50 in a 400 x 400 box gives 400 x 200.
  const double ratio = std::min(static_cast<double>(box_width) / width, static_cast<double>(box_height) / height);
  // A side never drops to zero: 10000 x 10 in a 100 x 100 box has the ratio 0.01, and the height
  // of 0.1 becomes 1.
  const double w = std::max(1.0, std::round(width * ratio));
  const double h = std::max(1.0, std::round(height * ratio));
  // Capped before the cast, because converting a double beyond the range of uint32_t is undefined.
  return {static_cast<uint32_t>(std::min(w, 4294967295.0)), static_cast<uint32_t>(std::min(h, 4294967295.0))};
}

// The minimum size is a hint that JPEG scaling acts on here; other formats come at full size.
// Callers must read the real size from the result, with the file's own size in the source fields.
RgbaImage decode_image_file(const std::filesystem::path& path, std::string_view ext, uint32_t min_width,
                            uint32_t min_height) {
  CollectSink sink(min_width, min_height);
  Layout layout;
  uint32_t full_w = 0, full_h = 0;
  decode_into(path, ext, sink, layout, full_w, full_h);
  // Fewer rows than start() announced would leave a buffer shorter than width x height says, and
  // readers would run off its end.
  if (sink.image.pixels.size() != size_t{sink.image.width} * sink.image.height * 4) throw Error("image truncated");
  RgbaImage out = std::move(sink.image);
  out.source_width = full_w;
  out.source_height = full_h;
  out.source_channels = layout.channels;
  out.source_bit_depth = layout.bit_depth;
  return out;
}

RgbaImage decode_image_fitted(const std::filesystem::path& path, std::string_view ext, uint32_t box_width,
                              uint32_t box_height, Reduction reduction) {
  ResizeSink sink(box_width, box_height, reduction == Reduction::decoder_may_average);
  Layout layout;
  uint32_t full_w = 0, full_h = 0;
  decode_into(path, ext, sink, layout, full_w, full_h);
  return finish_fitted(sink, layout, full_w, full_h);
}

// Goes to the JPEG decoder directly, without decode_into. The sink's reserve() therefore does
// nothing and no shared memory is waited for, and an allocation failure has to be translated here.
RgbaImage decode_jpeg_buffer_fitted(const uint8_t* data, size_t size, uint32_t box_width, uint32_t box_height) {
  ResizeSink sink(box_width, box_height, false);
  Layout layout;
  uint32_t full_w = 0, full_h = 0;
  try {
    decode_jpeg(JpegInput{nullptr, data, size}, sink, layout, full_w, full_h);
  } catch (const std::bad_alloc&) {
    throw Error("image too large to decode");
  }
  return finish_fitted(sink, layout, full_w, full_h);
}

// Resizes to exactly the given size without keeping proportions. The source fields are carried
// over, so the result still tells of the original file.
RgbaImage resize_area(const RgbaImage& src, uint32_t width, uint32_t height) {
  if (src.width == 0 || src.height == 0 || width == 0 || height == 0 ||
      src.pixels.size() < size_t{src.width} * src.height * 4) {
    throw Error("image has no pixels");
  }
  AreaResizer resizer(src.width, src.height, width, height);
  const size_t stride = size_t{src.width} * 4;
  for (uint32_t y = 0; y < src.height; ++y) resizer.push_row(src.pixels.data() + y * stride);
  RgbaImage out = resizer.finish();
  out.source_width = src.source_width;
  out.source_height = src.source_height;
  out.source_channels = src.source_channels;
  out.source_bit_depth = src.source_bit_depth;
  return out;
}

// Keeps AreaResizer, which is local to this translation unit, out of the class definition.
struct RowReducer::Impl {
  AreaResizer resizer;
};

RowReducer::RowReducer(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height)
    : width_(width), height_(height) {
  // Refuses empty and oversized sources before the lookup tables are built.
  check_pixel_count(width, height);
  const auto [tw, th] = fit_inside(width, height, box_width, box_height);
  impl_ = std::make_unique<Impl>(Impl{AreaResizer(width, height, tw, th)});
}

// Defined here because destroying impl_ needs the complete Impl.
RowReducer::~RowReducer() = default;

// Rows come top to bottom, each with width_ x 4 bytes; rows beyond the declared height are
// ignored.
void RowReducer::push_row(const uint8_t* rgba) {
  impl_->resizer.push_row(rgba);
}

// The source size is set from the constructor's arguments; source channels and depth are not set
// here.
RgbaImage RowReducer::finish() {
  RgbaImage out = impl_->resizer.finish();
  out.source_width = width_;
  out.source_height = height_;
  return out;
}

std::optional<std::pair<uint32_t, uint32_t>> image_dimensions(const std::filesystem::path& path, std::string_view ext) {
  uint32_t w = 0, h = 0;
  bool ok = false;
  try {
    if (!platform::InputFile::open(path)) return std::nullopt;  // a FIFO is never waited on
    switch (format_for(ext)) {
      case Format::jpeg:
        ok = jpeg_dimensions(path, w, h);
        break;
      case Format::png:
        ok = png_dimensions(path, w, h);
        break;
      case Format::gif:
        ok = gif_dimensions(path, w, h);
        break;
      case Format::webp:
        ok = webp_dimensions(path, w, h);
        break;
      case Format::tiff:
        ok = tiff_dimensions(path, w, h);
        break;
      case Format::bmp:
        ok = bmp_dimensions(path, w, h);
        break;
      case Format::none:
        break;
    }
  } catch (const std::exception&) {
    ok = false;
  }
  // A zero side counts as unknown, so callers never receive a size they could not divide by.
  if (!ok || w == 0 || h == 0) return std::nullopt;
  return std::make_pair(w, h);
}

}  // namespace corvel
