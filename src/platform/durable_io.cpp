/*
 * Reads, copies, replaces and creates files, handing failures back as errno values. An InputFile
 * owns one descriptor, and copy_to_new_file pulls blocks through it, writes each to the new file
 * and then shows it to the sink. Copying and replacing share an order that must hold: write,
 * fsync, close, and last sync_directory, because a file's own fsync does not cover its name in the
 * folder. create_file_exclusive does no flushing at all.
 */
#include "platform/durable_io.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace corvel::platform {

namespace {

// A write that takes nothing also answers false and may leave errno unset, which is why callers
// put EIO in place of a zero errno.
bool write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

std::optional<InputFile> InputFile::open(const fs::path& path, int* err) {
  auto fail = [&](int e) -> std::optional<InputFile> {
    if (err != nullptr) *err = e;
    return std::nullopt;
  };
  struct stat st {};
  // Look before opening: opening a device may have side effects, and a FIFO must never be waited on.
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return fail(errno);
  // The path may name another entry by now, so the opened descriptor is checked again. When fstat
  // itself fails, st still holds the regular mode from the first stat and errno is reported; a
  // successful fstat on another type gives EINVAL.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISREG(st.st_mode) ? errno : EINVAL;
    ::close(fd);
    return fail(e);
  }
  return InputFile(fd, static_cast<uint64_t>(st.st_size), st.st_mode);
}

InputFile::InputFile(InputFile&& other) noexcept : fd_(other.fd_), size_(other.size_), mode_(other.mode_) {
  // The moved-from object must give up the descriptor, or both destructors would close it.
  other.fd_ = -1;
}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    mode_ = other.mode_;
    other.fd_ = -1;
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

ssize_t InputFile::read(void* buf, size_t n) {
  while (true) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

ssize_t InputFile::pread(void* buf, size_t n, uint64_t offset) {
  while (true) {
    const ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

void InputFile::advise_sequential() {
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

CopyOutcome copy_to_new_file(const fs::path& from, const fs::path& to, const ByteSink& sink) {
  CopyOutcome out;
  int err = 0;
  auto src = InputFile::open(from, &err);
  if (!src) {
    out.err = err;
    return out;
  }
  struct stat st {};
  if (::fstat(src->fd(), &st) != 0) {
    out.err = errno;
    return out;
  }
  // Mode 0600 keeps the contents private to the owner until fchmod applies the source's bits.
  const int dst = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0600);
  if (dst < 0) {
    out.err = errno;
    return out;
  }
  // The caller's errno arrives by value, so close and unlink cannot overwrite it.
  auto fail = [&](int e) {
    ::close(dst);
    ::unlink(to.c_str());
    out.err = e;
    return out;
  };
  src->advise_sequential();
  // Blocks hold 262144 bytes: a 600000-byte file arrives as 262144, 262144 and 75712, with one
  // sink call for each.
  std::vector<char> buf(1 << 18);
  while (true) {
    const ssize_t n = src->read(buf.data(), buf.size());
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (!write_all(dst, buf.data(), static_cast<size_t>(n))) return fail(errno != 0 ? errno : EIO);
    if (sink) sink(buf.data(), static_cast<size_t>(n));
    out.bytes += static_cast<uint64_t>(n);
  }
  // These times were taken before the first read, which may itself renew the access time. They are
  // set after the last write, which would renew the modification time, and before fsync, so that
  // mode and times are flushed with the data.
  const timespec times[2] = {st.st_atim, st.st_mtim};
  if (::fchmod(dst, st.st_mode & 07777) != 0) return fail(errno);
  ::futimens(dst, times);
  if (::fsync(dst) != 0) return fail(errno);
  // Linux gives up the descriptor even when close reports an error, so this path only unlinks;
  // going through fail would close the number twice.
  if (::close(dst) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    out.err = e;
    return out;
  }
  sync_directory(to.parent_path().empty() ? fs::path(".") : to.parent_path());
  return out;
}

int replace_file_durably(const fs::path& path, std::string_view content) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  // The temporary file shares the target's folder because rename cannot cross file systems. For
  // "/d/a.txt" the template is "/d/.a.txt.tmp-XXXXXX", and mkostemp overwrites the six X in place.
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return errno;
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(tmpl.c_str());
    return e;
  };
  // mkostemp creates the file with 0600; fchmod sets 0644 regardless of the umask.
  if (::fchmod(fd, 0644) != 0) return fail(errno);
  if (!write_all(fd, content.data(), content.size())) return fail(errno != 0 ? errno : EIO);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return e;
  }
  // Renaming only after fsync and close means the final name never points at content that was not
  // flushed.
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmpl.c_str());
    return e;
  }
  sync_directory(dir);
  return 0;
}

int create_file_exclusive(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return errno;
  if (!write_all(fd, content.data(), content.size())) {
    const int e = errno != 0 ? errno : EIO;
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  }
  if (::close(fd) != 0) return errno;
  return 0;
}

int sync_directory(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  // The result is fixed before close, which could change errno.
  const int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return rc;
}

}  // namespace corvel::platform
