/*
 * Turns pictures of the less common formats into RGBA fitted to a box, or reports their size
 * alone. The two functions at the end choose by extension: what the general image decoder knows
 * goes there, and the rest is looked up in a table that pairs a drawing function with a size
 * function. Both functions of a pair go through the same opening code, so a file refused by its
 * checks gives neither a picture nor a size. Drawing reports failure by throwing, while the size
 * functions turn the same exceptions into an empty answer. The larger decodes draw on one shared
 * memory budget, and page renders share a count of those that overran their time.
 */
#include "formats.hpp"

#include <cairo.h>
#include <gio/gio.h>
#include <libheif/heif.h>
#include <librsvg/rsvg.h>
#include <png.h>
#include <poppler.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "error.hpp"
#include "platform/durable_io.hpp"
#include "util/memory_budget.hpp"
#include "util/text.hpp"
#include "util/zip.hpp"

// Which decoder reads what, and why:
// - HEIF/HEIC and AVIF: libheif itself (libvips reads them through the same library, so it would
//   only add a layer). It decodes from memory, so a file cut short is an error, never a read past
//   its end; an embedded thumbnail is used when it covers the wanted size.
// - SVG: librsvg from memory with no base file, so it resolves no reference to another file or
//   to the network (only data: URLs); without the unlimited flag its own limits on elements and
//   references hold. XML entities are never loaded from outside the document.
// - PDF (and Illustrator files, which carry a PDF): poppler's first page drawn through cairo at
//   the size wanted, never at full size; the drawing runs on its own thread with a deadline,
//   since poppler cannot be interrupted.
// - PSD/PSB and ICO: our own readers. libvips reads both only through ImageMagick, which picks
//   its coder from the content (so a renamed file reaches any of its coders) and decodes every
//   layer of a PSD before it gives the merged picture; these readers take the merged picture
//   (the icon's largest image) alone, check every offset against the file's length first, and
//   stream rows into the sampler.
// - Sketch and Figma files: the PNG preview they carry in their zip container, when there is one.

namespace corvel {

namespace fs = std::filesystem;

namespace {

using Dims = std::pair<uint32_t, uint32_t>;

// For a preview the limit applies to its unpacked size, as the zip directory states it, not to the
// container.
constexpr uint64_t kMaxVectorFileBytes = uint64_t{64} << 20;  // SVG and embedded previews
constexpr uint64_t kMaxHeifFileBytes = uint64_t{512} << 20;
// Two sides of at most 2^20 multiply to at most 2^40, so a pixel count in 64 bits cannot wrap, and
// one side still fits an int for the C libraries.
constexpr uint32_t kMaxSide = 1u << 20;
// Bounds the wait for a PDF render and, separately, the row loop of the PSD reader.
constexpr auto kRenderDeadline = std::chrono::seconds(20);

// The sides are tested before the product: && stops at the first failure, so w * h is computed
// only for sides already known to be small enough not to overflow.
bool plausible(uint64_t w, uint64_t h) {
  return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w * h <= kMaxDecodePixels;
}

// Throws with the system's reason when the file cannot be opened, so callers hold an open file or
// do not go on at all.
platform::InputFile open_input(const fs::path& path) {
  int err = 0;
  auto f = platform::InputFile::open(path, &err);  // never a FIFO or a folder
  if (!f) throw Error(std::string("cannot open image: ") + std::strerror(err));
  return std::move(*f);
}

// Compares by subtraction because offset + n could wrap for offsets taken from a damaged file.
// With a size of 16, offset 10 and n 8 fail since 8 > 6. A short read counts as failure too, and
// each caller picks its own message.
bool read_exact(platform::InputFile& f, uint64_t offset, void* buf, size_t n) {
  return offset <= f.size() && n <= f.size() - offset && f.pread(buf, n, offset) == static_cast<ssize_t>(n);
}

std::vector<uint8_t> read_all(const fs::path& path, uint64_t limit) {
  platform::InputFile f = open_input(path);
  // Checked before the buffer is allocated, so an oversized file costs no memory.
  if (f.size() > limit) throw Error("image file too large");
  std::vector<uint8_t> data(f.size());
  // An empty file gives an empty vector without a read; the parsers are left to refuse it.
  if (!data.empty() && !read_exact(f, 0, data.data(), data.size())) throw Error("cannot read image");
  return data;
}

uint32_t be16(const uint8_t* p) {
  return uint32_t{p[0]} << 8 | p[1];
}
// Each high byte is widened to unsigned first: a plain byte would become a signed int, and
// shifting 0x80 or more by 24 would overflow it. The bytes 00 00 01 2C give 300. The caller must
// have four bytes at p.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint32_t le16(const uint8_t* p) {
  return uint32_t{p[1]} << 8 | p[0];
}
uint32_t le32(const uint8_t* p) {
  return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0];
}

// A size reader's answer: none on any failure.
template <typename F>
std::optional<Dims> or_none(F&& read) {
  // Catches std::exception and not just Error, so running out of memory while probing a size also
  // ends as an empty answer.
  try {
    return read();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A full-size RGBA buffer reduced to the box.
RgbaImage reduce(const uint8_t* rgba, uint32_t w, uint32_t h, size_t stride, uint32_t box_w, uint32_t box_h) {
  RowReducer reducer(w, h, box_w, box_h);
  // Steps by stride, not by w * 4, since decoders may pad their rows. Rows go in from top to
  // bottom, exactly h of them, before finish is called.
  for (uint32_t y = 0; y < h; ++y) reducer.push_row(rgba + y * stride);
  return reducer.finish();
}

// ---------------------------------------------------------------- PNG held in memory

struct PngImage {
  uint32_t width = 0, height = 0;
  // RGBA rows without padding, width * 4 bytes each; the callers of reduce rely on that as their
  // stride. Bitmap icons are returned in this form too.
  std::vector<uint8_t> pixels;
};

// Uses libpng's two-step interface: the first call reads the header, then the size is judged and
// the output format set, and the second call decodes. Nothing is allocated for the pixels until
// the size has passed.
PngImage decode_png_memory(const uint8_t* data, size_t size) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&img, data, size) == 0) throw Error(std::string("PNG: ") + img.message);
  if (!plausible(img.width, img.height)) {
    // Leaving between the two libpng calls means freeing its state by hand; when either call
    // fails, libpng has already done so.
    png_image_free(&img);
    throw Error("image too large to decode");
  }
  img.format = PNG_FORMAT_RGBA;
  PngImage out{img.width, img.height, {}};
  // Four bytes a pixel, taken from the budget before the buffer exists. The width is widened first
  // so that the product is made in 64 bits: 1000 x 500 asks for 2,000,000.
  MemoryBudget::Hold hold = image_decode_budget().acquire(uint64_t{img.width} * img.height * 4);
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  // A row stride of 0 means tightly packed rows. No background colour is needed because the RGBA
  // format keeps the alpha.
  if (png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr) == 0) {
    throw Error(std::string("PNG: ") + img.message);
  }
  return out;
}

// Reads the size from the first 24 bytes without decoding: 8 of signature, 4 of chunk length,
// "IHDR", then width and height. The length test comes first so that the comparisons stay inside
// the buffer. The icon reader also uses the answer to tell a PNG entry from a bitmap one.
std::optional<Dims> png_memory_dimensions(const uint8_t* data, size_t size) {
  static const uint8_t kSig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (size < 24 || std::memcmp(data, kSig, 8) != 0 || std::memcmp(data + 12, "IHDR", 4) != 0) return std::nullopt;
  return Dims{be32(data + 16), be32(data + 20)};
}

// ---------------------------------------------------------------- HEIF, HEIC, AVIF (libheif)

struct HeifDocument {
  // The context reads straight from these bytes, so they must neither change nor move while it
  // lives. The destructor's body runs before members are destroyed, so the context is gone before
  // the bytes are.
  std::vector<uint8_t> data;
  heif_context* ctx = nullptr;
  heif_image_handle* primary = nullptr;
  HeifDocument() = default;
  // A copy would hold the same two pointers and release them a second time.
  HeifDocument(const HeifDocument&) = delete;
  HeifDocument& operator=(const HeifDocument&) = delete;
  // The handle goes before the context it came from. Null checks matter because opening may throw
  // halfway, leaving one or both unset.
  ~HeifDocument() {
    if (primary != nullptr) heif_image_handle_release(primary);
    if (ctx != nullptr) heif_context_free(ctx);
  }
};

void heif_check(heif_error err) {
  if (err.code != heif_error_Ok) throw Error(std::string("HEIF: ") + (err.message ? err.message : "bad file"));
}

// Fills the caller's object instead of returning one, as the type can be neither copied nor moved.
// Whatever was opened before a throw is released when that object goes out of scope.
void open_heif(const fs::path& path, HeifDocument& doc) {
  static std::once_flag initialised;
  // Library set-up runs once per process; threads that arrive during the first call wait until it
  // has finished.
  std::call_once(initialised, [] { heif_init(nullptr); });
  doc.data = read_all(path, kMaxHeifFileBytes);
  doc.ctx = heif_context_alloc();
  if (doc.ctx == nullptr) throw Error("HEIF: out of memory");
  // Has to be set before the file is read for the limit to apply while it is parsed.
  heif_context_set_maximum_image_size_limit(doc.ctx, static_cast<int>(kMaxSide));
  heif_check(heif_context_read_from_memory_without_copy(doc.ctx, doc.data.data(), doc.data.size(), nullptr));
  heif_check(heif_context_get_primary_image_handle(doc.ctx, &doc.primary));
  const int w = heif_image_handle_get_width(doc.primary), h = heif_image_handle_get_height(doc.primary);
  // The sign is tested before the casts, since a negative int would turn into a huge unsigned
  // number.
  if (w <= 0 || h <= 0 || !plausible(static_cast<uint64_t>(w), static_cast<uint64_t>(h))) {
    throw Error("HEIF: impossible image size");
  }
}

// These deleters let heif_fitted and covering_thumbnail leave by exception or by an early continue
// without leaking libheif objects.
struct HeifImageCloser {
  void operator()(heif_image* i) const { heif_image_release(i); }
};
struct HeifHandleCloser {
  void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct HeifOptionsCloser {
  void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

// The smallest embedded thumbnail that still covers the fitted size on both sides, when its
// shape is the picture's.
std::unique_ptr<heif_image_handle, HeifHandleCloser> covering_thumbnail(const HeifDocument& doc, Dims target) {
  // Returns null when no thumbnail qualifies, and the caller then decodes the main picture.
  const int n = heif_image_handle_get_number_of_thumbnails(doc.primary);
  if (n <= 0) return nullptr;
  std::vector<heif_item_id> ids(static_cast<size_t>(n));
  heif_image_handle_get_list_of_thumbnail_IDs(doc.primary, ids.data(), n);
  const int64_t pw = heif_image_handle_get_width(doc.primary), ph = heif_image_handle_get_height(doc.primary);
  std::unique_ptr<heif_image_handle, HeifHandleCloser> best;
  for (heif_item_id id : ids) {
    heif_image_handle* t = nullptr;
    if (heif_image_handle_get_thumbnail(doc.primary, id, &t).code != heif_error_Ok) continue;
    // Owned from here on, so a thumbnail that is passed over is released at the end of its turn.
    std::unique_ptr<heif_image_handle, HeifHandleCloser> thumb(t);
    const int64_t tw = heif_image_handle_get_width(t), th = heif_image_handle_get_height(t);
    const bool covers = tw >= target.first && th >= target.second;
    // Compares the two ratios by cross-multiplying, with room for about one pixel of rounding. For
    // a 4000 x 3000 picture, a 320 x 241 thumbnail differs by 4000, which is just allowed; 320 x
    // 242 differs by 8000 and is refused, as is one with bars added around the picture.
    const bool same_shape = std::llabs(tw * ph - th * pw) <= std::max(pw, ph);
    if (!covers || !same_shape) continue;
    // The smallest area wins because it costs least to decode.
    if (!best ||
        tw * th < int64_t{heif_image_handle_get_width(best.get())} * heif_image_handle_get_height(best.get())) {
      best = std::move(thumb);
    }
  }
  return best;
}

RgbaImage heif_fitted(const fs::path& path, uint32_t box_w, uint32_t box_h) {
  HeifDocument doc;
  open_heif(path, doc);
  const uint32_t pw = static_cast<uint32_t>(heif_image_handle_get_width(doc.primary));
  const uint32_t ph = static_cast<uint32_t>(heif_image_handle_get_height(doc.primary));
  // The thumbnail has to cover the fitted size, not the box, so a box of another shape does not
  // rule out a thumbnail that is large enough.
  auto thumb = covering_thumbnail(doc, fit_inside(pw, ph, box_w, box_h));
  // Borrowed from either thumb or doc; both must outlive the decoding.
  heif_image_handle* handle = thumb ? thumb.get() : doc.primary;
  const uint64_t hw = static_cast<uint64_t>(heif_image_handle_get_width(handle));
  const uint64_t hh = static_cast<uint64_t>(heif_image_handle_get_height(handle));
  // The decoded planes (YCbCr) and the RGBA picture made from them.
  MemoryBudget::Hold hold = image_decode_budget().acquire(hw * hh * 6);
  std::unique_ptr<heif_decoding_options, HeifOptionsCloser> options(heif_decoding_options_alloc());
  // Deeper samples are brought down to 8 bits, which the four bytes a pixel used below depend on.
  options->convert_hdr_to_8bit = 1;
  heif_image* raw = nullptr;
  heif_check(heif_decode_image(handle, &raw, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, options.get()));
  std::unique_ptr<heif_image, HeifImageCloser> img(raw);
  // Asked of the decoded image rather than of the handle, because these numbers must describe the
  // buffer about to be read.
  const int w = heif_image_get_width(raw, heif_channel_interleaved);
  const int h = heif_image_get_height(raw, heif_channel_interleaved);
  int stride = 0;
  const uint8_t* plane = heif_image_get_plane_readonly(raw, heif_channel_interleaved, &stride);
  // A row has to hold four bytes for every pixel; a shorter stride would make the rows handed to
  // the reducer overlap.
  if (plane == nullptr || w <= 0 || h <= 0 || stride < w * 4) throw Error("HEIF: no picture");
  RgbaImage out =
      reduce(plane, static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<size_t>(stride), box_w, box_h);
  // The main picture's size and alpha are reported even when a thumbnail was decoded; the reducer
  // saw only the size of what it was fed.
  out.source_width = pw;
  out.source_height = ph;
  out.source_channels = heif_image_handle_has_alpha_channel(doc.primary) ? 4 : 3;
  return out;
}

// Reads and parses the whole file but decodes no pixels.
std::optional<Dims> heif_dimensions(const fs::path& path) {
  return or_none([&]() -> std::optional<Dims> {
    HeifDocument doc;
    open_heif(path, doc);
    return Dims{static_cast<uint32_t>(heif_image_handle_get_width(doc.primary)),
                static_cast<uint32_t>(heif_image_handle_get_height(doc.primary))};
  });
}

// ---------------------------------------------------------------- cairo surfaces

struct SurfaceCloser {
  void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct CairoCloser {
  void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceCloser>;
using Cairo = std::unique_ptr<cairo_t, CairoCloser>;

// The new surface starts fully transparent, which the SVG drawing keeps as its background.
Surface new_surface(uint32_t w, uint32_t h) {
  Surface s(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h)));
  // Cairo returns a surface in an error state rather than null, so the status is the thing to
  // test.
  if (cairo_surface_status(s.get()) != CAIRO_STATUS_SUCCESS) throw Error("cannot make a drawing surface");
  return s;
}

// Cairo's premultiplied native-endian ARGB as straight RGBA.
RgbaImage surface_pixels(cairo_surface_t* s, Dims source) {
  // Pending drawing must be completed before the pixel memory is read directly. The caller sets
  // source_channels, since the surface does not tell whether the format has transparency.
  cairo_surface_flush(s);
  const int w = cairo_image_surface_get_width(s), h = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const uint8_t* data = cairo_image_surface_get_data(s);
  RgbaImage out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.source_width = source.first;
  out.source_height = source.second;
  out.pixels.resize(size_t{out.width} * out.height * 4);
  for (int y = 0; y < h; ++y) {
    // Rows are found by cairo's own stride. Reading whole 32-bit values keeps the shifts below
    // right on either byte order.
    const auto* row = reinterpret_cast<const uint32_t*>(data + static_cast<size_t>(y) * stride);
    uint8_t* o = &out.pixels[static_cast<size_t>(y) * w * 4];
    for (int x = 0; x < w; ++x, o += 4) {
      const uint32_t p = row[x];
      const uint32_t a = p >> 24;
      // Undoes the premultiplying, rounded to nearest: colour 64 at alpha 128 gives (64 * 255 +
      // 64) / 128 = 128. Alpha 0 would divide by zero and becomes black, and the cap covers a
      // colour stored larger than its alpha.
      const auto un = [a](uint32_t c) {
        return static_cast<uint8_t>(a == 0 ? 0 : std::min(255u, (c * 255 + a / 2) / a));
      };
      o[0] = un((p >> 16) & 0xFF);
      o[1] = un((p >> 8) & 0xFF);
      o[2] = un(p & 0xFF);
      o[3] = static_cast<uint8_t>(a);
    }
  }
  return out;
}

// ---------------------------------------------------------------- SVG (librsvg)

struct GObjectCloser {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct GErrorHolder {
  // GLib sets this only on failure and expects it to be null before a call, so one holder may
  // serve several calls as long as the earlier ones succeeded.
  GError* error = nullptr;
  ~GErrorHolder() {
    if (error != nullptr) g_error_free(error);
  }
  // Falls back to a general text when a call failed without filling the error.
  std::string text(const char* what) const { return std::string(what) + ": " + (error ? error->message : "bad file"); }
};

struct SvgDocument {
  // Declared before the handle and therefore destroyed after it.
  std::vector<uint8_t> data;
  std::unique_ptr<RsvgHandle, GObjectCloser> handle;
  Dims size;
};

void open_svg(const fs::path& path, SvgDocument& doc) {
  doc.data = read_all(path, kMaxVectorFileBytes);
  // The stream borrows the bytes: no function to free them is given, so doc.data stays the owner.
  std::unique_ptr<GInputStream, GObjectCloser> in(
      g_memory_input_stream_new_from_data(doc.data.data(), static_cast<gssize>(doc.data.size()), nullptr));
  GErrorHolder err;
  // No base file: every reference but a data: URL is refused.
  doc.handle.reset(rsvg_handle_new_from_stream_sync(in.get(), nullptr, RSVG_HANDLE_FLAGS_NONE, nullptr, &err.error));
  if (!doc.handle) throw Error(err.text("SVG"));
  // Turns physical units into pixels, one inch being 96, and so must come before the size is asked
  // for.
  rsvg_handle_set_dpi(doc.handle.get(), 96.0);
  double w = 0, h = 0;
  // Fails when width and height give no pixel size by themselves, as with percentages. The view
  // box then serves, one unit to a pixel: "0 0 24 24" gives 24 x 24.
  if (!rsvg_handle_get_intrinsic_size_in_pixels(doc.handle.get(), &w, &h)) {
    gboolean has_viewbox = FALSE;
    RsvgRectangle viewbox{};
    rsvg_handle_get_intrinsic_dimensions(doc.handle.get(), nullptr, nullptr, nullptr, nullptr, &has_viewbox, &viewbox);
    if (!has_viewbox) throw Error("SVG: no size and no view box");
    w = viewbox.width;
    h = viewbox.height;
  }
  if (!std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) throw Error("SVG: no size");
  // A drawing smaller than a pixel still counts as one: 0.3 rounds to 0 and is raised to 1.
  const double rw = std::max(1.0, std::round(w)), rh = std::max(1.0, std::round(h));
  // Capped before the cast, because converting a double beyond the integer's range is undefined.
  // The cap of 1e12 is still far above kMaxSide, so such a size is refused all the same.
  if (!plausible(static_cast<uint64_t>(std::min(rw, 1e12)), static_cast<uint64_t>(std::min(rh, 1e12)))) {
    throw Error("SVG: impossible size");
  }
  doc.size = Dims{static_cast<uint32_t>(rw), static_cast<uint32_t>(rh)};
}

// Draws at the fitted size straight away, so no full-size picture is made and nothing needs
// reducing.
RgbaImage svg_fitted(const fs::path& path, uint32_t box_w, uint32_t box_h) {
  SvgDocument doc;
  open_svg(path, doc);
  const auto [tw, th] = fit_inside(doc.size.first, doc.size.second, box_w, box_h);
  Surface surface = new_surface(tw, th);
  Cairo cr(cairo_create(surface.get()));
  // The viewport is the whole surface; librsvg scales the document to it.
  const RsvgRectangle viewport{0, 0, static_cast<double>(tw), static_cast<double>(th)};
  GErrorHolder err;
  if (!rsvg_handle_render_document(doc.handle.get(), cr.get(), &viewport, &err.error)) throw Error(err.text("SVG"));
  RgbaImage out = surface_pixels(surface.get(), doc.size);
  out.source_channels = 4;
  return out;
}

std::optional<Dims> svg_dimensions(const fs::path& path) {
  return or_none([&]() -> std::optional<Dims> {
    SvgDocument doc;
    open_svg(path, doc);
    return doc.size;
  });
}

// ---------------------------------------------------------------- PDF and AI (poppler)

// Runs `work` on a thread of its own and waits for it until the deadline. Past it the caller gets
// an error at once while the work runs on to its end; while two such late renders are still
// running, new ones are refused.
template <typename F>
RgbaImage within_deadline(F work) {
  // Shared by the waiting caller and the worker. The fields are touched under the mutex, and the
  // shared pointer keeps them alive for whichever side finishes last.
  struct State {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false, late = false;
    std::optional<RgbaImage> image;
    // Stays in place when the work fails with an empty message.
    std::string error = "no picture";
  };
  // A static inside a template exists once per type of work; pdf_fitted passes a single lambda
  // type, so PDF renders share one count.
  static std::atomic<int> late_renders{0};
  // Only renders past their deadline are counted; those still within their time do not block a new
  // one.
  if (late_renders.load() >= 2) throw Error("earlier renders still running");
  auto state = std::make_shared<State>();
  // The work is moved into the thread and may outlive the caller, so it must own what it uses and
  // capture nothing by reference.
  std::thread([state, work = std::move(work)]() mutable {
    std::optional<RgbaImage> image;
    std::string error;
    // An exception that escaped the thread's function would end the process. The work runs without
    // the lock, since the caller needs the mutex back to return at the deadline.
    try {
      image = work();
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard lock(state->mutex);
    state->image = std::move(image);
    if (!error.empty()) state->error = error;
    state->done = true;
    // The flag and the count are raised together under this mutex, so the count is lowered exactly
    // when this render was the one that raised it.
    if (state->late) --late_renders;
    state->done_cv.notify_all();
  }).detach();
  std::unique_lock lock(state->mutex);
  // The condition is checked before waiting and again at the deadline, so a render that finished
  // early, or just in time, is not missed and a stray wake-up does no harm.
  if (!state->done_cv.wait_for(lock, kRenderDeadline, [&] { return state->done; })) {
    state->late = true;
    ++late_renders;
    throw Error("render took too long");
  }
  if (!state->image) throw Error(state->error);
  return std::move(*state->image);
}

struct PdfPage {
  // Declared before the page so that the page is released first.
  std::unique_ptr<PopplerDocument, GObjectCloser> doc;
  std::unique_ptr<PopplerPage, GObjectCloser> page;
  double width = 0, height = 0;  // points, the page's rotation applied
  Dims pixels;                   // at 72 dpi
};

void open_pdf(const fs::path& path, PdfPage& pdf) {
  (void)open_input(path);  // a FIFO is never handed to poppler
  GErrorHolder err;
  // GLib makes a URI only from an absolute path, hence the conversion.
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &err.error),
                                                g_free);
  if (!uri) throw Error(err.text("PDF"));
  pdf.doc.reset(poppler_document_new_from_file(uri.get(), nullptr, &err.error));
  if (!pdf.doc) throw Error(err.text("PDF"));
  if (poppler_document_get_n_pages(pdf.doc.get()) < 1) throw Error("PDF: no pages");
  pdf.page.reset(poppler_document_get_page(pdf.doc.get(), 0));
  if (!pdf.page) throw Error("PDF: no first page");
  poppler_page_get_size(pdf.page.get(), &pdf.width, &pdf.height);
  // Bounds both sides before they are rounded and cast, so the results fit 32 bits and are at
  // least 1.
  if (!std::isfinite(pdf.width) || !std::isfinite(pdf.height) || pdf.width < 1 || pdf.height < 1 ||
      pdf.width > kMaxSide || pdf.height > kMaxSide) {
    throw Error("PDF: impossible page size");
  }
  // An A4 page of 595.28 x 841.89 points becomes 595 x 842. These whole numbers are the reported
  // size; drawing scales by the exact ones.
  pdf.pixels = Dims{static_cast<uint32_t>(std::lround(pdf.width)), static_cast<uint32_t>(std::lround(pdf.height))};
  if (!plausible(pdf.pixels.first, pdf.pixels.second)) throw Error("PDF: impossible page size");
}

RgbaImage pdf_fitted(const fs::path& path, uint32_t box_w, uint32_t box_h) {
  // Everything is captured by value because the render may go on after this function has thrown.
  // Opening the document is part of the work too, so a file that is slow to parse falls under the
  // same deadline.
  return within_deadline([path, box_w, box_h] {
    PdfPage pdf;
    open_pdf(path, pdf);
    const auto [tw, th] = fit_inside(pdf.pixels.first, pdf.pixels.second, box_w, box_h);
    // Eight bytes a pixel: four for the cairo surface and four for the RGBA copy made from it. An
    // 800 x 600 result asks for 3,840,000.
    MemoryBudget::Hold hold = image_decode_budget().acquire(uint64_t{tw} * th * 8);
    Surface surface = new_surface(tw, th);
    Cairo cr(cairo_create(surface.get()));
    cairo_set_source_rgb(cr.get(), 1, 1, 1);  // paper is white
    cairo_paint(cr.get());
    // Each axis is scaled by the unrounded page size so that the page reaches the surface's edges:
    // 595.28 points drawn 298 pixels wide scale by about 0.5006.
    cairo_scale(cr.get(), tw / pdf.width, th / pdf.height);
    poppler_page_render(pdf.page.get(), cr.get());
    // The render call returns nothing, so a failure shows only in cairo's status.
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS) throw Error("PDF: drawing failed");
    RgbaImage out = surface_pixels(surface.get(), pdf.pixels);
    // The white ground leaves no transparency to report.
    out.source_channels = 3;
    return out;
  });
}

std::optional<Dims> pdf_dimensions(const fs::path& path) {
  return or_none([&]() -> std::optional<Dims> {
    PdfPage pdf;
    open_pdf(path, pdf);
    return pdf.pixels;
  });
}

// ---------------------------------------------------------------- PSD and PSB (our own reader)

// The merged picture that Photoshop stores after the layers: planar channels, raw or PackBits.
struct PsdLayout {
  uint32_t width = 0, height = 0, depth = 0, mode = 0, channels = 0;
  uint32_t used = 0;  // channels read: colour ones, plus one alpha when the file marks it so
  bool rle = false;
  std::vector<uint8_t> palette;  // indexed colour: 256 red, 256 green, 256 blue
  // Per used channel and row: where its bytes start and how many there are.
  std::vector<uint64_t> offsets;
  // Both vectors are indexed by channel * height + row, the order in which the file stores its
  // rows.
  std::vector<uint32_t> lengths;
};

// Reads a big-endian number of n bytes; n may be at most 8, or the first bytes would be shifted
// out.
uint64_t be_n(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Reads the header and the sections before the picture, and checks that every row lies inside
// the file, so a file cut short gives neither a size nor a picture.
PsdLayout read_psd_layout(platform::InputFile& f) {
  // A fixed header of 26 bytes, in which the height comes before the width.
  uint8_t h[26];
  if (!read_exact(f, 0, h, sizeof h) || std::memcmp(h, "8BPS", 4) != 0) throw Error("PSD: not a Photoshop file");
  const uint32_t version = be16(h + 4);
  if (version != 1 && version != 2) throw Error("PSD: unknown version");
  // Version 2 is the large format: longer sides, an 8-byte length for the layer section and 4-byte
  // packed row lengths.
  const bool big = version == 2;
  PsdLayout L;
  L.channels = be16(h + 12);
  L.height = be32(h + 14);
  L.width = be32(h + 18);
  L.depth = be16(h + 22);
  L.mode = be16(h + 24);
  const uint32_t max_side = big ? 300000 : 30000;
  if (L.channels < 1 || L.channels > 56 || L.width < 1 || L.height < 1 || L.width > max_side || L.height > max_side ||
      !plausible(L.width, L.height)) {
    throw Error("PSD: impossible size");
  }
  if (L.depth != 1 && L.depth != 8 && L.depth != 16) throw Error("PSD: unsupported depth");
  // How many colour channels the mode needs at this depth. Zero marks a combination that is not
  // read and is refused after the switch.
  uint32_t colour = 0;
  switch (L.mode) {
    case 0:
      colour = L.depth == 1 ? 1 : 0;
      break;  // bitmap
    case 1:
    case 8:
      colour = L.depth != 1 ? 1 : 0;
      break;  // grey, duotone (shown as grey)
    case 2:
      colour = L.depth == 8 ? 1 : 0;
      break;  // indexed
    case 3:
      colour = 3;
      break;  // RGB
    case 4:
      colour = 4;
      break;  // CMYK
    default:
      break;
  }
  if (colour == 0 || L.channels < colour) throw Error("PSD: unsupported colour mode");

  uint64_t at = 26;
  uint8_t n[8];
  // Reads a length, checks that the contents fit the file, moves `at` past them and returns where
  // they start, so `at` minus the result is the length. A length of 768 read at 26 returns 30 and
  // leaves `at` at 798. The calls must follow the file's order, and each overwrites n.
  const auto section = [&](int length_bytes) {
    if (!read_exact(f, at, n, static_cast<size_t>(length_bytes))) throw Error("PSD: file cut short");
    const uint64_t len = be_n(n, length_bytes);
    const uint64_t start = at + static_cast<uint64_t>(length_bytes);
    // Compares with what is left of the file, since start + len could wrap with an 8-byte length.
    if (len > f.size() - std::min(f.size(), start)) throw Error("PSD: file cut short");
    at = start + len;
    return start;
  };
  const uint64_t mode_data = section(4);
  if (L.mode == 2) {
    L.palette.resize(768);
    if (at - mode_data < 768 || !read_exact(f, mode_data, L.palette.data(), 768)) throw Error("PSD: no palette");
  }
  // Called only to step over the section.
  section(4);  // image resources
  const uint64_t layers = section(big ? 8 : 4);
  // A negative layer count says the first extra channel is the merged picture's transparency.
  bool merged_alpha = false;
  const int len_bytes = big ? 8 : 4;
  // The layer section opens with a length of its own, and the two-byte layer count follows it. A
  // section too short to hold both leaves the flag false.
  if (at - layers >= static_cast<uint64_t>(len_bytes) + 2 && read_exact(f, layers + len_bytes, n, 2)) {
    // Read as signed: FF FF is -1, meaning one layer and transparency in the merged picture.
    merged_alpha = static_cast<int16_t>(be16(n)) < 0;
  }
  // An RGB file with four channels and a negative count uses 3 + 1 = 4. Further channels are not
  // read, and indexed and 1-bit pictures stay opaque.
  L.used = colour + (merged_alpha && L.channels > colour && L.mode != 2 && L.depth != 1 ? 1 : 0);

  if (!read_exact(f, at, n, 2)) throw Error("PSD: file cut short");
  const uint32_t compression = be16(n);
  at += 2;
  // One-bit rows are rounded up to whole bytes: 10 pixels take 2 bytes, against 20 at 16 bits.
  const uint64_t row_bytes = L.depth == 1 ? (uint64_t{L.width} + 7) / 8 : uint64_t{L.width} * (L.depth / 8);
  const size_t rows = size_t{L.used} * L.height;
  L.offsets.resize(rows);
  L.lengths.resize(rows);
  if (compression == 0) {
    for (size_t r = 0; r < rows; ++r) {
      L.offsets[r] = at + r * row_bytes;
      L.lengths[r] = static_cast<uint32_t>(row_bytes);
    }
    // The rows lie one after another, so testing the end of the last one covers them all.
    if (at + rows * row_bytes > f.size()) throw Error("PSD: file cut short");
  } else if (compression == 1) {
    L.rle = true;
    const int count_bytes = big ? 4 : 2;
    // The table lists every channel in the file, used or not, and the row data starts after all of
    // it. With 4 channels of 100 rows and 2-byte counts it is 800 bytes, of which 600 are read
    // when 3 channels are used.
    const uint64_t table = uint64_t{L.channels} * L.height * count_bytes;
    if (table > f.size() - std::min(f.size(), at)) throw Error("PSD: file cut short");
    std::vector<uint8_t> counts(static_cast<size_t>(rows) * count_bytes);
    if (!read_exact(f, at, counts.data(), counts.size())) throw Error("PSD: file cut short");
    // Row data of every channel follows the whole table, channel after channel.
    uint64_t pos = at + table;
    for (size_t r = 0; r < rows; ++r) {
      const auto len = static_cast<uint32_t>(be_n(&counts[r * count_bytes], count_bytes));
      // PackBits adds about one byte in 128 at worst, so a longer row is damage. The limit also
      // bounds the buffer that psd_fitted sizes from this length.
      if (len > row_bytes * 2 + 2) throw Error("PSD: damaged row");
      L.offsets[r] = pos;
      L.lengths[r] = len;
      pos += len;
    }
    if (pos > f.size()) throw Error("PSD: file cut short");
  } else {
    throw Error("PSD: unsupported compression");
  }
  return L;
}

// PackBits into exactly `out.size()` bytes.
void unpack_bits(const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
  size_t i = 0, o = 0;
  while (o < out.size()) {
    // The input must last until the row is full; bytes left over after that are ignored. Each turn
    // uses at least one input byte, so the loop ends.
    if (i >= n) throw Error("PSD: damaged row");
    const auto c = static_cast<int8_t>(in[i++]);
    // A control byte of 0 to 127 copies that many plus one bytes, -1 to -127 repeats the next byte
    // 1 - c times, and -128 does nothing. FE AA 02 80 00 2A unpacks to AA AA AA 80 00 2A.
    if (c >= 0) {
      const size_t run = static_cast<size_t>(c) + 1;
      if (i + run > n || o + run > out.size()) throw Error("PSD: damaged row");
      std::memcpy(&out[o], in + i, run);
      i += run;
      o += run;
    } else if (c != -128) {
      const size_t run = static_cast<size_t>(1 - c);
      if (i >= n || o + run > out.size()) throw Error("PSD: damaged row");
      std::memset(&out[o], in[i++], run);
      o += run;
    }
  }
}

// Holds one row of each used channel at a time, interleaves them into RGBA and hands that to the
// reducer, so the full picture is not kept in memory. The channels lie far apart in the file,
// hence one read per channel and row.
RgbaImage psd_fitted(const fs::path& path, uint32_t box_w, uint32_t box_h) {
  platform::InputFile f = open_input(path);
  const PsdLayout L = read_psd_layout(f);
  const size_t row_bytes = L.depth == 1 ? (size_t{L.width} + 7) / 8 : size_t{L.width} * (L.depth / 8);
  // Each plane is exactly one unpacked row long; unpack_bits takes that size as its target.
  std::vector<std::vector<uint8_t>> planes(L.used, std::vector<uint8_t>(row_bytes));
  std::vector<uint8_t> packed, rgba(size_t{L.width} * 4);
  RowReducer reducer(L.width, L.height, box_w, box_h);
  const auto deadline = std::chrono::steady_clock::now() + kRenderDeadline;
  const uint32_t step = L.depth / 8;  // 16-bit samples are big-endian: their first byte leads
  for (uint32_t y = 0; y < L.height; ++y) {
    // The clock is read once in 256 rows to keep the check cheap.
    if ((y & 255) == 0 && std::chrono::steady_clock::now() > deadline) throw Error("PSD: decoding took too long");
    for (uint32_t c = 0; c < L.used; ++c) {
      // Must match the order in which read_psd_layout filled offsets and lengths.
      const size_t r = size_t{c} * L.height + y;
      if (L.rle) {
        packed.resize(L.lengths[r]);
        if (!read_exact(f, L.offsets[r], packed.data(), packed.size())) throw Error("PSD: file cut short");
        unpack_bits(packed.data(), packed.size(), planes[c]);
      } else if (!read_exact(f, L.offsets[r], planes[c].data(), row_bytes)) {
        throw Error("PSD: file cut short");
      }
    }
    for (uint32_t x = 0; x < L.width; ++x) {
      uint8_t* o = &rgba[size_t{x} * 4];
      // Step is 1 or 2 here, so a 16-bit sample 0x1234 gives 0x12. For 1-bit pictures it would be
      // 0, and they read their bits directly instead.
      const auto s = [&](uint32_t c) { return planes[c][size_t{x} * step]; };
      if (L.depth == 1) {
        const uint8_t v = (planes[0][x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;  // a set bit is black
        o[0] = o[1] = o[2] = v;
      } else if (L.mode == 2) {
        const uint8_t i = s(0);
        // The palette holds whole planes, not triples: index 5 takes bytes 5, 261 and 517.
        o[0] = L.palette[i];
        o[1] = L.palette[256 + i];
        o[2] = L.palette[512 + i];
      } else if (L.mode == 3) {
        o[0] = s(0);
        o[1] = s(1);
        o[2] = s(2);
      } else if (L.mode == 4) {
        // Stored inverted: 255 is no ink.
        const uint32_t k = s(3);
        // Ink and black multiply, rounded: 200 with k = 255 stays 200, and with k = 128 becomes
        // 100.
        o[0] = static_cast<uint8_t>((s(0) * k + 127) / 255);
        o[1] = static_cast<uint8_t>((s(1) * k + 127) / 255);
        o[2] = static_cast<uint8_t>((s(2) * k + 127) / 255);
      } else {
        o[0] = o[1] = o[2] = s(0);
      }
      // Has to agree with the channel counts in read_psd_layout, because the alpha is the channel
      // right after the colours.
      const uint32_t colour = L.mode == 4 ? 4 : L.mode == 3 ? 3 : 1;
      o[3] = L.used > colour ? s(colour) : 255;
    }
    reducer.push_row(rgba.data());
  }
  RgbaImage out = reducer.finish();
  // Indexed, RGB and CMYK count as 4 and the grey and bitmap modes as 2, whether or not the file
  // marks an alpha channel.
  out.source_channels = L.mode == 3 || L.mode == 4 || L.mode == 2 ? 4 : 2;
  return out;
}

// Runs the full layout check, row table included, but reads no pixel data.
std::optional<Dims> psd_dimensions(const fs::path& path) {
  return or_none([&]() -> std::optional<Dims> {
    platform::InputFile f = open_input(path);
    const PsdLayout L = read_psd_layout(f);
    return Dims{L.width, L.height};
  });
}

// ---------------------------------------------------------------- ICO (our own reader)

struct IcoEntry {
  uint64_t offset = 0, size = 0;
  // Taken from the image data itself, not from the icon's directory.
  uint32_t width = 0, height = 0, bits = 0;
  bool png = false;
};

// Header, palette and colour rows of a bitmap entry (the transparency mask may be missing).
uint64_t dib_bytes(const uint8_t* head, uint32_t w, uint32_t h, uint32_t bits) {
  // The palette length in the header; zero, or more than the depth can index, means a full
  // palette. The caller must have at least 36 readable bytes at head.
  const uint32_t used = le32(head + 32);
  const uint64_t colours = bits <= 8 ? (used != 0 && used <= (1u << bits) ? used : (1u << bits)) : 0;
  // Rows are padded to four bytes. A 16 x 16 image at 4 bits with a 40-byte header needs 40 + 64 +
  // 8 * 16 = 232.
  return uint64_t{le32(head)} + colours * 4 + (uint64_t{w} * bits + 31) / 32 * 4 * h;
}

// The largest image of the icon (the deepest among equals), its data checked to lie in the file.
IcoEntry best_ico_entry(platform::InputFile& f) {
  uint8_t h[6];
  // Type 1 is an icon and 2 a cursor; both have the same directory layout here.
  if (!read_exact(f, 0, h, 6) || le16(h) != 0 || (le16(h + 2) != 1 && le16(h + 2) != 2) || le16(h + 4) == 0) {
    throw Error("ICO: not an icon");
  }
  const uint32_t count = le16(h + 4);
  std::vector<uint8_t> dir(size_t{count} * 16);
  if (!read_exact(f, 6, dir.data(), dir.size())) throw Error("ICO: file cut short");
  std::optional<IcoEntry> best;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* d = &dir[size_t{i} * 16];
    IcoEntry e;
    e.size = le32(d + 8);
    e.offset = le32(d + 12);
    // A bad entry is skipped, so one damaged image does not spoil the icon. Sixteen bytes are
    // enough for the bitmap fields read before the test for a full 40-byte header.
    if (e.size < 16 || e.offset > f.size() || e.size > f.size() - e.offset) continue;
    uint8_t head[40];
    if (!read_exact(f, e.offset, head, std::min<uint64_t>(sizeof head, e.size))) continue;
    if (auto dims = png_memory_dimensions(head, std::min<uint64_t>(sizeof head, e.size))) {
      e.png = true;
      std::tie(e.width, e.height) = *dims;
      // Lets a PNG win a tie in area against a bitmap of lower depth.
      e.bits = 32;
    } else {
      if (le32(head) < 40) continue;
      const auto w = static_cast<int32_t>(le32(head + 4)), hh = static_cast<int32_t>(le32(head + 8));
      // The stored height counts the colour rows and the mask together, so a 32 x 32 icon says 64.
      // A value of 1 would halve to zero.
      if (w <= 0 || hh <= 1 || w > 1024 || hh > 2048) continue;
      e.width = static_cast<uint32_t>(w);
      e.height = static_cast<uint32_t>(hh) / 2;
      e.bits = le16(head + 14);
      // The 40-byte test must come first, because dib_bytes reads a field near the end of that
      // header.
      if (e.size < 40 || dib_bytes(head, e.width, e.height, e.bits) > e.size) continue;
    }
    if (!plausible(e.width, e.height)) continue;
    const auto area = [](const IcoEntry& x) { return uint64_t{x.width} * x.height; };
    // On a tie in both area and depth the earlier entry stays.
    if (!best || area(e) > area(*best) || (area(e) == area(*best) && e.bits > best->bits)) best = e;
  }
  if (!best) throw Error("ICO: no readable image");
  return *best;
}

// A device-independent bitmap without its file header: rows bottom-up, then the 1-bit mask.
PngImage decode_dib(const std::vector<uint8_t>& d) {
  // Expects an entry that best_ico_entry accepted: the range of width and height is checked there
  // and not repeated here.
  if (d.size() < 40 || le32(d.data()) < 40 || le32(d.data()) > d.size()) throw Error("ICO: damaged bitmap header");
  const uint32_t header = le32(d.data());
  const uint32_t w = le32(d.data() + 4), h = le32(d.data() + 8) / 2, bits = le16(d.data() + 14);
  const uint32_t compression = le32(d.data() + 16), used = le32(d.data() + 32);
  if (compression != 0) throw Error("ICO: compressed bitmap");
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) throw Error("ICO: unsupported depth");
  // Guarantees that the header, palette and colour rows lie inside the buffer, which the row
  // pointers below depend on.
  if (dib_bytes(d.data(), w, h, bits) > d.size()) throw Error("ICO: file cut short");
  // The same rule as in dib_bytes; the two must stay equal, or the rows would be looked for in the
  // wrong place.
  const uint64_t colours = bits <= 8 ? (used != 0 && used <= (1u << bits) ? used : (1u << bits)) : 0;
  const uint64_t xor_row = (uint64_t{w} * bits + 31) / 32 * 4, and_row = (uint64_t{w} + 31) / 32 * 4;
  const uint64_t pixels_at = header + colours * 4;
  // The mask has one bit a pixel, padded to four bytes: 48 pixels take 8 bytes a row. It is used
  // only if it is there in full.
  const bool has_mask = pixels_at + (xor_row + and_row) * h <= d.size();
  PngImage out{w, h, std::vector<uint8_t>(size_t{w} * h * 4)};
  bool any_alpha = false;
  for (uint32_t y = 0; y < h; ++y) {
    // The first output row is the last one stored.
    const uint8_t* row = &d[pixels_at + (h - 1 - y) * xor_row];
    uint8_t* o = &out.pixels[size_t{y} * w * 4];
    for (uint32_t x = 0; x < w; ++x, o += 4) {
      const uint8_t* c = nullptr;
      uint8_t alpha = 255;
      if (bits <= 8) {
        const uint32_t per = 8 / bits;
        // The leftmost pixel sits in the highest bits. At 4 bits, x = 0 shifts by 4 and x = 1 by
        // 0.
        const uint32_t index = (row[x / per] >> ((per - 1 - x % per) * bits)) & ((1u << bits) - 1);
        // A palette may be shorter than the depth allows, so an index can point past its end into
        // the pixel data.
        if (index >= colours) throw Error("ICO: colour out of the palette");
        c = &d[header + index * 4];
      } else {
        c = row + size_t{x} * (bits / 8);
        if (bits == 32) alpha = c[3];
      }
      // Palette entries and pixels are both stored blue first.
      o[0] = c[2];
      o[1] = c[1];
      o[2] = c[0];
      o[3] = alpha;
      any_alpha = any_alpha || (bits == 32 && alpha != 0);
    }
  }
  // Without alpha bytes (or with all of them clear, as old editors wrote) the mask decides.
  if (!any_alpha && has_mask) {
    for (uint32_t y = 0; y < h; ++y) {
      // The mask comes right after the colour rows and is bottom-up as well.
      const uint8_t* mask = &d[pixels_at + xor_row * h + (h - 1 - y) * and_row];
      for (uint32_t x = 0; x < w; ++x) {
        // A set bit means transparent.
        out.pixels[(size_t{y} * w + x) * 4 + 3] = (mask[x / 8] >> (7 - x % 8)) & 1 ? 0 : 255;
      }
    }
  }
  return out;
}

RgbaImage ico_fitted(const fs::path& path, uint32_t box_w, uint32_t box_h) {
  platform::InputFile f = open_input(path);
  const IcoEntry e = best_ico_entry(f);
  std::vector<uint8_t> data(e.size);
  if (!read_exact(f, e.offset, data.data(), data.size())) throw Error("ICO: file cut short");
  // Both kinds of entry come out as the same packed RGBA, so the reduction below need not know
  // which it was.
  const PngImage img = e.png ? decode_png_memory(data.data(), data.size()) : decode_dib(data);
  RgbaImage out = reduce(img.pixels.data(), img.width, img.height, size_t{img.width} * 4, box_w, box_h);
  out.source_channels = 4;
  return out;
}

std::optional<Dims> ico_dimensions(const fs::path& path) {
  return or_none([&]() -> std::optional<Dims> {
    platform::InputFile f = open_input(path);
    const IcoEntry e = best_ico_entry(f);
    return Dims{e.width, e.height};
  });
}

// ---------------------------------------------------------------- Sketch and Figma previews

std::vector<uint8_t> embedded_preview(const fs::path& path) {
  (void)open_input(path);
  ZipHandle zip = open_zip_or_throw(path);
  // The first name that exists is used; if that entry turns out unreadable the function throws
  // without trying the other.
  for (const char* name : {"previews/preview.png", "thumbnail.png"}) {
    const zip_int64_t index = zip_name_locate(zip.get(), name, 0);
    if (index < 0) continue;
    zip_stat_t st;
    // The size field means something only when its valid flag is set. Limiting it here also bounds
    // the buffer allocated below.
    if (zip_stat_index(zip.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0 ||
        st.size > kMaxVectorFileBytes) {
      throw Error("preview too large");
    }
    // Declared after the archive, so the entry is closed before it.
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> entry(
        zip_fopen_index(zip.get(), static_cast<zip_uint64_t>(index), 0), zip_fclose);
    if (!entry) throw Error("preview unreadable");
    std::vector<uint8_t> data(st.size);
    // The whole entry is read, so libzip checks its CRC.
    if (zip_fread(entry.get(), data.data(), data.size()) != static_cast<zip_int64_t>(data.size())) {
      throw Error("preview unreadable");
    }
    uint8_t extra;
    // At the end of the entry one more read must give 0. A 1 would mean more data than the
    // directory stated, and a negative result is a read error.
    if (zip_fread(entry.get(), &extra, 1) != 0) throw Error("preview unreadable");
    return data;
  }
  throw Error("no preview in the file");
}

RgbaImage design_preview_fitted(const fs::path& path, uint32_t box_w, uint32_t box_h) {
  const std::vector<uint8_t> data = embedded_preview(path);
  const PngImage img = decode_png_memory(data.data(), data.size());
  RgbaImage out = reduce(img.pixels.data(), img.width, img.height, size_t{img.width} * 4, box_w, box_h);
  out.source_channels = 4;
  return out;
}

// Gives the size of the preview picture, taken from its PNG header without decoding it.
std::optional<Dims> design_preview_dimensions(const fs::path& path) {
  return or_none([&]() -> std::optional<Dims> {
    const std::vector<uint8_t> data = embedded_preview(path);
    return png_memory_dimensions(data.data(), data.size());
  });
}

// ---------------------------------------------------------------- the table

constexpr PictureFormat kPictureFormats[] = {
    {"heic", heif_fitted, heif_dimensions, true},
    {"heif", heif_fitted, heif_dimensions, true},
    {"avif", heif_fitted, heif_dimensions, true},
    {"svg", svg_fitted, svg_dimensions, false},
    {"ico", ico_fitted, ico_dimensions, false},
    {"psd", psd_fitted, psd_dimensions, true},
    {"psb", psd_fitted, psd_dimensions, true},
    {"ai", pdf_fitted, pdf_dimensions, true},
    {"pdf", pdf_fitted, pdf_dimensions, true},
    {"fig", design_preview_fitted, design_preview_dimensions, false},
    {"sketch", design_preview_fitted, design_preview_dimensions, false},
};

}  // namespace

// Compares exactly, so callers pass lower case. The pointer refers to a constant table and stays
// valid; null means the extension is not listed.
const PictureFormat* picture_format_for(std::string_view ext) {
  for (const PictureFormat& f : kPictureFormats) {
    if (f.ext == ext) return &f;
  }
  return nullptr;
}

RgbaImage decode_picture_fitted(const fs::path& path, std::string_view ext, uint32_t box_width, uint32_t box_height,
                                Reduction reduction) {
  // An extension in neither list also falls through to the general decoder, which then decides
  // what to do with it. The table's readers take no reduction argument, so that choice affects
  // only the general path.
  if (!is_decodable_image_extension(ext)) {
    if (const PictureFormat* other = picture_format_for(ascii_lower(ext))) {
      try {
        return other->fitted(path, box_width, box_height);
      } catch (const Error&) {
        // Errors with a text of their own pass unchanged; other standard exceptions, such as a
        // failed allocation, are turned into Error so that callers have one type to handle.
        throw;
      } catch (const std::exception&) {
        throw Error("image too large to decode");
      }
    }
  }
  return decode_image_fitted(path, ext, box_width, box_height, reduction);
}

// For the formats in the table, a file that cannot be opened or read gives an empty answer, not an
// exception.
std::optional<Dims> picture_dimensions(const fs::path& path, std::string_view ext) {
  if (is_decodable_image_extension(ext)) return image_dimensions(path, ext);
  const PictureFormat* other = picture_format_for(ascii_lower(ext));
  if (other == nullptr) return std::nullopt;
  try {
    if (!platform::InputFile::open(path)) return std::nullopt;  // a FIFO is never waited on
    return other->dimensions(path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace corvel
