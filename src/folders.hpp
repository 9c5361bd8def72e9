#pragma once
// The folder tree of a library and the folder operations: create, rename and move folders, put a
// folder into the folder trash and bring it back.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "db.hpp"
#include "util/json.hpp"

namespace corvel {

namespace fs = std::filesystem;

struct FolderEntry {
  std::string rel_path;
  std::string name;
  int64_t depth = 0;
  bool has_children = false;
};

// Every folder of the library that is neither hidden nor a link, nor below such a one, sorted by
// relative path (bytes). Unreadable parts of the tree are left out.
std::vector<FolderEntry> list_folder_tree(Db& db, int64_t library_id);
std::string folder_tree_json(const std::vector<FolderEntry>& entries);

// Each answers the folder's new relative path or throws Error with its message.
std::string create_folder_in(Db& db, int64_t library_id, const std::string& parent, const std::string& name);
std::string rename_folder_in(Db& db, int64_t library_id, const std::string& old_path, const std::string& new_name);
std::string move_folder_to(Db& db, int64_t library_id, const std::string& old_path, const std::string& new_parent);

// Renames root/old_rel to root/new_rel, never over an existing entry. Throws Error.
void rename_folder_on_disk(const fs::path& root, const std::string& old_rel, const std::string& new_rel);
std::string reword_as_move_error(std::string text);

// The record that lets a trashed folder come back. It is "manifest.json" at the entry's top level,
// unless the folder holds a "manifest.json" of its own: then the record takes the hidden name
// beside it, so the user's file is neither overwritten nor deleted on restore.
inline constexpr const char* kFolderTrashRecord = "manifest.json";
inline constexpr const char* kFolderTrashRecordAside = ".corvel-trash-record.json";

json delete_folder_to_trash(Db& db, int64_t library_id, const std::string& rel_path);
// Finishes the folder deletions that were cut short: a folder that reached the trash gets its
// record, one that never left the library leaves nothing behind in the trash. Best effort; run
// at start and before each folder trash operation.
void finish_interrupted_folder_deletes();
json restore_folder_from_trash(Db& db, int64_t library_id, const std::string& trash_path);

}  // namespace corvel
