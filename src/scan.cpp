#include "scan.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <future>
#include <optional>
#include <unordered_map>

#include "colors.hpp"
#include "events.hpp"
#include "formats.hpp"
#include "media.hpp"
#include "platform/fsmeta.hpp"
#include "platform/parallel.hpp"
#include "raw_image.hpp"
#include "util/json.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace corvel {

namespace fs = std::filesystem;

// ================================================================ ids and kinds

std::string asset_id_for(int64_t library_id, std::string_view rel_path) {
  std::string text = std::to_string(library_id);
  text.push_back('|');
  text.append(rel_path);
  // Fetched once: a fetch per digest takes a lock that every scanning thread would wait on.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, sha256 != nullptr ? sha256 : EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string id(24, '0');
  for (size_t i = 0; i < 12; ++i) {
    id[2 * i] = hex[digest[i] >> 4];
    id[2 * i + 1] = hex[digest[i] & 15];
  }
  return id;
}

namespace {

// One line per kind: its extensions, separated by blanks.
constexpr std::pair<const char*, std::string_view> kKindExtensions[] = {
    {"image", "avif bmp gif heic heif ico jpeg jpg png svg tif tiff webp"},
    {"video", "avi flv m4v mkv mov mp4 webm wmv"},
    {"audio", "aac aiff flac m4a mp3 ogg opus wav"},
    {"doc",
     "csv doc docx htm html json key log markdown md numbers odp ods odt pages ppt pptx rtf toml tsv txt xls xlsx "
     "xml yaml yml"},
    {"pdf", "pdf"},
    {"psd", "ai fig psb psd sketch"},
    {"raw", "arw cr2 cr3 dng nef orf raf raw rw2"},
    {"font", "otf ttf woff woff2"},
    {"archive", "7z bz2 gz rar tar tgz xz zip zst"},
    {"code",
     "bash c cc cjs conf cpp cs css dart env go h hpp ini java js jsx kt kts less lua mjs php py rb rs scss sh sql "
     "srt swift ts tsx vtt vue zsh"},
};

const std::unordered_map<std::string_view, const char*>& kind_table() {
  static const auto table = [] {
    std::unordered_map<std::string_view, const char*> t;
    for (const auto& [kind, line] : kKindExtensions) {
      size_t pos = 0;
      while (pos < line.size()) {
        size_t end = line.find(' ', pos);
        if (end == std::string_view::npos) end = line.size();
        t.emplace(line.substr(pos, end - pos), kind);
        pos = end + 1;
      }
    }
    return t;
  }();
  return table;
}

}  // namespace

std::string_view extension_of(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

const char* kind_for_extension(std::string_view ext) {
  if (ext.empty() || ext.size() > 8) return "other";
  const auto& table = kind_table();
  auto it = table.find(ext);
  return it == table.end() ? "other" : it->second;
}

std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  // The root directory follows the root name (a drive or network prefix) where there is one.
  const size_t root_position = path.has_root_name() ? 1 : 0;
  for (const fs::path& part : path) {
    const bool root = path.has_root_directory() && out.size() == root_position && part == "/";
    out.push_back(root ? std::string("\\") : path_text(part));  // names, "." and ".." as written
  }
  return out;
}

// ================================================================ the scan

namespace {

struct ScannedFile {
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<int64_t> duration_ms;
  std::string rel_path;
  std::string name;
  std::string ext;
  std::optional<std::string> color;
  std::optional<std::string> color_family;
  const char* kind = "other";
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t ctime = 0;
};

// The stored rows of one library, packed: every text in one buffer and the rows found through
// open-addressing tables of rel_path hashes, so that loading a large library allocates a few
// blocks rather than several per row. The tables are built once every row is in, one table per
// range of hashes, each small enough to stay in a core's cache and built on a core of its own.
class StoredRows {
 public:
  struct Text {
    size_t offset = 0;
    uint32_t size = 0;
    bool set = false;
  };
  struct Row {
    Text rel_path, kind, color, color_family;
    int64_t size = 0;
    int64_t mtime = 0;
    int64_t width = 0, height = 0, duration_ms = 0;
    bool has_width = false, has_height = false, has_duration = false;
    bool missing = false;
    bool replaced = false;  // a later row has the same rel_path
    bool seen = false;      // the walk found a file at this rel_path
  };
  static constexpr size_t npos = static_cast<size_t>(-1);

  void reserve(size_t rows) { rows_.reserve(rows); }
  Text add_text(std::string_view text) {
    Text t{texts_.size(), static_cast<uint32_t>(text.size()), true};
    texts_.append(text);
    return t;
  }
  Row& add() { return rows_.emplace_back(); }

  // Makes the rows findable; of rows with the same rel_path the last one counts.
  void index() {
    std::vector<uint64_t> hashes(rows_.size());
    constexpr size_t kChunk = 4096;
    platform::parallel_for((rows_.size() + kChunk - 1) / kChunk, [&](size_t c) {
      const size_t end = std::min(rows_.size(), (c + 1) * kChunk);
      for (size_t i = c * kChunk; i < end; ++i) hashes[i] = hash(text(rows_[i].rel_path));
    });
    size_t cap = 16;
    while (cap < rows_.size() * 2 / kTables) cap *= 2;
    platform::parallel_for(kTables, [&](size_t t) {
      std::vector<uint64_t>& slots = tables_[t];
      slots.assign(cap, 0);
      for (size_t r = 0; r < rows_.size(); ++r) {
        const uint64_t h = hashes[r];
        if (table_of(h) != t) continue;
        for (size_t i = h & (cap - 1);; i = (i + 1) & (cap - 1)) {
          if (slots[i] == 0) {
            slots[i] = (h & ~kIndexMask) | (r + 1);
            break;
          }
          const size_t at = (slots[i] & kIndexMask) - 1;
          if ((slots[i] & ~kIndexMask) == (h & ~kIndexMask) && text(rows_[at].rel_path) == text(rows_[r].rel_path)) {
            rows_[at].replaced = true;
            slots[i] = (h & ~kIndexMask) | (r + 1);
            break;
          }
        }
      }
    });
  }

  size_t find(std::string_view path) const {
    const uint64_t h = hash(path);
    const std::vector<uint64_t>& slots = tables_[table_of(h)];
    if (slots.empty()) return npos;
    for (size_t i = h & (slots.size() - 1);; i = (i + 1) & (slots.size() - 1)) {
      if (slots[i] == 0) return npos;
      const size_t at = (slots[i] & kIndexMask) - 1;
      if ((slots[i] & ~kIndexMask) == (h & ~kIndexMask) && text(rows_[at].rel_path) == path) return at;
    }
  }

  std::string_view text(const Text& t) const { return {texts_.data() + t.offset, t.size}; }
  std::optional<std::string> opt_text(const Text& t) const {
    return t.set ? std::optional<std::string>(text(t)) : std::nullopt;
  }
  // Every row, those replaced by a later one included.
  std::vector<Row>& rows() { return rows_; }
  const std::vector<Row>& rows() const { return rows_; }

 private:
  static constexpr size_t kTables = 16;
  // A slot holds its row's index plus one in the low bits and the top bits of the hash above them.
  static constexpr uint64_t kIndexMask = (uint64_t{1} << 40) - 1;

  static uint64_t hash(std::string_view text) { return std::hash<std::string_view>()(text); }
  static size_t table_of(uint64_t h) { return static_cast<size_t>(h >> 60); }

  std::string texts_;
  std::vector<Row> rows_;
  std::vector<uint64_t> tables_[kTables];
};

struct MoveKey {
  int64_t size;
  int64_t mtime;
  std::string_view kind;
  bool operator==(const MoveKey&) const = default;
};

struct MoveKeyHash {
  size_t operator()(const MoveKey& k) const {
    size_t h = std::hash<int64_t>()(k.size);
    h = h * 1000003u ^ std::hash<int64_t>()(k.mtime);
    return h * 1000003u ^ std::hash<std::string_view>()(k.kind);
  }
};

// One group of gone rows or new files under a key; only a group of exactly one counts.
struct MoveGroup {
  size_t count = 0;
  std::string_view gone_rel_path;
  size_t new_position = 0;
};

struct Move {
  std::string old_id;
  std::string old_rel_path;
  size_t new_position;
};

// The catalogue's text of a raw name, one text per name.
std::string text_of(std::string_view raw) {
  return name_text(raw);
}

fs::path library_folder(Db& db, int64_t library_id) {
  std::string stored;
  try {
    Stmt s = db.cached("SELECT path FROM library WHERE id = ?1");
    s.bind(1, library_id);
    require_row(s);
    if (s.column_type(0) != SQLITE_TEXT) throw DbError("Invalid column type at index 0, name \"path\"");
    stored = s.get_text(0);
  } catch (const DbError& e) {
    throw Error(std::string("library not found: ") + e.what());
  }
  fs::path root = resolve_stored_path(stored);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw Error("素材文件夹不存在或不可访问: " + display_text(root));
  return root;
}

StoredRows load_stored_rows(Db& db, int64_t library_id) {
  StoredRows rows;
  rows.reserve(static_cast<size_t>(db.query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1", library_id)));
  Stmt s = db.prepare(
      "SELECT rel_path, size, mtime, width, height, duration_ms, color, color_family, missing, kind FROM asset "
      "WHERE library_id = ?1");
  s.bind(1, library_id);
  while (next_row(s)) {
    // Each column's type is asked once: the checks and the reads below go by it.
    int type[10];
    for (int col = 0; col < 10; ++col) type[col] = s.column_type(col);
    const auto is_int = [&](int col) { return type[col] == SQLITE_INTEGER; };
    const auto is_opt = [&](int col, int t) { return type[col] == SQLITE_NULL || type[col] == t; };
    if (type[0] != SQLITE_TEXT || !is_int(1) || !is_int(2) || !is_opt(3, SQLITE_INTEGER) ||
        !is_opt(4, SQLITE_INTEGER) || !is_opt(5, SQLITE_INTEGER) || !is_opt(6, SQLITE_TEXT) ||
        !is_opt(7, SQLITE_TEXT) || !is_int(8) || type[9] != SQLITE_TEXT) {
      continue;
    }
    const auto opt_text = [&](int col) {
      return type[col] == SQLITE_NULL ? StoredRows::Text{} : rows.add_text(s.get_text_view(col));
    };
    StoredRows::Row& st = rows.add();
    st.size = s.get_int(1);
    st.mtime = s.get_int(2);
    st.has_width = is_int(3);
    st.width = st.has_width ? s.get_int(3) : 0;
    st.has_height = is_int(4);
    st.height = st.has_height ? s.get_int(4) : 0;
    st.has_duration = is_int(5);
    st.duration_ms = st.has_duration ? s.get_int(5) : 0;
    st.color = opt_text(6);
    st.color_family = opt_text(7);
    st.missing = s.get_int(8) != 0;
    st.kind = rows.add_text(s.get_text_view(9));
    st.rel_path = rows.add_text(s.get_text_view(0));
  }
  rows.index();
  return rows;
}

std::vector<ScannedFile> walk_library(const fs::path& root) {
  const auto skip = [](std::string_view name) { return !name.empty() && name[0] == '.' && is_valid_utf8(name); };
  const std::optional<platform::WalkListing> listing = platform::list_regular_files(root, skip);
  // A folder that cannot be listed would otherwise read as empty and mark every row missing.
  if (!listing) throw Error("素材文件夹不存在或不可访问: " + display_text(root));
  std::vector<ScannedFile> files(listing->files.size());
  // Each record depends on its own entry only, so building them on every core keeps walk order.
  constexpr size_t kChunk = 512;
  platform::parallel_for((files.size() + kChunk - 1) / kChunk, [&](size_t c) {
    const size_t end = std::min(files.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      const platform::WalkedFile& w = listing->files[i];
      ScannedFile& f = files[i];
      f.rel_path = text_of(listing->rel_path(w));
      f.name = text_of(listing->name(w));
      f.ext = unicode_lower(extension_of(f.name));
      f.kind = kind_for_extension(f.ext);
      f.size = w.size;
      f.mtime = w.mtime_ms;
      f.ctime = w.ctime_ms;
    }
  });
  std::erase_if(files, [](const ScannedFile& f) { return f.rel_path.empty(); });
  return files;
}

// A page cache large enough that a big write transaction is not spilled to the log and read back
// before it commits; the connection's own size comes back afterwards. Best effort.
class ScanCacheSize {
 public:
  explicit ScanCacheSize(Db& db) : db_(db) {
    try {
      saved_ = db_.query_int("PRAGMA cache_size");
      db_.exec("PRAGMA cache_size = -65536");  // KiB, an upper bound: pages are taken as used
    } catch (const std::exception&) {
      saved_.reset();
    }
  }
  ~ScanCacheSize() {
    if (!saved_) return;
    try {
      db_.exec("PRAGMA cache_size = " + std::to_string(*saved_));
    } catch (const std::exception&) {
    }
  }
  ScanCacheSize(const ScanCacheSize&) = delete;
  ScanCacheSize& operator=(const ScanCacheSize&) = delete;

 private:
  Db& db_;
  std::optional<int64_t> saved_;
};

const char* const kUpsertAsset =
    "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, width, height, duration_ms, "
    "color, color_family, favorite, missing, created_at)\n"
    "                 VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, 0, 0, ?15)\n"
    "                 ON CONFLICT(library_id, rel_path) DO UPDATE SET\n"
    "                   name = excluded.name, ext = excluded.ext, kind = excluded.kind,\n"
    "                   size = excluded.size, mtime = excluded.mtime, ctime = excluded.ctime,\n"
    "                   width = excluded.width, height = excluded.height, duration_ms = excluded.duration_ms,\n"
    "                   color = excluded.color, color_family = excluded.color_family, missing = 0";

// Pairs gone rows with new files of the same (size, mtime, kind) when each side is alone.
std::vector<Move> find_moves(int64_t library_id, const StoredRows& stored, const std::vector<ScannedFile>& files,
                             const std::vector<bool>& is_new) {
  std::unordered_map<MoveKey, MoveGroup, MoveKeyHash> gone;
  for (const StoredRows::Row& row : stored.rows()) {
    if (row.seen || row.missing || row.replaced) continue;
    MoveGroup& g = gone[MoveKey{row.size, row.mtime, stored.text(row.kind)}];
    ++g.count;
    g.gone_rel_path = stored.text(row.rel_path);
  }
  std::vector<Move> moves;
  if (gone.empty()) return moves;
  std::unordered_map<MoveKey, MoveGroup, MoveKeyHash> fresh;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!is_new[i]) continue;
    MoveGroup& g = fresh[MoveKey{files[i].size, files[i].mtime, files[i].kind}];
    ++g.count;
    g.new_position = i;
  }
  for (const auto& [key, g] : gone) {
    if (g.count != 1) continue;
    auto it = fresh.find(key);
    if (it == fresh.end() || it->second.count != 1) continue;
    moves.push_back({asset_id_for(library_id, g.gone_rel_path), std::string(g.gone_rel_path), it->second.new_position});
  }
  return moves;
}

bool has_image_details(std::string_view kind) {
  return kind == "image" || kind == "raw";
}

// One read of a camera raw file gives its size and, from a picture reduced as for any image, its colour.
void read_raw_details(const fs::path& path, ScannedFile& f) {
  auto raw = read_raw_picture(path, kColorBox, kColorBox);
  if (raw) {
    f.width = raw->width;
    f.height = raw->height;
  }
  if (f.color_family) return;
  auto c = raw ? dominant_color_of_pixels(raw->image.pixels.data(), raw->image.pixels.size() / 4) : std::nullopt;
  if (c) {
    f.color = std::move(c->color);
    f.color_family = std::move(c->family);
  } else {
    f.color_family = "unknown";
  }
}

// Header sizes and dominant colours of the images to be written, spread over every core: each
// file fills only its own fields, so the result does not depend on the spreading.
void read_image_details(const fs::path& root, std::vector<ScannedFile>& files, const std::vector<size_t>& writes) {
  std::vector<size_t> images;
  for (size_t i : writes) {
    if (has_image_details(files[i].kind)) images.push_back(i);
  }
  platform::parallel_for(images.size(), [&](size_t k) {
    ScannedFile& f = files[images[k]];
    const fs::path path = root / text_path(f.rel_path);
    if (std::string_view(f.kind) == "raw") {
      read_raw_details(path, f);
      return;
    }
    if (!f.width || !f.height) {
      if (auto dims = picture_dimensions(path, f.ext)) {
        f.width = dims->first;
        f.height = dims->second;
      }
    }
    if (!f.color_family) {
      if (auto c = dominant_color(path)) {
        f.color = std::move(c->color);
        f.color_family = std::move(c->family);
      } else {
        f.color_family = "unknown";
      }
    }
  });
}

// Play times of the new and changed videos and audio files, spread over every core like the images.
void read_media_durations(const fs::path& root, std::vector<ScannedFile>& files, const std::vector<size_t>& writes,
                          const std::vector<bool>& fresh) {
  std::vector<size_t> media;
  for (size_t i : writes) {
    if (fresh[i] && measures_duration(files[i].kind, files[i].ext)) media.push_back(i);
  }
  platform::parallel_for(media.size(), [&](size_t k) {
    ScannedFile& f = files[media[k]];
    const MediaKind kind = std::string_view(f.kind) == "video" ? MediaKind::video : MediaKind::audio;
    if (auto facts = probe_media(root / text_path(f.rel_path), kind)) f.duration_ms = facts->duration_ms;
  });
}

// The ids of the files to be written, hashed on every core before the transaction opens.
std::vector<std::string> ids_of(int64_t library_id, const std::vector<ScannedFile>& files,
                                const std::vector<size_t>& writes) {
  std::vector<std::string> ids(writes.size());
  constexpr size_t kChunk = 256;
  platform::parallel_for((writes.size() + kChunk - 1) / kChunk, [&](size_t c) {
    const size_t end = std::min(writes.size(), (c + 1) * kChunk);
    for (size_t k = c * kChunk; k < end; ++k) ids[k] = asset_id_for(library_id, files[writes[k]].rel_path);
  });
  return ids;
}

// Carries tag links and the canvas place of a moved asset to its new id. A link or place that
// already exists under the new id wins; whatever is left under the old id is then removed, so no
// link or place stays behind on an id that no longer exists.
void carry_links(Db& db, int64_t library_id, const std::string& new_id, const std::string& old_id) {
  {
    Stmt s = db.cached("UPDATE OR IGNORE asset_tag SET asset_id = ?1 WHERE asset_id = ?2");
    s.bind(1, new_id).bind(2, old_id);
    s.run();
  }
  {
    Stmt s = db.cached("DELETE FROM asset_tag WHERE asset_id = ?1");
    s.bind(1, old_id);
    s.run();
  }
  const std::string new_key = "asset:" + new_id;
  const std::string old_key = "asset:" + old_id;
  {
    Stmt s = db.cached("UPDATE OR IGNORE canvas_state SET node_key = ?1 WHERE library_id = ?2 AND node_key = ?3");
    s.bind(1, new_key).bind(2, library_id).bind(3, old_key);
    s.run();
  }
  {
    Stmt s = db.cached("DELETE FROM canvas_state WHERE library_id = ?1 AND node_key = ?2");
    s.bind(1, library_id).bind(2, old_key);
    s.run();
  }
}

void apply_move(Db& db, int64_t library_id, const Move& m, const ScannedFile& f) {
  const std::string new_id = asset_id_for(library_id, f.rel_path);
  Stmt s = db.cached(
      "UPDATE asset SET id = ?1, rel_path = ?2, name = ?3, ext = ?4, kind = ?5, ctime = ?6, missing = 0 WHERE id = ?7");
  s.bind(1, new_id).bind(2, f.rel_path).bind(3, f.name).bind(4, f.ext).bind(5, f.kind).bind(6, f.ctime);
  s.bind(7, m.old_id);
  s.run();
  carry_links(db, library_id, new_id, m.old_id);
}

}  // namespace

uint64_t count_missing(Db& db, int64_t library_id) {
  return static_cast<uint64_t>(
      db.query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND missing = 1", library_id));
}

ScanSummary scan_library_folder(Db& db, int64_t library_id, const ProgressSink& progress) {
  const fs::path root = library_folder(db, library_id);
  // The walk waits on the file system and the row load on the catalogue: run them side by side.
  // Neither sees the other's data, so the outcome is the same as one after the other.
  auto walk = std::async(std::launch::async, [&root] { return walk_library(root); });
  StoredRows stored = load_stored_rows(db, library_id);
  std::vector<ScannedFile> files = walk.get();
  const int64_t now = now_ms();

  // Each file looks up its own row and takes that row's details when it is unchanged: independent
  // of every other file, so spread over every core. The counts follow in walk order.
  constexpr size_t kNoRow = StoredRows::npos;
  std::vector<size_t> row_of;  // none at all on a first scan, which so holds no more than its files
  if (!stored.rows().empty()) row_of.assign(files.size(), kNoRow);
  constexpr size_t kChunk = 1024;
  platform::parallel_for(row_of.empty() ? 0 : (files.size() + kChunk - 1) / kChunk, [&](size_t c) {
    const size_t end = std::min(files.size(), (c + 1) * kChunk);
    for (size_t i = c * kChunk; i < end; ++i) {
      ScannedFile& f = files[i];
      const size_t at = stored.find(f.rel_path);
      row_of[i] = at;
      if (at == kNoRow) continue;
      const StoredRows::Row& row = stored.rows()[at];
      if (row.size != f.size || row.mtime != f.mtime) continue;
      if (row.has_width) f.width = row.width;
      if (row.has_height) f.height = row.height;
      if (row.has_duration) f.duration_ms = row.duration_ms;
      f.color = stored.opt_text(row.color);
      f.color_family = stored.opt_text(row.color_family);
    }
  });

  ScanSummary sum;
  sum.total = files.size();
  std::unordered_map<std::string_view, uint64_t> kinds;
  std::vector<size_t> writes;
  std::vector<bool> is_new(files.size(), false);
  std::vector<bool> fresh(files.size(), false);  // new or changed: measured anew
  // Unchanged and present, asked again only for a picture's size: written only if one is read now.
  std::vector<bool> retry_only(files.size(), false);
  for (size_t i = 0; i < files.size(); ++i) {
    const ScannedFile& f = files[i];
    ++kinds[f.kind];
    if (row_of.empty() || row_of[i] == kNoRow) {
      ++sum.added;
      is_new[i] = fresh[i] = true;
      writes.push_back(i);
      continue;
    }
    StoredRows::Row& row = stored.rows()[row_of[i]];
    row.seen = true;
    if (row.size == f.size && row.mtime == f.mtime) {
      ++sum.unchanged;
      const bool needs_image_details = has_image_details(f.kind) && (!row.has_width || !row.color_family.set);
      if (row.missing || needs_image_details) writes.push_back(i);
      retry_only[i] = needs_image_details && !row.missing && row.color_family.set;
    } else {
      ++sum.updated;
      fresh[i] = true;
      writes.push_back(i);
    }
  }
  for (const auto& [kind, n] : kinds) sum.by_kind[std::string(kind)] = n;

  const std::vector<Move> moves = find_moves(library_id, stored, files, is_new);
  if (!moves.empty()) {
    std::vector<bool> moved(files.size(), false);
    for (const Move& m : moves) moved[m.new_position] = true;
    std::erase_if(writes, [&](size_t i) { return moved[i]; });
    sum.added = sum.added >= moves.size() ? sum.added - moves.size() : 0;
    sum.moved = moves.size();
  }

  read_image_details(root, files, writes);
  // A file that still gives no size would be written back as it stands: a library of files no
  // decoder reads would otherwise rewrite all of them on every scan.
  std::erase_if(writes, [&](size_t i) { return retry_only[i] && !files[i].width; });
  read_media_durations(root, files, writes, fresh);
  const std::vector<std::string> ids = ids_of(library_id, files, writes);

  const ScanCacheSize cache(db);
  Transaction tx(db);
  {
    Stmt ins = db.prepare(kUpsertAsset);
    for (size_t k = 0; k < writes.size(); ++k) {
      const size_t i = writes[k];
      const ScannedFile& f = files[i];
      ins.reset();
      ins.bind(1, ids[k]).bind(2, library_id).bind(3, f.rel_path).bind(4, f.name);
      ins.bind(5, f.ext).bind(6, f.kind).bind(7, f.size).bind(8, f.mtime).bind(9, f.ctime);
      ins.bind(10, f.width).bind(11, f.height).bind(12, f.duration_ms).bind(13, f.color).bind(14, f.color_family);
      ins.bind(15, now);
      ins.run();
      if ((i + 1) % 100 == 0 && progress) progress(i + 1);
    }
  }
  for (const Move& m : moves) apply_move(db, library_id, m, files[m.new_position]);
  {
    std::unordered_map<std::string_view, bool> moved_from;
    for (const Move& m : moves) moved_from[m.old_rel_path] = true;
    Stmt mark = db.prepare("UPDATE asset SET missing = 1 WHERE library_id = ?1 AND rel_path = ?2");
    for (const StoredRows::Row& row : stored.rows()) {
      if (row.seen || row.missing || row.replaced) continue;
      const std::string_view rel_path = stored.text(row.rel_path);
      if (moved_from.count(rel_path) != 0) continue;
      mark.reset();
      mark.bind(1, library_id).bind(2, rel_path);
      mark.run();
    }
  }
  sum.missing = count_missing(db, library_id);
  {
    Stmt s = db.prepare("UPDATE library SET last_scanned_at = ?1 WHERE id = ?2");
    s.bind(1, now).bind(2, library_id);
    s.run();
  }
  tx.commit();
  if (progress) progress(sum.total);
  return sum;
}

std::string scan_summary_json(const ScanSummary& s) {
  ordered_json o;
  o["total"] = s.total;
  o["added"] = s.added;
  o["updated"] = s.updated;
  o["unchanged"] = s.unchanged;
  o["moved"] = s.moved;
  o["missing"] = s.missing;
  ordered_json kinds = ordered_json::object();
  for (const auto& [kind, n] : s.by_kind) kinds[kind] = n;  // std::map: byte order
  o["by_kind"] = std::move(kinds);
  return dump_compact(o);
}

ScanSummary scan_library_logged(Db& db, int64_t library_id, std::chrono::steady_clock::time_point started) {
  const auto emit_scan_progress = [library_id](uint64_t done) {
    try {
      json payload;
      payload["done"] = done;
      payload["library_id"] = library_id;
      emit_json_event("scan-progress", payload);
    } catch (const std::exception&) {
    }
  };
  const ScanSummary sum = scan_library_folder(db, library_id, emit_scan_progress);
  const double elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  json payload;
  payload["total"] = sum.total;
  log_op(db, "library", decimal_text(library_id), "scan", payload);
  try {
    ordered_json line;
    line["added"] = sum.added;
    line["elapsed_ms"] = std::round(elapsed * 100.0) / 100.0;
    line["kind"] = "scan";
    line["library_id"] = library_id;
    line["missing"] = sum.missing;
    line["mode"] = sum.added == 0 && sum.updated == 0 && sum.unchanged > 0 ? "incremental" : "full";
    line["total"] = sum.total;
    line["ts"] = now_ms();
    line["unchanged"] = sum.unchanged;
    line["updated"] = sum.updated;
    append_line(diagnostics_dir() / "perf.jsonl", dump_compact(line));
  } catch (const std::exception&) {
  }
  return sum;
}

}  // namespace corvel
