#pragma once
// The library walk: a depth-first listing that never follows links below its root, with each
// regular file's size, modification time and creation time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::platform {

struct WalkedFile {
  size_t path_offset = 0;    // into WalkListing::paths
  uint32_t path_size = 0;    // bytes of the relative path
  uint32_t name_offset = 0;  // where the last component starts within the relative path
  int64_t size = 0;
  int64_t mtime_ms = 0;  // 0 for a time at or before 1970
  int64_t ctime_ms = 0;  // birth time where the file system records one, else mtime_ms
};

struct WalkListing {
  std::string paths;              // every relative path, raw bytes with components joined by "/", each NUL-ended
  std::vector<WalkedFile> files;  // in walk order

  std::string_view rel_path(const WalkedFile& f) const { return {paths.data() + f.path_offset, f.path_size}; }
  std::string_view name(const WalkedFile& f) const { return rel_path(f).substr(f.name_offset); }
};

// Lists every regular file below `root` (itself followed when it is a link), depth first, each
// folder before its contents, entries in the order the file system lists them. `skip(name)` is
// asked for every entry, from any thread; a skipped folder is not entered. Links, devices and
// entries that cannot be read are passed over. The folders are listed on every core and their
// listings joined afterwards, which leaves the result as a one-thread walk would give it.
// Answers none when the root itself cannot be listed.
std::optional<WalkListing> list_regular_files(const std::filesystem::path& root,
                                              const std::function<bool(std::string_view name)>& skip);

// True when both paths (links followed) lie on one file system; false also when either cannot be read.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);
// The names of the folders directly in `dir`, links not counted, in the order the file system lists
// them, read from the listing's entry types (a lookup only where a file system gives none). Empty
// when `dir` cannot be listed.
std::vector<std::string> list_subfolders(const std::filesystem::path& dir);

// Seconds and nanoseconds since 1970 as whole milliseconds, truncated; 0 at or before 1970.
int64_t epoch_ms(int64_t seconds, uint32_t nanoseconds);

}  // namespace corvel::platform
