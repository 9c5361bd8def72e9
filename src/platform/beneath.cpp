/*
 * Opens, copies, verifies, moves and removes files and folders relative to open folder
 * descriptors, so that renaming a parent folder during the work does not redirect later steps. A
 * path first becomes a Spot, which pairs an open parent folder with one entry name; the tree
 * operations then work on Spots and make new ones for the children they meet. A move tries a plain
 * rename and, across file systems, copies to a temporary name, verifies, renames into place and
 * only then removes the source. Small operations answer 0 or an errno, tree operations an optional
 * FsFailure.
 */
#include "platform/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace corvel::platform {

namespace {

using Step = FsFailure::Step;

// O_DIRECTORY makes opening anything but a folder fail, and O_CLOEXEC keeps the descriptor out of
// programs started later. Links are still followed unless the caller adds O_NOFOLLOW.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

FsFailure failure(Step step, const fs::path& p, int err) {
  return FsFailure{step, p, err};
}

// Inode numbers are unique only within one device, so both numbers must match.
bool same_entry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// "." and ".." would step outside the one-name-per-level rule, and a NUL byte would cut the name
// short once it is passed as a C string.
bool valid_segment(std::string_view seg) {
  return !seg.empty() && seg != "." && seg != ".." && seg.find('\0') == std::string_view::npos;
}

// Calls `each` with every "/"-separated segment; stops at the first nonzero answer.
template <typename F>
int for_each_segment(std::string_view rel, F&& each) {
  // "a/b" yields "a", then "b". An empty segment, as in "a//b", "a/" or an empty path, answers
  // EXDEV, so callers deal with an empty path beforehand. A bad segment is noticed only when
  // reached, after the earlier ones have been handed out.
  size_t start = 0;
  while (start <= rel.size()) {
    const size_t slash = rel.find('/', start);
    const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    if (!valid_segment(seg)) return EXDEV;
    if (const int rc = each(std::string(seg)); rc != 0) return rc;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return 0;
}

// Each copy is closed on its own, but both share one open file description and with it the read
// position.
int dup_folder(const Dir& base, Dir& out) {
  const int fd = ::fcntl(base.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  out = Dir(fd);
  return 0;
}

// With O_NOFOLLOW a link standing under the name makes the open fail instead of leading elsewhere.
int open_child_folder(int dir, const std::string& name, Dir& out) {
  const int fd = ::openat(dir, name.c_str(), kFolderFlags | O_NOFOLLOW);
  if (fd < 0) return errno;
  out = Dir(fd);
  return 0;
}

// The entries of an open folder, "." and ".." left out. 0 or errno.
int list_folder(const Dir& dir, std::vector<std::string>& names) {
  // closedir closes the descriptor it was given, so a duplicate is handed over and the caller's
  // folder stays open. The duplicate shares its read position, hence the rewind before reading;
  // without it a second listing would start at the end.
  const int fd = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  DIR* d = ::fdopendir(fd);  // owns fd from here on
  if (d == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  ::rewinddir(d);
  int err = 0;
  while (true) {
    // readdir returns null both at the end and on an error; only errno tells them apart, so it is
    // cleared before each call.
    errno = 0;
    const dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      err = errno;
      break;
    }
    const std::string name = ent->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return err;
}

// in_flags decide whether a link under the source name is followed. The byte counter grows only
// after the whole file is written and closed.
std::optional<FsFailure> copy_file_at(const Spot& from, int in_flags, const Spot& to, const struct stat& st,
                                      uint64_t& bytes) {
  const int in = ::openat(from.dir.fd(), from.name.c_str(), in_flags);
  if (in < 0) return failure(Step::kCopy, from.shown, errno);
  const Dir in_guard(in);  // any descriptor: Dir only closes it
  // O_EXCL refuses an existing target, so the clean-up below concerns a file created here. The
  // umask may trim the mode given here, which is why it is set again after the data.
  const int out =
      ::openat(to.dir.fd(), to.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) return failure(Step::kCopy, from.shown, errno);
  // The error is passed by value because close and unlink may overwrite errno.
  auto fail = [&](int err) {
    ::close(out);
    ::unlinkat(to.dir.fd(), to.name.c_str(), 0);
    return failure(Step::kCopy, from.shown, err);
  };
  std::vector<char> buf(1 << 16);
  uint64_t copied = 0;
  while (true) {
    const ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    if (!write_all(out, buf.data(), static_cast<size_t>(n))) return fail(errno);
    copied += static_cast<uint64_t>(n);
  }
  (void)::fchmod(out, st.st_mode & 07777);
  // Times are set after the last write, since writing would move the modification time again.
  // Failing to set mode or times does not fail the copy.
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(out, times);
  // Some file systems report a failed write only on close, so the copy counts as done only after
  // this succeeds.
  if (::close(out) != 0) {
    const int err = errno;
    ::unlinkat(to.dir.fd(), to.name.c_str(), 0);
    return failure(Step::kCopy, from.shown, err);
  }
  bytes += copied;
  return std::nullopt;
}

// Copies the link's text, not what it points to; a relative link is thus resolved from its new
// place.
std::optional<FsFailure> copy_link_at(const Spot& from, const Spot& to) {
  std::vector<char> target(4096);
  // readlinkat adds no terminator, so one byte of the buffer is kept for it.
  const ssize_t n = ::readlinkat(from.dir.fd(), from.name.c_str(), target.data(), target.size() - 1);
  if (n < 0) return failure(Step::kCopy, from.shown, errno);
  target[static_cast<size_t>(n)] = '\0';
  if (::symlinkat(target.data(), to.dir.fd(), to.name.c_str()) != 0) return failure(Step::kCopy, from.shown, errno);
  return std::nullopt;
}

// Declared ahead because copy_at and copy_folder_at call each other, one level of the tree at a
// time.
std::optional<FsFailure> copy_at(const Spot& from, const Spot& to, const CopyOptions& options, bool top,
                                 uint64_t& bytes);

std::optional<FsFailure> copy_folder_at(const Spot& from, int in_flags, const Spot& to, const struct stat& st,
                                        const CopyOptions& options, const struct stat* identity, uint64_t& bytes) {
  Dir source;
  {
    const int fd = ::openat(from.dir.fd(), from.name.c_str(), in_flags | O_DIRECTORY);
    if (fd < 0) {
      // A link or a file in the checked folder's place, or nothing there any more.
      const bool swapped = identity != nullptr && (errno == ELOOP || errno == ENOTDIR || errno == ENOENT);
      // move_at reports kChanged as a changed source rather than a failure; other errors, such as
      // EACCES, remain kList.
      return failure(swapped ? Step::kChanged : Step::kList, from.shown, errno);
    }
    source = Dir(fd);
  }
  // The folder opened is the one checked, whatever took its name since.
  struct stat opened {};
  if (identity != nullptr && (::fstat(source.fd(), &opened) != 0 || !same_entry(opened, *identity))) {
    return failure(Step::kChanged, from.shown, ESTALE);
  }
  // Created writable for us; the source's permission bits are applied once it is filled.
  if (::mkdirat(to.dir.fd(), to.name.c_str(), 0700) != 0) return failure(Step::kCreateDir, to.shown, errno);
  Dir target;
  // The new folder is opened once and its children are created through the descriptor, so a later
  // rename of it does not divert them.
  if (const int rc = open_child_folder(to.dir.fd(), to.name, target); rc != 0) {
    return failure(Step::kCreateDir, to.shown, rc);
  }
  std::vector<std::string> names;
  // With skip_unreadable, the names read before the error are still copied.
  if (const int rc = list_folder(source, names); rc != 0 && !options.skip_unreadable) {
    return failure(Step::kList, from.shown, rc);
  }
  std::optional<FsFailure> result;
  for (const auto& name : names) {
    // Applies to children only; a hidden entry named by the caller itself is copied.
    if (options.skip_hidden && name[0] == '.') continue;
    const Spot child_from = spot_in(source, from.shown / name, name);
    const Spot child_to = spot_in(target, to.shown / name, name);
    // spot_in duplicates the folder's descriptor and leaves an empty Dir when that fails,
    // typically because the process has run out of descriptors.
    if (!child_from.dir || !child_to.dir) {
      result = failure(Step::kList, from.shown, EMFILE);
      break;
    }
    result = copy_at(child_from, child_to, options, false, bytes);
    if (result) break;
  }
  (void)::fchmod(target.fd(), st.st_mode & 07777);
  // After a failure the partly filled target stays; removing it is up to the caller, as move_at
  // does with its temporary copy.
  return result;
}

std::optional<FsFailure> copy_at(const Spot& from, const Spot& to, const CopyOptions& options, bool top,
                                 uint64_t& bytes) {
  struct stat st {};
  if (stat_at(from, false, st) != 0) return failure(Step::kRead, from.shown, errno);
  // The identity describes only the entry the caller named, so children are not compared with it.
  const struct stat* identity = top ? options.source_identity : nullptr;
  if (identity != nullptr && !same_entry(st, *identity)) return failure(Step::kChanged, from.shown, ESTALE);
  int in_flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC;
  if (S_ISLNK(st.st_mode) && options.follow_links) {
    if (const int rc = stat_at(from, true, st); rc != 0) return failure(Step::kRead, from.shown, rc);
    // Linked folders below the top are recorded and left out; following them could loop, for
    // instance through a link to a parent folder.
    if (S_ISDIR(st.st_mode) && !top) {
      if (options.skipped_links != nullptr) options.skipped_links->push_back(from.shown);
      return std::nullopt;
    }
    // From here st describes the link's target, and the open must go through the link too, so
    // O_NOFOLLOW is dropped.
    in_flags = O_RDONLY | O_CLOEXEC;
  }
  if (S_ISDIR(st.st_mode)) return copy_folder_at(from, in_flags, to, st, options, identity, bytes);
  if (S_ISLNK(st.st_mode)) return copy_link_at(from, to);
  // Pipes, sockets and devices are refused before any open, as opening a pipe for reading could
  // wait for a writer. No system call failed, hence error 0.
  if (!S_ISREG(st.st_mode)) return failure(Step::kUnsupported, from.shown, 0);
  return copy_file_at(from, in_flags, to, st, bytes);
}

std::optional<FsFailure> compare_files_at(const Spot& a, const Spot& b) {
  const int fa = ::openat(a.dir.fd(), a.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fa < 0) return failure(Step::kVerify, a.shown, errno);
  const Dir ga(fa);
  const int fb = ::openat(b.dir.fd(), b.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fb < 0) return failure(Step::kVerify, b.shown, errno);
  const Dir gb(fb);
  std::vector<char> ba(1 << 16);
  std::vector<char> bb(1 << 16);
  while (true) {
    // The counts are compared block by block, so both reads must fill the buffer except at the
    // end. Two files of 70000 bytes give 65536, 4464 and then 0 on each side.
    const ssize_t na = read_full(fa, ba.data(), ba.size());
    const ssize_t nb = read_full(fb, bb.data(), bb.size());
    if (na < 0) return failure(Step::kVerify, a.shown, errno);
    if (nb < 0) return failure(Step::kVerify, b.shown, errno);
    // The counts are tested first, so only bytes read in this round are compared.
    if (na != nb || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) {
      return failure(Step::kVerify, a.shown, 0);
    }
    if (na == 0) return std::nullopt;
  }
}

// err separates a failed read from an empty text, since both return an empty string.
std::string link_text(const Spot& s, int& err) {
  std::vector<char> buf(4096);
  const ssize_t n = ::readlinkat(s.dir.fd(), s.name.c_str(), buf.data(), buf.size());
  err = n < 0 ? errno : 0;
  return n < 0 ? std::string() : std::string(buf.data(), static_cast<size_t>(n));
}

}  // namespace

// ---------------------------------------------------------------- folders

Dir& Dir::operator=(Dir&& other) noexcept {
  // Without this test, assigning a Dir to itself would close the descriptor and lose it. Setting
  // the other side to -1 leaves a single owner, so the number is not closed twice.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

// Gives an empty Dir when this one is empty or duplicating fails; callers test the result.
Dir Dir::dup() const {
  Dir out;
  if (fd_ >= 0) (void)dup_folder(*this, out);
  return out;
}

// Links anywhere in the path are followed here, unlike in the lookups beneath an open base.
int open_folder(const fs::path& p, Dir& out) {
  const int fd = ::open(p.c_str(), kFolderFlags);
  if (fd < 0) return errno;
  out = Dir(fd);
  return 0;
}

// An empty path means the base itself. Otherwise the kernel resolves the whole path in one call
// and refuses links or any step out of the base.
int open_folder_beneath(const Dir& base, std::string_view rel, Dir& out) {
  if (rel.empty()) return dup_folder(base, out);
  if (rel.find('\0') != std::string_view::npos) return EINVAL;
  const std::string path(rel);
  // Zeroed because the kernel rejects a request with stray values in fields that do not apply.
  struct open_how how {};
  how.flags = kFolderFlags;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  // The bound keeps steady renaming elsewhere from holding the lookup forever; after 64 tries the
  // caller gets EAGAIN.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const long fd = ::syscall(SYS_openat2, base.fd(), path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      out = Dir(static_cast<int>(fd));
      return 0;
    }
    // EAGAIN: a rename elsewhere raced the lookup; the kernel asks for another try.
    if (errno == EAGAIN || errno == EINTR) continue;
    // ENOSYS: a kernel before openat2; EPERM: a sandbox that filters it out.
    if (errno == ENOSYS || errno == EPERM) return walk_folder_beneath(base, rel, out);
    return errno;
  }
  return EAGAIN;
}

// Opens one segment at a time, each from the folder opened before it: for "a/b", "a" below the
// base and then "b" below "a". out is set only when all segments opened.
int walk_folder_beneath(const Dir& base, std::string_view rel, Dir& out) {
  Dir current;
  if (const int rc = dup_folder(base, current); rc != 0) return rc;
  if (rel.empty()) {
    out = std::move(current);
    return 0;
  }
  const int rc = for_each_segment(rel, [&](const std::string& seg) {
    Dir next;
    if (const int err = open_child_folder(current.fd(), seg, next); err != 0) return err;
    current = std::move(next);
    return 0;
  });
  if (rc != 0) return rc;
  out = std::move(current);
  return 0;
}

int make_folders_beneath(const Dir& base, std::string_view rel) {
  Dir current;
  if (const int rc = dup_folder(base, current); rc != 0) return rc;
  if (rel.empty()) return 0;
  return for_each_segment(rel, [&](const std::string& seg) {
    // An existing entry is accepted here; if it is a file or a link, the open that follows fails.
    // Folders made before a failure stay.
    if (::mkdirat(current.fd(), seg.c_str(), 0777) != 0 && errno != EEXIST) return errno;
    Dir next;
    if (const int err = open_child_folder(current.fd(), seg, next); err != 0) return err;
    current = std::move(next);
    return 0;
  });
}

// ---------------------------------------------------------------- spots

int open_spot_beneath(const Dir& base, const fs::path& base_shown, std::string_view rel, Spot& out) {
  // "a/b/c.jpg" splits into the parent "a/b" and the name "c.jpg"; a bare "c.jpg" has an empty
  // parent, which opens the base. The entry itself need not exist.
  const size_t slash = rel.rfind('/');
  const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  if (!valid_segment(name) || name.find('/') != std::string_view::npos) return EXDEV;
  Dir dir;
  if (const int rc = open_folder_beneath(base, parent, dir); rc != 0) return rc;
  out.dir = std::move(dir);
  out.name = std::string(name);
  out.shown = base_shown / std::string(rel);
  return 0;
}

int open_spot(const fs::path& p, Spot& out) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return EINVAL;
  Dir dir;
  // A bare name has no parent path, so the current folder is opened for it. out is filled only
  // after the open succeeded.
  if (const int rc = open_folder(p.has_parent_path() ? p.parent_path() : fs::path("."), dir); rc != 0) return rc;
  out.dir = std::move(dir);
  out.name = name.native();
  out.shown = p;
  return 0;
}

// The Spot owns a descriptor of its own and may outlive dir. Its folder is empty if duplicating
// failed.
Spot spot_in(const Dir& dir, const fs::path& shown, const std::string& name) {
  return Spot{dir.dup(), name, shown};
}

// Without follow, a link is described itself, not its target.
int stat_at(const Spot& s, bool follow, struct stat& st) {
  if (::fstatat(s.dir.fd(), s.name.c_str(), &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
  return 0;
}

// A dangling link counts as kLink, not kNone, so its name is seen as taken.
EntryType entry_type_at(const Spot& s) {
  struct stat st {};
  if (stat_at(s, false, st) != 0) return EntryType::kNone;
  if (S_ISREG(st.st_mode)) return EntryType::kFile;
  if (S_ISDIR(st.st_mode)) return EntryType::kDir;
  if (S_ISLNK(st.st_mode)) return EntryType::kLink;
  return EntryType::kOther;
}

int rename_no_replace_at(const Spot& from, const Spot& to) {
  // With this flag the kernel checks the target and renames in one step, answering EEXIST if the
  // name is taken.
  if (::renameat2(from.dir.fd(), from.name.c_str(), to.dir.fd(), to.name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  // Only these two codes mean the flag is unsupported. Others go back unchanged; move_at needs
  // EXDEV to know that it must copy.
  if (err != EINVAL && err != ENOSYS) return err;
  // A file system without the flag: check first, then rename (the window between is tiny).
  if (entry_type_at(to) != EntryType::kNone) return EEXIST;
  return ::renameat(from.dir.fd(), from.name.c_str(), to.dir.fd(), to.name.c_str()) == 0 ? 0 : errno;
}

// O_EXCL makes any existing entry, even a dangling link, fail with EEXIST.
int create_new_file_at(const Spot& s) {
  const int fd = ::openat(s.dir.fd(), s.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  return ::close(fd) == 0 ? 0 : errno;
}

int create_new_folder_at(const Spot& s) {
  return ::mkdirat(s.dir.fd(), s.name.c_str(), 0777) == 0 ? 0 : errno;
}

// ---------------------------------------------------------------- trees

std::optional<FsFailure> copy_entry_at(const Spot& from, const Spot& to, const CopyOptions& options, uint64_t& bytes) {
  // Passing true marks the caller's own entry: it is checked against the identity and, if it is a
  // link to a folder, may be followed.
  return copy_at(from, to, options, true, bytes);
}

// Types must match, then files are compared by size and bytes, links by their text and folders
// entry by entry. Other kinds do not verify. Failures name the original, except for a read error
// on a copied file.
std::optional<FsFailure> verify_copy_at(const Spot& original, const Spot& copy) {
  struct stat so {};
  struct stat sc {};
  if (const int rc = stat_at(original, false, so); rc != 0) return failure(Step::kVerify, original.shown, rc);
  if (const int rc = stat_at(copy, false, sc); rc != 0) return failure(Step::kVerify, original.shown, rc);
  if ((so.st_mode & S_IFMT) != (sc.st_mode & S_IFMT)) return failure(Step::kVerify, original.shown, 0);
  if (S_ISREG(so.st_mode)) {
    if (so.st_size != sc.st_size) return failure(Step::kVerify, original.shown, 0);
    return compare_files_at(original, copy);
  }
  if (S_ISLNK(so.st_mode)) {
    int e1 = 0;
    int e2 = 0;
    // Both error codes are needed: two failed reads return equal empty strings and would pass as a
    // match.
    if (link_text(original, e1) != link_text(copy, e2) || e1 != 0 || e2 != 0) {
      return failure(Step::kVerify, original.shown, 0);
    }
    return std::nullopt;
  }
  if (!S_ISDIR(so.st_mode)) return failure(Step::kVerify, original.shown, 0);
  Dir a;
  Dir b;
  if (const int rc = open_child_folder(original.dir.fd(), original.name, a); rc != 0) {
    return failure(Step::kVerify, original.shown, rc);
  }
  if (const int rc = open_child_folder(copy.dir.fd(), copy.name, b); rc != 0) {
    return failure(Step::kVerify, original.shown, rc);
  }
  std::vector<std::string> names;
  if (const int rc = list_folder(a, names); rc != 0) return failure(Step::kVerify, original.shown, rc);
  for (const auto& name : names) {
    if (auto f = verify_copy_at(spot_in(a, original.shown / name, name), spot_in(b, copy.shown / name, name))) {
      return f;
    }
  }
  return std::nullopt;
}

namespace {

// Removes the folder `s` whose descriptor `folder` is: its content through the descriptor, then
// the folder itself by name.
std::optional<FsFailure> remove_opened_folder(const Spot& s, const Dir& folder) {
  std::vector<std::string> names;
  if (const int rc = list_folder(folder, names); rc != 0) return failure(Step::kRemove, s.shown, rc);
  // The names were listed in full beforehand, so removing entries does not disturb the reading.
  // The first failure stops the removal with the rest still in place.
  for (const auto& name : names) {
    if (auto f = remove_entry_at(spot_in(folder, s.shown / name, name))) return f;
  }
  // Removes only an empty folder, so an entry added since the listing makes this fail instead of
  // being lost.
  if (::unlinkat(s.dir.fd(), s.name.c_str(), AT_REMOVEDIR) != 0) return failure(Step::kRemove, s.shown, errno);
  return std::nullopt;
}

// The folder at `s` when it is the entry `expected` was read from, else kChanged.
std::optional<FsFailure> open_checked_folder(const Spot& s, const struct stat& expected, Dir& out) {
  struct stat opened {};
  if (const int rc = open_child_folder(s.dir.fd(), s.name, out); rc != 0) return failure(Step::kChanged, s.shown, rc);
  // The check is made on the open descriptor, the same one whose content is then removed, so a
  // later swap of the name does not matter.
  if (::fstat(out.fd(), &opened) != 0 || !same_entry(opened, expected)) {
    return failure(Step::kChanged, s.shown, ESTALE);
  }
  return std::nullopt;
}

// Removes the checked folder `s` once its copy is whole. It first leaves its name for a hidden one
// beside it, so that a swap of that name from now on meets only the other entry; another entry
// found there is put back, nothing is removed and `changed` is set.
std::optional<FsFailure> remove_checked_folder(const Spot& s, const struct stat& expected, bool& changed) {
  // The hidden name lies in the same parent folder, so this is a rename within one file system:
  // "photos" steps aside as a dot name next to it.
  const Spot aside = spot_in(s.dir, removing_path(s.shown), "." + s.name + ".corvel-removing");
  (void)remove_entry_at(aside);  // only ever one of ours that was cut short
  if (const int rc = rename_no_replace_at(s, aside); rc != 0) return failure(Step::kRemove, s.shown, rc);
  Dir folder;
  if (open_checked_folder(aside, expected, folder)) {
    (void)rename_no_replace_at(aside, s);
    changed = true;
    // No failure is returned here; the caller learns of the swap through changed alone.
    return std::nullopt;
  }
  return remove_opened_folder(aside, folder);
}

// Ends as renamed, as a rename error with nothing copied, or as a copy described by bytes, failure
// and changed. A null expected turns the identity checks off.
MoveOutcome move_at(const Spot& from, const Spot& to, const struct stat* expected) {
  MoveOutcome out;
  const int rc = rename_no_replace_at(from, to);
  if (rc == 0) {
    struct stat landed {};
    // A rename keeps device and inode, so the entry can still be recognised under its new name.
    if (expected != nullptr && (stat_at(to, false, landed) != 0 || !same_entry(landed, *expected))) {
      // Another entry took the name between the caller's check and the rename: it goes back.
      (void)rename_no_replace_at(to, from);
      out.changed = true;
      return out;
    }
    out.renamed = true;
    return out;
  }
  // Only EXDEV, source and target on different file systems, leads to a copy.
  if (rc != EXDEV) {
    out.rename_err = rc;
    return out;
  }
  // Across file systems a rename may not check the target first; refuse an existing one here.
  if (entry_type_at(to) != EntryType::kNone) {
    out.rename_err = EEXIST;
    return out;
  }
  // The copy is made under a temporary name and renamed into place once it is whole and proven, so
  // a copy cut short never stands under the final name, and whatever stands there is complete.
  const Spot partial = spot_in(to.dir, partial_copy_path(to.shown), "." + to.name + ".corvel-partial");
  (void)remove_entry_at(partial);  // only ever a copy of ours that was cut short
  CopyOptions options;
  options.source_identity = expected;
  out.failure = copy_entry_at(from, partial, options, out.bytes);
  if (!out.failure) out.failure = verify_copy_at(from, partial);
  if (!out.failure) {
    // If the target name was taken during the copy, this fails rather than replacing it, and the
    // temporary copy is removed below.
    if (const int err = rename_no_replace_at(partial, to); err != 0) {
      out.failure = FsFailure{FsFailure::Step::kCopy, to.shown, err};
    }
  }
  if (out.failure) {
    (void)remove_entry_at(partial);
    out.bytes = 0;
    // A source that turned out to be another entry is an outcome of its own, so the failure is
    // cleared.
    out.changed = out.failure->step == Step::kChanged;
    if (out.changed) out.failure.reset();
    return out;
  }
  if (expected == nullptr) {
    out.failure = remove_entry_at(from);
    return out;
  }
  // The copy already stands under its final name, so a failure here leaves it there, and the
  // source may be partly removed.
  out.failure = remove_checked_folder(from, *expected, out.changed);
  if (out.changed) {
    // The source is another entry now: the copy goes and the checked folder stays where it is.
    (void)remove_entry_at(to);
    out.bytes = 0;
  }
  return out;
}

}  // namespace

// An entry that cannot be found counts as removed, which lets callers clear leftovers without
// checking first. A link is unlinked itself; its target stays.
std::optional<FsFailure> remove_entry_at(const Spot& s) {
  struct stat st {};
  if (stat_at(s, false, st) != 0) return std::nullopt;
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(s.dir.fd(), s.name.c_str(), 0) != 0) return failure(Step::kRemove, s.shown, errno);
    return std::nullopt;
  }
  Dir folder;
  if (const int rc = open_child_folder(s.dir.fd(), s.name, folder); rc != 0) {
    return failure(Step::kRemove, s.shown, rc);
  }
  return remove_opened_folder(s, folder);
}

MoveOutcome move_entry_at(const Spot& from, const Spot& to) {
  return move_at(from, to, nullptr);
}

// expected is the caller's earlier stat of the source; if another entry holds the name by now,
// changed is set.
MoveOutcome move_checked_entry_at(const Spot& from, const Spot& to, const struct stat& expected) {
  return move_at(from, to, &expected);
}

int write_new_file_at(const Spot& s, const std::string& text) {
  const int fd = ::openat(s.dir.fd(), s.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  const bool written = write_all(fd, text.data(), text.size());
  // Saved before close, which may overwrite errno.
  const int err = written ? 0 : errno;
  // close stands on the left so that it runs even when writing failed. Either failure removes the
  // file, so no half-written one remains.
  if (::close(fd) != 0 || !written) {
    const int close_err = errno;
    ::unlinkat(s.dir.fd(), s.name.c_str(), 0);
    return written ? close_err : err;
  }
  return 0;
}

}  // namespace corvel::platform
