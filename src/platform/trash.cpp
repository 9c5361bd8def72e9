/*
 * Builds the path, text and file of a trash record. Writing and removing both name the record
 * through trash_info_path, so they agree on which file belongs to an entry.
 */
#include "platform/trash.hpp"

#include <ctime>

#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace corvel::platform {

fs::path desktop_trash_root(const fs::path& home) {
  // A variable that is set but empty counts as unset.
  if (auto x = env("XDG_DATA_HOME"); x && !x->empty()) return fs::path(*x) / "Trash";
  return home / ".local" / "share" / "Trash";
}

std::string trash_info_text(const fs::path& original, int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm local{};
  char date[32] = "";
  // If either call fails, the date is emptied, because strftime leaves the buffer's contents
  // unspecified when it returns 0.
  if (localtime_r(&secs, &local) == nullptr || std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local) == 0) {
    date[0] = '\0';
  }
  const std::string uri = file_uri(original);
  return "[Trash Info]\nPath=" + uri.substr(std::string("file://").size()) + "\nDeletionDate=" + date + "\n";
}

fs::path trash_info_path(const fs::path& info_dir, const std::string& entry_name) {
  return info_dir / (entry_name + ".trashinfo");
}

int write_trash_info(const fs::path& info_dir, const std::string& entry_name, const fs::path& original, int64_t ms) {
  std::error_code ec;
  // The error is dropped: without the directory, creating the record fails, and that result is
  // returned.
  fs::create_directories(info_dir, ec);
  return write_new_file(trash_info_path(info_dir, entry_name), trash_info_text(original, ms), 0600);
}

void remove_trash_info(const std::optional<fs::path>& info_dir, const std::string& entry_name) {
  if (!info_dir) return;
  std::error_code ignored;
  fs::remove(trash_info_path(*info_dir, entry_name), ignored);
}

}  // namespace corvel::platform
