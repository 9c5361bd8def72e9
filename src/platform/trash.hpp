#pragma once
// The freedesktop.org trash: an entry under "files/" and its record "{name}.trashinfo" under
// "info/", which the desktop's file manager lists and can put back.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace corvel::platform {

namespace fs = std::filesystem;

// The user's trash: $XDG_DATA_HOME/Trash, else Trash in `home`/.local/share.
fs::path desktop_trash_root(const fs::path& home);

// The record's text: the original absolute path percent-encoded, and the local deletion time.
std::string trash_info_text(const fs::path& original, int64_t ms);

fs::path trash_info_path(const fs::path& info_dir, const std::string& entry_name);

// Writes the record of `entry_name` as a new file: EEXIST when another trashing holds that name.
// Answers 0 or errno.
int write_trash_info(const fs::path& info_dir, const std::string& entry_name, const fs::path& original, int64_t ms);

// Forgets the record of an entry that never arrived or has been taken back out.
void remove_trash_info(const std::optional<fs::path>& info_dir, const std::string& entry_name);

}  // namespace corvel::platform
