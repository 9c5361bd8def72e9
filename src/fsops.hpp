#pragma once
// File operations: moving, renaming, importing and creating files, the asset trash, and opening
// and revealing files.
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
