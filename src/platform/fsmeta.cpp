#include "platform/fsmeta.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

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
// Folders opened and waiting for a thread; past this a thread walks on into its own folders, so
// a wide tree never holds more descriptors than this plus one per level and thread.
constexpr size_t kQueuedFolderLimit = 256;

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

// One listed folder: its regular files and subfolders in the order the file system gave them.
struct Folder {
  struct Entry {
    uint32_t name_offset;  // into `names`
    uint16_t name_size;
    bool folder;                       // the next of `children`
    int64_t size, mtime_ms, ctime_ms;  // of a file
  };
  std::string names;
  std::vector<Entry> entries;
  std::vector<std::unique_ptr<Folder>> children;  // the subfolders, in listing order
};

// Folders are listed on every core, each folder's files looked up by name from the folder
// itself; the listings are then joined depth first, which gives the order of a one-thread walk.
class ParallelWalk {
 public:
  explicit ParallelWalk(const std::function<bool(std::string_view)>& skip) : skip_(skip) {}

  void run(Folder& root, DIR* root_dir) {
    queue_.push_back({&root, root_dir});
    const unsigned threads = worker_limit();
    std::vector<std::thread> pool;
    try {
      for (unsigned t = 1; t < threads; ++t) pool.emplace_back([this] { work(); });
    } catch (...) {
      // Fewer threads than asked: the ones running and this one finish the walk.
    }
    work();
    for (auto& th : pool) th.join();
    for (const Task& t : queue_) ::closedir(t.dir);  // left only after a failure
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  struct Task {
    Folder* folder;
    DIR* dir;
  };

  void work() {
    std::unique_lock lk(mu_);
    while (true) {
      wake_.wait(lk, [this] { return !queue_.empty() || busy_ == 0 || failure_; });
      if (failure_ || queue_.empty()) {
        wake_.notify_all();
        return;
      }
      const Task task = queue_.back();
      queue_.pop_back();
      ++busy_;
      lk.unlock();
      try {
        walk_from(task);
      } catch (...) {
        lk.lock();
        if (!failure_) failure_ = std::current_exception();
        --busy_;
        continue;
      }
      lk.lock();
      --busy_;
      if (busy_ == 0 && queue_.empty()) wake_.notify_all();
    }
  }

  // Lists `start` and, depth first on this thread, whatever folders below it no other thread takes.
  void walk_from(const Task& start) {
    std::vector<Task> stack{start};
    struct CloseAll {
      std::vector<Task>& tasks;
      ~CloseAll() {
        for (const Task& t : tasks) ::closedir(t.dir);
      }
    } close_all{stack};
    while (!stack.empty()) {
      Task& top = stack.back();
      const dirent* entry = ::readdir(top.dir);
      if (entry == nullptr) {
        ::closedir(top.dir);
        stack.pop_back();
        continue;
      }
      const char* raw = entry->d_name;
      if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
      const std::string_view name(raw);
      if (skip_ && skip_(name)) continue;
      const int fd = ::dirfd(top.dir);
      unsigned char type = entry->d_type;
      WalkedFile meta;
      if (type == DT_UNKNOWN || type == DT_REG) {
        struct statx stx;
        if (::statx(fd, raw, kStatFlags, kStatMask, &stx) != 0) continue;
        type = take_stat(stx, meta) ? DT_REG : S_ISDIR(stx.stx_mode) ? DT_DIR : DT_UNKNOWN;
      }
      if (type != DT_REG && type != DT_DIR) continue;
      std::unique_ptr<Folder> child;
      DIR* child_dir = nullptr;
      if (type == DT_DIR) {
        child_dir = open_folder_at(fd, raw);
        if (child_dir == nullptr) continue;
        try {
          child = std::make_unique<Folder>();
        } catch (...) {
          ::closedir(child_dir);
          throw;
        }
      }
      Folder& folder = *top.folder;
      Folder* const child_folder = child.get();
      try {
        if (child) folder.children.push_back(std::move(child));
        folder.entries.push_back({static_cast<uint32_t>(folder.names.size()), static_cast<uint16_t>(name.size()),
                                  child_folder != nullptr, meta.size, meta.mtime_ms, meta.ctime_ms});
        folder.names.append(name);
      } catch (...) {
        if (child_dir != nullptr) ::closedir(child_dir);
        throw;
      }
      if (child_dir == nullptr) continue;
      if (!hand_over({child_folder, child_dir})) stack.push_back({child_folder, child_dir});  // `top` is invalid now
    }
  }

  // Queues a folder for any idle thread unless enough are waiting already.
  bool hand_over(const Task& task) {
    std::lock_guard lk(mu_);
    if (queue_.size() >= kQueuedFolderLimit) return false;
    queue_.push_back(task);
    wake_.notify_one();
    return true;
  }

  const std::function<bool(std::string_view)>& skip_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::vector<Task> queue_;
  unsigned busy_ = 0;
  std::exception_ptr failure_;
};

// Joins the listings depth first into `out`, each folder's listing dropped once joined. The
// listing is sized first, so that it is never held twice while it grows.
void join_listings(Folder& root, WalkListing& out) {
  struct Level {
    Folder* folder;
    size_t next;        // entry
    size_t next_child;  // subfolder
    size_t rel_len;     // length of the relative folder prefix, trailing "/" included
  };
  std::vector<Level> stack{{&root, 0, 0, 0}};
  size_t files = 0, bytes = 0;
  while (!stack.empty()) {
    const Level level = stack.back();
    stack.pop_back();
    size_t child = 0;
    for (const Folder::Entry& e : level.folder->entries) {
      if (e.folder) {
        stack.push_back({level.folder->children[child++].get(), 0, 0, level.rel_len + e.name_size + 1});
      } else {
        ++files;
        bytes += level.rel_len + e.name_size + 1;
      }
    }
  }
  out.files.reserve(files);
  out.paths.reserve(bytes);
  stack.push_back({&root, 0, 0, 0});
  std::string rel;
  while (!stack.empty()) {
    Level& top = stack.back();
    Folder& folder = *top.folder;
    if (top.next == folder.entries.size()) {
      folder = Folder{};
      stack.pop_back();
      continue;
    }
    const Folder::Entry& e = folder.entries[top.next++];
    rel.resize(top.rel_len);
    rel.append(folder.names, e.name_offset, e.name_size);
    if (e.folder) {
      rel.push_back('/');
      Folder* const child = folder.children[top.next_child++].get();
      stack.push_back({child, 0, 0, rel.size()});  // `top` is invalid from here on
      continue;
    }
    WalkedFile f;
    f.size = e.size;
    f.mtime_ms = e.mtime_ms;
    f.ctime_ms = e.ctime_ms;
    f.path_offset = out.paths.size();
    f.path_size = static_cast<uint32_t>(rel.size());
    f.name_offset = static_cast<uint32_t>(top.rel_len);
    out.paths.append(rel);
    out.paths.push_back('\0');
    out.files.push_back(f);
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
  DIR* root_dir = ::opendir(root.c_str());
  if (root_dir == nullptr) return std::nullopt;
  Folder top;
  ParallelWalk(skip).run(top, root_dir);  // closes root_dir
  WalkListing out;
  join_listings(top, out);
  return out;
}

bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

}  // namespace corvel::platform
