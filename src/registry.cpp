/*
 * Keeps the table of library folders and the choice of the active one, and reports where the
 * application keeps its data. The active library is a decimal id stored as text in the catalogue's
 * meta values, apart from the library rows, so readers compare it with each row and must cope when
 * it matches none. Adding a folder checks and canonicalises the path, inserts the row, makes it
 * active, logs the operation and then reads the record back through the listing. Folders below the
 * portable base are stored with an "@pkg/" prefix and resolved again on reading.
 */
#include "registry.hpp"

#include <cerrno>

#include "error.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// The active library's id as the catalogue keeps it, or nothing for a catalogue without one.
std::string active_library_text(Db& db) {
  try {
    return meta_value(db, "active_library_id");
  } catch (const Error&) {
    // Empty text equals no decimal id, so a failed read means that no library is marked active
    // instead of failing the caller.
    return {};
  }
}

LibraryRecord library_from_row(const Stmt& s, const std::string& active) {
  // SQLite can hold a value of another type than the column declares and would convert it silently
  // on reading, so the types are tested first. Just last_scanned_at may be null, for a library not
  // scanned yet.
  if (s.column_type(0) != SQLITE_INTEGER || s.column_type(1) != SQLITE_TEXT || s.column_type(2) != SQLITE_TEXT ||
      s.column_type(3) != SQLITE_INTEGER || (s.column_type(4) != SQLITE_INTEGER && !s.is_null(4)) ||
      s.column_type(5) != SQLITE_INTEGER) {
    throw DbError("invalid library row");
  }
  LibraryRecord r;
  r.id = s.get_int(0);
  r.path = display_text(resolve_stored_path(s.get_text(1)));
  r.name = s.get_text(2);
  r.added_at = s.get_int(3);
  r.last_scanned_at = s.get_opt_int(4);
  // Compared as text, so the stored value must be the exact decimal form: "7" marks library 7,
  // "07" does not.
  r.active = decimal_text(r.id) == active;
  r.asset_count = s.get_int(5);
  return r;
}

}  // namespace

std::vector<LibraryRecord> list_library_rows(Db& db) {
  const std::string active = active_library_text(db);
  Stmt s = db.cached(
      "SELECT l.id, l.path, l.name, l.added_at, l.last_scanned_at,\n"
      "                    (SELECT COUNT(*) FROM asset a WHERE a.library_id = l.id AND a.missing = 0)\n"
      "             FROM library l ORDER BY l.added_at ASC");
  std::vector<LibraryRecord> out;
  bool left_out = false;
  while (next_row(s)) {
    try {
      out.push_back(library_from_row(s, active));
    } catch (const Error&) {
      left_out = true;
    }
  }
  // A row that cannot be read is left out so that the others still show. The catalogue check then
  // runs once, after the loop, however many rows were dropped.
  if (left_out) check_catalogue_intact(s);
  return out;
}

// The stored id may name a library that is gone, so the earliest added one is remembered as a
// fallback. With libraries 3 and 5 in that order, "5" gives 5 and "9" gives 3. The fallback is not
// written back.
std::optional<int64_t> active_library_id(Db& db) {
  const std::string active = active_library_text(db);
  Stmt s = db.cached("SELECT id FROM library ORDER BY added_at ASC");
  std::optional<int64_t> first;
  while (next_row(s)) {
    const int64_t id = s.get_int(0);
    if (decimal_text(id) == active) return id;
    if (!first) first = id;
  }
  return first;
}

LibraryRecord add_library_folder(Db& db, const std::string& path) {
  // The system calls would see a path cut at its first NUL, which names another folder.
  if (path.find('\0') != std::string::npos) throw Error("无法访问该文件夹: " + platform::os_error_text(EINVAL));
  if (platform::path_too_long(path)) throw Error("无法访问该文件夹: " + platform::os_error_text(ENAMETOOLONG));
  std::error_code ec;
  // canonical needs an existing path and resolves links and dots, so different spellings of one
  // folder lead to the same stored text.
  fs::path canonical = fs::canonical(fs::absolute(fs::path(path), ec), ec);
  if (ec) throw Error("无法访问该文件夹: " + platform::os_error_text(ec.value()));
  if (!fs::is_directory(canonical, ec)) throw Error("选择的不是文件夹");
  std::string name = display_text(canonical.filename());
  // A root folder such as "/" has no last component to take a name from.
  if (name.empty()) name = "素材库";
  const std::string display = display_text(canonical);
  std::string stored = display;
  if (auto base = portable_base_dir()) {
    std::error_code ec2;
    // The base is canonicalised too, since a link in it would otherwise hide that the folder lies
    // inside. With base /opt/app, /opt/app/photos is stored as "@pkg/photos" and the base itself
    // as "@pkg/". If this fails, the full path is kept.
    fs::path cbase = fs::canonical(*base, ec2);
    if (!ec2 && path_within(cbase, canonical)) {
      // The base folder itself has an empty rest, not ".".
      stored = "@pkg/" + (canonical == cbase ? std::string() : display_text(canonical.lexically_relative(cbase)));
    }
  }
  {
    Stmt ins = db.cached("INSERT OR IGNORE INTO library(path, name, added_at) VALUES(?1, ?2, ?3)");
    ins.bind(1, stored).bind(2, name).bind(3, now_ms());
    ins.run();
  }
  // The id is looked up by path because the insert may have been ignored. The row already there
  // then keeps its name and added_at, and becomes the active library.
  const int64_t id = db.query_int("SELECT id FROM library WHERE path = ?1", stored);
  set_meta(db, "active_library_id", decimal_text(id));
  json payload;
  payload["path"] = display;
  payload["stored"] = stored;
  log_op(db, "library", decimal_text(id), "add", payload);
  // Read back through the listing so that the result carries the asset count and the active flag
  // just set.
  for (auto& rec : list_library_rows(db)) {
    if (rec.id == id) return rec;
  }
  throw Error("library not found");
}

void set_active_library(Db& db, int64_t library_id) {
  // Checked first, so an unknown id leaves the previous choice in place.
  if (db.query_int("SELECT COUNT(*) FROM library WHERE id = ?1", library_id) == 0) throw Error("library not found");
  set_meta(db, "active_library_id", decimal_text(library_id));
}

std::vector<fs::path> library_folders(Db& db) {
  std::vector<fs::path> out;
  auto s = db.prepare("SELECT path FROM library");
  while (s.step()) {
    if (s.column_type(0) == SQLITE_TEXT) out.push_back(resolve_stored_path(s.get_text(0)));
  }
  return out;
}

// ---------------------------------------------------------------- application information

json portable_info_json() {
  json o;
  const auto base = portable_base_dir();
  const auto data = data_dir();
  o["app_root"] = base ? json(display_text(*base)) : json(nullptr);
  o["data_dir"] = display_text(data);
  std::string rel;
  // Stays empty without a base, when the data folder lies outside it, or when both are the same
  // folder. Base /opt/app with data in /opt/app/data gives "data".
  if (base && path_within(*base, data) && data != *base) rel = display_text(data.lexically_relative(*base));
  o["data_relative"] = rel;
  o["db_path"] = display_text(catalog_db_path());
  const auto exe = platform::program_path();
  o["exe"] = exe ? display_text(*exe) : "";
  o["platform"] = platform::kPlatformOs;
  o["portable"] = base.has_value();
  o["trash_dir"] = display_text(app_trash_dir());
  o["version"] = CORVEL_VERSION;
  return o;
}

ordered_json app_info_json() {
  ordered_json o;
  o["data_dir"] = display_text(data_dir());
  o["db_path"] = display_text(catalog_db_path());
  o["platform"] = platform::kPlatformOs;
  o["version"] = CORVEL_VERSION;
  return o;
}

}  // namespace corvel
