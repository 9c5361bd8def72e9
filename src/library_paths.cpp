/*
 * Turns names and relative path text from outside into forms the rest can rely on, then opens what
 * they name. Text passes through name validation or slash normalisation, and a relative path must
 * pass the segment check before either opener touches the disk. The openers report failure as an
 * empty optional, while the validators and the library lookup throw Error with text meant for the
 * user. Nothing is kept between calls; a chosen free name is only a snapshot, which another
 * process may take before it is used.
 */
#include "library_paths.hpp"

#include <vector>

#include "error.hpp"
#include "platform/files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"
#include "util/unicode.hpp"
#include "util/utf8.hpp"

namespace corvel {

namespace {

using platform::EntryType;

constexpr const char* kRootName = "根目录";

// ---------------------------------------------------------------- UTF-8 text

// One decoded character: its code point and its bytes. Invalid bytes decode one at a time.
struct Char {
  char32_t cp;
  size_t pos;
  size_t len;
};

// Advances by the length the reader reports, so `pos` and `len` count bytes while the size of the
// result counts characters.
std::vector<Char> decode(std::string_view s) {
  std::vector<Char> out;
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = read_utf8(s, i, Utf8Rule::loose);
    out.push_back({c.cp, i, c.len});
    i += c.len;
  }
  return out;
}
}  // namespace

// ================================================================ names and relative paths

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

std::string validate_folder_name(std::string_view name) {
  const std::string_view trimmed = trim_unicode_space(name);
  if (trimmed.empty()) throw Error("文件夹名不能为空");
  const auto chars = decode(trimmed);
  // Counted in characters, not bytes: 120 three-byte characters pass, 121 ASCII letters do not.
  if (chars.size() > 120) throw Error("文件夹名太长（最多 120 个字符）");
  // This also refuses "." and "..", which would otherwise pass as names.
  if (trimmed.front() == '.') throw Error("文件夹名不能以 . 开头（隐藏文件夹不会出现在列表里）");
  for (const Char& c : chars) {
    switch (c.cp) {
      case 0x00:
      case 0x09:
      case 0x0A:
      case 0x0D:
        throw Error("文件夹名不能包含控制字符");
      case '"':
      case '*':
      case '<':
      case '>':
      case '?':
      case '|':
        // Each case reaching this line is an ASCII character, so the cast to one char loses
        // nothing.
        throw Error("文件夹名不能包含字符 " + std::string(1, static_cast<char>(c.cp)));
      case '/':
      case '\\':
        throw Error("文件夹名不能包含 / 或 \\");
      case ':':
        throw Error("文件夹名不能包含冒号 :");
      default:
        break;
    }
  }
  return std::string(trimmed);
}

std::string validate_file_name(std::string_view name) {
  std::string trimmed;
  try {
    trimmed = validate_folder_name(name);
  } catch (const Error& e) {
    // The folder rules' messages are reworded by exact text, so changing those phrases in
    // validate_folder_name means changing them here too.
    std::string text = e.what();
    replace_all(text, "文件夹名", "文件名");
    replace_all(text, "隐藏文件夹不会出现在列表里", "隐藏文件不会出现在列表里");
    throw Error(text);
  }
  // A leading dot was refused above, so a dot found here has a stem before it. Only the last one
  // counts: "a.tar.gz" has the extension "gz", and "note." has an empty one, refused below.
  const size_t dot = trimmed.rfind('.');
  if (dot == std::string::npos) throw Error("文件名需要带扩展名，例如 note.txt");
  const std::string_view ext = std::string_view(trimmed).substr(dot + 1);
  bool ok = !ext.empty() && ext.size() <= 12;
  for (const char c : ext) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) ok = false;
  }
  if (!ok) throw Error("扩展名不合法（只能是 1-12 位字母或数字）");
  return trimmed;
}

std::string normalize_rel_path(std::string_view text) {
  std::string_view s = trim_unicode_space(text);
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::string out(s);
  for (auto& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// An empty parent gives the bare name, because a leading "/" would fail is_safe_rel_path. `name`
// is appended as given.
std::string join_rel_path(std::string_view parent, std::string_view name) {
  const std::string p = normalize_rel_path(parent);
  if (p.empty()) return std::string(name);
  return p + "/" + std::string(name);
}

std::string parent_rel_path(std::string_view text) {
  const std::string p = normalize_rel_path(text);
  const size_t slash = p.rfind('/');
  // Slashes are stripped before backslashes are converted, so "\a" normalises to "/a" with its
  // slash at 0; its parent is the root, as for a bare name.
  if (slash == std::string::npos || slash == 0) return {};
  return p.substr(0, slash);
}

std::string rel_path_name(std::string_view text) {
  const std::string p = normalize_rel_path(text);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  return p.substr(slash + 1);
}

std::string shown_rel_path(const std::string& rel) {
  return rel.empty() ? kRootName : rel;
}

bool is_safe_rel_path(std::string_view rel) {
  if (rel.empty()) return true;
  if (rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string_view seg = rel.substr(start, slash == std::string_view::npos ? rel.npos : slash - start);
    // "/a", "a//b" and "a/" each produce an empty segment. Whole segments are compared, so "..."
    // and "a..b" pass.
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::optional<LibraryFolder> folder_in_library(const fs::path& root, const std::string& rel) {
  if (!is_safe_rel_path(rel)) return std::nullopt;
  platform::Dir base;
  LibraryFolder out;
  if (platform::open_folder(root, base) != 0 || platform::open_folder_beneath(base, name_bytes(rel), out.dir) != 0) {
    return std::nullopt;
  }
  // Appending an empty path to `root` would leave a trailing separator, so the root is taken as it
  // is.
  out.path = rel.empty() ? root : root / text_path(rel);
  return out;
}

std::optional<platform::Spot> entry_in_library(const fs::path& root, const std::string& rel) {
  if (rel.empty() || !is_safe_rel_path(rel)) return std::nullopt;
  platform::Dir base;
  platform::Spot out;
  if (platform::open_folder(root, base) != 0 || platform::open_spot_beneath(base, root, name_bytes(rel), out) != 0) {
    return std::nullopt;
  }
  return out;
}

// `name` is not checked here; it must already be a single valid segment.
platform::Spot entry_of(const LibraryFolder& folder, const std::string& name) {
  return platform::spot_in(folder.dir, folder.path / text_path(name), name_bytes(name));
}

fs::path library_root(Db& db, int64_t library_id) {
  std::string stored;
  try {
    Stmt s = db.cached("SELECT path FROM library WHERE id = ?1");
    s.bind(1, library_id);
    if (!s.step() || s.column_type(0) != SQLITE_TEXT) throw Error("素材库不存在");
    stored = s.get_text(0);
  } catch (const std::exception&) {
    // A failed query, a missing row and a path that is not text all end in this one message.
    throw Error("素材库不存在");
  }
  const fs::path root = resolve_stored_path(stored);
  if (!is_folder(root)) throw Error("素材库文件夹不存在或不可访问：" + display_text(root));
  return root;
}

namespace {

// The first name "{stem} {n}{ext}" for which `taken` says no.
template <typename Taken>
std::string unique_name(const std::string& name, Taken&& taken) {
  // "a.tar.gz" splits into "a.tar" and ".gz", giving "a.tar 2.gz"; ".env" has no stem before its
  // dot, so it stays whole and gives ".env 2".
  const size_t dot = name.rfind('.');
  const bool plain = dot == std::string::npos || dot == 0;
  const std::string stem = plain ? name : name.substr(0, dot);
  const std::string ext = plain ? std::string() : name.substr(dot);
  for (int n = 2; n <= 9999; ++n) {
    // Any entry counts as taken, a dangling link too: the no-replace rename would refuse it.
    std::string candidate = stem + " " + std::to_string(n) + ext;
    if (!taken(candidate)) return candidate;
  }
  // Returned without asking `taken`, so the caller's operation must itself cope with an existing
  // entry.
  return stem + " copy" + ext;
}

}  // namespace

fs::path unique_target_name(const fs::path& path) {
  const fs::path folder = path.parent_path();
  return folder / unique_name(path.filename().native(),
                              [&](const std::string& n) { return platform::entry_exists(folder / n); });
}

std::string unique_name_in(const LibraryFolder& folder, const std::string& name) {
  return unique_name(
      name, [&](const std::string& n) { return platform::entry_type_at(entry_of(folder, n)) != EntryType::kNone; });
}

}  // namespace corvel
