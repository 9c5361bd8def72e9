#include "folders.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "fsops.hpp"
#include "library_paths.hpp"
#include "platform/files.hpp"
#include "platform/fsmeta.hpp"
#include "platform/trash.hpp"
#include "rekey.hpp"
#include "scan.hpp"
#include "statement_helpers.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace corvel {

namespace {

using platform::EntryType;

void walk_folders(const fs::path& dir, const std::string& rel, int64_t depth, std::vector<FolderEntry>& out) {
  // Folders are told apart by the listing's entry types: a library holds far more files than
  // folders, and none of its files needs a lookup of its own.
  for (const std::string& raw : platform::list_subfolders(dir)) {
    if (raw.front() == '.') continue;  // hidden
    const fs::path child = dir / raw;
    const std::string name = path_text(child.filename());
    FolderEntry entry;
    entry.rel_path = rel.empty() ? name : rel + "/" + name;
    entry.name = name;
    entry.depth = depth;
    const std::string child_rel = entry.rel_path;
    const size_t at = out.size();
    out.push_back(std::move(entry));
    // Its listed sub-folders come right behind it, so each folder is read once.
    walk_folders(child, child_rel, depth + 1, out);
    out[at].has_children = out.size() > at + 1;
  }
}

void discard_rescan(Db& db, int64_t library_id) {
  try {
    (void)scan_library_folder(db, library_id, [](uint64_t) {});
  } catch (const std::exception&) {
  }
}

std::string folder_taken(const std::string& parent, const std::string& name) {
  return "「" + shown_rel_path(parent) + "」下已存在同名文件夹「" + name + "」";
}

}  // namespace

// ================================================================ the folder tree

std::vector<FolderEntry> list_folder_tree(Db& db, int64_t library_id) {
  const fs::path root = library_root(db, library_id);
  std::vector<FolderEntry> out;
  walk_folders(root, "", 1, out);
  std::sort(out.begin(), out.end(), [](const FolderEntry& a, const FolderEntry& b) { return a.rel_path < b.rel_path; });
  return out;
}

std::string folder_tree_json(const std::vector<FolderEntry>& entries) {
  ordered_json out = ordered_json::array();
  for (const auto& e : entries) {
    ordered_json o;
    o["rel_path"] = e.rel_path;
    o["name"] = e.name;
    o["depth"] = e.depth;
    o["has_children"] = e.has_children;
    out.push_back(std::move(o));
  }
  return dump_compact(out);
}

// ================================================================ create, rename, move

std::string create_folder_in(Db& db, int64_t library_id, const std::string& parent_text, const std::string& name_text) {
  const fs::path root = library_root(db, library_id);
  const std::string name = validate_folder_name(name_text);
  const std::string parent = normalize_rel_path(parent_text);
  const auto folder = folder_in_library(root, parent);
  if (!folder) throw Error("上级文件夹不存在：" + shown_rel_path(parent));
  const std::string rel = join_rel_path(parent, name);
  const platform::Spot entry = entry_of(*folder, name);
  if (platform::entry_type_at(entry) != EntryType::kNone) throw Error(folder_taken(parent, name));
  // mkdir itself refuses an entry that appeared since the check.
  if (const int rc = platform::create_new_folder_at(entry); rc == EEXIST) {
    throw Error(folder_taken(parent, name));
  } else if (rc != 0) {
    throw Error("新建文件夹失败：" + platform::os_error_text(rc));
  }
  log_op(db, "folder", rel, "create", json{{"name", name}, {"parent", parent}});
  return rel;
}

void rename_folder_on_disk(const fs::path& root, const std::string& old_rel, const std::string& new_rel) {
  const auto from = entry_in_library(root, old_rel);
  if (!from || platform::entry_type_at(*from) != EntryType::kDir) throw Error("文件夹不存在：" + old_rel);
  const std::string taken = "目标位置已存在同名文件夹「" + rel_path_name(new_rel) + "」";
  const auto to = entry_in_library(root, new_rel);
  if (!to) throw Error("重命名文件夹失败：" + platform::os_error_text(ENOENT));
  if (platform::entry_type_at(*to) != EntryType::kNone) throw Error(taken);
  const int rc = platform::rename_no_replace_at(*from, *to);
  if (rc == EEXIST) throw Error(taken);
  if (rc != 0) throw Error("重命名文件夹失败：" + platform::os_error_text(rc));
}

std::string reword_as_move_error(std::string text) {
  const std::string from = "重命名文件夹失败";
  const std::string to = "移动文件夹失败";
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

namespace {

// The disk rename, the re-keying and the log row of a folder rename or move, in one transaction;
// a failure after the disk rename renames the folder back. Answers the number of assets re-keyed.
int64_t relocate_folder(Db& db, int64_t library_id, const fs::path& root, const std::string& o, const std::string& n,
                        bool moving) {
  Transaction tx = begin_transaction(db);
  check_target_free(db, library_id, o, n);
  try {
    rename_folder_on_disk(root, o, n);
  } catch (const Error& e) {
    throw Error(moving ? reword_as_move_error(e.what()) : std::string(e.what()));
  }
  DiskUndo undo;
  undo.add([&] {
    const auto from = entry_in_library(root, n);
    const auto to = entry_in_library(root, o);
    if (from && to) platform::rename_no_replace_at(*from, *to);
  });
  const int64_t count = rekey_assets(db, library_id, o, n);
  json payload{{"assets", count}, {"from", o}, {"to", n}};
  if (moving) payload["ts"] = now_ms();
  log_op(db, "folder", n, moving ? "move" : "rename", payload);
  tx.commit();
  undo.dismiss();
  return count;
}

}  // namespace

std::string rename_folder_in(Db& db, int64_t library_id, const std::string& old_path, const std::string& new_name) {
  const fs::path root = library_root(db, library_id);
  const std::string o = normalize_rel_path(old_path);
  if (o.empty()) throw Error("不能重命名素材库根目录");
  const std::string name = validate_folder_name(new_name);
  if (rel_path_name(o) == name) return o;
  if (!entry_in_library(root, o)) throw Error("文件夹不存在：" + o);
  const std::string n = join_rel_path(parent_rel_path(o), name);
  relocate_folder(db, library_id, root, o, n, false);
  return n;
}

std::string move_folder_to(Db& db, int64_t library_id, const std::string& old_path, const std::string& new_parent) {
  const fs::path root = library_root(db, library_id);
  const std::string o = normalize_rel_path(old_path);
  const std::string parent = normalize_rel_path(new_parent);
  if (o.empty()) throw Error("不能移动素材库根目录");
  if (parent == o || parent.rfind(o + "/", 0) == 0) throw Error("不能把文件夹移动到它自己或它的子文件夹里");
  const auto folder = folder_in_library(root, parent);
  if (!folder) throw Error("目标上级文件夹不存在：" + shown_rel_path(parent));
  const std::string name = rel_path_name(o);
  const std::string n = join_rel_path(parent, name);
  if (n == o) return o;
  if (!entry_in_library(root, o)) throw Error("文件夹不存在：" + o);
  if (platform::entry_type_at(entry_of(*folder, name)) != EntryType::kNone) throw Error(folder_taken(parent, name));
  relocate_folder(db, library_id, root, o, n, true);
  discard_rescan(db, library_id);
  set_meta(db, "last_folder_sync", decimal_text(now_ms()));
  return n;
}

// ================================================================ folder trash

namespace {

std::string trash_entry_base(const std::string& rel) {
  std::string name = rel_path_name(rel);
  for (auto& c : name) {
    if (c == '/' || c == '\\' || c == ':') c = '_';
  }
  return name;
}

// Bytes of the files under a folder, links not followed (a link itself counts nothing).
uint64_t tree_bytes(const fs::path& dir) {
  if (platform::entry_type(dir) != EntryType::kDir) return 0;
  uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    const fs::file_status st = it->symlink_status(e);
    if (e || fs::is_directory(st) || fs::is_symlink(st)) continue;
    const auto size = it->file_size(e);
    if (!e) total += size;
  }
  return total;
}

void delete_subtree_rows(Db& db, int64_t library_id, const std::string& rel, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    exec_with_text(db, "DELETE FROM asset_tag WHERE asset_id = ?1", id);
    exec_with_text(db, "DELETE FROM asset WHERE id = ?1", id);
    try {
      Stmt s = db.cached("DELETE FROM canvas_state WHERE library_id = ?1 AND node_key = ?2");
      s.bind(1, library_id).bind(2, "asset:" + id);
      s.run();
    } catch (const DbError&) {
    }
  }
  try {
    // The folder's own keys: "dir:{rel}" and "grp:{rel}|{kind}" ('}' follows '|').
    Stmt s = db.prepare(
        "DELETE FROM canvas_state WHERE library_id = ?1 AND (node_key = ?2 OR (node_key >= ?3 AND node_key < ?4))");
    s.bind(1, library_id).bind(2, "dir:" + rel).bind(3, "grp:" + rel + "|").bind(4, "grp:" + rel + "}");
    s.run();
  } catch (const DbError&) {
  }
}

// The desktop's trash lists a deleted folder as one of its own entries; a trash folder of our own
// keeps them apart from the trashed files.
fs::path folder_trash_dir() {
  return trash_info_dir() ? app_trash_dir() : app_trash_dir() / "folders";
}

// The record of a deletion on its way: written beside the entry before the folder moves, so a
// deletion cut short is finished (or forgotten, when the folder never left) on the next start.
fs::path pending_record_path(const fs::path& entry) {
  return entry.parent_path() / ("." + entry.filename().native() + ".pending.json");
}

void remove_quietly(const fs::path& p) {
  std::error_code ignored;
  fs::remove(p, ignored);
}

// Moves the folder into a fresh entry "{name}-{ms}", "{name}-{ms}-2", ...: an entry that exists
// already, or one made by another deletion in the same millisecond, is never merged into. The
// pending record is written before the move.
fs::path move_into_trash(const platform::Spot& folder, const struct stat& checked, const fs::path& trash,
                         const std::string& base, int64_t ms, const std::string& record, const std::string& gone) {
  for (int n = 1;; ++n) {
    std::string name = base + "-" + decimal_text(ms);
    if (n > 1) name += "-" + std::to_string(n);
    const fs::path entry = trash / name;
    if (platform::entry_exists(entry)) continue;
    const fs::path pending = pending_record_path(entry);
    if (const int rc = platform::write_new_file(pending, record); rc == EEXIST) {
      continue;
    } else if (rc != 0) {
      throw Error("移入回收站失败：" + platform::os_error_text(rc));
    }
    simulated_stop("folder:recorded");
    const std::optional<fs::path> info = trash_info_dir();
    if (info) {
      if (const int rc = platform::write_trash_info(*info, name, folder.shown, ms); rc != 0) {
        remove_quietly(pending);
        if (rc == EEXIST) continue;
        throw Error("移入回收站失败：" + platform::os_error_text(rc));
      }
    }
    try {
      platform::Spot to;
      if (const int rc = platform::open_spot(entry, to); rc != 0) {
        throw Error("移动失败 " + display_text(entry) + "：" + platform::os_error_text(rc));
      }
      if (move_entry_if_free(folder, to, &checked)) return entry;
    } catch (const EntryChanged&) {
      // Another entry took the folder's name since it was checked; that entry stays where it was.
      remove_quietly(pending);
      platform::remove_trash_info(info, name);
      throw Error(gone);
    } catch (const Error& e) {
      remove_quietly(pending);
      platform::remove_trash_info(info, name);
      throw Error("移入回收站失败：" + std::string(e.what()));
    }
    remove_quietly(pending);
    platform::remove_trash_info(info, name);
  }
}

// Writes the record into the entry: "manifest.json", or the name beside it when the folder has a
// "manifest.json" of its own. The entry is opened without following a link, so the record never
// lands anywhere but in the trash. Answers the record's path and 0 or errno.
std::pair<fs::path, int> write_trash_record(const fs::path& entry, const std::string& record) {
  platform::Dir trash;
  platform::Dir folder;
  int rc = platform::open_folder(entry.parent_path(), trash);
  if (rc == 0) rc = platform::open_folder_beneath(trash, entry.filename().native(), folder);
  if (rc != 0) return {entry / kFolderTrashRecord, rc};
  platform::Spot at = platform::spot_in(folder, entry / kFolderTrashRecord, kFolderTrashRecord);
  if (platform::entry_type_at(at) != EntryType::kNone) {
    at = platform::spot_in(folder, entry / kFolderTrashRecordAside, kFolderTrashRecordAside);
  }
  // Written as a new file only: whatever stands at that name already belongs to the user.
  return {at.shown, platform::write_new_file_at(at, record)};
}

// The trash entry named by the page, when it is one of the folder trash's own entries: a real
// folder (not a link) directly inside the folder trash.
std::optional<fs::path> folder_trash_entry(const std::string& text) {
  if (text.find('\0') != std::string::npos) return std::nullopt;  // would be cut short at the system call
  std::string t = text;
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  const fs::path p(t);
  const fs::path name = p.filename();
  // A hidden folder's entry has a hidden name too, and it is still one of the trash's own entries.
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code e1;
  std::error_code e2;
  const fs::path parent = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), e1);
  const fs::path trash = fs::canonical(folder_trash_dir(), e2);
  if (e1 || e2 || parent != trash) return std::nullopt;
  if (platform::entry_type(p) != EntryType::kDir) return std::nullopt;
  return trash / name;
}

}  // namespace

json delete_folder_to_trash(Db& db, int64_t library_id, const std::string& rel_text) {
  const fs::path root = library_root(db, library_id);
  const std::string rel = normalize_rel_path(rel_text);
  if (rel.empty()) throw Error("不能删除素材库根目录");
  const auto folder = entry_in_library(root, rel);
  const std::string gone = "文件夹不存在：" + rel;
  // A link is no folder of the tree: its record would be written into the folder it points to.
  // Only the folder checked here is moved, though another process may swap its name meanwhile.
  struct stat checked {};
  if (!folder || platform::stat_at(*folder, false, checked) != 0 || !S_ISDIR(checked.st_mode)) throw Error(gone);
  const fs::path trash = folder_trash_dir();
  {
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec || !is_folder(trash)) {
      throw Error("回收站目录不可用：" + platform::os_error_text(ec ? ec.value() : ENOTDIR));
    }
  }
  finish_interrupted_folder_deletes();
  const int64_t ms = now_ms();
  const uint64_t bytes = tree_bytes(folder->shown);
  const std::vector<std::string> ids = subtree_asset_ids(db, library_id, rel);
  ordered_json record;
  record["assets"] = ids;
  record["bytes"] = bytes;
  record["deleted_at"] = ms;
  record["library_id"] = library_id;
  record["original_abs"] = display_text(folder->shown);
  record["rel_path"] = rel;
  const std::string record_text = dump_compact(record);
  const fs::path entry = move_into_trash(*folder, checked, trash, trash_entry_base(rel), ms, record_text, gone);
  simulated_stop("folder:moved");
  fs::path record_path;
  {
    // Until the commit, a failure brings the folder back, so its rows and its files agree.
    DiskUndo undo;
    undo.add([&] {
      if (!record_path.empty()) remove_quietly(record_path);
      platform::Spot from;
      if (platform::open_spot(entry, from) == 0) move_entry(from, *folder);
      remove_quietly(pending_record_path(entry));
      platform::remove_trash_info(trash_info_dir(), entry.filename().native());
    });
    // The rows go only once the folder can come back: its record stands in the trash entry.
    const auto [written_at, rc] = write_trash_record(entry, record_text);
    if (rc != 0) throw Error("移入回收站失败：" + platform::os_error_text(rc));
    record_path = written_at;
    Transaction tx = begin_transaction(db);
    delete_subtree_rows(db, library_id, rel, ids);
    log_op(db, "folder", rel, "delete", json{{"assets", ids.size()}, {"bytes", bytes}, {"trash", display_text(entry)}});
    tx.commit();
    undo.dismiss();
  }
  simulated_stop("folder:committed");
  remove_quietly(pending_record_path(entry));
  set_meta(db, "last_folder_sync", decimal_text(ms));
  return json{{"assets", ids.size()}, {"bytes", bytes},     {"manifest", display_text(record_path)}, {"ok", true},
              {"rel_path", rel},      {"restorable", true}, {"trash_path", display_text(entry)}};
}

void finish_interrupted_folder_deletes() {
  const fs::path trash = folder_trash_dir();
  std::vector<fs::path> pending;
  std::error_code ec;
  for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    const std::string suffix = ".pending.json";
    if (name.size() > suffix.size() + 1 && name.front() == '.' &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      pending.push_back(it->path());
    }
  }
  for (const auto& record_file : pending) {
    const std::string name = record_file.filename().native();
    const fs::path entry = trash / name.substr(1, name.size() - 1 - std::string(".pending.json").size());
    std::string record;
    if (platform::read_regular_file(record_file, record) != 0) continue;
    if (platform::entry_type(entry) != EntryType::kDir) {
      // The folder never left the library; a copy across volumes that was cut short goes, and so
      // does the desktop trash's record of it.
      (void)platform::remove_entry(platform::partial_copy_path(entry));
      platform::remove_trash_info(trash_info_dir(), entry.filename().native());
      remove_quietly(record_file);
      continue;
    }
    // The folder is in the trash, whole. A copy across volumes may have been cut short while its
    // source was being removed: what is left there goes only when the trash holds all of it.
    try {
      const json parsed = json::parse(record);
      const fs::path original(parsed.at("original_abs").get<std::string>());
      if (platform::entry_type(original) == EntryType::kDir && !platform::verify_copy(original, entry)) {
        (void)platform::remove_entry(original);
      }
      // So is what was left under the hidden name the folder takes while it is removed.
      (void)platform::remove_entry(platform::removing_path(original));
    } catch (const json::exception&) {
    }
    const bool ours_written = platform::entry_exists(entry / kFolderTrashRecordAside) || [&] {
      std::string text;
      return platform::read_regular_file(entry / kFolderTrashRecord, text) == 0 && text == record;
    }();
    if (ours_written || write_trash_record(entry, record).second == 0) remove_quietly(record_file);
  }
}

json restore_folder_from_trash(Db& db, int64_t library_id, const std::string& trash_path) {
  const fs::path root = library_root(db, library_id);
  finish_interrupted_folder_deletes();
  const auto entry = folder_trash_entry(trash_path);
  if (!entry) throw Error("找不到回收站记录：" + platform::os_error_text(ENOENT));
  const bool aside = platform::entry_type(*entry / kFolderTrashRecordAside) == EntryType::kFile;
  const char* record_name = aside ? kFolderTrashRecordAside : kFolderTrashRecord;
  std::string text;
  if (const int rc = platform::read_regular_file(*entry / record_name, text); rc != 0) {
    throw Error("找不到回收站记录：" + platform::os_error_text(rc));
  }
  json record;
  try {
    record = json::parse(text);
  } catch (const json::exception& e) {
    throw Error(e.what());
  }
  const auto it = record.is_object() ? record.find("rel_path") : record.end();
  if (!record.is_object() || it == record.end() || !it->is_string() || it->get<std::string>().empty()) {
    throw Error("回收站记录不完整");
  }
  const std::string rel = it->get<std::string>();
  // The stored path is outside input too: it must name a place inside this library.
  if (!is_safe_rel_path(rel)) throw Error("回收站记录不完整");
  const std::string taken = "原位置已存在同名文件夹「" + rel + "」";
  // The folders the restored one lay in come back first; a link on the way is no place of the library.
  int made = 0;
  if (const size_t slash = rel.rfind('/'); slash != std::string::npos) {
    platform::Dir base;
    made = platform::open_folder(root, base);
    if (made == 0) made = platform::make_folders_beneath(base, std::string_view(rel).substr(0, slash));
  }
  const auto target = entry_in_library(root, rel);
  if (!target) {
    const bool refused = made == 0 || made == ELOOP || made == ENOTDIR || made == EXDEV;
    throw Error(refused ? std::string("回收站记录不完整") : "恢复失败：" + platform::os_error_text(made));
  }
  if (platform::entry_type_at(*target) != EntryType::kNone) throw Error(taken);
  try {
    platform::Spot from;
    if (const int rc = platform::open_spot(*entry, from); rc != 0) {
      throw Error("读取失败 " + display_text(*entry) + "：" + platform::os_error_text(rc));
    }
    if (!move_entry_if_free(from, *target)) throw Error(taken);
  } catch (const Error& e) {
    if (e.what() == taken) throw;
    throw Error("恢复失败：" + std::string(e.what()));
  }
  platform::remove_trash_info(trash_info_dir(), entry->filename().native());
  if (const auto record_file = entry_in_library(root, rel + "/" + record_name)) {
    try {
      remove_entry(*record_file);
    } catch (const Error&) {
    }
  }
  discard_rescan(db, library_id);
  return json{{"ok", true}, {"rel_path", rel}, {"restored", true}};
}

}  // namespace corvel
