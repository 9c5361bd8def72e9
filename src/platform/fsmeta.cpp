#include "platform/fsmeta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <string>
#include <vector>

namespace corvel::platform {

int64_t epoch_ms(int64_t seconds, uint32_t nanoseconds) {
  if (seconds < 0) return 0;
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000 - 1;
  if (seconds > kMaxSeconds) return std::numeric_limits<int64_t>::max();
  return seconds * 1000 + static_cast<int64_t>(nanoseconds / 1000000);
}

namespace {

struct Level {
  DIR* dir;
  size_t rel_len;  // length of the relative folder prefix, trailing "/" included
};

DIR* open_folder_at(int parent_fd, const char* name) {
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return d;
}

}  // namespace

bool walk_regular_files(const std::filesystem::path& root, const std::function<bool(std::string_view name)>& skip,
                        const std::function<void(const WalkedFile&)>& on_file) {
  const int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return false;
  DIR* root_dir = ::fdopendir(root_fd);
  if (root_dir == nullptr) {
    ::close(root_fd);
    return false;
  }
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
  constexpr unsigned kMask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME;
  constexpr int kFlags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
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
    unsigned char type = entry->d_type;
    struct statx stx;
    bool have_stat = false;
    if (type == DT_UNKNOWN || type == DT_REG) {
      if (::statx(fd, raw, kFlags, kMask, &stx) != 0) continue;
      have_stat = true;
      type = S_ISDIR(stx.stx_mode) ? DT_DIR : S_ISREG(stx.stx_mode) ? DT_REG : DT_UNKNOWN;
    }
    rel.resize(top.rel_len);
    rel.append(name);
    if (type == DT_DIR) {
      DIR* child = open_folder_at(fd, raw);
      if (child == nullptr) continue;
      rel.push_back('/');
      stack.push_back({child, rel.size()});  // `top` is invalid from here on
      continue;
    }
    if (type != DT_REG || !have_stat) continue;
    WalkedFile f;
    f.rel_path = rel;
    f.name = name;
    f.size = static_cast<int64_t>(stx.stx_size);
    f.mtime_ms = epoch_ms(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    f.ctime_ms = (stx.stx_mask & STATX_BTIME) != 0 ? epoch_ms(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec) : f.mtime_ms;
    on_file(f);
  }
  return true;
}

}  // namespace corvel::platform
