/*
 * Works out where the program's folders lie, from environment variables, the program's own
 * location and the home folder. Nothing is cached: each call reads its sources again, so a changed
 * variable takes effect at once. Most folders hang off data_dir, and the trash functions share
 * own_trash_dir to agree on whose trash is in use. The last functions turn paths into text and
 * back, and compare them.
 */
#include "util/paths.hpp"

#include "platform/os.hpp"
#include "platform/trash.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace corvel {

namespace {

// Variables that count only when their value is valid text.
std::optional<std::string> text_env(const char* name) {
  // A value that is not valid UTF-8 is treated as if the variable were unset.
  auto v = platform::env(name);
  if (v && !is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::optional<fs::path> exe_dir() {
  auto exe = platform::program_path();
  if (!exe || !exe->has_parent_path()) return std::nullopt;
  return exe->parent_path();
}

fs::path home_dir() {
  if (auto h = platform::env("HOME")) return fs::path(*h);
  if (auto u = platform::env("USERPROFILE")) return fs::path(*u);
  return fs::path(".");
}

std::optional<fs::path> portable_base_dir() {
  auto forced_env = text_env("CORVEL_PORTABLE");
  // Other values do not switch portable mode off; the folder test below still decides.
  const bool forced = forced_env && (*forced_env == "true" || *forced_env == "1");
  auto dir = exe_dir();
  if (!dir) return std::nullopt;
  if (forced) return dir;
  // With an error code, a folder that cannot be examined counts as absent instead of throwing.
  std::error_code ec;
  if (fs::is_directory(*dir / "Corvel-data", ec)) return dir;
  return std::nullopt;
}

fs::path data_dir() {
  // The first match wins: the explicit folder, then portable mode, then XDG_DATA_HOME, then the
  // home folder. An empty variable is passed over.
  if (auto d = text_env("CORVEL_DATA_DIR"); d && !d->empty()) return fs::path(*d);
  if (auto base = portable_base_dir()) return *base / "Corvel-data";
  // XDG_DATA_HOME stands where the roaming application-data folder stands elsewhere.
  if (auto x = platform::env("XDG_DATA_HOME"); x && !x->empty()) return fs::path(*x) / "com.quillo.corvel";
  return home_dir() / ".local" / "share" / "com.quillo.corvel";
}

fs::path catalog_db_path() {
  return data_dir() / "corvel.sqlite";
}
fs::path diagnostics_dir() {
  return data_dir() / "diagnostics";
}
fs::path safe_trash_dir() {
  return data_dir() / "safe-trash";
}

namespace {

// The trash folder that CORVEL_TRASH_DIR or portable mode names, which takes entries directly.
std::optional<fs::path> own_trash_dir() {
  if (auto t = text_env("CORVEL_TRASH_DIR"); t && !t->empty()) return fs::path(*t);
  // data_dir looks at CORVEL_DATA_DIR first, so in portable mode the trash can still lie outside
  // the program's folder.
  if (portable_base_dir()) return data_dir() / "trash";
  return std::nullopt;
}

}  // namespace

fs::path app_trash_dir() {
  if (auto own = own_trash_dir()) return *own;
  return platform::desktop_trash_root(home_dir()) / "files";
}

std::optional<fs::path> trash_info_dir() {
  // Uses the same test as app_trash_dir, so "info" is given exactly when that returns "files" of
  // the same root.
  if (own_trash_dir()) return std::nullopt;
  return platform::desktop_trash_root(home_dir()) / "info";
}

fs::path resolve_stored_path(const std::string& stored) {
  // With the program in /opt/corvel, "@pkg/books/a.pdf" becomes /opt/corvel/books/a.pdf. Without a
  // known program folder the text is returned as it is, prefix included.
  if (stored.rfind("@pkg/", 0) == 0) {
    auto base = portable_base_dir();
    if (!base) base = exe_dir();
    if (!base) return fs::path(stored);
    return *base / stored.substr(5);
  }
  return fs::path(stored);
}

std::string display_text(const fs::path& p) {
  return sanitize_utf8(p.native());
}

std::string path_text(const fs::path& p) {
  return name_text(p.native());
}

fs::path text_path(std::string_view text) {
  return fs::path(name_bytes(text));
}

bool path_within(const fs::path& outer, const fs::path& inner) {
  auto o = outer.begin();
  auto i = inner.begin();
  for (; o != outer.end(); ++o, ++i) {
    // "/a/" ends in an empty component, which is skipped so that "/a/b" counts as within it. "/ab"
    // is not within "/a", as whole components are compared.
    if (o->empty() && std::next(o) == outer.end()) break;  // trailing separator
    if (i == inner.end() || *o != *i) return false;
  }
  return true;
}

}  // namespace corvel
