/*
 * Changes files in a library on disk and keeps the asset rows in step with them: moving, renaming,
 * importing, creating and trashing. Paths are opened as platform::Spot values first, and the
 * checks, renames, copies and removals then work on those. Moving and renaming an asset pair a
 * database transaction with a DiskUndo, so an exception before the commit also puts the file back.
 * Imports and new files change the disk first and leave the asset rows to a library scan run
 * afterwards. Batch operations note an item they refuse in a skipped list, with a reason, and go
 * on to the next one.
 */
#include "fsops.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <utility>

#include "library_paths.hpp"
#include "platform/files.hpp"
#include "platform/process.hpp"
#include "platform/trash.hpp"
#include "preview.hpp"
#include "query.hpp"
#include "rekey.hpp"
#include "scan.hpp"
#include "statement_helpers.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace corvel {

namespace {

using platform::EntryType;

constexpr const char* kNotReplacingFolder = "目标是文件夹，不能用文件替换";
constexpr const char* kFolderLinkSkipped = "已跳过指向文件夹的链接";

// Builds the message from the step that failed, since the same OS error needs different wording
// for a read, a copy or a removal. Listing failures give the bare OS text. For a verify step, err
// == 0 means no system call failed but the copy differs from its source, so the OS text would say
// nothing useful.
std::string failure_text(const platform::FsFailure& f) {
  using Step = platform::FsFailure::Step;
  const std::string err = platform::os_error_text(f.err);
  switch (f.step) {
    case Step::kRead:
      return "读取失败 " + display_text(f.path) + "：" + err;
    case Step::kCreateDir:
      return "创建目录失败：" + err;
    case Step::kList:
      return err;
    case Step::kCopy:
      return "复制失败 " + display_text(f.path) + "：" + err;
    case Step::kUnsupported:
      return "只支持普通文件与文件夹";
    case Step::kVerify:
      return "复制失败 " + display_text(f.path) + "：" + (f.err == 0 ? std::string("复制结果与原文件不一致") : err);
    case Step::kRemove:
      return "删除失败 " + display_text(f.path) + "：" + err;
    case Step::kChanged:
      return "读取失败 " + display_text(f.path) + "：" + err;
  }
  return err;
}

// A free hidden name beside `entry`, where a file being replaced waits until the replacement is in
// place (the scan never records hidden names).
std::string aside_name(const LibraryFolder& folder) {
  // The time is read once, so within one call only the counter changes: "-1" is tried first, then
  // "-2", until a name has no entry.
  const std::string base = ".corvel-replaced-" + decimal_text(now_ms());
  for (int n = 1;; ++n) {
    std::string candidate = base + "-" + std::to_string(n);
    if (platform::entry_type_at(entry_of(folder, candidate)) == EntryType::kNone) return candidate;
  }
}

// Moves the entry that a replace takes the place of out of the way; throws "替换失败：{}".
platform::Spot set_aside(const LibraryFolder& folder, const platform::Spot& entry) {
  // The aside name lies in the same folder, so this is a plain rename and the contents stay
  // untouched. If another entry takes that name after aside_name looked, the rename fails instead
  // of overwriting it. The caller keeps the returned spot, either to rename it back or to delete
  // it once the replacement stands.
  platform::Spot aside = entry_of(folder, aside_name(folder));
  if (const int rc = platform::rename_no_replace_at(entry, aside); rc != 0) {
    throw Error("替换失败：删除失败 " + display_text(entry.shown) + "：" + platform::os_error_text(rc));
  }
  return aside;
}

// For cleanup where a failed removal must not change the outcome already reached. Only corvel's
// Error is swallowed; other exceptions pass through.
void remove_quietly(const platform::Spot& s) {
  try {
    remove_entry(s);
  } catch (const Error&) {
  }
}

// What happens when the target name is taken: kBoth gives the newcomer a free name, kReplace sets
// the old entry aside and later deletes it, and kCancel skips that one item while the batch goes
// on.
enum class ConflictMode { kBoth, kReplace, kCancel };

// An absent or unknown word falls back to kBoth, the choice that neither loses the existing entry
// nor drops the new one.
ConflictMode conflict_mode(const std::optional<std::string>& text) {
  if (text && *text == "cancel") return ConflictMode::kCancel;
  if (text && *text == "replace") return ConflictMode::kReplace;
  return ConflictMode::kBoth;
}

// Gives the mode in effect, not the text received: an unknown word such as "foo" is logged and
// returned as "both".
const char* conflict_word(ConflictMode mode) {
  switch (mode) {
    case ConflictMode::kCancel:
      return "cancel";
    case ConflictMode::kReplace:
      return "replace";
    case ConflictMode::kBoth:
      return "both";
  }
  return "both";
}

// True when `entry`, links followed, is the very entry standing at `place` (itself not followed).
bool resolves_to(const platform::Spot& entry, const platform::Spot& place) {
  // Device and inode together identify a file, whatever path led to it. `place` is not followed,
  // so a link standing there is compared by its own inode and does not match the file it points
  // to, while a hard link to the same file does match. If either stat fails the answer is false.
  struct stat a {};
  struct stat b {};
  return platform::stat_at(entry, true, a) == 0 && platform::stat_at(place, false, b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

void noop_progress(uint64_t) {}

}  // namespace

// ================================================================ moving, copying, removing paths

DiskUndo::~DiskUndo() {
  // Steps run last first, because each one relies on the state the later ones left. In a replacing
  // move the file goes back to its source first, which frees the name; only then can the entry set
  // aside be renamed back to it.
  for (auto it = steps_.rbegin(); it != steps_.rend(); ++it) {
    // The destructor may run while another exception is unwinding, when one escaping from here
    // would end the program. Catching per step also lets the remaining steps run after one has
    // failed.
    try {
      (*it)();
    } catch (...) {
    }
  }
}

namespace {

// The entry at a path outside the libraries; `make_parents` creates its missing folders first.
platform::Spot outside_spot(const fs::path& p, bool make_parents, const char* failure_prefix) {
  // The error of the folder creation is not read here: the open that follows decides, and its
  // error is the one reported.
  if (make_parents && p.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
  }
  platform::Spot s;
  if (const int rc = platform::open_spot(p, s); rc != 0) {
    throw Error(failure_prefix + display_text(p) + "：" + platform::os_error_text(rc));
  }
  return s;
}

}  // namespace

// The strict form: a taken target, which move_path_if_free reports as none, becomes an EEXIST
// error here.
uint64_t move_path(const fs::path& from, const fs::path& to) {
  if (auto bytes = move_path_if_free(from, to)) return *bytes;
  throw Error("移动失败 " + display_text(from) + "：" + platform::os_error_text(EEXIST));
}

std::optional<uint64_t> move_path_if_free(const fs::path& from, const fs::path& to) {
  // The source is opened before the target, so a source that cannot be opened throws before any
  // folder is created for the target.
  const platform::Spot source = outside_spot(from, false, "读取失败 ");
  return move_entry_if_free(source, outside_spot(to, true, "移动失败 "));
}

uint64_t copy_tree(const fs::path& from, const fs::path& to) {
  const platform::Spot source = outside_spot(from, false, "读取失败 ");
  // The null list means that links skipped on the way are not reported to the caller.
  return copy_entry_tree(source, outside_spot(to, true, "创建目录失败 "), nullptr);
}

void remove_path(const fs::path& p) {
  platform::Spot s;
  // A folder on the way that is not there holds nothing to remove.
  if (const int rc = platform::open_spot(p, s); rc == ENOENT || rc == ENOTDIR) {
    return;
  } else if (rc != 0) {
    throw Error("删除失败 " + display_text(p) + "：" + platform::os_error_text(rc));
  }
  remove_entry(s);
}

uint64_t move_entry(const platform::Spot& from, const platform::Spot& to) {
  if (auto bytes = move_entry_if_free(from, to)) return *bytes;
  throw Error("移动失败 " + display_text(from.shown) + "：" + platform::os_error_text(EEXIST));
}

// Returns the bytes moved, or none when the target name is taken; other failures throw. With
// `expected` given, the checked move is used, and an entry found to have changed throws
// EntryChanged, so callers can tell that case from an ordinary failure.
std::optional<uint64_t> move_entry_if_free(const platform::Spot& from, const platform::Spot& to,
                                           const struct stat* expected) {
  // Read before the move, because after a rename nothing is left at `from` to take the size from.
  struct stat st {};
  if (const int rc = platform::stat_at(from, false, st); rc != 0) {
    throw Error("读取失败 " + display_text(from.shown) + "：" + platform::os_error_text(rc));
  }
  const platform::MoveOutcome out =
      expected != nullptr ? platform::move_checked_entry_at(from, to, *expected) : platform::move_entry_at(from, to);
  if (out.changed) throw EntryChanged();
  // A rename copies no data, so the size read beforehand stands in for the byte count: a regular
  // file of 5000 bytes gives 5000, a folder or a link gives 0. A move that was not a plain rename
  // returns the count in out.bytes instead.
  if (out.renamed) return S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
  if (out.rename_err == EEXIST) return std::nullopt;
  if (out.rename_err != 0) {
    throw Error("移动失败 " + display_text(from.shown) + "：" + platform::os_error_text(out.rename_err));
  }
  if (out.failure) throw Error(failure_text(*out.failure));
  return out.bytes;
}

// Copies with links followed, leaving out hidden and unreadable entries, so a copied folder may
// hold less than its source without this being an error. `skipped_links`, when not null, receives
// the links that were left out. Returns the bytes copied.
uint64_t copy_entry_tree(const platform::Spot& from, const platform::Spot& to, std::vector<fs::path>* skipped_links) {
  platform::CopyOptions options;
  options.skip_hidden = true;
  options.skip_unreadable = true;
  options.follow_links = true;
  options.skipped_links = skipped_links;
  uint64_t bytes = 0;
  if (auto f = platform::copy_entry_at(from, to, options, bytes)) throw Error(failure_text(*f));
  return bytes;
}

void remove_entry(const platform::Spot& s) {
  if (auto f = platform::remove_entry_at(s)) throw Error(failure_text(*f));
}

// ================================================================ moving assets

namespace {

// The rows of the asset a replace removes: its tag links, canvas key and row.
void delete_asset_rows_at(Db& db, int64_t library_id, const std::string& rel_path) {
  // No id means nothing to delete, whether the path has no row or the lookup failed. The deletions
  // below are outside the try, so their errors reach the caller while its transaction is still
  // open.
  std::optional<std::string> id;
  try {
    Stmt s = db.cached("SELECT id FROM asset WHERE library_id = ?1 AND rel_path = ?2");
    s.bind(1, library_id).bind(2, rel_path);
    if (s.step() && s.column_type(0) == SQLITE_TEXT) id = s.get_text(0);
  } catch (const DbError&) {
  }
  if (!id) return;
  exec_with_text(db, "DELETE FROM asset_tag WHERE asset_id = ?1", *id);
  {
    // Canvas rows are keyed by a prefixed id, not the bare one: asset "a1" is stored there as
    // "asset:a1".
    Stmt s = db.cached("DELETE FROM canvas_state WHERE library_id = ?1 AND node_key = ?2");
    s.bind(1, library_id).bind(2, "asset:" + *id);
    s.run();
  }
  exec_with_text(db, "DELETE FROM asset WHERE id = ?1", *id);
}

// None covers an unknown id, an asset of another library, one marked missing, a path that is not
// text and a failed query; the caller reports them all with one reason.
std::optional<std::string> present_asset_path(Db& db, const std::string& id, int64_t library_id) {
  try {
    Stmt s = db.cached("SELECT rel_path FROM asset WHERE id = ?1 AND library_id = ?2 AND missing = 0");
    s.bind(1, id).bind(2, library_id);
    if (!s.step() || s.column_type(0) != SQLITE_TEXT) return std::nullopt;
    return s.get_text(0);
  } catch (const DbError&) {
    return std::nullopt;
  }
}

}  // namespace

// Each asset gets its own transaction, so when one throws, the batch ends there but the assets
// moved before it stay moved, on disk and in the database. Expected refusals go to the skipped
// list instead. The returned "ok" is true even if every asset was skipped.
json move_assets_to(Db& db, int64_t library_id, const std::vector<std::string>& ids, const std::string& target,
                    const std::optional<std::string>& conflict) {
  const fs::path root = library_root(db, library_id);
  const std::string t = normalize_rel_path(target);
  const auto folder = folder_in_library(root, t);
  if (!folder) throw Error("目标文件夹不存在：" + shown_rel_path(t));
  const ConflictMode mode = conflict_mode(conflict);
  // Taken once, before the first move: each log entry of the batch carries this time, and it is
  // stored as the last folder sync.
  const int64_t started = now_ms();
  json moved = json::array();
  json skipped = json::array();
  for (const auto& id : ids) {
    const auto p = present_asset_path(db, id, library_id);
    if (!p) {
      skipped.push_back({{"id", id}, {"reason", "素材不存在或已丢失"}});
      continue;
    }
    const std::string name = rel_path_name(*p);
    auto skip = [&](const char* reason) { skipped.push_back({{"id", id}, {"name", name}, {"reason", reason}}); };
    // Compares with the normalized target, so the spelling passed in does not matter. Without this
    // check the asset would meet its own file at the target and be treated as a name clash.
    if (parent_rel_path(*p) == t) {
      skip("已在该文件夹");
      continue;
    }
    const auto source = entry_in_library(root, *p);
    if (!source || platform::entry_type_at(*source) == EntryType::kNone) {
      skip("源文件不存在");
      continue;
    }
    std::string r = join_rel_path(t, name);
    platform::Spot dest = entry_of(*folder, name);
    std::string action = "moved";
    bool replacing = false;
    if (const EntryType there = platform::entry_type_at(dest); there != EntryType::kNone) {
      if (mode == ConflictMode::kCancel) {
        skip("目标已存在同名文件，已取消");
        continue;
      }
      if (mode == ConflictMode::kReplace) {
        if (there == EntryType::kDir) {
          skip(kNotReplacingFolder);
          continue;
        }
        // A link whose file is the one to be replaced: replacing would delete the file it names.
        if (resolves_to(*source, dest)) {
          skip("已在该文件夹");
          continue;
        }
        // Only noted here; the disk is touched after the transaction has begun. Moving "in/a.png"
        // to "art" over "art/a.png" then renames the old file to a hidden name, deletes its rows,
        // moves the new file in and rekeys its asset to "art/a.png".
        replacing = true;
        action = "replaced";
      } else {
        // `dest` and `r` must change together: one says where the file goes, the other which path
        // its row gets.
        const std::string free_name = unique_name_in(*folder, name);
        dest = entry_of(*folder, free_name);
        r = join_rel_path(t, free_name);
        action = "kept_both";
      }
    }

    // Begun before any change on disk, so a failure to begin leaves the files as they were.
    Transaction tx = begin_transaction(db);
    std::optional<platform::Spot> aside;
    DiskUndo undo;  // after `aside`: its steps use it
    if (replacing) {
      aside = set_aside(*folder, dest);
      // Added only once set_aside has returned; if that throws, there is nothing to put back.
      undo.add([&] { platform::rename_no_replace_at(*aside, dest); });
      // Clears the replaced asset's rows at `r` before rekey_assets gives that path to the moved
      // asset.
      delete_asset_rows_at(db, library_id, r);
    }
    // Throws if an entry has appeared at the target since the check, so such a latecomer is not
    // overwritten; the undo then restores the entry set aside.
    move_entry(*source, dest);
    undo.add([&] { move_entry(dest, *source); });
    rekey_assets(db, library_id, *p, r);
    log_op(db, "asset", r, "move", json{{"action", action}, {"from", *p}, {"to", r}, {"ts", started}});
    // The order matters. If the commit throws, the undo is still armed and the files return to
    // match the old rows. The entry set aside is deleted last, since until the commit it is needed
    // to restore the replaced file.
    tx.commit();
    undo.dismiss();
    if (aside) remove_quietly(*aside);
    // "name" stays the asset's old file name, even if a free name was chosen; "rel_path" shows
    // where it ended up.
    moved.push_back({{"action", action}, {"from", *p}, {"id", id}, {"name", name}, {"rel_path", r}});
  }
  set_meta(db, "last_folder_sync", decimal_text(started));
  return json{{"moved", moved}, {"ok", true}, {"skipped", skipped}, {"target", t}};
}

// ================================================================ renaming an asset

json rename_asset_file(Db& db, int64_t library_id, const std::string& asset_id, const std::string& new_name) {
  const fs::path root = library_root(db, library_id);
  std::string p;
  // The Error thrown inside this try is caught by its own handler along with database errors, so
  // every failure of the lookup reads the same to the caller. Unlike the batch move, the query
  // does not ask for missing = 0; whether the file exists is checked on disk below.
  try {
    Stmt s = db.cached("SELECT rel_path FROM asset WHERE id = ?1 AND library_id = ?2");
    s.bind(1, asset_id).bind(2, library_id);
    if (!s.step() || s.column_type(0) != SQLITE_TEXT) throw Error("素材不存在");
    p = s.get_text(0);
  } catch (const std::exception&) {
    throw Error("素材不存在");
  }
  const std::string name = validate_file_name(new_name);
  // Must come before the clash check, which would otherwise find the asset's own file under the
  // unchanged name and refuse.
  if (rel_path_name(p) == name) return json{{"from", p}, {"ok", true}, {"rel_path", p}, {"unchanged", true}};
  const std::string r = join_rel_path(parent_rel_path(p), name);
  const auto source = entry_in_library(root, p);
  if (!source || platform::entry_type_at(*source) == EntryType::kNone) throw Error("源文件不存在");
  // The new name lies in the same opened folder as the old one.
  const platform::Spot dest = platform::spot_in(source->dir, root / text_path(r), name_bytes(name));
  if (platform::entry_type_at(dest) != EntryType::kNone) throw Error("目标位置已存在同名文件「" + name + "」");

  Transaction tx = begin_transaction(db);
  // Runs before the rename, so a refusal here leaves the disk untouched.
  check_target_free(db, library_id, p, r);
  // A file that appeared since the check above is a clash, never replaced.
  const int rc = platform::rename_no_replace_at(*source, dest);
  if (rc == EEXIST) throw Error("目标位置已存在同名文件「" + name + "」");
  if (auto err = rename_error_text(rc)) throw Error(*err);
  DiskUndo undo;
  // Added after the rename has succeeded, so a failed rename is not "undone". From here until
  // dismiss, an exception from the rekey, the log or the commit gives the file its old name back.
  undo.add([&] { platform::rename_no_replace_at(dest, *source); });
  rekey_assets(db, library_id, p, r);
  log_op(db, "asset", r, "rename", json{{"from", p}, {"to", r}});
  tx.commit();
  undo.dismiss();
  return json{{"from", p}, {"name", name}, {"ok", true}, {"rel_path", r}};
}

// ================================================================ importing paths

namespace {

// A source path without trailing "/" and "." segments, so that its last name is the source's;
// none when it ends in ".." or is the root.
std::optional<fs::path> source_entry_path(const fs::path& p) {
  // Trailing slashes and "." segments are peeled off in turns: "/pics/cats/./" becomes
  // "/pics/cats/.", then "/pics/cats", and its last name is "cats". The root keeps its one slash,
  // has no file name and gives none.
  std::string text = p.native();
  while (true) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    fs::path q(text);
    if (q.filename() == ".") {
      text = q.parent_path().native();
      // A bare "." has no parent text left, so there is no name to import it under.
      if (text.empty()) return std::nullopt;
      continue;
    }
    const fs::path name = q.filename();
    if (name.empty() || name == "..") return std::nullopt;
    return q;
  }
}

// Resolves links and ".." so that two spellings of one place compare equal. The path must exist;
// otherwise the result is none, and the import checks that need it do not apply.
std::optional<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  fs::path c = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  return c;
}

// A failed scan becomes an "error" entry in the result instead of an exception, because the files
// are already on disk by then and the caller still has to hear what was done.
json scan_object(Db& db, int64_t library_id, bool import_keys) {
  try {
    const ScanSummary s = scan_library_folder(db, library_id, noop_progress);
    if (!import_keys) return json{{"added", s.added}, {"total", s.total}};
    return json{{"added", s.added}, {"missing", s.missing}, {"moved", s.moved}, {"total", s.total}};
  } catch (const Error& e) {
    return json{{"error", e.what()}};
  }
}

}  // namespace

// Handles each source on its own: a failed one is noted with its reason and the rest go on. No
// asset rows are written in the loop; a single scan at the end picks up everything that arrived.
json import_paths_into(Db& db, int64_t library_id, const std::vector<std::string>& sources, const std::string& target,
                       const std::optional<std::string>& mode_text, const std::optional<std::string>& conflict) {
  const fs::path root = library_root(db, library_id);
  const std::string t = normalize_rel_path(target);
  const auto folder = folder_in_library(root, t);
  if (!folder) throw Error("目标文件夹不存在：" + shown_rel_path(t));
  // Any mode other than "move", an absent one included, means copy.
  const bool moving = mode_text && *mode_text == "move";
  const char* mode_word = moving ? "move" : "copy";
  const ConflictMode mode = conflict_mode(conflict);
  const auto croot = canonical_of(root);
  const auto ctarget = canonical_of(folder->path);
  json items = json::array();
  json skipped = json::array();
  bool cancelled = false;
  for (const auto& src : sources) {
    // The trimmed text is used only to reach the file; results carry `src` exactly as it was
    // passed, so the caller can match them to its request.
    const fs::path p(std::string(trim_unicode_space(src)));
    // A NUL would cut the path short at the system call: it names no entry.
    if (platform::path_too_long(p)) {
      skipped.push_back({{"reason", "源路径过长"}, {"src", src}});
      continue;
    }
    if (src.find('\0') != std::string::npos || !platform::entry_exists(p)) {
      skipped.push_back({{"reason", "源不存在"}, {"src", src}});
      continue;
    }
    const auto entry_path = source_entry_path(p);
    if (!entry_path) {
      skipped.push_back({{"reason", "无法识别名称"}, {"src", src}});
      continue;
    }
    const fs::path name_path = entry_path->filename();
    const std::string name = path_text(name_path);
    auto skip = [&](const std::string& reason) {
      skipped.push_back({{"name", name}, {"reason", reason}, {"src", src}});
    };
    // source_entry_path has already refused empty names, so there is a first character to read.
    if (name.front() == '.') {
      skip("隐藏文件已跳过");
      continue;
    }
    const auto cp = canonical_of(p);
    // Refuses a source that contains the library: with the library at "/data/lib", importing
    // "/data" or "/data/lib" itself is turned down. Both sides are canonical, so a link to such a
    // folder is caught as well.
    if (cp && croot && path_within(*cp, *croot)) {
      skip("不能导入素材库本身或其上级目录");
      continue;
    }
    // A folder imported into itself would copy into its own copy until the disk is full.
    if (cp && ctarget && path_within(*cp, *ctarget)) {
      skip("不能导入到它自己或它的子文件夹里");
      continue;
    }
    // Either the entry itself or what it links to lies in the target folder: a replace would
    // remove the very file the link names, leaving a link to nothing.
    const auto cparent = canonical_of(p.parent_path().empty() ? fs::path(".") : p.parent_path());
    if (ctarget && ((cparent && *cparent == *ctarget) || (cp && cp->parent_path() == *ctarget))) {
      skip("已在该文件夹");
      continue;
    }
    platform::Spot source;
    // Opens the path without its trailing segments, so the spot's last name is the source's own.
    if (const int rc = platform::open_spot(*entry_path, source); rc != 0) {
      skip("读取失败 " + display_text(*entry_path) + "：" + platform::os_error_text(rc));
      continue;
    }
    // Looks at the entry itself, while the stat below follows links. A link to a folder therefore
    // counts both as a link and as a folder, and a link to nothing as a link that is neither
    // readable nor a folder.
    const bool source_is_link = platform::entry_type_at(source) == EntryType::kLink;
    struct stat source_st {};
    const bool source_read = platform::stat_at(source, true, source_st) == 0;
    const bool source_is_dir = source_read && S_ISDIR(source_st.st_mode);
    std::string dest_name = path_text(name_path);
    platform::Spot dest = entry_of(*folder, dest_name);
    std::string action = "copied";
    std::optional<platform::Spot> aside;
    if (const EntryType there = platform::entry_type_at(dest); there != EntryType::kNone) {
      if (mode == ConflictMode::kCancel) {
        // Only this source is dropped; the loop goes on, and the flag tells the caller that at
        // least one clash was cancelled.
        cancelled = true;
        skip("目标已存在，已取消");
        continue;
      }
      if (mode == ConflictMode::kReplace) {
        // A folder may take the place of a folder or of a file; what is refused is putting
        // anything else in place of a folder.
        if (there == EntryType::kDir && !source_is_dir) {
          skip(kNotReplacingFolder);
          continue;
        }
        // The old entry leaves its name free before the copy or move starts. From here on, the
        // catch below renames it back, and success deletes it.
        aside = set_aside(*folder, dest);
        action = "replaced";
      } else {
        dest_name = unique_name_in(*folder, dest_name);
        dest = entry_of(*folder, dest_name);
        action = "kept_both";
      }
    }
    uint64_t bytes = 0;
    std::vector<fs::path> skipped_links;
    try {
      // A dropped link brings what it points to; moving it takes the link away once that is copied.
      if (moving && !source_is_link) {
        // A rename would carry a device node or a FIFO into the library, which no copy does.
        if (source_read && !source_is_dir && !S_ISREG(source_st.st_mode)) {
          // Worded through failure_text, so a refused move reads like the same refusal of a copy.
          // It is thrown inside the try, so an entry set aside is put back.
          throw Error(failure_text(platform::FsFailure{platform::FsFailure::Step::kUnsupported, {}, 0}));
        }
        bytes = move_entry(source, dest);
      } else {
        bytes = copy_entry_tree(source, dest, &skipped_links);
        // Reached only if the copy did not throw, so the source is not removed after a failed
        // copy.
        if (moving) remove_entry(source);
      }
    } catch (const Error& e) {
      if (aside) {
        // The replaced entry comes back in place of the partial copy.
        remove_quietly(dest);
        // Works only after the partial copy is gone, as this rename does not replace what stands
        // at the name.
        platform::rename_no_replace_at(*aside, dest);
      }
      skip(e.what());
      continue;
    }
    if (aside) remove_quietly(*aside);
    // "name" is the source's name, while "dst" and "rel_path" use the name it was given in the
    // library; the two differ when both files were kept.
    items.push_back({{"action", action},
                     {"bytes", bytes},
                     {"dst", display_text(folder->path / text_path(dest_name))},
                     {"mode", mode_word},
                     {"name", name},
                     {"rel_path", join_rel_path(t, dest_name)},
                     {"src", src}});
    // These were left out of a source that was itself imported, so one source can add to both
    // lists. Here "src" is the link's own path, not the source passed in.
    for (const auto& link : skipped_links) {
      skipped.push_back(
          {{"name", display_text(link.filename())}, {"reason", kFolderLinkSkipped}, {"src", display_text(link)}});
    }
  }
  json scan = scan_object(db, library_id, true);
  log_op(db, "library", decimal_text(library_id), "import",
         json{{"conflict", conflict_word(mode)},
              {"items", items.size()},
              {"mode", mode_word},
              {"skipped", skipped.size()},
              {"target", t}});
  set_meta(db, "last_folder_sync", decimal_text(now_ms()));
  // False only when something was skipped and nothing came in: one import and two skips is ok, two
  // skips alone are not, and an empty list of sources is ok.
  const bool ok = !items.empty() || skipped.empty();
  return json{{"cancelled", cancelled},
              {"conflict", conflict_word(mode)},
              {"items", items},
              {"mode", mode_word},
              {"ok", ok},
              {"scan", scan},
              {"skipped", skipped},
              {"target", t}};
}

// ================================================================ creating files

json create_file_in(Db& db, int64_t library_id, const std::string& parent, const std::string& name_text) {
  const fs::path root = library_root(db, library_id);
  const std::string name = validate_file_name(name_text);
  const std::string parent_rel = normalize_rel_path(parent);
  const auto folder = folder_in_library(root, parent_rel);
  if (!folder) throw Error("上级文件夹不存在：" + shown_rel_path(parent_rel));
  const std::string rel = join_rel_path(parent_rel, name);
  const platform::Spot file = entry_of(*folder, name);
  // Gives a name clash its own message; a failure to create the file after this check is reported
  // with the system's error.
  if (platform::entry_type_at(file) != EntryType::kNone) {
    throw Error("「" + shown_rel_path(parent_rel) + "」下已存在同名文件「" + name + "」");
  }
  if (const int rc = platform::create_new_file_at(file); rc != 0) {
    throw Error("新建文件失败：" + platform::os_error_text(rc));
  }
  // Logged under the relative path, as no asset id is at hand before the scan.
  log_op(db, "asset", rel, "create", json{{"name", name}, {"parent", parent_rel}, {"size", 0}});
  // "ok" stays true if the scan fails: the file exists, and the failure shows under "scan".
  json scan = scan_object(db, library_id, false);
  return json{{"name", name}, {"ok", true}, {"rel_path", rel}, {"scan", scan}};
}

// ================================================================ moving assets to the trash

namespace {

// Keeps two failures apart: `found` false means no usable row, while `found` true without an entry
// means the row is there but its path leads to nothing in the library. Each gets its own reason in
// the skipped list.
struct TrashSource {
  std::optional<platform::Spot> entry;
  bool found = false;
};

// The library path comes from the asset's own row through the join, so the ids of one call may
// belong to different libraries.
TrashSource trash_source(Db& db, const std::string& id) {
  try {
    Stmt s = db.cached(
        "SELECT a.rel_path, l.path FROM asset a JOIN library l ON l.id = a.library_id WHERE a.id = ?1 AND a.missing "
        "= 0");
    s.bind(1, id);
    if (!s.step() || s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_TEXT) return {};
    return {entry_in_library(resolve_stored_path(s.get_text(1)), s.get_text(0)), true};
  } catch (const DbError&) {
    return {};
  }
}

// "{name} ({n})" for n = 2, 3, ...: the whole file name, then the number.
fs::path trash_candidate(const fs::path& trash, const std::string& name, int n) {
  if (n == 1) return trash / name;
  return trash / (name + " (" + std::to_string(n) + ")");
}

// A failure at the remove step means the copy was made but the source could not be deleted, which
// the user has to know; the others are reported as a failed copy. As in failure_text, err == 0
// stands for a copy that differs.
std::string trash_failure_reason(const platform::FsFailure& f) {
  const std::string err = f.err == 0 ? std::string("复制结果与原文件不一致") : platform::os_error_text(f.err);
  if (f.step == platform::FsFailure::Step::kRemove) return "移入回收站后删除源文件失败: " + err;
  return "复制到回收站失败: " + err;
}

}  // namespace

// Throws only before the loop, when the trash folder cannot be set up, or if logging fails; an
// asset that cannot be moved is skipped with a reason.
json move_assets_to_trash(Db& db, const std::vector<std::string>& ids) {
  const fs::path trash = app_trash_dir();
  const std::optional<fs::path> info = trash_info_dir();
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec || !is_folder(trash)) {
    // With no error code from the creation, the path exists but is not a folder, so ENOTDIR
    // supplies the text.
    throw Error("无法创建回收站目录: " + platform::os_error_text(ec ? ec.value() : ENOTDIR));
  }
  json items = json::array();
  json skipped = json::array();
  for (const auto& id : ids) {
    auto skip = [&](const std::string& reason) { skipped.push_back({{"id", id}, {"reason", reason}}); };
    const TrashSource src = trash_source(db, id);
    if (!src.found) {
      skip("素材不存在或已丢失");
      continue;
    }
    struct stat st {};
    // The stat follows links, so a link to a regular file passes, while a folder or a link to
    // nothing is refused.
    if (!src.entry || platform::stat_at(*src.entry, true, st) != 0 || !S_ISREG(st.st_mode)) {
      skip("源文件不存在");
      continue;
    }
    const platform::Spot& source = *src.entry;
    const std::string raw_name = source.name;
    std::optional<std::string> reason;
    fs::path target;
    // `continue` tries the next number and `break` ends the search, with `reason` set if it
    // failed. If "cat.png" is taken and "cat.png (2)" already has a trash record, the file becomes
    // "cat.png (3)".
    for (int n = 1;; ++n) {
      target = trash_candidate(trash, raw_name, n);
      platform::Spot to;
      if (const int rc = platform::open_spot(target, to); rc != 0) {
        reason = "复制到回收站失败: " + platform::os_error_text(rc);
        break;
      }
      if (platform::entry_type_at(to) != EntryType::kNone) continue;
      // The desktop trash's record goes first, so a file cut off on its way can still be put back.
      const std::string entry_name = target.filename().native();
      if (info) {
        const int rc = platform::write_trash_info(*info, entry_name, source.shown, now_ms());
        // A record can hold a name even if no file with that name lies in the trash, so the record
        // has to be free too.
        if (rc == EEXIST) continue;
        if (rc != 0) {
          reason = "复制到回收站失败: " + platform::os_error_text(rc);
          break;
        }
      }
      const platform::MoveOutcome out = platform::move_entry_at(source, to);
      // The record was written ahead of the move, so it must go when the move fails. This comes
      // before the `continue` below, because the next number writes a record of its own.
      if (out.rename_err != 0 || out.failure) platform::remove_trash_info(info, entry_name);
      if (out.rename_err == EEXIST) continue;  // taken since the check: the next name
      if (out.rename_err != 0) reason = "复制到回收站失败: " + platform::os_error_text(out.rename_err);
      if (out.failure) reason = trash_failure_reason(*out.failure);
      break;
    }
    if (reason) {
      skip(*reason);
      continue;
    }
    try {
      // The file is in the trash by now, so a failed update does not turn the result into a
      // failure; the item is still logged and listed as moved.
      exec_with_text(db, "UPDATE asset SET missing = 1 WHERE id = ?1", id);
    } catch (const DbError&) {
    }
    const std::string name = display_text(fs::path(raw_name));
    const std::string to = display_text(target);
    log_op(db, "asset", id, "trash", json{{"name", name}, {"to", to}});
    items.push_back({{"id", id}, {"name", name}, {"to", to}});
  }
  return json{{"items", items}, {"moved", items.size()}, {"skipped", skipped}, {"trash_dir", display_text(trash)}};
}

// ================================================================ opening and revealing files

std::optional<fs::path> asset_abs_path(Db& db, const std::string& asset_id) {
  // Builds the path from the stored rows and does not look at the disk, so callers that need the
  // file must check for it, as launch_asset does.
  const auto loc = asset_location(db, asset_id);
  // A stored path that could leave its library names no file of it.
  if (!loc || !is_safe_rel_path(loc->rel_path)) return std::nullopt;
  const auto folder = library_path(db, loc->library_id);
  if (!folder) return std::nullopt;
  return fs::path(*folder) / text_path(loc->rel_path);
}

std::string asset_file_json(Db& db, const std::string& asset_id) {
  const AssetRecord asset = load_asset(db, asset_id);
  const auto path = asset_abs_path(db, asset_id);
  if (!path) throw Error("asset path not found");
  // ordered_json keeps the keys in the order they are set here.
  ordered_json out;
  out["path"] = path_text(*path);
  out["kind"] = asset.kind;
  out["name"] = asset.name;
  out["rel_path"] = asset.rel_path;
  out["ext"] = asset.ext;
  return dump_compact(out);
}

// Returns none on success and the error text otherwise; launch_asset turns that text into an
// exception.
std::optional<std::string> launch_path(const fs::path& path, bool reveal) {
  // An absolute path never reads as an option of the program it is passed to.
  std::error_code ec;
  const fs::path full = fs::absolute(path, ec);
  if (ec) return platform::os_error_text(ec.value());
  return reveal ? platform::reveal_in_file_manager(full) : platform::open_with_default_program(full);
}

void launch_asset(Db& db, const std::string& asset_id, bool reveal) {
  const auto path = asset_abs_path(db, asset_id);
  if (!path) throw Error("asset path not found");
  std::error_code ec;
  // Checked first so that a vanished file gets a message of its own; an error while checking also
  // counts as vanished.
  if (!fs::exists(*path, ec)) throw Error("文件已丢失");
  if (auto err = launch_path(*path, reveal)) throw Error(*err);
}

}  // namespace corvel
