#pragma once
// Entries reached beneath an open folder without following links. A path checked by name and then
// used by name is looked up twice, and a folder swapped for a link in between sends the second
// lookup elsewhere; here a folder is opened once, every later call acts on that descriptor, and a
// link on the way is refused rather than followed.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace corvel::platform {

namespace fs = std::filesystem;

// An open folder descriptor, closed at scope end.
class Dir {
 public:
  Dir() = default;
  explicit Dir(int fd) : fd_(fd) {}
  Dir(Dir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // A second descriptor of the same folder; an empty Dir when the system refuses one.
  Dir dup() const;

 private:
  int fd_ = -1;
};

// Opens a folder by its path, links followed (a library's own folder may be a link). 0 or errno.
int open_folder(const fs::path& p, Dir& out);

// Opens the folder `rel` ("a/b"; empty for `base` itself) beneath `base`: no link is followed and
// the walk never leaves `base` (ELOOP for a link, EXDEV for "..", ENOTDIR for a file). Uses
// openat2 with RESOLVE_BENEATH and RESOLVE_NO_SYMLINKS, and the walk below where the kernel or a
// sandbox offers no openat2. 0 or errno.
int open_folder_beneath(const Dir& base, std::string_view rel, Dir& out);
// The same by one O_NOFOLLOW openat per segment.
int walk_folder_beneath(const Dir& base, std::string_view rel, Dir& out);

// Creates every missing folder of `rel` beneath `base`, following no link. 0 or errno.
int make_folders_beneath(const Dir& base, std::string_view rel);

// One entry: the open folder that holds it and its name there (never a link that is followed).
// `shown` is its path as messages give it.
struct Spot {
  Dir dir;
  std::string name;
  fs::path shown;
};

// The entry `rel` (not empty) beneath `base`, whose path is `base_shown`. 0 or errno.
int open_spot_beneath(const Dir& base, const fs::path& base_shown, std::string_view rel, Spot& out);
// The entry at a path outside any library: its folder opened with links followed. 0 or errno.
int open_spot(const fs::path& p, Spot& out);
// The entry `name` of an open folder whose path is `shown`; an empty Dir when it cannot be shared.
Spot spot_in(const Dir& dir, const fs::path& shown, const std::string& name);

// lstat (or, with `follow`, stat) of the entry. 0 or errno.
int stat_at(const Spot& s, bool follow, struct stat& st);
EntryType entry_type_at(const Spot& s);

int rename_no_replace_at(const Spot& from, const Spot& to);
int create_new_file_at(const Spot& s);
int create_new_folder_at(const Spot& s);

// As copy_entry, verify_copy, remove_entry and move_entry, on spots: every folder below is opened
// from the one above it, never by a path.
std::optional<FsFailure> copy_entry_at(const Spot& from, const Spot& to, const CopyOptions& options, uint64_t& bytes);
std::optional<FsFailure> verify_copy_at(const Spot& original, const Spot& copy);
std::optional<FsFailure> remove_entry_at(const Spot& s);
MoveOutcome move_entry_at(const Spot& from, const Spot& to);
// The same for an entry that must still be the one `expected` was read from (same device and
// inode), since another process may swap it meanwhile: a renamed entry is checked where it landed
// and put back when it is another; a copied folder is read and then removed through descriptors
// checked the same way. A mismatch moves nothing and sets `changed`.
MoveOutcome move_checked_entry_at(const Spot& from, const Spot& to, const struct stat& expected);

// Writes a new file (never one that exists, never through a link). 0 or errno.
int write_new_file_at(const Spot& s, const std::string& text);

}  // namespace corvel::platform
