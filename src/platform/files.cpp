/*
 * Works on files, links and folder trees by path, answering with an errno value or an FsFailure
 * that names the step and path. copy_entry and verify_copy look at an entry with lstat and branch
 * on its type; for folders they call themselves on each name, and the first failure ends the walk.
 * Moving is different: move_entry only makes the parents and opens both ends as Spots, then leaves
 * the work to move_entry_at. Small helpers for full reads and writes hide short transfers and
 * EINTR from the rest. New files are opened with O_EXCL, so cleanup unlinks only what the same
 * call created.
 */
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/beneath.hpp"

namespace corvel::platform {

namespace {

using Step = FsFailure::Step;

FsFailure failure(Step step, const fs::path& p, int err) {
  return FsFailure{step, p, err};
}

// Closes a descriptor at scope end.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // Two copies would close the same descriptor number, perhaps after it was reused.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Hands the descriptor over so the destructor skips it; callers use this to close early and see
  // the result of close.
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {  // no progress: fail rather than spin
      errno = EIO;
      return false;
    }
    // A short write moves on by what was taken: if 4 of 10 bytes go out, the next call gets the
    // remaining 6.
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads up to `size` bytes, retrying short reads until end of file. Answers the count or -1.
ssize_t read_full(int fd, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Only the end of the file stops the loop early, so a count below `size` tells the caller that
    // nothing is left.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

namespace {

// Folders that already exist are no error, and a bare name such as "a.txt" has no parent to make.
int make_parents(const fs::path& p) {
  if (!p.has_parent_path()) return 0;
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  return ec ? ec.value() : 0;
}

std::optional<FsFailure> copy_file(const fs::path& from, const fs::path& to, const struct stat& st, uint64_t& bytes) {
  // copy_entry saw a regular file here; if a link has taken its place since, O_NOFOLLOW makes the
  // open fail with ELOOP.
  Fd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return failure(Step::kCopy, from, errno);
  // Failing here must return without unlinking, since with EEXIST the entry at `to` belongs to
  // someone else. The mode given is still cut by the umask, so fchmod repeats it after the data is
  // written.
  Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777));
  if (out.fd < 0) return failure(Step::kCopy, from, errno);
  // From here the target is ours: a failed copy removes it rather than leave a torn file.
  auto fail = [&](int err) {
    ::close(out.release());
    ::unlink(to.c_str());
    return failure(Step::kCopy, from, err);
  };
  std::vector<char> buf(1 << 16);
  uint64_t copied = 0;
  while (true) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    if (n == 0) break;
    if (!write_all(out.fd, buf.data(), static_cast<size_t>(n))) return fail(errno);
    copied += static_cast<uint64_t>(n);
  }
  (void)::fchmod(out.fd, st.st_mode & 07777);
  // Set after the last write, because each write renews the modification time.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out.fd, times);
  // Some file systems report a failed write only at close, so its result decides whether the copy
  // counts.
  if (::close(out.release()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return failure(Step::kCopy, from, err);
  }
  // Added only once the file is complete, so a failed copy leaves the caller's total unchanged.
  bytes += copied;
  return std::nullopt;
}

std::optional<FsFailure> copy_link(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(from, ec);
  if (ec) return failure(Step::kCopy, from, ec.value());
  // The target text is recreated as it stands, so a relative link is resolved from its new folder.
  // symlink fails with EEXIST rather than replace an entry.
  if (::symlink(target.c_str(), to.c_str()) != 0) return failure(Step::kCopy, from, errno);
  return std::nullopt;
}

std::optional<FsFailure> copy_dir(const fs::path& from, const fs::path& to, const struct stat& st,
                                  const CopyOptions& options, uint64_t& bytes) {
  // Created writable for us; the source's permission bits are applied once it is filled.
  if (::mkdir(to.c_str(), 0700) != 0) return failure(Step::kCreateDir, to, errno);
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) return failure(Step::kList, from, errno);
  std::optional<FsFailure> result;
  while (true) {
    // readdir answers null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0 && !options.skip_unreadable) result = failure(Step::kList, from, errno);
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (options.skip_hidden && name[0] == '.') continue;
    // Goes back through copy_entry, so nested folders, links and files are each handled by type,
    // and `bytes` gathers the total over the whole tree.
    result = copy_entry(from / name, to / name, options, bytes);
    if (result) break;
  }
  ::closedir(dir);
  (void)::chmod(to.c_str(), st.st_mode & 07777);
  return result;
}

std::optional<FsFailure> compare_files(const fs::path& a, const fs::path& b) {
  Fd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fa.fd < 0) return failure(Step::kVerify, a, errno);
  Fd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fb.fd < 0) return failure(Step::kVerify, b, errno);
  std::vector<char> ba(1 << 16);
  std::vector<char> bb(1 << 16);
  while (true) {
    // Full reads keep both files in step, so the counts differ only when one file ends sooner. Two
    // equal files of 70000 bytes compare as 65536, then 4464, then 0, which ends the loop.
    const ssize_t na = read_full(fa.fd, ba.data(), ba.size());
    const ssize_t nb = read_full(fb.fd, bb.data(), bb.size());
    if (na < 0) return failure(Step::kVerify, a, errno);
    if (nb < 0) return failure(Step::kVerify, b, errno);
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
      // An err of 0 marks contents that differ, as opposed to a system call that failed.
      return failure(Step::kVerify, a, 0);
    }
    if (na == 0) return std::nullopt;
  }
}

}  // namespace

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

bool path_too_long(const fs::path& p) {
  // PATH_MAX counts the closing null byte and NAME_MAX does not, hence >= here and > below. With
  // the Linux values 4096 and 255, a path may have 4095 bytes and a component 255.
  if (p.native().size() >= PATH_MAX) return true;
  for (const fs::path& part : p) {
    if (part.native().size() > NAME_MAX) return true;
  }
  return false;
}

EntryType entry_type(const fs::path& p) {
  struct stat st {};
  // Every lstat failure answers kNone, so a path in a folder that may not be searched looks the
  // same as a missing one.
  if (::lstat(p.c_str(), &st) != 0) return EntryType::kNone;
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kDir;
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  return EntryType::kOther;
}

int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // EXDEV and EEXIST go straight back to the caller. EINVAL can also mean a folder moved into
  // itself; with no entry at the target, the plain rename below then reports it again.
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: check first, then rename (the window between is tiny).
  if (entry_exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int create_new_file(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  return ::close(fd) == 0 ? 0 : errno;
}

int create_new_folder(const fs::path& p) {
  return ::mkdir(p.c_str(), 0777) == 0 ? 0 : errno;
}

int write_new_file(const fs::path& p, const std::string& text, unsigned mode) {
  Fd out(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode)));
  if (out.fd < 0) return errno;
  const bool written = write_all(out.fd, text.data(), text.size());
  // Saved before close can change errno, so the error of the write wins over one from close.
  const int err = written ? 0 : errno;
  // close stands first in the condition so that it runs whether or not the write succeeded.
  if (::close(out.release()) != 0 || !written) {
    const int close_err = errno;
    ::unlink(p.c_str());
    return written ? close_err : err;
  }
  return 0;
}

bool write_fully(int fd, const char* data, size_t size) {
  return write_all(fd, data, size);
}

int read_regular_file(const fs::path& p, std::string& out) {
  // Non-blocking open: a FIFO standing at the path must not hang the caller.
  Fd in(::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (in.fd < 0) return errno;
  struct stat st {};
  if (::fstat(in.fd, &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EINVAL;
  // Cleared only after the checks, so a refused entry leaves the caller's string as it was; a read
  // error later leaves the part read so far.
  out.clear();
  std::vector<char> buf(1 << 16);
  while (true) {
    const ssize_t n = read_full(in.fd, buf.data(), buf.size());
    if (n < 0) return errno;
    out.append(buf.data(), static_cast<size_t>(n));
    // read_full comes back short only at the end of the file. 70000 bytes take passes of 65536 and
    // 4464; exactly 65536 bytes need a second pass that reads 0.
    if (static_cast<size_t>(n) < buf.size()) return 0;
  }
}

std::optional<FsFailure> copy_entry(const fs::path& from, const fs::path& to, const CopyOptions& options,
                                    uint64_t& bytes) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return failure(Step::kRead, from, errno);
  // Devices, sockets and FIFOs are refused before any parent folder is made, so the refusal leaves
  // nothing behind.
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
    return failure(Step::kUnsupported, from, 0);
  }
  if (const int err = make_parents(to); err != 0) return failure(Step::kCreateDir, to, err);
  if (S_ISDIR(st.st_mode)) return copy_dir(from, to, st, options, bytes);
  if (S_ISLNK(st.st_mode)) return copy_link(from, to);
  return copy_file(from, to, st, bytes);
}

std::optional<FsFailure> verify_copy(const fs::path& original, const fs::path& copy) {
  struct stat so {};
  struct stat sc {};
  if (::lstat(original.c_str(), &so) != 0) return failure(Step::kVerify, original, errno);
  if (::lstat(copy.c_str(), &sc) != 0) return failure(Step::kVerify, original, errno);
  // The mask keeps only the type bits; permissions and times are not compared.
  if ((so.st_mode & S_IFMT) != (sc.st_mode & S_IFMT)) return failure(Step::kVerify, original, 0);
  if (S_ISREG(so.st_mode)) {
    // A difference in length settles the matter without reading either file.
    if (so.st_size != sc.st_size) return failure(Step::kVerify, original, 0);
    return compare_files(original, copy);
  }
  if (S_ISLNK(so.st_mode)) {
    std::error_code e1;
    std::error_code e2;
    if (fs::read_symlink(original, e1) != fs::read_symlink(copy, e2) || e1 || e2) {
      return failure(Step::kVerify, original, 0);
    }
    return std::nullopt;
  }
  if (!S_ISDIR(so.st_mode)) return failure(Step::kVerify, original, 0);
  DIR* dir = ::opendir(original.c_str());
  if (dir == nullptr) return failure(Step::kVerify, original, errno);
  std::optional<FsFailure> result;
  while (true) {
    errno = 0;
    const dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      if (errno != 0) result = failure(Step::kVerify, original, errno);
      break;
    }
    const std::string name = ent->d_name;
    if (name == "." || name == "..") continue;
    // Each name found in the original is looked up in the copy, where a missing one makes lstat
    // fail and ends the walk.
    result = verify_copy(original / name, copy / name);
    if (result) break;
  }
  ::closedir(dir);
  return result;
}

std::optional<FsFailure> remove_entry(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(p, ec);  // removes links inside, never what they point to
    if (ec) return failure(Step::kRemove, p, ec.value());
    return std::nullopt;
  }
  if (::unlink(p.c_str()) != 0) return failure(Step::kRemove, p, errno);
  return std::nullopt;
}

fs::path partial_copy_path(const fs::path& to) {
  // The suffix and leading dot add 16 bytes, so a 239-byte name just reaches a NAME_MAX of 255.
  return to.parent_path() / ("." + to.filename().native() + ".corvel-partial");
}

fs::path removing_path(const fs::path& from) {
  return from.parent_path() / ("." + from.filename().native() + ".corvel-removing");
}

MoveOutcome move_entry(const fs::path& from, const fs::path& to) {
  (void)make_parents(to);
  MoveOutcome out;
  Spot source;
  Spot target;
  // The result of make_parents is dropped because a target folder that is still missing makes
  // open_spot fail. An unopenable source folder is told as `failure`, an unopenable target folder
  // as `rename_err`.
  if (const int rc = open_spot(from, source); rc != 0) {
    out.failure = failure(Step::kRead, from, rc);
  } else if (const int rc2 = open_spot(to, target); rc2 != 0) {
    out.rename_err = rc2;
  } else {
    out = move_entry_at(source, target);
  }
  return out;
}

int probe_writable_folder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  // EOPNOTSUPP comes from the file system; EISDIR comes from a kernel that does not know O_TMPFILE
  // and sees a folder opened for writing. Other errors, such as EACCES, are the answer itself.
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR)) {
    // A file system without unnamed files: a named one, removed again.
    const fs::path probe = dir / (".corvel-probe-" + std::to_string(::getpid()));
    // The process id keeps probes of separate processes apart, and O_EXCL ensures that the unlink
    // removes only a file made here.
    fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::unlink(probe.c_str());
  }
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

int probe_writable_file(const fs::path& p) {
  // Neither O_CREAT nor O_TRUNC is given, so the probe makes no file and leaves contents alone. A
  // link at the path answers ELOOP, and O_RDWR asks for read permission as well.
  const int fd = ::open(p.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  ::close(fd);
  return 0;
}

}  // namespace corvel::platform
