/*
 * Turns an asset id into things to show: cached JPEG pictures, archive listings, a JSON
 * description and document text. An id is first resolved through the asset and library rows to a
 * file on disk. Pictures then take two steps: a job is built with the database, and
 * finish_thumbnail does the file work from the job alone. Cached files lie under data_dir() by
 * folder, library and asset id, and are written under a temporary name first. Lookups, pictures
 * and listings answer nullopt on failure, while reading document text throws Error with the
 * reason.
 */
#include "preview.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <system_error>

#include "error.hpp"
#include "font_sample.hpp"
#include "formats.hpp"
#include "image.hpp"
#include "jpeg_writer.hpp"
#include "media.hpp"
#include "platform/durable_io.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "raw_image.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"
#include "util/zip.hpp"

namespace corvel {

namespace {

// Follows symlinks, so a dangling link counts as missing. So does a path whose status cannot be
// read, for example one behind a directory without search permission.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return !ec;
}

// Cache names come from the stored id; one that is not a plain name component never reaches a path.
bool safe_cache_name(const std::string& id) {
  // The id becomes a file name once a suffix is added: a slash would lead into another directory,
  // and a NUL would end the path early in system calls.
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string::npos &&
         id.find('\0') == std::string::npos;
}

// Library 3 and file name abc.jpg in "thumbnails" give data_dir()/thumbnails/3/abc.jpg. Nothing is
// checked here, so callers pass the id through safe_cache_name first.
fs::path cache_file(const char* folder, int64_t library_id, const std::string& file_name) {
  return data_dir() / folder / std::to_string(library_id) / file_name;
}

struct LocatedAsset {
  AssetLocation loc;
  fs::path file;
};

// The asset row and its file on disk, when both the row and its library are known.
std::optional<LocatedAsset> locate(Db& db, const std::string& asset_id) {
  auto loc = asset_location(db, asset_id);
  if (!loc) return std::nullopt;
  auto root = library_path(db, loc->library_id);
  if (!root) return std::nullopt;
  fs::path file = fs::path(*root) / text_path(loc->rel_path);
  // Whether the file exists is left to the callers: describe_asset still answers for a missing
  // file, while the picture functions refuse it.
  return LocatedAsset{std::move(*loc), std::move(file)};
}

}  // namespace

// ================================================================ lookups

std::optional<AssetLocation> asset_location(Db& db, const std::string& asset_id) {
  // A std::exception thrown by the database is answered like an unknown id, so callers have one
  // failure case to handle.
  try {
    Stmt s = db.cached("SELECT a.library_id, a.rel_path, a.kind, a.ext FROM asset a WHERE a.id = ?1");
    s.bind(1, asset_id);
    if (!s.step()) return std::nullopt;
    // SQLite does not hold a value to its column's declared type, so each one is checked before it
    // is read. A NULL in one of the four columns also answers none.
    if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT || s.column_type(2) != SQLITE_TEXT ||
        s.column_type(3) != SQLITE_TEXT) {
      return std::nullopt;
    }
    return AssetLocation{s.get_int(0), s.get_text(1), s.get_text(2), s.get_text(3)};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> library_path(Db& db, int64_t library_id) {
  try {
    Stmt s = db.cached("SELECT path FROM library WHERE id = ?1");
    s.bind(1, library_id);
    // An unknown library and one whose path is NULL or not text are answered alike.
    if (!s.step() || s.column_type(0) != SQLITE_TEXT) return std::nullopt;
    return display_text(resolve_stored_path(s.get_text(0)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ================================================================ thumbnails, previews, covers

namespace {

// Both lists are lower-case and among() compares byte for byte, so an extension in capitals
// matches neither.
constexpr std::string_view kThumbnailExts[] = {"jpg", "jpeg", "png", "webp", "gif", "bmp", "tiff", "tif"};
// An image with one of these extensions gets no preview job, see preview_qualifies. svg and ico
// stand only in this list, so being viewable does not by itself make them thumbnail sources.
constexpr std::string_view kWebViewExts[] = {"jpg", "jpeg", "png", "webp", "gif", "bmp", "tiff", "tif", "svg", "ico"};

template <size_t N>
bool among(std::string_view ext, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), ext) != std::end(list);
}

// The image changed after its thumbnail was written.
bool newer_than(const fs::path& image, const fs::path& thumb) {
  // If either time cannot be read the answer is false, so a failed check keeps the cached picture
  // instead of remaking it. Equal times count as fresh too.
  std::error_code ec1, ec2;
  const auto image_time = fs::last_write_time(image, ec1);
  const auto thumb_time = fs::last_write_time(thumb, ec2);
  return !ec1 && !ec2 && image_time > thumb_time;
}

// 8- and 16-bit grey (with or without alpha) stays grey; every other layout becomes RGB.
JpegColor thumbnail_color(const RgbaImage& img) {
  // The choice follows the layout of the source, not the pixels: an RGB picture that happens to
  // look grey is still written as RGB.
  return img.source_channels <= 2 && img.source_bit_depth <= 16 ? JpegColor::grey : JpegColor::rgb;
}

// Writes a cache file under a temporary name, then renames it over `target`, so that a reader
// never sees a torn file.
template <typename Write>
bool write_cache_file(const fs::path& target, Write&& write) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);  // a failure shows in the write below
  // A name of this making's own: two makings of one file at once never write one file.
  static std::atomic<uint64_t> makings{0};
  // The temporary file stays in the target's own directory, because a rename cannot cross file
  // systems.
  fs::path tmp = target;
  // replace_extension swaps what follows the last dot: with process 4711, abc.jpg becomes
  // abc.4711-1.tmp.jpg, and abc.cover.jpg becomes abc.cover.4711-2.tmp.jpg. The process id keeps
  // processes apart and the atomic counter keeps threads apart.
  tmp.replace_extension(std::to_string(::getpid()) + "-" + std::to_string(++makings) + ".tmp.jpg");
  if (!write(tmp)) return false;
  // Replaces an existing target in one step: a reader that has the old file open keeps reading the
  // old picture.
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  return true;
}

// Kinds whose pictures come from their own readers rather than the image decoder.
bool has_own_picture_reader(const std::string& kind) {
  return kind == "raw" || kind == "font";
}

// Call it only for kinds that has_own_picture_reader accepts, since whatever is not "font" is read
// as a raw picture. The box bounds both width and height.
std::optional<RgbaImage> own_picture(const std::string& kind, const fs::path& file, uint32_t box) {
  if (kind == "font") return draw_font_sample(file, box, box);
  auto raw = read_raw_picture(file, box, box);
  if (!raw) return std::nullopt;
  return std::move(raw->image);
}

// JPEG has no alpha: transparent areas show white, as the page shows them, instead of the colour
// values that happen to be stored under them.
void composite_onto_white(RgbaImage& img) {
  uint8_t* p = img.pixels.data();
  // Widened before multiplying, so the pixel count is not computed in a narrower type. The buffer
  // must hold four bytes for each pixel.
  for (size_t i = 0, n = size_t{img.width} * img.height; i < n; ++i, p += 4) {
    const unsigned a = p[3];
    if (a == 255) continue;
    // Blends over white, with 127 added to round to the nearest value. A black channel at alpha
    // 128 gives (0 + 255 * 127 + 127) / 255 = 127; at alpha 0 the stored colour drops out and the
    // result is 255.
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * a + 255 * (255 - a) + 127) / 255);
    p[3] = 255;
  }
}

// Shared by posters and still pictures. The lambda receives the temporary name from
// write_cache_file, and its result decides whether the file is moved into place.
bool write_cached_picture(const RgbaImage& scaled, const fs::path& thumb, int quality) {
  return write_cache_file(thumb, [&](const fs::path& tmp) {
    return write_jpeg_rgba(tmp, scaled.pixels.data(), scaled.width, scaled.height, quality, thumbnail_color(scaled));
  });
}

bool make_poster(const ThumbnailJob& job) {
  const std::optional<RgbaImage> frame = video_poster(job.image, job.box);
  return frame && write_cached_picture(*frame, job.thumb, job.quality);
}

bool make_picture(const ThumbnailJob& job) {
  const uint32_t box = job.box;
  RgbaImage scaled;
  // Only decoding is guarded here: a decoder that throws counts as a picture that cannot be made.
  // What the writing below throws is caught in finish_thumbnail.
  try {
    if (has_own_picture_reader(job.kind)) {
      auto own = own_picture(job.kind, job.image, box);
      if (!own) return false;
      scaled = std::move(*own);
    } else {
      // JPEGs decode at the smallest DCT scale that still covers the thumbnail; rows stream into
      // the area sampler, so the full-size picture is never held.
      scaled = decode_picture_fitted(job.image, job.ext, box, box);
    }
  } catch (const std::exception&) {
    return false;
  }
  // Must come before writing, as the JPEG keeps the colour values and loses the alpha that says
  // how much they count.
  composite_onto_white(scaled);
  return write_cached_picture(scaled, job.thumb, job.quality);
}

// Decides where the thumbnail belongs and how it could be made, without decoding anything. The
// asset's file must exist, even when a cached thumbnail is already there.
std::optional<ThumbnailJob> thumbnail_job_impl(Db& db, const std::string& asset_id) {
  auto asset = locate(db, asset_id);
  if (!asset || !file_exists(asset->file)) return std::nullopt;
  if (!safe_cache_name(asset_id)) return std::nullopt;
  ThumbnailJob job;
  job.thumb = cache_file("thumbnails", asset->loc.library_id, asset_id + ".jpg");
  // A job that is not makeable is still returned, because finish_picture can serve a picture that
  // already lies in the cache.
  job.makeable = (asset->loc.kind == "image" && among(asset->loc.ext, kThumbnailExts)) ||
                 picture_format_for(asset->loc.ext) != nullptr || has_own_picture_reader(asset->loc.kind);
  // The tests above read asset->loc, so the moves have to follow them. From here on the extension
  // is found in job.ext, and kind is moved last because the video test still needs it.
  job.image = std::move(asset->file);
  job.ext = std::move(asset->loc.ext);
  // Setting poster makes finish_picture take a video frame through make_poster instead of calling
  // the image decoder.
  if (asset->loc.kind == "video" && is_probed_video_extension(job.ext)) job.makeable = job.poster = true;
  job.kind = std::move(asset->loc.kind);
  return job;
}

std::optional<std::string> finish_picture(const ThumbnailJob& job) {
  std::error_code ec;
  const bool cached = fs::is_regular_file(job.thumb, ec);  // a folder in its place is no picture
  // A cached picture is served when it is fresh, and also when it is outdated but cannot be
  // remade. Only a makeable job whose source is newer goes on to the steps below.
  if (cached && (!job.makeable || !newer_than(job.image, job.thumb))) return display_text(job.thumb);
  if (!job.makeable) return std::nullopt;
  // A failed remake answers none, even if an outdated picture is still cached. Nothing records the
  // failure, so the next call tries again.
  if (!(job.poster ? make_poster(job) : make_picture(job))) return std::nullopt;
  return display_text(job.thumb);
}

// Only looks a file up and makes nothing. The qualifies test is passed in so that a kind which
// cannot have such a picture is refused before the disk is touched.
std::optional<std::string> cached_image(Db& db, const std::string& asset_id, const char* folder, const char* suffix,
                                        bool (*qualifies)(const AssetLocation&)) {
  auto asset = locate(db, asset_id);
  if (!asset || !qualifies(asset->loc) || !file_exists(asset->file)) return std::nullopt;
  if (!safe_cache_name(asset_id)) return std::nullopt;
  const fs::path p = cache_file(folder, asset->loc.library_id, asset_id + suffix);
  if (!file_exists(p)) return std::nullopt;
  return display_text(p);
}

bool preview_qualifies(const AssetLocation& loc) {
  // An image qualifies only when its extension is outside the web list: jpg gets no preview, while
  // an image stored as heic does.
  if (loc.kind == "image") return !among(loc.ext, kWebViewExts);
  return loc.kind == "pdf" || loc.kind == "psd" || loc.kind == "raw";
}

std::optional<ThumbnailJob> preview_job_impl(Db& db, const std::string& asset_id) {
  auto asset = locate(db, asset_id);
  if (!asset || !preview_qualifies(asset->loc) || !file_exists(asset->file)) return std::nullopt;
  if (!safe_cache_name(asset_id)) return std::nullopt;
  const PictureFormat* format = picture_format_for(asset->loc.ext);
  ThumbnailJob job;
  job.thumb = cache_file("previews", asset->loc.library_id, asset_id + ".jpg");
  // A pdf or psd whose format offers no large preview still yields a job, but that job can only
  // serve a file already lying in "previews".
  job.makeable = (format != nullptr && format->large_preview) || asset->loc.kind == "raw";
  job.box = kPreviewBox;
  job.quality = 85;
  // The moves come last because makeable and the cache path are worked out from asset->loc.
  job.image = std::move(asset->file);
  job.ext = std::move(asset->loc.ext);
  job.kind = std::move(asset->loc.kind);
  return job;
}

bool cover_qualifies(const AssetLocation& loc) {
  return loc.kind == "audio";
}

// The cover the file embeds, written into the cache; none when it embeds none.
std::optional<std::string> extract_cover(Db& db, const std::string& asset_id) {
  auto asset = locate(db, asset_id);
  if (!asset || !cover_qualifies(asset->loc) || !file_exists(asset->file) || !safe_cache_name(asset_id)) {
    return std::nullopt;
  }
  // The bytes are taken as they are embedded and written unchanged, so no decoding or scaling
  // happens on this path.
  const auto jpeg = embedded_cover_jpeg(asset->file);
  if (!jpeg) return std::nullopt;
  const fs::path cover = cache_file("thumbnails", asset->loc.library_id, asset_id + ".cover.jpg");
  const bool written = write_cache_file(cover, [&](const fs::path& tmp) {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(jpeg->data()), static_cast<std::streamsize>(jpeg->size()));
    // The flush pushes buffered bytes out, so a full disk shows here and not after the rename. The
    // stream also tests false if opening or writing had failed before.
    return static_cast<bool>(out.flush());
  });
  return written ? std::optional(display_text(cover)) : std::nullopt;
}

}  // namespace

// The database step of a thumbnail. The job holds what finish_thumbnail needs, so the slow file
// work can run later without the database. Here the catch takes in whatever is thrown, not just
// std::exception.
std::optional<ThumbnailJob> thumbnail_job(Db& db, const std::string& asset_id) {
  try {
    return thumbnail_job_impl(db, asset_id);
  } catch (...) {
    return std::nullopt;
  }
}

// Finishes preview jobs as well: the target path, box and quality in the job carry the whole
// difference between the two.
std::optional<std::string> finish_thumbnail(const ThumbnailJob& job) {
  try {
    return finish_picture(job);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<ThumbnailJob> preview_job(Db& db, const std::string& asset_id) {
  try {
    return preview_job_impl(db, asset_id);
  } catch (...) {
    return std::nullopt;
  }
}

// Runs both steps in one call, for callers that can hold the database during decoding.
std::optional<std::string> thumbnail_path(Db& db, const std::string& asset_id) {
  auto job = thumbnail_job(db, asset_id);
  return job ? finish_thumbnail(*job) : std::nullopt;
}

std::optional<std::string> preview_image_path(Db& db, const std::string& asset_id) {
  auto job = preview_job(db, asset_id);
  return job ? finish_thumbnail(*job) : std::nullopt;
}

std::optional<std::string> cover_path(Db& db, const std::string& asset_id) {
  try {
    // A cached cover is taken first, and the audio file is searched only when there is none. A
    // file without an embedded cover leaves nothing in the cache, so it is searched again on each
    // call.
    if (auto cached = cached_image(db, asset_id, "thumbnails", ".cover.jpg", cover_qualifies)) return cached;
    return extract_cover(db, asset_id);
  } catch (...) {
    return std::nullopt;
  }
}

// ================================================================ archive listings

void ArchiveListing::push(std::string name, uint64_t size, bool is_dir) {
  // Counts entries past the limit too. With three more entries than kArchiveEntryLimit, the list
  // stops at the limit, total is the limit plus 3 and truncated is true.
  ++total;
  if (entries.size() < kArchiveEntryLimit) {
    entries.push_back(ArchiveEntry{std::move(name), size, is_dir});
  } else {
    truncated = true;
  }
}

json archive_listing_json(const ArchiveListing& listing) {
  json entries = json::array();
  for (const auto& e : listing.entries) {
    json o;
    o["is_dir"] = e.is_dir;
    o["name"] = e.name;
    o["size"] = e.size;
    entries.push_back(std::move(o));
  }
  json o;
  o["entries"] = std::move(entries);
  // Sent along with total, so the receiver can tell how many entries were kept without knowing the
  // constant.
  o["limit"] = kArchiveEntryLimit;
  o["total"] = listing.total;
  o["truncated"] = listing.truncated;
  return o;
}

namespace {

// archive_read_free also closes an archive that is still open, so the early returns below need no
// separate close.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<archive, ArchiveCloser>;

// Formats without a charset give the name's bytes, read as the catalogue reads file names.
std::string entry_name(archive_entry* e) {
  // libarchive returns null when it cannot give the name as UTF-8; the raw bytes are tried next,
  // and an entry without either gets an empty name.
  if (const char* u = archive_entry_pathname_utf8(e)) return name_text(u);
  if (const char* p = archive_entry_pathname(e)) return name_text(p);
  return {};
}

uint64_t entry_size(archive_entry* e) {
  // An unknown or negative size becomes 0, so the cast never turns a negative number into a huge
  // one.
  if (!archive_entry_size_is_set(e)) return 0;
  const la_int64_t s = archive_entry_size(e);
  return s > 0 ? static_cast<uint64_t>(s) : 0;
}

// Reads a little-endian number: the bytes 34 12 give 0x1234. It goes from the highest byte down,
// and the cast to unsigned char keeps bytes above 0x7F from being sign-extended. The caller must
// make sure that at + bytes lies within b, and bytes may be at most 8.
uint64_t le(const std::string& b, size_t at, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
  return v;
}

bool read_at(std::ifstream& f, uint64_t offset, size_t n, std::string& out) {
  out.assign(n, '\0');
  // A short read leaves the stream in a failed state, and without this the next seek would fail
  // too, wherever it points.
  f.clear();
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(out.data(), static_cast<std::streamsize>(n));
  return static_cast<size_t>(f.gcount()) == n;
}

// libzip finds an entry's data without checking its local header's signature, so the listing
// reads the central directory's offsets and checks each header itself. Empty when the
// directory cannot be read this way (every entry then counts as intact).
std::vector<bool> local_headers_intact(const fs::path& path, uint64_t count) {
  std::ifstream f(path, std::ios::binary);
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (!f || ec || size < 22) return {};
  // The end record takes 22 bytes and may be followed by a comment whose length is a 16-bit field,
  // so it has to start within the last 65535 + 22 bytes.
  const uint64_t tail_len = std::min<uint64_t>(size, 65535 + 22);
  std::string tail;
  if (!read_at(f, size - tail_len, tail_len, tail)) return {};
  // Takes the last signature in the tail and requires a full 22-byte record from there, so the
  // field reads below stay inside the string.
  const size_t eocd = tail.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos || eocd + 22 > tail.size()) return {};
  uint64_t entries = le(tail, eocd + 10, 2), cd_offset = le(tail, eocd + 16, 4);
  // Saturated fields mean that the real values are in the zip64 record. The 20-byte locator right
  // before the end record holds that record's offset at byte 8; the record itself holds the entry
  // count at byte 32 and the directory offset at byte 48.
  if (entries == 0xFFFF || cd_offset == 0xFFFFFFFF) {
    std::string loc, z64;
    const uint64_t eocd_pos = size - tail_len + eocd;
    if (eocd_pos < 20 || !read_at(f, eocd_pos - 20, 20, loc) || loc.compare(0, 4, "PK\x06\x07") != 0) return {};
    if (!read_at(f, le(loc, 8, 8), 56, z64) || z64.compare(0, 4, "PK\x06\x06") != 0) return {};
    entries = le(z64, 32, 8);
    cd_offset = le(z64, 48, 8);
  }
  // The result is indexed by libzip's entry number, so it is of use only when both sides count the
  // same entries.
  if (entries != count) return {};
  std::vector<uint64_t> offsets;
  uint64_t pos = cd_offset;
  std::string rec, extra;
  for (uint64_t i = 0; i < entries; ++i) {
    // Each directory record has 46 fixed bytes, followed by the name, the extra field and the
    // comment, whose lengths are read from it next.
    if (!read_at(f, pos, 46, rec) || rec.compare(0, 4, "PK\x01\x02") != 0) return {};
    const uint64_t name_len = le(rec, 28, 2), extra_len = le(rec, 30, 2), comment_len = le(rec, 32, 2);
    uint64_t offset = le(rec, 42, 4);
    if (offset == 0xFFFFFFFF) {
      if (!read_at(f, pos + 46 + name_len, extra_len, extra)) return {};
      // The zip64 field holds, in order, only the values whose 32-bit slots are saturated.
      for (size_t e = 0; e + 4 <= extra.size();) {
        const uint64_t id = le(extra, e, 2), len = le(extra, e + 2, 2);
        if (id == 1) {
          size_t at = e + 4;
          // The order is uncompressed size, compressed size, offset. With both sizes saturated the
          // offset starts 16 bytes into the field; with neither, at its beginning.
          if (le(rec, 24, 4) == 0xFFFFFFFF) at += 8;
          if (le(rec, 20, 4) == 0xFFFFFFFF) at += 8;
          if (at + 8 > extra.size()) return {};
          offset = le(extra, at, 8);
          break;
        }
        // Skips the four bytes of id and length and then the data. e grows by at least 4 each
        // time, so a field of length 0 cannot stall the loop.
        e += 4 + len;
      }
    }
    offsets.push_back(offset);
    // A record named a.txt without extra field or comment moves pos on by 46 + 5 = 51 bytes.
    pos += 46 + name_len + extra_len + comment_len;
  }
  std::vector<bool> intact;
  std::string sig;
  // An offset outside the file makes the read fall short, which counts as not intact.
  for (uint64_t off : offsets) intact.push_back(read_at(f, off, 4, sig) && sig == std::string("PK\x03\x04", 4));
  return intact;
}

// The point past which a listing stops working and gives up.
class Deadline {
 public:
  // Uses the steady clock, so setting the system time neither shortens nor extends the budget.
  explicit Deadline(std::chrono::milliseconds budget) : end_(std::chrono::steady_clock::now() + budget) {}
  // The deadline interrupts nothing. Loops ask between steps, so one long library call can run
  // past it.
  bool passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

std::optional<ArchiveListing> list_zip(const fs::path& path, const Deadline& deadline) {
  int err = 0;
  ZipHandle za(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!za) return std::nullopt;
  ArchiveListing listing;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  // A negative count is raised to 0 before the cast, which would otherwise make it enormous.
  const auto intact = local_headers_intact(path, static_cast<uint64_t>(std::max<zip_int64_t>(count, 0)));
  for (zip_int64_t i = 0; i < count; ++i) {
    if (deadline.passed()) return std::nullopt;
    // Entries skipped here or below never reach push, so they are missing from total as well as
    // from the list.
    if (!intact.empty() && !intact[static_cast<size_t>(i)]) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0 || st.name == nullptr) continue;
    // Entries that could not be read are left out: encrypted, an unknown method, a broken local header.
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) continue;
    if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
      continue;
    }
    // ZIP_FL_COMPRESSED opens the stored bytes without decompressing them. The entry is closed at
    // once, since the point is only whether libzip can open it.
    zip_file_t* f = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    if (f == nullptr) continue;
    zip_fclose(f);
    std::string name = decode_utf8_lossy(st.name);
    // A directory is recognised by the separator at the end of its name, and a backslash counts as
    // one too.
    const bool is_dir = !name.empty() && (name.back() == '/' || name.back() == '\\');
    listing.push(std::move(name), (st.valid & ZIP_STAT_SIZE) ? st.size : 0, is_dir);
  }
  return listing;
}

// Decompresses a gzip file (every member, each member's CRC and length checked by zlib) within
// the listing's bounds. Only a further gzip member may follow a member; anything else ends the data.
class GzipReader {
 public:
  // Keeps references to the file, the bounds and the deadline, so all three must outlive the
  // reader.
  GzipReader(platform::InputFile& file, const ListingBounds& bounds, const Deadline& deadline)
      : file_(file), bounds_(bounds), deadline_(deadline), in_(64 * 1024) {}
  ~GzipReader() {
    // inflateEnd may run only after inflateInit2 has succeeded, which is what started_ records.
    if (started_) inflateEnd(&z_);
  }
  // A copy would share zlib's internal state, and both destructors would free it.
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Bytes decompressed into out, 0 at the end of the data, -1 on a read or data error or past a
  // bound (then exceeded() is true).
  ssize_t read(unsigned char* out, size_t n) {
    if (!started_) {
      // 15 is the largest window and 16 asks for the gzip wrapper, so data in plain zlib format is
      // an error.
      if (inflateInit2(&z_, 15 + 16) != Z_OK) return -1;
      started_ = true;
    }
    while (true) {
      if (done_) return 0;
      // Reaching the limit exactly counts as exceeded, because at this point the reader does not
      // know yet whether more data follows.
      if (produced_ >= bounds_.max_decompressed || deadline_.passed()) {
        exceeded_ = true;
        return -1;
      }
      // While output_full_ is set, zlib may still hold finished bytes, so they are drained before
      // more input is read. Otherwise the end of the file could be met first and taken for a
      // cut-off member.
      if (z_.avail_in == 0 && !output_full_) {
        const ssize_t got = file_.read(in_.data(), in_.size());
        if (got < 0) return -1;
        // The file may end only between members. An empty file has not ended a member either, so
        // it answers -1.
        if (got == 0) {
          if (!member_ended_) return -1;  // cut short
          done_ = true;
          return 0;
        }
        consumed_ += static_cast<uint64_t>(got);
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(got);
      }
      if (member_ended_) {
        // There is at least one byte to look at: a member's end clears output_full_, so an empty
        // buffer was refilled above. Zero padding after the last member ends the data here, while
        // a byte 0x1f without a valid header behind it makes inflate fail.
        if (z_.next_in[0] != 0x1f) {
          done_ = true;
          return 0;
        }
        if (inflateReset(&z_) != Z_OK) return -1;
        member_ended_ = false;
      }
      // Keeps produced_ from passing the limit: with 100 bytes left and a 64 KiB buffer, zlib gets
      // room for 100. The test above has ruled out a remainder of 0.
      const size_t room = std::min<uint64_t>(n, bounds_.max_decompressed - produced_);
      z_.next_out = out;
      z_.avail_out = static_cast<uInt>(room);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t made = room - z_.avail_out;
      produced_ += made;
      // A full buffer without the stream's end may mean that more output is waiting; at the end of
      // a member nothing is.
      output_full_ = z_.avail_out == 0 && rc != Z_STREAM_END;
      if (rc == Z_STREAM_END) {
        member_ended_ = true;
        ++members_ended_;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return -1;
      }
      // A round may make nothing, for example while only header bytes have arrived or when a
      // member is empty. It goes round again then, because returning 0 would tell the caller that
      // the data is over.
      if (made > 0) return static_cast<ssize_t>(made);
    }
  }

  bool exceeded() const { return exceeded_; }
  uint64_t produced() const { return produced_; }
  // Compressed bytes read from the file but not yet decompressed count as unread.
  uint64_t unread_input() const { return file_.size() - (consumed_ - z_.avail_in); }
  // Turns false as soon as the first member has ended, whether or not another one follows.
  bool in_first_member() const { return members_ended_ == 0; }

 private:
  platform::InputFile& file_;
  const ListingBounds& bounds_;
  const Deadline& deadline_;
  std::vector<unsigned char> in_;
  // Zeroed, because inflateInit2 reads the allocator and input fields; null allocators select
  // zlib's own.
  z_stream z_{};
  bool started_ = false;
  bool member_ended_ = false;
  bool output_full_ = false;  // zlib may hold output back until it gets room, with no input left
  bool done_ = false;
  bool exceeded_ = false;
  uint64_t produced_ = 0;
  uint64_t consumed_ = 0;
  uint64_t members_ended_ = 0;
};

// tar and tgz: a member that cannot be read ends the walk; what was read is the listing. A walk
// stopped by a bound answers none: its count would pass for the whole archive's.
std::optional<ArchiveListing> list_tar(const fs::path& path, bool gzipped, const ListingBounds& bounds,
                                       const Deadline& deadline) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::nullopt;
  ArchiveListing listing;
  // Declared before the gzip reader and the source, so it is destroyed after them.
  ArchiveHandle a(archive_read_new());
  if (!a) return listing;
  archive_read_support_format_tar(a.get());
  std::optional<GzipReader> gzip;
  struct Source {
    GzipReader* gzip;
    std::vector<unsigned char> buf = std::vector<unsigned char>(64 * 1024);
  } source{nullptr};
  if (gzipped) {
    unsigned char magic[2] = {0, 0};
    // A tgz that does not start with the gzip signature gives an empty listing, not nullopt.
    if (file->pread(magic, 2, 0) != 2 || magic[0] != 0x1f || magic[1] != 0x8b) return listing;
    gzip.emplace(*file, bounds, deadline);
    source.gzip = &*gzip;
    // Decompressed here rather than by the archive reader, so the bounds see every byte.
    const auto read = [](archive* ar, void* data, const void** out) -> la_ssize_t {
      // libarchive reads from the buffer after the callback has returned, until it asks for more.
      // It therefore belongs to source, which lives through the whole walk.
      auto* src = static_cast<Source*>(data);
      *out = src->buf.data();
      const ssize_t n = src->gzip->read(src->buf.data(), src->buf.size());
      if (n < 0) archive_set_error(ar, EIO, "gzip data cannot be read");
      return n;
    };
    // There is no close callback: gzip and source are already gone when the handle frees the
    // archive, and it must not call back into them.
    if (archive_read_open(a.get(), &source, nullptr, read, nullptr) != ARCHIVE_OK) {
      // Opening already reads data, so a bound can be hit here. That answers none, while damaged
      // data leaves the empty listing.
      return gzip->exceeded() ? std::nullopt : std::optional(listing);
    }
  } else if (archive_read_open_fd(a.get(), file->fd(), 64 * 1024) != ARCHIVE_OK) {
    return listing;
  }
  archive_entry* e = nullptr;
  while (true) {
    if (deadline.passed()) return std::nullopt;
    const int r = archive_read_next_header(a.get(), &e);
    // A warning still comes with a usable header. The end of the archive and a read error leave
    // the loop the same way, keeping what was listed.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
    listing.push(entry_name(e), entry_size(e), archive_entry_filetype(e) == AE_IFDIR);
  }
  // To libarchive a bound hit inside the reader looks like any other read error and ends the loop
  // quietly. Only exceeded() tells it apart from damaged data.
  if (gzip && gzip->exceeded()) return std::nullopt;
  return listing;
}

// Past a bound, the trailer's length (the size modulo 2^32 of the last member) is the answer when
// the file is one plain member and no other size is possible: deflate expands a byte at most
// 1032-fold, which bounds what the unread rest can still add.
std::optional<uint64_t> trailer_size(platform::InputFile& file, const GzipReader& gzip) {
  unsigned char head[4], tail[4];
  // 18 bytes are the 10-byte gzip header and the 8-byte trailer. Once the first member has ended,
  // the last four bytes may belong to another member, so they say nothing about the whole.
  if (!gzip.in_first_member() || file.size() < 18 || file.pread(head, 4, 0) != 4 ||
      file.pread(tail, 4, file.size() - 4) != 4) {
    return std::nullopt;
  }
  if ((head[3] & 0x04) != 0) return std::nullopt;  // extra fields mark blocked, many-member files
  // Each byte is widened first, since shifting a byte of 0x80 or more by 24 would overflow an int.
  const uint64_t isize = uint64_t{tail[0]} | uint64_t{tail[1]} << 8 | uint64_t{tail[2]} << 16 | uint64_t{tail[3]} << 24;
  constexpr uint64_t kWrap = uint64_t{1} << 32;
  const uint64_t done = gzip.produced();
  // Gives the smallest size not below done that has the trailer's remainder. With done =
  // 5000000000 and isize = 1000000000 the masked difference is 294967296, so size is 5294967296,
  // which is 1000000000 modulo 2^32.
  const uint64_t size = done + ((isize - done) & (kWrap - 1));
  // With 1000 bytes unread, at most 1001 * 1032 = 1033032 further bytes can come. The added 1
  // leaves slack for input that zlib has only partly used.
  const uint64_t most = done + (gzip.unread_input() + 1) * 1032;
  // Refuses when even the smallest candidate is out of reach, or when the next one, 2^32 bytes
  // further, is within reach too and the answer would be ambiguous.
  if (size > most || size + kWrap <= most) return std::nullopt;
  return size;
}

std::optional<ArchiveListing> list_gz(const fs::path& path, const ListingBounds& bounds, const Deadline& deadline) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::nullopt;
  GzipReader gzip(*file, bounds, deadline);
  std::vector<unsigned char> out(64 * 1024);
  ssize_t n = 0;
  // The output is thrown away, because decompressing serves only to count the bytes and let zlib
  // check them.
  while ((n = gzip.read(out.data(), out.size())) > 0) {
  }
  uint64_t total = gzip.produced();
  // Damaged data leaves exceeded() false and gives no listing. Only a read stopped by a bound may
  // fall back on the trailer.
  if (n < 0) {
    const auto whole = gzip.exceeded() ? trailer_size(*file, gzip) : std::nullopt;
    if (!whole) return std::nullopt;
    total = *whole;
  }
  ArchiveListing listing;
  // A gz holds a single stream, so the listing has one entry named after the file: notes.txt.gz
  // lists notes.txt.
  listing.push(display_text(path.stem()), total, false);
  return listing;
}

// rar and 7z: read in the process; an archive whose members cannot all be listed gives none.
std::optional<ArchiveListing> list_rar_7z(const fs::path& path, const Deadline& deadline) {
  // libarchive turns 7z and RAR Unicode names into the locale's charset.
  const platform::Utf8ThreadLocale utf8;
  ArchiveHandle a(archive_read_new());
  if (!a) return std::nullopt;
  // Only these three formats are enabled, so a file of another kind under one of these extensions
  // fails to open.
  archive_read_support_format_rar(a.get());
  archive_read_support_format_rar5(a.get());
  archive_read_support_format_7zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return std::nullopt;
  ArchiveListing listing;
  archive_entry* e = nullptr;
  while (true) {
    if (deadline.passed()) return std::nullopt;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return std::nullopt;
    listing.push(entry_name(e), entry_size(e), archive_entry_filetype(e) == AE_IFDIR);
  }
  return listing;
}

}  // namespace

// The extension alone picks the reader, and an unknown one answers nullopt, as does a thrown
// std::exception. The time limit holds for all readers, while max_decompressed matters only where
// gzip data is unpacked, in tgz and gz.
std::optional<ArchiveListing> list_archive(const fs::path& path, std::string_view ext, const ListingBounds& bounds) {
  try {
    const Deadline deadline(bounds.max_time);
    // The readers below open by name and would wait forever on a FIFO standing at the path.
    if (!platform::InputFile::open(path)) return std::nullopt;
    if (ext == "zip") return list_zip(path, deadline);
    if (ext == "tar") return list_tar(path, false, bounds, deadline);
    if (ext == "tgz") return list_tar(path, true, bounds, deadline);
    if (ext == "gz") return list_gz(path, bounds, deadline);
    if (ext == "rar" || ext == "7z") return list_rar_7z(path, deadline);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// ================================================================ asset information

namespace {

// Codec, bit rate and, for audio, sample rate and channels; the file's play time where the row has
// none. Nothing is added for a file that cannot be read as media.
void add_media_facts(json& o, const fs::path& file, MediaKind kind) {
  const auto facts = probe_media(file, kind);
  if (!facts) return;
  o["codec"] = facts->codec;
  // A fact that could not be found leaves its key out instead of storing null.
  const auto put = [&](const char* key, const std::optional<int64_t>& v) {
    if (v) o[key] = *v;
  };
  put("bitrate", facts->bitrate_kbps);
  put("sample_rate", facts->sample_rate);
  put("channels", facts->channels);
  // A duration stored in the row wins over the probed one. describe_asset has to set the key
  // before this runs.
  if (o["duration_ms"].is_null() && facts->duration_ms) o["duration_ms"] = *facts->duration_ms;
}

}  // namespace

std::optional<json> describe_asset(Db& db, const std::string& asset_id) {
  auto asset = locate(db, asset_id);
  if (!asset) return std::nullopt;
  json o;
  try {
    Stmt s = db.cached("SELECT name, size, width, height, duration_ms, mtime FROM asset WHERE id = ?1");
    s.bind(1, asset_id);
    if (!s.step()) return std::nullopt;
    // Width, height and duration may be NULL, since not every asset has them. Name, size and mtime
    // must be present with their proper types, or the whole description is refused.
    const auto int_or_null = [&](int col) { return s.is_null(col) || s.column_type(col) == SQLITE_INTEGER; };
    if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_INTEGER || !int_or_null(2) || !int_or_null(3) ||
        !int_or_null(4) || s.column_type(5) != SQLITE_INTEGER) {
      return std::nullopt;
    }
    // These keys are present in each description, as null when the row has no value, unlike the
    // media facts added later.
    const auto opt = [&](int col) { return s.is_null(col) ? json(nullptr) : json(s.get_int(col)); };
    o["asset_id"] = asset_id;
    o["name"] = s.get_text(0);
    o["ext"] = asset->loc.ext;
    o["kind"] = asset->loc.kind;
    o["size"] = s.get_int(1);
    o["width"] = opt(2);
    o["height"] = opt(3);
    o["duration_ms"] = opt(4);
    o["mtime"] = s.get_int(5);
  } catch (const DbError&) {
    return std::nullopt;
  }
  // A missing file does not fail the call: the row's values are returned with "missing" set, and
  // the steps that open the file are skipped. The key is absent when the file is there.
  if (!file_exists(asset->file)) {
    o["missing"] = true;
  } else if (asset->loc.kind == "archive") {
    auto listing = list_archive(asset->file, asset->loc.ext);
    // null tells the receiver that the archive could not be listed, which differs from a listing
    // without entries.
    o["archive"] = listing ? archive_listing_json(*listing) : json(nullptr);
  } else if (asset->loc.kind == "font") {
    auto names = font_names(asset->file);
    o["font"] = names ? json{{"family", names->family}, {"style", names->style}} : json(nullptr);
  } else if (asset->loc.kind == "video" || asset->loc.kind == "audio") {
    add_media_facts(o, asset->file, asset->loc.kind == "video" ? MediaKind::video : MediaKind::audio);
  }
  return o;
}

// ================================================================ document text

namespace {

constexpr std::string_view kPlainTextExts[] = {
    "txt", "md",   "markdown", "csv", "tsv",   "json", "log", "xml",  "yaml", "yml", "toml", "html", "htm",
    "css", "scss", "less",     "js",  "jsx",   "ts",   "tsx", "mjs",  "cjs",  "py",  "rs",   "go",   "java",
    "c",   "cc",   "cpp",      "h",   "hpp",   "cs",   "sh",  "bash", "zsh",  "ini", "conf", "env",  "srt",
    "vtt", "sql",  "php",      "rb",  "swift", "kt",   "kts", "lua",  "dart", "vue"};
// For these doc_text_for throws the fixed word LEGACY_OFFICE, where other refusals carry a
// sentence.
constexpr std::string_view kLegacyOfficeExts[] = {"xls", "ppt", "odt", "odp", "pages", "numbers", "key"};

// An unsigned number with an optional leading "+", as a whole text.
template <typename T>
std::optional<T> parse_unsigned(std::string_view s, int base) {
  // Only one sign is dropped: "+5" gives 5, while "+" and "++5" give none.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  T value = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so the value never wraps. For 32 bits and base 10, 429496729
    // followed by 5 passes and gives 4294967295; followed by 6 the bound drops to 429496728 and
    // the number is refused.
    if (value > (std::numeric_limits<T>::max() - static_cast<T>(d)) / static_cast<T>(base)) return std::nullopt;
    value = value * static_cast<T>(base) + static_cast<T>(d);
  }
  return value;
}

std::string decode_numeric_refs(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t next_semi = 0;  // cached position of the next ";" (npos when none is left)
  bool semi_known = false;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '&' && i + 2 < s.size() && s[i + 1] == '#') {
      // The semicolon's position is kept between references, so a text full of "&#" without any
      // ";" is searched to its end only once. It is looked up again when i has passed it, which
      // also keeps the length below from wrapping.
      if (!semi_known || (next_semi != std::string::npos && next_semi <= i + 1)) {
        next_semi = s.find(';', i + 2);
        semi_known = true;
      }
      if (next_semi != std::string::npos) {
        // For "&#x41;" the body is "x41", read as hexadecimal 0x41 and written as "A"; "&#65;"
        // gives the same through the decimal branch.
        std::string_view body(s.data() + i + 2, next_semi - (i + 2));
        std::optional<uint32_t> cp;
        if (!body.empty() && (body[0] == 'x' || body[0] == 'X'))
          cp = parse_unsigned<uint32_t>(body.substr(1), 16);
        else
          cp = parse_unsigned<uint32_t>(body, 10);
        // Surrogates and values above 0x10FFFF are not characters that UTF-8 can carry, so such a
        // reference stays in the text as written.
        if (cp && *cp <= 0x10FFFF && !(*cp >= 0xD800 && *cp <= 0xDFFF)) {
          append_utf8(out, *cp);
          i = next_semi + 1;
          continue;
        }
      }
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}

uint64_t char_count(std::string_view s) {
  uint64_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted, so a two-byte "é" counts once.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

DocText cut_text(const std::string& text, uint64_t max_chars) {
  const uint64_t count = char_count(text);
  DocText doc;
  // A text of exactly max_chars characters is returned whole and not marked as truncated.
  doc.truncated = max_chars < count;
  if (!doc.truncated) {
    doc.text = text;
    return doc;
  }
  uint64_t seen = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      // Stops at the first byte of the character after the last one kept, so none is split:
      // cutting "aéb" to 2 characters keeps 3 bytes.
      if (seen == max_chars) break;
      ++seen;
    }
  }
  doc.text = text.substr(0, i);
  return doc;
}

using platform::os_error_text;

// Reads only as much of the file as the text preview can use.
std::string read_text_prefix(const fs::path& path) {
  int err = 0;
  auto f = platform::InputFile::open(path, &err);  // never waits on a FIFO
  if (!f) throw Error(os_error_text(err));
  std::string buf(kPlainTextByteLimit, '\0');
  size_t got = 0;
  // One read may deliver less than asked for, so it repeats until the buffer is full or the file
  // ends.
  while (got < buf.size()) {
    const ssize_t n = f->read(buf.data() + got, buf.size() - got);
    if (n < 0) throw Error(os_error_text(errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  // The byte limit can fall inside a character; the lossy decoder deals with the torn end where a
  // strict check would reject the text.
  return decode_utf8_lossy(buf);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out.push_back('\n');
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  return replace_bad_utf8(bytes, Utf8Rule::preview);
}

std::string xml_to_text(std::string_view xml) {
  std::string text;
  text.reserve(xml.size());
  bool in_tag = false;
  // Tags vanish without leaving a space, so callers that need line breaks or tabs put them in
  // beforehand.
  for (char c : xml) {
    if (c == '<')
      in_tag = true;
    else if (c == '>')
      in_tag = false;
    else if (!in_tag)
      text.push_back(c);
  }
  // Entities are decoded only after the tags are gone, because a decoded "<" would otherwise be
  // taken for the start of a tag.
  replace_all(text, "&amp;", "&");
  replace_all(text, "&lt;", "<");
  replace_all(text, "&gt;", ">");
  replace_all(text, "&quot;", "\"");
  replace_all(text, "&apos;", "'");
  replace_all(text, "&#10;", "\n");
  return decode_numeric_refs(text);
}

std::vector<std::string> collect_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // The last piece has no newline, so nl is set to the end of the text and pos then passes it,
  // which ends the loop. Blank lines are dropped: "a \n\n b" gives "a" and "b".
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const auto line = trim_unicode_space(text.substr(pos, nl - pos));
    if (!line.empty()) lines.emplace_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string> zip_entry_names(const fs::path& path) {
  std::vector<std::string> names;
  // zip_open goes by name and would wait on a FIFO, as in list_archive. A file that cannot be
  // opened gives an empty list, not an error.
  if (!platform::InputFile::open(path)) return names;
  int err = 0;
  ZipHandle za(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!za) return names;
  const zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    // The name is copied because libzip owns it only as long as the archive is open.
    if (name != nullptr) names.emplace_back(name);
  }
  return names;
}

std::string read_zip_entry(const fs::path& path, const std::string& entry_name) {
  ZipHandle za = open_zip_or_throw(path);
  const zip_int64_t index = zip_name_locate(za.get(), entry_name.c_str(), ZIP_FL_ENC_GUESS);
  if (index < 0) throw Error("specified file not found in archive");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0) throw_zip_error(zip_get_error(za.get()));
  // Encrypted entries and unknown methods are refused by the same tests that make list_zip leave
  // them out, but here the caller gets the reason.
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    throw Error("No password provided");
  }
  if ((st.valid & ZIP_STAT_COMP_METHOD) && st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    throw Error("Compression method not supported");
  }
  // A tiny archive can claim or inflate to gigabytes; the lock is held while we read.
  const std::string too_large = "文档内容过大，无法预览";
  // Checks the claimed size before memory is set aside for it. The claim may be absent or wrong,
  // so the loop below counts the real bytes against the same limit.
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kZipEntryReadLimit) throw Error(too_large);
  zip_file_t* f = zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0);
  if (f == nullptr) throw_zip_error(zip_get_error(za.get()));
  // Closes the entry when something below throws. Declared after za, it is released before the
  // archive it belongs to.
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> file(f, zip_fclose);
  std::string data;
  data.resize(static_cast<size_t>((st.valid & ZIP_STAT_SIZE) ? st.size : 0));
  size_t got = 0;
  char chunk[64 * 1024];
  while (true) {
    const zip_int64_t n = zip_fread(f, chunk, sizeof chunk);
    if (n < 0) throw_zip_error(zip_file_get_error(f));
    if (n == 0) break;
    if (got + static_cast<uint64_t>(n) > kZipEntryReadLimit) throw Error(too_large);
    // Grows only when the entry delivers more than it claimed; the resize after the loop cuts the
    // surplus when it delivers less.
    if (got + static_cast<size_t>(n) > data.size()) data.resize(got + static_cast<size_t>(n));
    std::memcpy(data.data() + got, chunk, static_cast<size_t>(n));
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  // Strict, unlike plain text files: a bad byte fails the whole entry instead of being replaced.
  if (!is_valid_utf8(data)) throw Error("stream did not contain valid UTF-8");
  return data;
}

std::string docx_text(const fs::path& path) {
  std::string xml = read_zip_entry(path, "word/document.xml");
  // These must run before xml_to_text, which removes the tags; without them neighbouring
  // paragraphs would run together. Empty paragraphs disappear later in collect_lines.
  replace_all(xml, "</w:p>", "\n");
  replace_all(xml, "<w:tab/>", "\t");
  replace_all(xml, "<w:br/>", "\n");
  return join_lines(collect_lines(xml_to_text(xml)));
}

namespace {

// Pieces after each occurrence of `sep`; the text before the first one is dropped.
std::vector<std::string_view> pieces_after(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // Splitting "xAaAb" at "A" gives "a" and "b", and a text without the separator gives nothing.
  // The pieces are views into s, which must outlive them.
  size_t pos = s.find(sep);
  while (pos != std::string_view::npos) {
    const size_t start = pos + sep.size();
    const size_t next = s.find(sep, start);
    out.push_back(s.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    pos = next;
  }
  return out;
}

std::vector<std::string> shared_strings(const fs::path& path) {
  std::vector<std::string> list;
  std::string xml;
  try {
    xml = read_zip_entry(path, "xl/sharedStrings.xml");
  } catch (const Error&) {
    // A workbook need not have shared strings, so an entry that cannot be read gives an empty list
    // instead of failing the sheet.
    return list;
  }
  for (auto piece : pieces_after(xml, "<si")) {
    const size_t end = piece.find("</si>");
    // Empty strings are kept, because cells refer to a string by its position and dropping one
    // would shift all that follow.
    list.emplace_back(trim_unicode_space(xml_to_text(piece.substr(0, end))));
  }
  return list;
}

}  // namespace

std::string spreadsheet_text(const fs::path& path) {
  const auto strings = shared_strings(path);
  // Stands when no entry name matches, and read_zip_entry then reports the missing sheet.
  // Otherwise the first match in archive order is used, and only that sheet is read.
  std::string sheet_name = "xl/worksheets/sheet1.xml";
  for (const auto& n : zip_entry_names(path)) {
    if (n.rfind("xl/worksheets/sheet", 0) == 0) {
      sheet_name = n;
      break;
    }
  }
  const std::string sheet = read_zip_entry(path, sheet_name);
  std::string out;
  std::vector<std::string> row;
  const auto flush_row = [&](bool newline) {
    // A row without any text leaves no line behind.
    if (row.empty()) return;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out.push_back('\t');
      out += row[i];
    }
    if (newline) out.push_back('\n');
    row.clear();
  };
  for (auto piece : pieces_after(sheet, "<c")) {
    const size_t gt = piece.find('>');
    std::string_view head, rest;
    if (gt != std::string_view::npos) {
      // head holds the tag's attributes, where the cell type is found, and rest starts at the
      // cell's content.
      head = piece.substr(0, gt);
      rest = piece.substr(gt + 1);
    } else if (!piece.empty()) {
      rest = piece.substr(read_utf8(piece, 0).len);
    }
    const size_t close = rest.find("</c>");
    const std::string value(trim_unicode_space(xml_to_text(rest.substr(0, close))));
    std::string cell;
    if (head.find("t=\"s\"") != std::string_view::npos) {
      auto idx = parse_unsigned<uint64_t>(value, 10);
      // A cell of type "s" stores an index into the shared strings, so a value of 2 shows
      // strings[2]. An index out of range or not a number leaves the cell empty.
      if (idx && *idx < strings.size()) cell = strings[*idx];
    } else {
      cell = value;
    }
    // Empty cells are not kept, so the tabs separate the filled cells of a row and do not mark
    // columns.
    if (!cell.empty()) row.push_back(std::move(cell));
    // A piece reaches to the start of the next cell, so the row's closing tag lies in the piece of
    // its last cell.
    if (piece.find("</row>") != std::string_view::npos) flush_row(true);
  }
  // Writes cells left over when no closing row tag followed them.
  flush_row(false);
  return std::string(trim_unicode_space(out));
}

std::string pptx_text(const fs::path& path) {
  std::vector<std::string> slides;
  for (auto& n : zip_entry_names(path)) {
    if (n.rfind("ppt/slides/slide", 0) == 0 && n.size() >= 4 && n.compare(n.size() - 4, 4, ".xml") == 0) {
      slides.push_back(std::move(n));
    }
  }
  std::sort(slides.begin(), slides.end());
  std::string out;
  for (size_t i = 0; i < slides.size(); ++i) {
    std::string xml = read_zip_entry(path, slides[i]);
    replace_all(xml, "</a:p>", "\n");
    // The heading is written even for a slide without text, so the page count stays visible. The
    // line break after the last slide is trimmed at the end.
    out += "—— 第 " + std::to_string(i + 1) + " 页 ——\n" + join_lines(collect_lines(xml_to_text(xml))) + "\n";
  }
  return std::string(trim_unicode_space(out));
}

std::string doc_text_json(const DocText& doc) {
  // ordered_json keeps the order of insertion, so "text" comes before "truncated" in the output.
  ordered_json o;
  o["text"] = doc.text;
  o["truncated"] = doc.truncated;
  return dump_compact(o);
}

// Resolves the asset step by step instead of through locate, so an unknown asset, an unknown
// library and a lost file each throw their own message.
DocText doc_text_for(Db& db, const std::string& asset_id, uint64_t max_chars) {
  auto loc = asset_location(db, asset_id);
  if (!loc) throw Error("asset not found");
  auto root = library_path(db, loc->library_id);
  if (!root) throw Error("library not found");
  const fs::path file = fs::path(*root) / text_path(loc->rel_path);
  if (!file_exists(file)) throw Error("文件已丢失");
  const std::string& ext = loc->ext;
  std::string text;
  if (among(ext, kPlainTextExts)) {
    text = read_text_prefix(file);
  } else if (ext == "docx") {
    text = docx_text(file);
  } else if (ext == "xlsx" || ext == "ods") {
    text = spreadsheet_text(file);
  } else if (ext == "pptx") {
    text = pptx_text(file);
  } else if (ext == "doc" || ext == "rtf") {
    throw Error("该格式暂不支持文本预览");
  } else if (among(ext, kLegacyOfficeExts)) {
    throw Error("LEGACY_OFFICE");
  } else {
    throw Error("该类型暂不支持文本预览");
  }
  // The cut comes after extraction, so max_chars counts characters of the readable text and not of
  // the markup.
  return cut_text(text, max_chars);
}

}  // namespace corvel
