#pragma once
// Where Corvel keeps its own files: the data folder, portable mode and stored library paths.
#include <filesystem>
#include <optional>
#include <string>

namespace corvel {

namespace fs = std::filesystem;

std::optional<fs::path> exe_dir();
fs::path home_dir();
std::optional<fs::path> portable_base_dir();
fs::path data_dir();
fs::path catalog_db_path();
fs::path diagnostics_dir();
fs::path safe_trash_dir();
// Where trashed files go: CORVEL_TRASH_DIR, else "trash" in the data folder in portable mode, else
// "files" of the desktop's trash, whose records lie in trash_info_dir (none for the other two).
fs::path app_trash_dir();
std::optional<fs::path> trash_info_dir();
fs::path resolve_stored_path(const std::string& stored);

// A path as text for the page; bytes that are not UTF-8 become U+FFFD.
std::string display_text(const fs::path& p);
// A name or relative path on disk as the catalogue keeps it: text that gives the bytes back
// (name_text of util/utf8.hpp), so names that differ only in broken bytes stay apart.
std::string path_text(const fs::path& p);
// The path that a catalogue text names (name_bytes).
fs::path text_path(std::string_view text);

// True when `inner` equals `outer` or lies under it, comparing whole components.
bool path_within(const fs::path& outer, const fs::path& inner);

}  // namespace corvel
