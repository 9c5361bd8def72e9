/*
 * Turns a function from pixel coordinates to RGBA into image files through libpng, libjpeg,
 * libwebp and libtiff, while the BMP is put together byte by byte and the GIF writer takes palette
 * indices through giflib instead. The PNG, WebP and TIFF writers fill one packed buffer with
 * render and convert from it; the JPEG and BMP writers ask the function for each pixel as they go.
 * A writer creates the parent directory, replaces an existing file and closes it before returning,
 * so a test can decode the path straight away. No state passes from one call to the next.
 */
#pragma once
// Small image writers for tests: every decoded format can be produced from a pixel function.
#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

namespace corvel::test {

struct Rgba {
  uint8_t r, g, b, a;
};
using PixelFn = std::function<Rgba(uint32_t x, uint32_t y)>;

// Ignores both coordinates, so each pixel has the same colour; alpha is opaque unless given.
inline PixelFn uniform(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return [=](uint32_t, uint32_t) { return Rgba{r, g, b, a}; };
}

// Packs rows from the top without padding, four bytes a pixel: in a picture 7 wide, pixel (2, 1)
// starts at byte (1 * 7 + 2) * 4 = 36. The size_t casts keep the products from wrapping in 32
// bits. A zero width or height gives an empty buffer and px is not called.
inline std::vector<uint8_t> render(uint32_t w, uint32_t h, const PixelFn& px) {
  std::vector<uint8_t> out(size_t{w} * h * 4);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgba p = px(x, y);
      uint8_t* d = &out[(size_t{y} * w + x) * 4];
      d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = p.a;
    }
  }
  return out;
}

// channels: 1 grey, 2 grey + alpha, 3 RGB, 4 RGBA; depth 8 or 16.
inline void write_png(const std::filesystem::path& path, uint32_t w, uint32_t h, const PixelFn& px, int channels = 4,
                      bool interlaced = false, int depth = 8) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write png");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_init_io(png, f);
  const int type = channels == 1   ? PNG_COLOR_TYPE_GRAY
                   : channels == 2 ? PNG_COLOR_TYPE_GRAY_ALPHA
                   : channels == 3 ? PNG_COLOR_TYPE_RGB
                                   : PNG_COLOR_TYPE_RGB_ALPHA;
  png_set_IHDR(png, info, w, h, depth, type, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::vector<uint8_t> rgba = render(w, h, px);
  // Bytes per sample; the row size, the sample offsets and the row pointers below all depend on
  // it.
  const size_t bps = depth == 16 ? 2 : 1;
  std::vector<uint8_t> rows(size_t{w} * h * channels * bps);
  for (size_t i = 0; i < size_t{w} * h; ++i) {
    const uint8_t* s = &rgba[i * 4];
    uint8_t vals[4];
    int n = 0;
    // The grey layouts take the red value alone and do not mix the channels, so a pixel function
    // for them should return equal red, green and blue if the colour matters.
    if (channels <= 2)
      vals[n++] = s[0];
    else
      vals[n++] = s[0], vals[n++] = s[1], vals[n++] = s[2];
    if (channels == 2 || channels == 4) vals[n++] = s[3];
    for (int c = 0; c < n; ++c) {
      if (bps == 2) {
        // Writing the byte twice scales 8 bits to 16 exactly (v * 257, so 77 becomes 19789), and a
        // reader that reduces to 8 bits gets v back. With equal halves, byte order makes no
        // difference.
        rows[(i * channels + c) * 2] = vals[c];
        rows[(i * channels + c) * 2 + 1] = vals[c];
      } else {
        rows[i * channels + c] = vals[c];
      }
    }
  }
  // libpng needs pointers to all rows at once because an interlaced image is written in several
  // passes over the whole picture.
  std::vector<png_bytep> ptrs(h);
  for (uint32_t y = 0; y < h; ++y) ptrs[y] = rows.data() + size_t{y} * w * channels * bps;
  png_write_image(png, ptrs.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

// progressive: a progressive file with full-resolution colour (no chroma subsampling), whose
// decoder keeps every coefficient, 128 bytes per 8 x 8 block of each component.
inline void write_jpeg(const std::filesystem::path& path, uint32_t w, uint32_t h, const PixelFn& px, bool grey = false,
                       int quality = 95, bool progressive = false) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write jpeg");
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  // The error handler has to be in place before jpeg_create_compress, which already reports
  // through it.
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  jpeg_stdio_dest(&cinfo, f);
  cinfo.image_width = w;
  cinfo.image_height = h;
  cinfo.input_components = grey ? 1 : 3;
  cinfo.in_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults are derived from in_color_space, so that must be set first. They also reset
  // quality and sampling factors, so changes to those belong after this call and before
  // jpeg_start_compress.
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, quality, TRUE);
  if (progressive) {
    for (int c = 0; c < cinfo.num_components; ++c) {
      cinfo.comp_info[c].h_samp_factor = 1;
      cinfo.comp_info[c].v_samp_factor = 1;
    }
    jpeg_simple_progression(&cinfo);
  }
  jpeg_start_compress(&cinfo, TRUE);
  // Sized for RGB; a grey picture uses only the first w bytes. Alpha is dropped in both cases.
  std::vector<uint8_t> line(size_t{w} * 3);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      const Rgba p = px(x, y);
      if (grey) {
        line[x] = p.r;
      } else {
        line[x * 3] = p.r, line[x * 3 + 1] = p.g, line[x * 3 + 2] = p.b;
      }
    }
    JSAMPROW row = line.data();
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::fclose(f);
}

// A paletted GIF: `palette` colours, `index(x, y)` picks one; `transparent` >= 0 marks one index.
inline void write_gif(const std::filesystem::path& path, int screen_w, int screen_h, int left, int top, int w, int h,
                      const std::vector<Rgba>& palette, const std::function<int(int, int)>& index, int transparent = -1,
                      bool interlaced = false) {
  std::filesystem::create_directories(path.parent_path());
  int err = 0;
  GifFileType* gif = EGifOpenFileName(path.c_str(), false, &err);
  if (gif == nullptr) throw std::runtime_error("cannot write gif");
  // A GIF colour table holds a power of two entries, at least 2, and GifMakeMapObject refuses
  // other counts. Five colours give a table of 8, whose last three entries stay black. The
  // palette's alpha is not stored, so transparency comes only from the transparent argument.
  int size = 2;
  while (size < static_cast<int>(palette.size())) size *= 2;
  std::vector<GifColorType> colors(size);
  for (size_t i = 0; i < palette.size(); ++i) colors[i] = {palette[i].r, palette[i].g, palette[i].b};
  ColorMapObject* map = GifMakeMapObject(size, colors.data());
  EGifSetGifVersion(gif, true);
  EGifPutScreenDesc(gif, screen_w, screen_h, 8, 0, map);
  if (transparent >= 0) {
    // A graphic control block: the flag that an index is transparent, two bytes of zero delay,
    // then the index. It applies to the image that follows, so it must come before the image
    // descriptor.
    GifByteType gce[4] = {1, 0, 0, static_cast<GifByteType>(transparent)};
    EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, 4, gce);
  }
  EGifPutImageDesc(gif, left, top, w, h, interlaced, nullptr);
  std::vector<GifPixelType> line(w);
  auto put = [&](int y) {
    for (int x = 0; x < w; ++x) line[x] = static_cast<GifPixelType>(index(x, y));
    EGifPutLine(gif, line.data(), w);
  };
  // The interlace flag only marks the file; giflib stores lines in the order they are handed over,
  // so the rows must be sent in GIF pass order here. Ten rows go out as 0, 8, 4, 2, 6, 1, 3, 5, 7,
  // 9.
  if (interlaced) {
    const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int p = 0; p < 4; ++p)
      for (int y = start[p]; y < h; y += step[p]) put(y);
  } else {
    for (int y = 0; y < h; ++y) put(y);
  }
  EGifCloseFile(gif, &err);
  // giflib made its own copy for the screen descriptor, so this one still belongs to the function.
  GifFreeMapObject(map);
}

inline void write_webp(const std::filesystem::path& path, uint32_t w, uint32_t h, const PixelFn& px) {
  const std::vector<uint8_t> rgba = render(w, h, px);
  uint8_t* out = nullptr;
  // Lossless for visible pixels, but the encoder may change the colour stored under fully
  // transparent ones, so tests should not compare that.
  const size_t n =
      WebPEncodeLosslessRGBA(rgba.data(), static_cast<int>(w), static_cast<int>(h), static_cast<int>(w * 4), &out);
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(out), static_cast<std::streamsize>(n));
  WebPFree(out);
}

// RGBA with unassociated alpha, or with associated alpha (colour stored premultiplied).
inline void write_tiff(const std::filesystem::path& path, uint32_t w, uint32_t h, const PixelFn& px,
                       uint16_t alpha_kind = EXTRASAMPLE_UNASSALPHA) {
  std::filesystem::create_directories(path.parent_path());
  TIFF* t = TIFFOpen(path.c_str(), "w");
  if (t == nullptr) throw std::runtime_error("cannot write tiff");
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &alpha_kind);
  // Puts the whole picture in a single strip. The tags have to be complete before the first
  // scanline is written.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, h);
  std::vector<uint8_t> rgba = render(w, h, px);
  if (alpha_kind == EXTRASAMPLE_ASSOCALPHA) {
    for (size_t i = 0; i < rgba.size(); i += 4) {
      // Premultiplies with rounding to nearest: colour 200 at alpha 51 is stored as (10200 + 127)
      // / 255 = 40. Alpha itself stays as it is.
      for (size_t c = 0; c < 3; ++c) rgba[i + c] = static_cast<uint8_t>((rgba[i + c] * rgba[i + 3] + 127) / 255);
    }
  }
  for (uint32_t y = 0; y < h; ++y) {
    TIFFWriteScanline(t, const_cast<uint8_t*>(rgba.data() + size_t{y} * w * 4), y, 0);
  }
  TIFFClose(t);
}

// A 24-bit bottom-up BMP.
inline void write_bmp(const std::filesystem::path& path, uint32_t w, uint32_t h, const PixelFn& px) {
  // BMP rows are padded to a multiple of four bytes: 7 pixels take 21 bytes and a stride of 24, so
  // a 7 x 5 file has 54 + 120 = 174 bytes.
  const uint32_t stride = (w * 3 + 3) & ~3u;
  const uint32_t data_size = stride * h;
  // The zero fill matters: it supplies the row padding, the high bytes of the 16-bit fields and
  // the header fields not set below, among them the compression field, where zero means
  // uncompressed.
  std::vector<uint8_t> f(54 + data_size, 0);
  auto le32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[at + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  f[0] = 'B', f[1] = 'M';
  le32(2, static_cast<uint32_t>(f.size()));
  // Pixels start after the 14-byte file header and the 40-byte info header.
  le32(10, 54);
  le32(14, 40);
  le32(18, w);
  le32(22, h);
  f[26] = 1;
  f[28] = 24;
  le32(34, data_size);
  for (uint32_t y = 0; y < h; ++y) {
    for (uint32_t x = 0; x < w; ++x) {
      // A positive height means the bottom row is stored first, so stored row 0 of a 5-row picture
      // is picture row 4. Samples go in blue, green, red order.
      const Rgba p = px(x, h - 1 - y);
      uint8_t* d = &f[54 + size_t{y} * stride + x * 3];
      d[0] = p.b, d[1] = p.g, d[2] = p.r;
    }
  }
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
}

}  // namespace corvel::test
