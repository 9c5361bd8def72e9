#pragma once
// File operations: name rules and relative paths, re-keying moved paths, moving, renaming,
// importing and creating files, the asset trash, opening and revealing files, and the small
// catalogue statement helpers these share with the folder operations.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "error.hpp"
#include "platform/beneath.hpp"
#include "util/json.hpp"

namespace corvel {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- names and relative paths

// Each answers the name trimmed of white space or throws Error with the rule's message.
std::string validate_folder_name(std::string_view name);
std::string validate_file_name(std::string_view name);

std::string normalize_rel_path(std::string_view text);
std::string join_rel_path(std::string_view parent, std::string_view name);
std::string parent_rel_path(std::string_view text);
std::string rel_path_name(std::string_view text);
// "根目录" for the root, else the path itself.
std::string shown_rel_path(const std::string& rel);

// True for a normalised relative path that cannot leave its library: no empty, "." or ".."
// segment and no leading "/". The empty path (the root) is safe.
bool is_safe_rel_path(std::string_view rel);

// A folder of a library, opened beneath the library folder without following any link, so that
// what a command checks there and what it then does happen in this one folder, whatever is renamed
// or swapped for a link meanwhile. `path` names it in messages and answers.
struct LibraryFolder {
  platform::Dir dir;
  fs::path path;
};
// The folder `rel` of the library at `root`; none when `rel` is not safe, a link lies on the way,
// or it is no folder.
std::optional<LibraryFolder> folder_in_library(const fs::path& root, const std::string& rel);
// The entry `rel` (not the root): the folder that holds it, opened the same way, and its name. The
// entry itself may be anything, a link too; it is acted on, never followed.
std::optional<platform::Spot> entry_in_library(const fs::path& root, const std::string& rel);
// The entry `name` of an opened library folder.
platform::Spot entry_of(const LibraryFolder& folder, const std::string& name);

// True for a folder, links followed; false for anything else or when it cannot be looked at.
bool is_folder(const fs::path& p);

// The library's folder; "素材库不存在" or "素材库文件夹不存在或不可访问：{}".
fs::path library_root(Db& db, int64_t library_id);

// The first free "{stem} {n}{ext}" in the same folder, n = 2..9999, else "{stem} copy{ext}".
fs::path unique_target_name(const fs::path& path);
// The same name chosen among the entries of an opened folder.
std::string unique_name_in(const LibraryFolder& folder, const std::string& name);

// ---------------------------------------------------------------- catalogue statement helpers

Transaction begin_transaction(Db& db);
// The message text of a catalogue failure, as the commands answer it.
std::string sql_error_to_string(const std::exception& e);
std::string json_to_string(const json& value);
// Runs a statement with at most one text parameter; answers the rows changed. Throws DbError.
int64_t exec_with_text(Db& db, std::string_view sql, const std::optional<std::string>& text);
// The first column of each row as text; non-text rows are skipped, a failing step ends the list.
std::vector<std::string> text_rows(Stmt& stmt);

// ---------------------------------------------------------------- re-keying moved paths

// Refuses a move whose target paths are already held by catalogue rows.
void check_target_free(Db& db, int64_t library_id, std::string_view old_path, std::string_view new_path);
// Rewrites ids, paths, tag links and canvas keys of the subtree; runs inside the caller's
// transaction. Answers the number of asset rows of the subtree.
int64_t rekey_assets(Db& db, int64_t library_id, std::string_view old_path, std::string_view new_path);
// Ids of the library's asset rows at `root` or below it (exact prefix test), in catalogue order;
// unreadable rows are skipped. Throws DbError.
std::vector<std::string> subtree_asset_ids(Db& db, int64_t library_id, const std::string& root);
// "重命名失败：{}" for a failed rename (errno), none for success.
std::optional<std::string> rename_error_text(int err);

// ---------------------------------------------------------------- moving, copying, removing paths

// Each throws Error with its message. move_path answers the source's size when a rename moved a
// regular file, 0 for a renamed folder, else the bytes copied across file systems.
uint64_t move_path(const fs::path& from, const fs::path& to);
// The same move, answering none without moving anything when an entry stands at `to`.
std::optional<uint64_t> move_path_if_free(const fs::path& from, const fs::path& to);
uint64_t copy_tree(const fs::path& from, const fs::path& to);
void remove_path(const fs::path& p);

// The same on entries reached through their opened folders (move_path_if_free's parents of `to`
// must exist). copy_entry_tree follows links as imports do: `skipped_links` gets the links to
// folders it left out.
// With `expected`, only the entry it was read from is moved (same device and inode); another
// entry found at `from` is left where it was and EntryChanged thrown.
std::optional<uint64_t> move_entry_if_free(const platform::Spot& from, const platform::Spot& to,
                                           const struct stat* expected = nullptr);
class EntryChanged : public Error {
 public:
  EntryChanged() : Error("移动失败：源已被替换") {}
};
uint64_t move_entry(const platform::Spot& from, const platform::Spot& to);
uint64_t copy_entry_tree(const platform::Spot& from, const platform::Spot& to, std::vector<fs::path>* skipped_links);
void remove_entry(const platform::Spot& s);

// Disk steps to take back, newest first, unless the operation reached its end: a disk change
// whose catalogue change then failed is undone, so disk and catalogue agree.
class DiskUndo {
 public:
  DiskUndo() = default;
  DiskUndo(const DiskUndo&) = delete;
  DiskUndo& operator=(const DiskUndo&) = delete;
  ~DiskUndo();
  void add(std::function<void()> step) { steps_.push_back(std::move(step)); }
  void dismiss() { steps_.clear(); }

 private:
  std::vector<std::function<void()>> steps_;
};

// ---------------------------------------------------------------- commands

json move_assets_to(Db& db, int64_t library_id, const std::vector<std::string>& ids, const std::string& target,
                    const std::optional<std::string>& conflict);
json rename_asset_file(Db& db, int64_t library_id, const std::string& asset_id, const std::string& new_name);
json import_paths_into(Db& db, int64_t library_id, const std::vector<std::string>& sources, const std::string& target,
                       const std::optional<std::string>& mode, const std::optional<std::string>& conflict);
json create_file_in(Db& db, int64_t library_id, const std::string& parent, const std::string& name);

// Moves asset files into the trash root and marks their rows missing.
json move_assets_to_trash(Db& db, const std::vector<std::string>& ids);

// The asset's file: its library's folder joined with its relative path; none when the asset or
// its library has no row. The file itself is not looked at.
std::optional<fs::path> asset_abs_path(Db& db, const std::string& asset_id);
// {"path","kind","name","rel_path","ext"} of the asset's file.
std::string asset_file_json(Db& db, const std::string& asset_id);

// Starts the desktop's program for a path: the file manager showing it when `reveal`, else the
// program the path opens with. Answers an error text or none.
std::optional<std::string> launch_path(const fs::path& path, bool reveal);
// Opens or reveals the asset's file; throws "asset path not found", "文件已丢失" or the launch error.
void launch_asset(Db& db, const std::string& asset_id, bool reveal);

}  // namespace corvel
