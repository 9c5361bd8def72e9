#pragma once
// File operations: name rules and relative paths, re-keying moved paths, moving, renaming,
// importing and creating files, the asset trash, opening and revealing files, and the small
// catalogue statement helpers these share with the folder operations.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "error.hpp"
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

// The library folder joined with `rel` when `rel` is safe and the folder itself, links resolved,
// still lies inside the library folder; for paths that name a place to put things in.
std::optional<fs::path> folder_in_library(const fs::path& root, const std::string& rel);
// Same for a path that names an entry to act on: the entry may itself be a link, but the folder
// that holds it must lie inside the library folder.
std::optional<fs::path> entry_in_library(const fs::path& root, const std::string& rel);

// The library's folder; "素材库不存在" or "素材库文件夹不存在或不可访问：{}".
fs::path library_root(Db& db, int64_t library_id);

// The first free "{stem} {n}{ext}" in the same folder, n = 2..9999, else "{stem} copy{ext}".
fs::path unique_target_name(const fs::path& path);

// ---------------------------------------------------------------- catalogue statement helpers

// A "BEGIN DEFERRED" transaction rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(Db& db);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  void commit();
  void rollback();

 private:
  Db* db_;
  bool open_;
};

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
// "重命名失败：{}" for a failed rename (errno), none for success.
std::optional<std::string> rename_error_text(int err);

// ---------------------------------------------------------------- moving, copying, removing paths

// Each throws Error with its message. move_path answers the source's size when a rename moved a
// regular file, 0 for a renamed folder, else the bytes copied across file systems.
uint64_t move_path(const fs::path& from, const fs::path& to);
uint64_t copy_tree(const fs::path& from, const fs::path& to);
void remove_path(const fs::path& p);

// ---------------------------------------------------------------- commands

json move_assets_to(Db& db, int64_t library_id, const std::vector<std::string>& ids, const std::string& target,
                    const std::optional<std::string>& conflict);
json rename_asset_file(Db& db, int64_t library_id, const std::string& asset_id, const std::string& new_name);
json import_paths_into(Db& db, int64_t library_id, const std::vector<std::string>& sources, const std::string& target,
                       const std::optional<std::string>& mode, const std::optional<std::string>& conflict);
json create_file_in(Db& db, int64_t library_id, const std::string& parent, const std::string& name);

}  // namespace corvel
