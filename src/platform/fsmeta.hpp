#pragma once
// The library walk: a depth-first listing that never follows links below its root, with each
// regular file's size, modification time and creation time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace corvel::platform {

struct WalkedFile {
  std::string_view rel_path;  // raw bytes below the root, components joined with "/"
  std::string_view name;      // the last component, raw bytes
  int64_t size = 0;
  int64_t mtime_ms = 0;  // 0 for a time at or before 1970
  int64_t ctime_ms = 0;  // birth time where the file system records one, else mtime_ms
};

// Visits everything below `root` (itself followed when it is a link), depth first, each folder
// before its contents, entries in the order the file system lists them. `skip(name)` is asked
// for every entry; a skipped folder is not entered. `on_file` gets every regular file that is not
// skipped; links, devices and entries that cannot be read are passed over.
// Answers false, visiting nothing, when the root itself cannot be listed.
bool walk_regular_files(const std::filesystem::path& root, const std::function<bool(std::string_view name)>& skip,
                        const std::function<void(const WalkedFile&)>& on_file);

// Seconds and nanoseconds since 1970 as whole milliseconds, truncated; 0 at or before 1970.
int64_t epoch_ms(int64_t seconds, uint32_t nanoseconds);

}  // namespace corvel::platform
