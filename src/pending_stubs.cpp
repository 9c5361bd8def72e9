// Temporary stand-ins for functions another branch provides; removed once that branch is merged.
#include <openssl/evp.h>

#include <filesystem>
#include <set>

#include "scan.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace corvel {

// The id is the first 12 bytes of a SHA-256 over the library number, a bar and the path, written
// as 24 hex digits. The same library and path give the same id on each scan: library 7 with
// a/b.jpg hashes the text "7|a/b.jpg".
std::string asset_id_for(int64_t library_id, std::string_view rel_path) {
  const std::string text = std::to_string(library_id) + "|" + std::string(rel_path);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 12; ++i) {
    // High four bits first, then the low four: byte 0xaf becomes "af".
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

// The match is exact, letter case included, so "jpg" gives "image" and "JPG" gives "other".
const char* kind_for_extension(std::string_view ext) {
  if (ext == "jpg" || ext == "png" || ext == "gif") return "image";
  if (ext == "txt" || ext == "md") return "doc";
  return "other";
}

std::string scan_summary_json(const ScanSummary&) { return "{}"; }

// Records new files and marks vanished ones; enough for the file operations' rescans.
ScanSummary scan_library_folder(Db& db, int64_t library_id, const ProgressSink&) {
  namespace fs = std::filesystem;
  Stmt q = db.prepare("SELECT path FROM library WHERE id = ?1");
  q.bind(1, library_id);
  if (!q.step()) throw Error("library not found: Query returned no rows");
  const fs::path root = resolve_stored_path(q.get_text(0));
  std::error_code ec;
  if (!fs::is_directory(root, ec)) throw Error("素材文件夹不存在或不可访问: " + display_text(root));
  ScanSummary sum;
  std::set<std::string> seen;
  const int64_t now = now_ms();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!name.empty() && name[0] == '.') {
      // This has to be set before the loop's increment, or the walk would go down into the hidden
      // folder.
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string rel = it->path().lexically_relative(root).generic_string();
    seen.insert(rel);
    ++sum.total;
    const auto dot = name.rfind('.');
    // "a.tar.gz" gives "gz"; a name without a dot gives an empty extension.
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
    // A path already recorded only has its missing mark cleared; its stored id, name, size and
    // creation time stay as they were.
    Stmt ins = db.prepare(
        "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, 0, ?8) ON CONFLICT(library_id, rel_path) DO UPDATE SET missing = 0");
    ins.bind(1, asset_id_for(library_id, rel)).bind(2, library_id).bind(3, rel).bind(4, name).bind(5, ext);
    ins.bind(6, kind_for_extension(ext)).bind(7, static_cast<int64_t>(it->file_size(ec))).bind(8, now);
    // The insert succeeds for new and known paths alike, so the row count before and after tells
    // them apart: it grows only when a row was added.
    const int64_t before = db.query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1", library_id);
    ins.run();
    if (db.query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1", library_id) > before) ++sum.added;
    else ++sum.unchanged;
  }
  Stmt rows = db.prepare("SELECT rel_path FROM asset WHERE library_id = ?1");
  rows.bind(1, library_id);
  // Vanished paths are gathered first and marked afterwards, so the table is not updated while a
  // query over it is still being stepped.
  std::vector<std::string> gone;
  while (rows.step()) {
    if (!seen.count(rows.get_text(0))) gone.push_back(rows.get_text(0));
  }
  for (const auto& g : gone) {
    Stmt u = db.prepare("UPDATE asset SET missing = 1 WHERE library_id = ?1 AND rel_path = ?2");
    u.bind(1, library_id).bind(2, g);
    u.run();
  }
  // Counts every row marked missing in this library, including those marked by earlier scans.
  sum.missing = static_cast<uint64_t>(
      db.query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND missing = 1", library_id));
  return sum;
}

}  // namespace corvel
