#pragma once
// Content served for one asset: cached thumbnails, previews and covers, the information card
// with archive listings, and the text preview of documents.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "util/json.hpp"

namespace corvel {

namespace fs = std::filesystem;

// ---- lookups

struct AssetLocation {
  int64_t library_id = 0;
  std::string rel_path;
  std::string kind;
  std::string ext;
};

// The asset's row; none on no row, any database error or an ill-typed column.
std::optional<AssetLocation> asset_location(Db& db, const std::string& asset_id);
// The library's resolved folder as text; none on no row or any error.
std::optional<std::string> library_path(Db& db, int64_t library_id);

// ---- thumbnails, previews, covers (every failure is none)

inline constexpr uint32_t kThumbnailBox = 512;

std::optional<std::string> thumbnail_path(Db& db, const std::string& asset_id);

// The same in two steps, so that a slow decode never holds the catalogue: the look-up, which needs
// it, and the making, which does not. Several makings may run at once, even for one asset.
struct ThumbnailJob {
  fs::path image;
  std::string ext;
  std::string kind;
  fs::path thumb;  // where the picture is cached
  bool makeable = false;
  uint32_t box = kThumbnailBox;  // the picture fits inside box x box
  int quality = 75;
  bool poster = false;  // made from a frame of a video
};
std::optional<ThumbnailJob> thumbnail_job(Db& db, const std::string& asset_id);
std::optional<std::string> finish_thumbnail(const ThumbnailJob& job);
// Large previews, in the same two steps (finished by finish_thumbnail): made on the first request
// for the formats the web view cannot show and that a decoder reads, else only handed out when one
// lies in the cache.
std::optional<ThumbnailJob> preview_job(Db& db, const std::string& asset_id);
std::optional<std::string> preview_image_path(Db& db, const std::string& asset_id);
std::optional<std::string> cover_path(Db& db, const std::string& asset_id);

// ---- asset information and archive listings

inline constexpr size_t kArchiveEntryLimit = 300;

struct ArchiveEntry {
  std::string name;
  uint64_t size = 0;
  bool is_dir = false;
};

struct ArchiveListing {
  std::vector<ArchiveEntry> entries;
  uint64_t total = 0;
  bool truncated = false;

  // Counts every member; keeps the first 300.
  void push(std::string name, uint64_t size, bool is_dir);
};

json archive_listing_json(const ArchiveListing& listing);

// How much work one listing may do while the catalogue waits on it. Past either bound a gzip file
// answers the size its trailer gives when that can only be the whole size, and every other
// listing answers none, as for an archive that cannot be read.
struct ListingBounds {
  uint64_t max_decompressed = uint64_t{512} << 20;
  std::chrono::milliseconds max_time{3000};
};

// Members of an archive chosen by its lower-case extension; none when it cannot be read.
std::optional<ArchiveListing> list_archive(const fs::path& path, std::string_view ext,
                                           const ListingBounds& bounds = ListingBounds{});

// The information card of one asset; none when the asset or its library is unknown.
std::optional<json> describe_asset(Db& db, const std::string& asset_id);

// ---- document text

inline constexpr uint64_t kDefaultMaxChars = 8000;
inline constexpr size_t kPlainTextByteLimit = 524288;
// Largest zip entry unpacked into memory for a text preview.
inline constexpr uint64_t kZipEntryReadLimit = 64ull << 20;

struct DocText {
  std::string text;
  bool truncated = false;
};

std::string doc_text_json(const DocText& doc);

// The text of one asset cut to `max_chars` characters; throws corvel::Error with the message.
DocText doc_text_for(Db& db, const std::string& asset_id, uint64_t max_chars);

// One zip entry unpacked whole (stored or deflate, CRC checked) as UTF-8; throws corvel::Error.
std::string read_zip_entry(const fs::path& path, const std::string& entry_name);
// Entry names in central-directory order; empty when the file is no readable zip.
std::vector<std::string> zip_entry_names(const fs::path& path);
// Markup removed and character references decoded.
std::string xml_to_text(std::string_view xml);
// Lines trimmed of white space at both ends, empty ones left out.
std::vector<std::string> collect_lines(std::string_view text);
std::string pptx_text(const fs::path& path);
std::string spreadsheet_text(const fs::path& path);
std::string docx_text(const fs::path& path);

// UTF-8 with each maximal invalid subsequence replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace corvel
