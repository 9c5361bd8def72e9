#include "platform/fsmeta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/parallel.hpp"

namespace corvel::platform {

int64_t epoch_ms(int64_t seconds, uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000 - 1;
  if (seconds > kMaxSeconds) return std::numeric_limits<int64_t>::max();
  return seconds * 1000 + static_cast<int64_t>(nanoseconds / 1000000);
}

namespace {

constexpr unsigned kStatMask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
constexpr int kStatFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
// Paths longer than this are looked up from their own folder while listing, never from the root.
constexpr size_t kRootRelativeLimit = 3000;

// One listed folder: its entries in listing order, files with their metadata and sub-folders by
// their place in the list of folders.
struct Entry {
  std::string name;
  int64_t folder = -1;  // the sub-folder's place, or -1 for a regular file
  WalkedFile file;      // sizes and times of a regular file
};

struct Folder {
  std::string rel;  // relative path with a trailing "/", empty for the root
  std::vector<Entry> entries;
};

// Fills size and times from `stx`; false unless it describes a regular file.
bool take_stat(const struct statx& stx, WalkedFile& f) {
  if (!S_ISREG(stx.stx_mode)) return false;
  f.size = static_cast<int64_t>(stx.stx_size);
  f.mtime_ms = epoch_ms(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  f.ctime_ms = (stx.stx_mask & STATX_BTIME) != 0 ? epoch_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec) : f.mtime_ms;
  return true;
}

// The folder at `rel` below the root, never through a link: opened from the root at once while
// the path is short, else one component after another.
int open_folder(int root_fd, const std::string& rel) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  if (rel.empty()) return ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  const std::string path = rel.substr(0, rel.size() - 1);
  if (path.size() < kRootRelativeLimit) return ::openat(root_fd, path.c_str(), kFlags);
  int fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  size_t from = 0;
  while (fd >= 0 && from < path.size()) {
    size_t to = path.find('/', from);
    if (to == std::string::npos) to = path.size();
    const int next = ::openat(fd, path.substr(from, to - from).c_str(), kFlags);
    ::close(fd);
    fd = next;
    from = to + 1;
  }
  return fd;
}

// Lists one folder: every entry that is a regular file (with its metadata, read from the folder
// itself) or a folder, in listing order. New sub-folders are added to `found`.
void list_folder(int root_fd, Folder& folder, const std::function<bool(std::string_view)>& skip,
                 std::vector<std::string>& found) {
  const int fd = open_folder(root_fd, folder.rel);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  while (const dirent* e = ::readdir(dir)) {
    const char* raw = e->d_name;
    if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
    const std::string_view name(raw);
    if (skip && skip(name)) continue;
    Entry entry;
    struct statx stx;
    if (e->d_type == DT_DIR) {
      entry.folder = 0;
    } else if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) {
      if (::statx(fd, raw, kStatFlags, kStatMask, &stx) != 0) continue;
      if (S_ISDIR(stx.stx_mode) && e->d_type == DT_UNKNOWN) {
        entry.folder = 0;
      } else if (!take_stat(stx, entry.file)) {
        continue;
      }
    } else {
      continue;
    }
    entry.name = name;
    if (entry.folder == 0) found.push_back(folder.rel + entry.name + "/");
    folder.entries.push_back(std::move(entry));
  }
  ::closedir(dir);
}

}  // namespace

std::vector<std::string> list_subfolders(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  const int fd = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    const char* raw = e->d_name;
    if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
    bool folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      folder = ::fstatat(fd, raw, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) out.emplace_back(raw);
  }
  ::closedir(d);
  return out;
}

std::optional<WalkListing> list_regular_files(const std::filesystem::path& root,
                                              const std::function<bool(std::string_view name)>& skip) {
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return std::nullopt;
  // The folders are listed a level at a time, each level's folders side by side on every core,
  // each file's metadata read from its own folder; the listing is then put in the order of a walk
  // on one thread: depth first, each folder's entries in the order the file system lists them.
  std::vector<Folder> folders(1);
  size_t level_begin = 0;
  try {
    while (level_begin < folders.size()) {
      const size_t level_end = folders.size();
      std::vector<std::vector<std::string>> found(level_end - level_begin);
      parallel_for(level_end - level_begin,
                   [&](size_t k) { list_folder(root_fd, folders[level_begin + k], skip, found[k]); });
      std::vector<Folder> added;
      for (size_t k = 0; k < found.size(); ++k) {
        size_t next = 0;
        for (Entry& entry : folders[level_begin + k].entries) {
          if (entry.folder < 0) continue;
          entry.folder = static_cast<int64_t>(folders.size() + added.size());
          added.push_back(Folder{std::move(found[k][next++]), {}});
        }
      }
      for (Folder& f : added) folders.push_back(std::move(f));
      level_begin = level_end;
    }
  } catch (...) {
    ::close(root_fd);
    throw;
  }
  ::close(root_fd);

  WalkListing out;
  struct Place {
    size_t folder;
    size_t entry;
  };
  std::vector<Place> stack{{0, 0}};
  while (!stack.empty()) {
    Place& top = stack.back();
    Folder& folder = folders[top.folder];
    if (top.entry == folder.entries.size()) {
      std::vector<Entry>().swap(folder.entries);
      stack.pop_back();
      continue;
    }
    Entry& entry = folder.entries[top.entry++];
    if (entry.folder >= 0) {
      stack.push_back({static_cast<size_t>(entry.folder), 0});  // `top` is invalid from here on
      continue;
    }
    WalkedFile f = entry.file;
    f.path_offset = out.paths.size();
    f.path_size = static_cast<uint32_t>(folder.rel.size() + entry.name.size());
    f.name_offset = static_cast<uint32_t>(folder.rel.size());
    out.paths.append(folder.rel).append(entry.name);
    out.paths.push_back('\0');
    out.files.push_back(f);
  }
  return out;
}

}  // namespace corvel::platform
