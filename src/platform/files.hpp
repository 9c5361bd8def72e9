#pragma once
// File-system primitives of the file operations: a rename that never replaces, copies that never
// overwrite and never follow links, and the cross-device move (copy, verify, then remove).
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvel::platform {

namespace fs = std::filesystem;

// write(2) until all of `data` is written; false with errno set when that fails.
bool write_all(int fd, const char* data, size_t size);
// read(2) until `size` bytes or the end of the file; the count, or -1 with errno set.
ssize_t read_full(int fd, char* data, size_t size);

// The system's sentence for an errno value with its code: "No such file or directory (os error 2)".
std::string os_error_text(int err);

// What kind of entry stands at a path, links not followed.
enum class EntryType { kNone, kFile, kDir, kLink, kOther };
EntryType entry_type(const fs::path& p);
inline bool entry_exists(const fs::path& p) {
  return entry_type(p) != EntryType::kNone;
}

// Longer than the system takes, as a whole or in one component: every call on it fails with
// ENAMETOOLONG whether or not anything stands there.
bool path_too_long(const fs::path& p);

// rename(2) that fails with EEXIST instead of replacing an existing target. Answers 0 or errno.
int rename_no_replace(const fs::path& from, const fs::path& to);

// Creates a new empty file; fails with EEXIST when any entry is there. Answers 0 or errno.
int create_new_file(const fs::path& p);

// Creates one new folder (its parent must exist); EEXIST when any entry is there. Answers 0 or errno.
int create_new_folder(const fs::path& p);

// Writes `text` to a new file, never replacing an entry that is there (EEXIST) and never following
// a link; a failed write removes the file again. Answers 0 or errno.
int write_new_file(const fs::path& p, const std::string& text, unsigned mode = 0666);

// Writes all `size` bytes to `fd` (EINTR retried); false with errno set on failure.
bool write_fully(int fd, const char* data, size_t size);

// Reads a regular file whole, refusing a link. Answers 0 or errno.
int read_regular_file(const fs::path& p, std::string& out);

// A failure inside a tree operation: which step, on which path, with which errno.
struct FsFailure {
  // kChanged: the entry at the source was no longer the one the caller had checked.
  enum class Step { kRead, kCreateDir, kList, kCopy, kRemove, kUnsupported, kVerify, kChanged };
  Step step = Step::kRead;
  fs::path path;
  int err = 0;
};

struct CopyOptions {
  // Entries whose names begin with "." are left out (imports do so; moves keep everything).
  bool skip_hidden = false;
  // Entries that cannot be read while listing are left out instead of failing the copy.
  bool skip_unreadable = false;
  // Links are followed (copy_entry_at only): the source itself and links to files inside it are
  // copied as what they point to; a link to a folder inside it is left out, since one to a folder
  // above would never end, and its path is added to `skipped_links`.
  bool follow_links = false;
  std::vector<fs::path>* skipped_links = nullptr;
  // The source itself must be this entry (same device and inode), else the copy fails kChanged.
  const struct stat* source_identity = nullptr;
};

// Copies a file, link or folder tree to `to`, which must not exist: folders are created anew,
// files are created exclusively (never overwriting), links are recreated as links and never
// followed. Files keep their permission bits and modification time. Adds the bytes of copied
// regular files to `bytes`. Stops at the first failure, leaving what was copied so far.
std::optional<FsFailure> copy_entry(const fs::path& from, const fs::path& to, const CopyOptions& options,
                                    uint64_t& bytes);

// True when `copy` holds the same tree as `original`: same entry types, same link targets and
// file contents compared byte by byte. Hidden entries are compared as well.
std::optional<FsFailure> verify_copy(const fs::path& original, const fs::path& copy);

// Removes a file, a link (not what it points to) or a whole folder tree. A missing path succeeds.
std::optional<FsFailure> remove_entry(const fs::path& p);

// Where a copy to `to` stands until it is whole: ".{name}.corvel-partial" beside it.
fs::path partial_copy_path(const fs::path& to);
// Where a checked folder waits while it is removed after its copy: ".{name}.corvel-removing".
fs::path removing_path(const fs::path& from);

// Moves `from` to `to`, which must not exist. A plain no-replace rename when both lie on one file
// system; across file systems the tree is copied whole (hidden entries and links included) under
// partial_copy_path, verified against the source and renamed into place, and only then is the
// source removed. A failed copy or verification removes the partial copy again and leaves the
// source untouched.
struct MoveOutcome {
  bool renamed = false;  // true when the rename itself did the move
  int rename_err = 0;    // errno of a rename that failed for another reason than EXDEV
  uint64_t bytes = 0;    // bytes copied by the cross-device fallback
  std::optional<FsFailure> failure;
  bool changed = false;  // a checked move found another entry at the source and moved nothing
};
MoveOutcome move_entry(const fs::path& from, const fs::path& to);

// Whether a new file can be made in the folder (one is made without a name and dropped at once).
// 0 or errno.
int probe_writable_folder(const fs::path& dir);
// Whether the file, when it is there, opens for writing. 0 (also when it is not there) or errno.
int probe_writable_file(const fs::path& p);

}  // namespace corvel::platform
