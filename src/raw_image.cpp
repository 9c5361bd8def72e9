#include "raw_image.hpp"

// LibRaw over the format libraries of libvips: it reads every camera format named here in
// process, finds the embedded preview without decoding the sensor data, and lets the caller cap
// its allocations; libvips would reach raw files only through ImageMagick's external delegates.
#include <libraw/libraw.h>

#include <chrono>
#include <cstring>
#include <memory>

#include "error.hpp"
#include "platform/durable_io.hpp"
#include "util/memory_budget.hpp"

namespace corvel {

namespace {

// Above every camera sensor made (the largest medium-format backs hold about 150 MP).
constexpr uint64_t kMaxRawPixels = 400'000'000;
constexpr unsigned kMaxRawMemoryMb = 2048;
// A picture that takes longer than this is given up at LibRaw's next stage.
constexpr std::chrono::seconds kRawTimeLimit{30};

struct Watch {
  std::chrono::steady_clock::time_point end = std::chrono::steady_clock::now() + kRawTimeLimit;
  unsigned data_errors = 0;
};

int on_progress(void* data, enum LibRaw_progress, int, int) {
  return std::chrono::steady_clock::now() >= static_cast<Watch*>(data)->end ? 1 : 0;
}

// LibRaw writes a data error to standard error unless a handler takes it.
void on_data_error(void* data, const char*, int) {
  ++static_cast<Watch*>(data)->data_errors;
}

// The output position (r, c) of an oriented picture takes the source pixel LibRaw's own writer
// takes for it: the axes swapped when bit 4 is set, then mirrored by bits 2 and 1.
RgbaImage orient(const RgbaImage& src, int flip) {
  if ((flip & 7) == 0) return src;
  const bool swap = (flip & 4) != 0;
  RgbaImage out = src;
  out.width = swap ? src.height : src.width;
  out.height = swap ? src.width : src.height;
  for (uint32_t r = 0; r < out.height; ++r) {
    for (uint32_t c = 0; c < out.width; ++c) {
      uint32_t sr = swap ? c : r, sc = swap ? r : c;
      if (flip & 2) sr = src.height - 1 - sr;
      if (flip & 1) sc = src.width - 1 - sc;
      std::memcpy(&out.pixels[(size_t{r} * out.width + c) * 4], &src.pixels[(size_t{sr} * src.width + sc) * 4], 4);
    }
  }
  return out;
}

// True when fitting the size into the box needs no enlargement.
bool covers(uint32_t width, uint32_t height, uint32_t box_w, uint32_t box_h) {
  const auto [w, h] = fit_inside(width, height, box_w, box_h);
  return w <= width && h <= height;
}

RgbaImage rgb_to_fitted(const uint8_t* rgb, uint32_t width, uint32_t height, uint32_t box_w, uint32_t box_h) {
  RgbaImage full;
  full.width = full.source_width = width;
  full.height = full.source_height = height;
  full.source_channels = 3;
  full.pixels.resize(size_t{width} * height * 4);
  for (size_t i = 0, n = size_t{width} * height; i < n; ++i) {
    std::memcpy(&full.pixels[i * 4], rgb + i * 3, 3);
    full.pixels[i * 4 + 3] = 255;
  }
  const auto [w, h] = fit_inside(width, height, box_w, box_h);
  return resize_area(full, w, h);
}

class RawReader {
 public:
  explicit RawReader(const std::filesystem::path& path) : raw_(std::make_unique<LibRaw>(LIBRAW_OPTIONS_NONE)) {
    // LibRaw opens by name and would wait forever on a FIFO standing at the path.
    auto file = platform::InputFile::open(path);
    if (!file) throw Error("cannot open raw file");
    file_size_ = file->size();
    raw_->imgdata.params.max_raw_memory_mb = kMaxRawMemoryMb;
    raw_->set_progress_handler(on_progress, &watch_);
    raw_->set_dataerror_handler(on_data_error, &watch_);
    check(raw_->open_file(path.c_str()));
    const auto& s = raw_->imgdata.sizes;
    if (s.width == 0 || s.height == 0 || uint64_t{s.raw_width} * s.raw_height > kMaxRawPixels) {
      throw Error("raw picture size out of range");
    }
    // Sensor data that begins past the end is a file cut short.
    const INT64 data_at = raw_->get_internal_data_pointer()->unpacker_data.data_offset;
    if (data_at < 0 || static_cast<uint64_t>(data_at) >= file_size_) throw Error("raw file cut short");
  }

  uint32_t width() const { return swapped() ? raw_->imgdata.sizes.height : raw_->imgdata.sizes.width; }
  uint32_t height() const { return swapped() ? raw_->imgdata.sizes.width : raw_->imgdata.sizes.height; }

  // Reads the whole sensor data, so a damaged file gives nothing even when its preview is intact.
  void unpack() {
    const auto& s = raw_->imgdata.sizes;
    hold_ = image_decode_budget().acquire(uint64_t{s.raw_width} * s.raw_height * 2);
    check(raw_->unpack());
    if (watch_.data_errors > 0 || raw_->error_count() > 0) throw Error("raw sensor data damaged");
  }

  // The embedded preview fitted into the box, when it needs no enlargement (or `any_size`).
  std::optional<RgbaImage> preview(uint32_t box_w, uint32_t box_h, bool any_size) {
    const auto& t = raw_->imgdata.thumbnail;
    const INT64 at = raw_->get_internal_data_pointer()->internal_data.toffset;
    if (t.tlength == 0 || at <= 0 || static_cast<uint64_t>(at) + t.tlength > file_size_) return std::nullopt;
    if (!any_size && t.twidth > 0 && t.theight > 0 && !covers(t.twidth, t.theight, box_w, box_h)) return std::nullopt;
    if (raw_->unpack_thumb() != LIBRAW_SUCCESS || t.thumb == nullptr) return std::nullopt;
    try {
      RgbaImage img;
      if (t.tformat == LIBRAW_THUMBNAIL_JPEG) {
        img = decode_jpeg_buffer_fitted(reinterpret_cast<const uint8_t*>(t.thumb), t.tlength, box_w, box_h);
      } else if (t.tformat == LIBRAW_THUMBNAIL_BITMAP && t.twidth > 0 && t.theight > 0 &&
                 uint64_t{t.twidth} * t.theight * 3 <= t.tlength) {
        img = rgb_to_fitted(reinterpret_cast<const uint8_t*>(t.thumb), t.twidth, t.theight, box_w, box_h);
      } else {
        return std::nullopt;
      }
      if (!any_size && !covers(img.source_width, img.source_height, box_w, box_h)) return std::nullopt;
      return orient(img, raw_->imgdata.sizes.flip);
    } catch (const Error&) {
      return std::nullopt;
    }
  }

  // The sensor data demosaiced into 8-bit sRGB, at half size when that still fills the box.
  RgbaImage develop(uint32_t box_w, uint32_t box_h) {
    auto& p = raw_->imgdata.params;
    const auto& s = raw_->imgdata.sizes;
    p.half_size = covers(s.width / 2, s.height / 2, box_w, box_h) ? 1 : 0;
    p.use_camera_wb = 1;
    p.output_bps = 8;
    p.user_qual = 0;  // bilinear: the picture is reduced afterwards anyway
    const uint64_t pixels = uint64_t{s.width} * s.height / (p.half_size ? 4 : 1);
    const uint64_t total = hold_.bytes() + pixels * (8 + 3 + 4);
    hold_.reset();  // a hold never waits on itself
    hold_ = image_decode_budget().acquire(total);
    check(raw_->dcraw_process());
    int err = 0;
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)> img(raw_->dcraw_make_mem_image(&err),
                                                                                       LibRaw::dcraw_clear_mem);
    if (!img || img->type != LIBRAW_IMAGE_BITMAP || img->colors != 3 || img->bits != 8 || img->width == 0 ||
        img->height == 0 || uint64_t{img->width} * img->height * 3 > img->data_size) {
      throw Error("raw picture could not be developed");
    }
    // LibRaw's writer has already turned the picture the camera's way.
    return rgb_to_fitted(img->data, img->width, img->height, box_w, box_h);
  }

 private:
  bool swapped() const { return (raw_->imgdata.sizes.flip & 4) != 0; }
  void check(int rc) const {
    if (rc != LIBRAW_SUCCESS) throw Error(std::string("raw: ") + LibRaw::strerror(rc));
  }

  std::unique_ptr<LibRaw> raw_;
  Watch watch_;
  uint64_t file_size_ = 0;
  MemoryBudget::Hold hold_;
};

}  // namespace

std::optional<RawPicture> read_raw_picture(const std::filesystem::path& path, uint32_t box_width, uint32_t box_height) {
  try {
    RawReader reader(path);
    reader.unpack();
    RawPicture out;
    out.width = reader.width();
    out.height = reader.height();
    if (auto big = reader.preview(box_width, box_height, false)) {
      out.image = std::move(*big);
      return out;
    }
    try {
      out.image = reader.develop(box_width, box_height);
    } catch (const Error&) {
      // Sensor data LibRaw cannot develop still shows through a smaller preview.
      auto small = reader.preview(box_width, box_height, true);
      if (!small) return std::nullopt;
      out.image = std::move(*small);
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvel
