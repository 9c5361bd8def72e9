#pragma once
// File primitives for moves that must never lose data: non-blocking opens of regular files,
// copies flushed to disk, and files replaced atomically.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvel::platform {

namespace fs = std::filesystem;

// A regular file open for reading. Opening never blocks: a FIFO, socket or device standing
// where a file was expected is refused, so a reader can never hang on it.
class InputFile {
 public:
  // The file, or none with the errno value in `err` (EISDIR / EINVAL for a non-regular entry).
  static std::optional<InputFile> open(const fs::path& path, int* err = nullptr);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  // Bytes read, 0 at the end, -1 on an error (EINTR retried).
  ssize_t read(void* buf, size_t n);
  ssize_t pread(void* buf, size_t n, uint64_t offset);
  // Length and mode at the time of opening.
  uint64_t size() const { return size_; }
  mode_t mode() const { return mode_; }
  int fd() const { return fd_; }
  // A hint that the file is read once from start to end.
  void advise_sequential();

 private:
  InputFile(int fd, uint64_t size, mode_t mode) : fd_(fd), size_(size), mode_(mode) {}
  int fd_ = -1;
  uint64_t size_ = 0;
  mode_t mode_ = 0;
};

// Result of copying a file into a new one.
struct CopyOutcome {
  int err = 0;         // 0 on success, else errno
  uint64_t bytes = 0;  // bytes copied
};

// Sees every block read from the source, in order (a checksum's update, for one).
using ByteSink = std::function<void(const void* data, size_t n)>;

// Copies a regular file to `to`, which must not exist (created exclusively), keeping the mode
// and times, and flushes the copy to disk before returning; `sink`, when set, is fed the bytes
// as they are read. On failure the partial copy is removed.
CopyOutcome copy_to_new_file(const fs::path& from, const fs::path& to, const ByteSink& sink = {});

// Writes `content` to a temporary file beside `path`, flushes it, renames it over `path` and
// flushes the folder, so readers see the old content or the new one, never a torn file.
// Returns 0 or errno.
int replace_file_durably(const fs::path& path, std::string_view content);

// Creates `path` with `content`; fails with EEXIST when anything is there. Returns 0 or errno.
int create_file_exclusive(const fs::path& path, std::string_view content);

// Flushes a folder's entries to disk (best effort); returns 0 or errno.
int sync_directory(const fs::path& dir);

}  // namespace corvel::platform
