/*
 * Moves catalogue rows along when a file or folder changes its path within a library. An asset's
 * id is derived from its library and path, so a new path means a new id, and the tags and canvas
 * entries that refer to the old id have to follow. check_target_free is the dry run, which changes
 * nothing and throws on a conflict, while rekey_assets does the updates and tests each target
 * again. Both select a subtree by a text range in SQL and then test each path exactly.
 */
#include "rekey.hpp"

#include <set>
#include <utility>

#include "error.hpp"
#include "library_paths.hpp"
#include "platform/files.hpp"
#include "scan.hpp"
#include "statement_helpers.hpp"
#include "util/text.hpp"

namespace corvel {

namespace {

// True when `path` is `root` or lies below it.
bool in_subtree(std::string_view path, std::string_view root) {
  if (path == root) return true;
  // The slash test keeps siblings apart: "a/bc" begins with "a/b" but does not lie below it.
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

// `path` must already lie in old_root, since its length is cut off blindly. Moving "a/b" to "x"
// turns "a/b/c.jpg" into "x/c.jpg", and "a/b" itself, when it is a file, into "x".
std::string target_of(std::string_view path, std::string_view old_root, const std::string& new_root) {
  std::string_view rest = path.substr(old_root.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return new_root;
  return new_root + "/" + std::string(rest);
}

// The upper bound of the range of texts that begin with `prefix` followed by a character below
// '0', which holds `prefix` itself and every path below it; rows are then tested exactly.
std::string range_end(std::string_view prefix) {
  // '0' comes right after '/' in ASCII. For "a/b" the range ends before "a/b0" and holds
  // "a/b/c.jpg", but also "a/b-old", which is why callers still use in_subtree.
  return std::string(prefix) + "0";
}

}  // namespace

// ================================================================ re-keying moved paths

namespace {

constexpr const char* kTargetTaken = "目标位置已存在同名素材「{}」，已取消本次操作";

std::string target_taken(const std::string& path) {
  std::string text = kTargetTaken;
  // The mark must stay in the message: without it find returns npos and replace throws.
  text.replace(text.find("{}"), 2, path);
  return text;
}

std::vector<std::string> subtree_paths(Db& db, int64_t library_id, const std::string& root) {
  Stmt s = db.prepare("SELECT rel_path FROM asset WHERE library_id = ?1 AND rel_path >= ?2 AND rel_path < ?3");
  s.bind(1, library_id).bind(2, root).bind(3, range_end(root));
  std::vector<std::string> out;
  for (auto& p : text_rows(s)) {
    if (in_subtree(p, root)) out.push_back(std::move(p));
  }
  return out;
}

// A count that reads its own failure as "no conflict".
bool path_taken(Db& db, int64_t library_id, const std::string& path, const std::string* except_id) {
  try {
    if (except_id == nullptr) {
      return db.query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND rel_path = ?2", library_id, path) >= 1;
    }
    // The row being moved is left out of the count, so a path that stays the same does not
    // conflict with itself.
    return db.query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND rel_path = ?2 AND id <> ?3", library_id,
                        path, *except_id) >= 1;
  } catch (const DbError&) {
    return false;
  }
}

}  // namespace

// Rows that are themselves about to move count as taken here, so equal old and new paths throw as
// soon as the subtree holds an asset.
void check_target_free(Db& db, int64_t library_id, std::string_view old_path, std::string_view new_path) {
  const std::string o = normalize_rel_path(old_path);
  const std::string n = normalize_rel_path(new_path);
  if (o.empty()) return;
  std::set<std::string> targets;
  for (const auto& p : subtree_paths(db, library_id, o)) targets.insert(target_of(p, o, n));
  for (const auto& t : targets) {
    if (path_taken(db, library_id, t, nullptr)) throw Error(target_taken(t));
  }
}

// Opens no transaction of its own. A conflict found at a later row throws after earlier rows were
// updated, so the caller needs one around the call to undo them.
int64_t rekey_assets(Db& db, int64_t library_id, std::string_view old_path, std::string_view new_path) {
  const std::string o = normalize_rel_path(old_path);
  const std::string n = normalize_rel_path(new_path);
  if (o.empty()) return 0;
  std::vector<std::pair<std::string, std::string>> rows;
  {
    // The rows are collected before the first update, because changing id and rel_path under a
    // running SELECT on the same table could make it skip rows or meet them twice.
    Stmt s = db.prepare("SELECT id, rel_path FROM asset WHERE library_id = ?1 AND rel_path >= ?2 AND rel_path < ?3");
    s.bind(1, library_id).bind(2, o).bind(3, range_end(o));
    while (next_row(s)) {
      if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_TEXT) continue;
      std::string p = s.get_text(1);
      if (in_subtree(p, o)) rows.emplace_back(s.get_text(0), std::move(p));
    }
  }
  for (const auto& [old_id, p] : rows) {
    const std::string t = target_of(p, o, n);
    const std::string new_id = asset_id_for(library_id, t);
    if (path_taken(db, library_id, t, &old_id)) throw Error(target_taken(t));
    {
      Stmt u = db.cached("UPDATE asset SET id = ?1, rel_path = ?2 WHERE id = ?3");
      u.bind(1, new_id).bind(2, t).bind(3, old_id);
      u.run();
    }
    // A renamed file's row carries its new name (and, with a new extension, its new kind), as the
    // scan would record it; a row left with its old name would show the file under a wrong name.
    const std::string old_name = rel_path_name(p);
    // Below a renamed folder the last path component stays the same, so this applies when the file
    // itself is renamed, as from "a/x.jpg" to "a/y.jpg".
    const std::string new_name = rel_path_name(t);
    if (old_name != new_name) {
      const std::string_view old_ext = extension_of(old_name);
      const std::string_view new_ext = extension_of(new_name);
      if (old_ext == new_ext) {
        // The row is found by new_id, since the update above has already replaced the old one.
        Stmt u = db.cached("UPDATE asset SET name = ?1 WHERE id = ?2");
        u.bind(1, new_name).bind(2, new_id);
        u.run();
      } else {
        // Lowered before the lookup, so "JPG" and "jpg" give the same ext and kind. A change of
        // case alone also comes this way and writes the lowercase form.
        const std::string ext = ascii_lower(new_ext);
        Stmt u = db.cached("UPDATE asset SET name = ?1, ext = ?2, kind = ?3 WHERE id = ?4");
        u.bind(1, new_name).bind(2, ext).bind(3, kind_for_extension(ext)).bind(4, new_id);
        u.run();
      }
    }
    if (new_id != old_id) {
      {
        // OR IGNORE skips a tag row that would break a constraint under the new id, instead of
        // stopping the move.
        Stmt u = db.cached("UPDATE OR IGNORE asset_tag SET asset_id = ?1 WHERE asset_id = ?2");
        u.bind(1, new_id).bind(2, old_id);
        u.run();
      }
      Stmt u = db.cached("UPDATE canvas_state SET node_key = ?1 WHERE library_id = ?2 AND node_key = ?3");
      u.bind(1, "asset:" + new_id).bind(2, library_id).bind(3, "asset:" + old_id);
      u.run();
    }
  }
  const std::string dir_key = "dir:" + o;
  const std::string grp_prefix = "grp:" + o + "|";
  std::vector<std::string> keys;
  {
    Stmt s = db.prepare(
        "SELECT node_key FROM canvas_state WHERE library_id = ?1 AND (node_key = ?2 OR (node_key >= ?3 AND node_key < "
        "?4))");
    // '}' follows '|' in ASCII, so the range from "grp:a|" up to "grp:a}" holds the keys that
    // begin with "grp:a|" and leaves out those of "grp:ab|".
    s.bind(1, library_id).bind(2, dir_key).bind(3, grp_prefix).bind(4, "grp:" + o + "}");
    keys = text_rows(s);
  }
  for (const auto& k : keys) {
    std::string renamed;
    if (k == dir_key) {
      renamed = "dir:" + n;
    } else if (k.compare(0, grp_prefix.size(), grp_prefix) == 0) {
      // The part after the bar is kept: moving "a" to "b" turns "grp:a|x" into "grp:b|x".
      renamed = "grp:" + n + "|" + k.substr(grp_prefix.size());
    } else {
      continue;
    }
    Stmt u = db.cached("UPDATE OR IGNORE canvas_state SET node_key = ?1 WHERE library_id = ?2 AND node_key = ?3");
    u.bind(1, renamed).bind(2, library_id).bind(3, k);
    u.run();
  }
  // Counts the asset rows handled, including those whose path came out unchanged, but not the
  // canvas keys.
  return static_cast<int64_t>(rows.size());
}

// Unlike the functions above, this takes `root` as given, so the caller must pass it normalized.
// An empty root does not stand for the whole library: in_subtree then accepts just an empty path
// or one that begins with a slash.
std::vector<std::string> subtree_asset_ids(Db& db, int64_t library_id, const std::string& root) {
  Stmt s = db.prepare("SELECT id, rel_path FROM asset WHERE library_id = ?1 AND rel_path >= ?2 AND rel_path < ?3");
  s.bind(1, library_id).bind(2, root).bind(3, range_end(root));
  std::vector<std::string> ids;
  while (next_row(s)) {
    if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_TEXT) continue;
    if (in_subtree(s.get_text_view(1), root)) ids.push_back(s.get_text(0));
  }
  return ids;
}

// `err` is a system error code, where 0 means the rename succeeded and there is no message to
// show.
std::optional<std::string> rename_error_text(int err) {
  if (err == 0) return std::nullopt;
  return "重命名失败：" + platform::os_error_text(err);
}

}  // namespace corvel
