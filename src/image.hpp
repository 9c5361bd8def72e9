#pragma once
// Image decoding by extension (never by sniffing the content) and the area-averaging resampler.
// These are our own decoders; formats.* reads the other picture formats and picks between the two.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvel {

class MemoryBudget;

struct RgbaImage {
  uint32_t width = 0, height = 0;
  uint32_t source_width = 0, source_height = 0;  // the file's full pixel size
  std::vector<uint8_t> pixels;                   // RGBA8, row-major, width * height * 4 bytes
  // The file's own sample layout, for encoders that keep grey images grey:
  // 1 grey, 2 grey + alpha, 3 colour, 4 colour + alpha; bit depth 8 or 16 (32 for float).
  uint8_t source_channels = 4;
  uint8_t source_bit_depth = 8;
};

// True for the extensions the decoder reads: png, apng, jpg, jpeg, jfif, gif, webp, tif, tiff, bmp
// (ASCII letter case ignored).
bool is_decodable_image_extension(std::string_view ext);

// Decodes by the extension (jpg, jpeg, png, gif first frame, webp, bmp, tif, tiff, ...); the content
// is decoded as the extension names it. min_width/min_height > 0 let a JPEG decode at a reduced
// DCT scale as long as the result is still at least that large on both sides.
// Throws corvel::Error with a message on failure.
RgbaImage decode_image_file(const std::filesystem::path& path, std::string_view ext, uint32_t min_width = 0,
                            uint32_t min_height = 0);

// The size that fits inside box_width x box_height keeping the aspect ratio:
// ratio = min(box_w / w, box_h / h); each side round(side * ratio), at least 1.
std::pair<uint32_t, uint32_t> fit_inside(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height);

// exact: the result is always that of our own area resampler. decoder_may_average: a format whose
// decoder averages while it scales (WebP) decodes straight to the fitted size, never full size.
enum class Reduction { exact, decoder_may_average };

// Decodes and reduces to fit_inside(full size, box) in one pass: rows stream into the resampler
// where the format allows, so the full-size image is never held. With Reduction::exact, the same
// result as resize_area(decode_image_file(path, ext, fitted size), fitted size). Throws corvel::Error.
RgbaImage decode_image_fitted(const std::filesystem::path& path, std::string_view ext, uint32_t box_width,
                              uint32_t box_height, Reduction reduction = Reduction::exact);

// A JPEG held in memory (a camera raw's embedded preview), reduced as decode_image_fitted reduces
// a JPEG file. Throws corvel::Error.
RgbaImage decode_jpeg_buffer_fitted(const uint8_t* data, size_t size, uint32_t box_width, uint32_t box_height);

// Area averaging: every output pixel is the mean of the source pixels under its footprint, a partly
// covered source pixel weighted by the covered fraction (channels averaged independently).
RgbaImage resize_area(const RgbaImage& src, uint32_t width, uint32_t height);

// The same sampler fed one full-size row at a time, top to bottom, for decoders that produce rows:
// the full-size picture is never held. The target is fit_inside(width, height, box).
class RowReducer {
 public:
  RowReducer(uint32_t width, uint32_t height, uint32_t box_width, uint32_t box_height);
  ~RowReducer();
  RowReducer(const RowReducer&) = delete;
  RowReducer& operator=(const RowReducer&) = delete;
  void push_row(const uint8_t* rgba);  // width * 4 bytes
  // Source size recorded as width x height, colour with alpha at 8 bits.
  RgbaImage finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint32_t width_, height_;
};

// The largest picture any decoder builds or streams (about 1 GiB of RGBA).
inline constexpr uint64_t kMaxDecodePixels = uint64_t{1} << 28;

// Shared by every decode in the process: a decode that needs a buffer growing with the image
// (a full-size picture, a progressive JPEG's coefficients) holds its size here while it runs, so
// big images decoded on every core at once wait for each other instead of exhausting memory.
MemoryBudget& image_decode_budget();

// Pixel size read from the header where the format allows it; none on any failure.
std::optional<std::pair<uint32_t, uint32_t>> image_dimensions(const std::filesystem::path& path, std::string_view ext);

}  // namespace corvel
