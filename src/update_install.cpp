// The installation: the package is verified again, then an installer is started or a zip is
// unpacked and a replace-and-restart script takes over once this process has ended.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "error.hpp"
#include "platform/durable_io.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "updater.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/uuid.hpp"

namespace corvel {

namespace {

// A package never unpacks to more than this, whatever its headers claim.
constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;
constexpr size_t kBlock = 65536;

// Fixed text: every path reaches it as an argument. Each file is first copied beside its target
// and only renamed over it once every copy exists, so a failed copy leaves the old program whole.
constexpr const char* kUpdateScript = R"SH(#!/bin/sh
# Replaces the program's files with an unpacked update's, then starts the program again; after a
# failure the old program, untouched, is started again and finds the reason in the note file.
# Arguments: package folder, program folder, program file, log file, stage folder, note file.
# Descriptor 3 reads a pipe the old program holds open: end of file means it has ended.
src=$1
dst=$2
prog=$3
log=$4
stage=$5
note=$6
list=$stage/files.list
restart() {
  "$prog" </dev/null >/dev/null 2>&1 &
  rm -rf -- "$stage"
  rm -f -- "$0"
  exit "$1"
}
fail() {
  printf '%s %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$*" >>"$log"
  printf '%s\n' "$*" >"$note"
  restart 1
}
undo() {
  while IFS= read -r f; do
    rm -f -- "$dst/${f#./}.corvel-new"
  done <"$list"
}
while read -r _ <&3; do :; done
exec 3<&-
out=$( (cd "$src" && find . -type f) 2>&1 >"$list") || fail "cannot list $src: $out"
while IFS= read -r f; do
  r=${f#./}
  t=$dst/$r
  if [ -d "$t" ] && [ ! -L "$t" ]; then
    undo
    fail "a folder stands where $t goes"
  fi
  out=$( { mkdir -p -- "$(dirname -- "$t")" && rm -f -- "$t.corvel-new" && cp -p -- "$src/$r" "$t.corvel-new"; } 2>&1) || {
    undo
    fail "cannot copy $src/$r to $t.corvel-new: $out"
  }
done <"$list"
while IFS= read -r f; do
  t=$dst/${f#./}
  out=$(mv -f -T -- "$t.corvel-new" "$t" 2>&1) || fail "cannot replace $t: $out"
done <"$list"
restart 0
)SH";

// _exit skips destructors and exit handlers, which could wait for or collide with threads still
// running. It does not flush stdio either, hence the two flushes. The process's end also closes
// its side of the pipe the script waits on.
[[noreturn]] void end_process() {
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(0);
}

// The digest of the package, or the failure message in `error`.
std::optional<std::string> package_digest(const fs::path& path, std::string& error) {
  int err = 0;
  auto in = platform::InputFile::open(path, &err);
  if (!in) {
    error = "无法读取安装包：" + platform::os_error_text(err);
    return std::nullopt;
  }
  Sha256 digest;
  // Read block by block, so memory use does not grow with the package.
  std::vector<char> buf(kBlock);
  while (true) {
    const ssize_t n = in->read(buf.data(), buf.size());
    if (n < 0) {
      error = "读取失败：" + platform::os_error_text(errno);
      return std::nullopt;
    }
    if (n == 0) break;
    digest.update(buf.data(), static_cast<size_t>(n));
  }
  return digest.hex_digest();
}

// Both paths are resolved first, so links and ".." cannot make a file elsewhere look like one of
// our downloads. On an error the answer is false, which keeps the file from being deleted.
bool inside_download_dir(const fs::path& path) {
  std::error_code ec;
  const fs::path dir = fs::weakly_canonical(download_dir(), ec);
  if (ec) return false;
  const fs::path file = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return !ec && file != dir && path_within(dir, file);
}

// A probe file proves the folder takes new entries, which the script's renames need.
std::optional<std::string> folder_not_writable(const fs::path& dir) {
  const auto id = try_random_uuid_v4();
  // A fresh name avoids meeting an existing file; if no random id can be had, the clock in
  // milliseconds stands in.
  const fs::path probe = dir / (".corvel-write-check-" + id.value_or(decimal_text(now_ms())));
  const int err = platform::create_new_file(probe);
  if (err != 0) return platform::os_error_text(err);
  ::unlink(probe.c_str());
  return std::nullopt;
}

// Needed where opening failed: there is then no archive handle to ask for its error text.
std::string zip_error_text(int code) {
  zip_error_t ze;
  zip_error_init_with_code(&ze, code);
  std::string text = zip_error_strerror(&ze);
  zip_error_fini(&ze);
  return text;
}

// Permission bits of an entry made on a Unix system, setuid and group or world writing dropped;
// none for links and special files, which are never unpacked.
std::optional<mode_t> entry_mode(zip_t* za, zip_uint64_t index, bool folder) {
  const mode_t fallback = folder ? 0755 : 0644;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // Archives made on other systems carry no Unix mode, so folders get 0755 and files 0644.
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0 || opsys != ZIP_OPSYS_UNIX) {
    return fallback;
  }
  // The upper 16 bits hold the Unix mode: 0x81ED0000 gives 0100755, a regular file with 0755.
  const auto mode = static_cast<mode_t>(attributes >> 16);
  const mode_t type = mode & S_IFMT;
  // A type of 0 is accepted, as some archives store just the permission bits. A symbolic link
  // (0120777) is turned away here.
  if (type != 0 && type != S_IFREG && type != S_IFDIR) return std::nullopt;
  // Cuts 0775 and 04755 down to 0755. If nothing remains, as with 0022, the fallback applies.
  const mode_t perms = mode & 0755;
  return perms != 0 ? perms : fallback;
}

// `total` runs on across the entries of one package, so the limit covers their sum. A failure may
// leave a partial file behind; install_pending_update removes the whole work folder.
std::optional<std::string> unpack_file(zip_t* za, zip_uint64_t index, const fs::path& target, mode_t mode,
                                       uint64_t& total) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return "解压失败：" + platform::os_error_text(ec.value());
  // If two entries have the same path, the later one overwrites the earlier. The umask may reduce
  // the mode given here, so fchmod sets it again afterwards.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return "解压写入失败：" + platform::os_error_text(errno);
  // Closes the descriptor on all the returns below, including the early one when the entry cannot
  // be opened.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  ::fchmod(fd, mode);
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) return "解压失败：" + std::string(zip_strerror(za));
  std::vector<char> buf(kBlock);
  std::optional<std::string> failure;
  while (!failure) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      failure = "解压失败：" + std::string(zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    // Counts the bytes really unpacked, not the size stated in the archive, and is checked before
    // the block is written.
    total += static_cast<uint64_t>(n);
    if (total > kMaxUnpackedBytes) {
      failure = "解压失败：解压后的内容超过 " + std::to_string(kMaxUnpackedBytes) + " 字节上限";
      break;
    }
    if (!platform::write_fully(fd, buf.data(), static_cast<size_t>(n))) {
      failure = "解压失败：" + platform::os_error_text(errno);
    }
  }
  zip_fclose(zf);
  return failure;
}

// Looks for an executable regular file whose name begins with "corvel" in any case, first among
// the folder's own files and then in its subfolders, depth first. symlink_status does not follow
// links, so a link is neither chosen nor entered.
std::optional<fs::path> find_in(const fs::path& folder, int depth) {
  std::vector<fs::directory_entry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  // Directory order is unspecified; sorting makes the choice repeatable. Of "Corvel" and
  // "corvel-cli" the first is taken, because capitals sort before small letters.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  for (const auto& e : entries) {
    std::error_code e2;
    const auto st = e.symlink_status(e2);
    if (e2 || !fs::is_regular_file(st) || (st.permissions() & fs::perms::owner_exec) == fs::perms::none) continue;
    if (unicode_lower(e.path().filename().string()).rfind("corvel", 0) == 0) return e.path();
  }
  // Bounds the recursion; the files of a folder at depth 64 are still looked at, its subfolders
  // are not.
  if (depth >= 64) return std::nullopt;
  for (const auto& e : entries) {
    std::error_code e2;
    if (!fs::is_directory(e.symlink_status(e2)) || e2) continue;
    if (auto found = find_in(e.path(), depth + 1)) return found;
  }
  return std::nullopt;
}

// Hands over to the script; returns only with a failure message.
std::string start_replace_script(const fs::path& work) {
  const auto program_file = find_product_exe(work);
  if (!program_file) return "安装包内未找到 Corvel.exe";
  // The folder holding the program counts as the package's root, so an archive with a top folder,
  // such as "Corvel-2/Corvel", has that folder's contents installed and not the folder itself.
  const fs::path package_folder = program_file->parent_path();
  if (package_folder.empty()) return "安装包目录无效";
  const auto running = platform::program_path();
  if (!running) return "无法定位当前程序：" + platform::os_error_text(ENOENT);
  const fs::path program_folder = running->parent_path();
  if (program_folder.empty()) return "无法定位程序目录";
  // Checked while this process still runs, so the user gets the message here and not from the
  // script after the program has ended.
  if (auto err = folder_not_writable(program_folder)) return "程序目录不可写，无法安装更新：" + *err;

  const auto id = try_random_uuid_v4();
  if (!id) return "无法写入更新脚本：" + platform::os_error_text(EIO);
  const fs::path script = update_dir() / ("corvel-update-" + *id + ".sh");
  const int err = platform::write_new_file(script, kUpdateScript, 0700);
  if (err != 0) return "无法写入更新脚本：" + platform::os_error_text(err);
  // Kept outside the stage folder, which the script deletes when it finishes.
  const fs::path log = update_dir() / "update-install.log";
  // The order has to match the script's $1 to $6. The script's own path comes first and becomes
  // $0, by which it deletes itself.
  const auto spawned = platform::spawn_in_new_session(
      "/bin/sh",
      {script.native(), package_folder.native(), program_folder.native(), running->native(), log.native(),
       stage_dir().native(), install_failure_path().native()},
      true);
  // A script that did not start cannot delete itself, so it is removed here.
  if (spawned.err != 0) {
    ::unlink(script.c_str());
    return "无法启动更新脚本：" + platform::os_error_text(spawned.err);
  }
  // Does not return, so the caller's clean-up is skipped and the unpacked files stay for the
  // script to copy.
  end_process();
}

}  // namespace

// Turns an entry name into a relative path that cannot leave the work folder, or answers none:
// "a/./b//c" gives a/b/c, "a/../b" gives b, and "../b" and "a/.." give none.
std::optional<fs::path> safe_entry_path(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::nullopt;
  for (const char c : name) {
    // Backslashes are no separator here, and control characters would break the script's file list.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7f) return std::nullopt;
  }
  // Refuses names with a drive letter, such as "C:x".
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return std::nullopt;
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The last part ends at name.size(), which sets start one past it and ends the loop. For "a/b"
  // start goes 0, 2, 4.
  while (start <= name.size()) {
    const size_t slash = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to remove would climb above the work folder.
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  fs::path out;
  for (const auto& p : parts) out /= fs::path(std::string(p));
  return out;
}

std::optional<fs::path> find_product_exe(const fs::path& folder) {
  return find_in(folder, 0);
}

const char* update_script_text() {
  return kUpdateScript;
}

// Answers none on success. Entries with a refused path or type are skipped without failing the
// package; the first real error stops the loop.
std::optional<std::string> unpack_package(const fs::path& zip_path, const fs::path& work) {
  const int fd = ::open(zip_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "打开安装包失败：" + platform::os_error_text(errno);
  int code = 0;
  // On success the archive takes over the descriptor and zip_discard closes it; on failure it is
  // still ours to close.
  zip_t* za = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (za == nullptr) {
    ::close(fd);
    return "安装包格式无效：" + zip_error_text(code);
  }
  std::optional<std::string> failure;
  uint64_t total = 0;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count && !failure; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    // The text belongs to the archive, so `name` must not be used after zip_discard.
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) {
      failure = "解压失败：" + std::string(zip_strerror(za));
      break;
    }
    const std::string_view name(raw);
    const auto rel = safe_entry_path(name);
    if (!rel) continue;
    // A trailing slash marks a folder. `name` is not empty here, since safe_entry_path refuses an
    // empty one.
    const bool folder = name.back() == '/';
    const auto mode = entry_mode(za, index, folder);
    if (!mode) continue;
    const fs::path target = work / *rel;
    if (folder) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) failure = "解压失败：" + platform::os_error_text(ec.value());
      continue;
    }
    failure = unpack_file(za, index, target, *mode, total);
  }
  zip_discard(za);
  return failure;
}

// Returns only with a failure message; on success the process ends inside. The running program's
// files stay as they are until the script takes over.
std::string install_pending_update(const PendingUpdate& record) {
  const fs::path path(record.path);
  std::error_code ec;
  if (record.path.empty() || !fs::is_regular_file(path, ec)) return "更新包已不存在，请重新下载";
  // No package is ever started unverified.
  if (record.sha256.empty()) return "缺少更新包的 SHA-256 校验值，拒绝安装";
  std::string error;
  // Hashed again because the file may have changed on disk since the download.
  const auto digest = package_digest(path, error);
  if (!digest) return error;
  if (*digest != record.sha256) {
    // A file the user named elsewhere is theirs: only our own downloads are thrown away.
    if (!inside_download_dir(path)) return "安装前校验失败（SHA-256 不一致），安装包未改动，当前版本不受影响";
    fs::remove(path, ec);
    return "安装前校验失败，已丢弃安装包，当前版本不受影响";
  }

  const fs::path work = stage_dir() / ("s" + decimal_text(now_ms()));
  // Clears what earlier attempts left. The stage folder is shared, so two installations must not
  // run at once. The error code kept from here is overwritten by the next call, so only creating
  // the folder can fail the step.
  fs::remove_all(stage_dir(), ec);
  fs::create_directories(work, ec);
  if (ec) return "创建临时目录失败：" + platform::os_error_text(ec.value());
  // Removes the unpacked files and hands the message through, so a failure below can be returned
  // in one expression.
  auto failed = [&](std::string message) {
    std::error_code e;
    fs::remove_all(work, e);
    return message;
  };

  if (record.format == "exe") {
    const fs::path installer = fs::absolute(path, ec);
    // The download was created with mode 0644 and could not be executed without this.
    fs::permissions(installer, fs::perms::owner_all, fs::perm_options::replace, ec);
    if (ec) return failed("无法启动安装器：" + platform::os_error_text(ec.value()));
    const auto spawned = platform::spawn_in_new_session(installer, {"/S"});
    if (spawned.err != 0) return failed("无法启动安装器：" + platform::os_error_text(spawned.err));
    end_process();
  }
  // Any format other than "exe" is treated as a zip.
  if (auto failure = unpack_package(path, work)) return failed(*failure);
  return failed(start_replace_script(work));
}

// Has no normal return: either the process ends during the installation or the failure message is
// thrown as an Error.
json install_downloaded_update() {
  const auto record = pending_update();
  if (!record) throw Error("还没有下载好的更新包");
  throw Error(install_pending_update(*record));
}

}  // namespace corvel
