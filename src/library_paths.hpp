#pragma once
// Names and relative paths inside a library: the name rules, relative path text, and the folders
// and entries of a library opened beneath its folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "db.hpp"
#include "platform/beneath.hpp"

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
}  // namespace corvel
