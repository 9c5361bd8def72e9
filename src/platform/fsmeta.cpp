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
constexpr size_t kStatChunk = 256;

struct Level {
  DIR* dir;
  size_t rel_len;  // length of the relative folder prefix, trailing "/" included
};

struct Pending {
  bool stated = false;  // metadata already read while listing
  bool regular = false;
};

DIR* open_folder_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return d;
}

// Fills size and times from `stx`; false unless it describes a regular file.
bool take_stat(const struct statx& stx, WalkedFile& f) {
  if (!S_ISREG(stx.stx_mode)) return false;
  f.size = static_cast<int64_t>(stx.stx_size);
  f.mtime_ms = epoch_ms(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
  f.ctime_ms = (stx.stx_mask & STATX_BTIME) != 0 ? epoch_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec) : f.mtime_ms;
  return true;
}

// The listing pass: folders in order, one thread. Regular files are recorded with their paths;
// their metadata is read here only where the entry type or path length asks for it.
void list_folders(DIR* root_dir, const std::function<bool(std::string_view)>& skip, WalkListing& out,
                  std::vector<Pending>& pending) {
  std::vector<Level> stack;
  struct CloseAll {
    std::vector<Level>& levels;
    ~CloseAll() {
      for (const Level& l : levels) ::closedir(l.dir);
    }
  } close_all{stack};
  stack.push_back({root_dir, 0});
  std::string rel;
  rel.reserve(4096);
  while (!stack.empty()) {
    Level& top = stack.back();
    const dirent* entry = ::readdir(top.dir);
    if (entry == nullptr) {
      ::closedir(top.dir);
      stack.pop_back();
      continue;
    }
    const char* raw = entry->d_name;
    if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
    const std::string_view name(raw);
    if (skip && skip(name)) continue;
    const int fd = ::dirfd(top.dir);
    rel.resize(top.rel_len);
    rel.append(name);
    unsigned char type = entry->d_type;
    Pending p;
    WalkedFile f;
    if (type == DT_UNKNOWN || (type == DT_REG && rel.size() > kRootRelativeLimit)) {
      struct statx stx;
      if (::statx(fd, raw, kStatFlags, kStatMask, &stx) != 0) continue;
      p.stated = true;
      p.regular = take_stat(stx, f);
      type = S_ISDIR(stx.stx_mode) ? DT_DIR : p.regular ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_DIR) {
      DIR* child = open_folder_at(fd, raw);
      if (child == nullptr) continue;
      rel.push_back('/');
      stack.push_back({child, rel.size()});  // `top` is invalid from here on
      continue;
    }
    if (type != DT_REG) continue;
    f.path_offset = out.paths.size();
    f.path_size = static_cast<uint32_t>(rel.size());
    f.name_offset = static_cast<uint32_t>(top.rel_len);
    out.paths.append(rel);
    out.paths.push_back('\0');
    out.files.push_back(f);
    pending.push_back(p);
  }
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
  const int list_fd = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  DIR* root_dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
  if (root_dir == nullptr) {
    if (list_fd >= 0) ::close(list_fd);
    ::close(root_fd);
    return std::nullopt;
  }
  WalkListing out;
  std::vector<Pending> pending;
  try {
    list_folders(root_dir, skip, out, pending);  // closes root_dir
    // Metadata lookups are independent of each other: spread them, each filling its own slot.
    const size_t chunks = (out.files.size() + kStatChunk - 1) / kStatChunk;
    parallel_for(chunks, [&](size_t c) {
      const size_t end = std::min(out.files.size(), (c + 1) * kStatChunk);
      for (size_t i = c * kStatChunk; i < end; ++i) {
        if (pending[i].stated) continue;
        struct statx stx;
        WalkedFile& f = out.files[i];
        pending[i].regular =
            ::statx(root_fd, out.paths.c_str() + f.path_offset, kStatFlags, kStatMask, &stx) == 0 && take_stat(stx, f);
      }
    });
  } catch (...) {
    ::close(root_fd);
    throw;
  }
  ::close(root_fd);
  size_t kept = 0;
  for (size_t i = 0; i < out.files.size(); ++i) {
    if (pending[i].regular) out.files[kept++] = out.files[i];
  }
  out.files.resize(kept);
  return out;
}

bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace corvel::platform
