/*
 * Answers questions about the machine and process from Linux itself: the program file through
 * /proc, the environment, the temporary folder, the render nodes and the C library's locale and
 * heap. Failed lookups come back as none or a default instead of an exception.
 */
#include "platform/os.hpp"

#include <malloc.h>

#include <cstdlib>
#include <system_error>

namespace corvel::platform {

namespace {
std::optional<fs::path> g_program_override;
}

void override_program_path(std::optional<fs::path> path) {
  g_program_override = std::move(path);
}

// An override wins outright and is not checked for existence; overriding with none brings the
// /proc lookup back.
std::optional<fs::path> program_path() {
  if (g_program_override) return g_program_override;
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

fs::path temp_dir() {
  std::error_code ec;
  auto p = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : p;
}

bool software_gl_only(const fs::path& dri) {
  // Unset, empty and "0" all fall through to the folder scan; "1" answers true at once.
  if (auto forced = env("LIBGL_ALWAYS_SOFTWARE"); forced && !forced->empty() && *forced != "0") return true;
  std::error_code ec;
  // A folder that cannot be opened sets `ec` and ends the loop, so a missing `dri` counts as
  // having no render node.
  for (fs::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return false;
  }
  return true;
}

namespace {

locale_t utf8_locale() {
  // Made once and kept: a locale some thread still uses may not be freed.
  static const locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return l;
}

}  // namespace

// uselocale returns the locale it replaced, which is never zero on success, so zero can mark that
// nothing was switched and nothing needs restoring.
Utf8ThreadLocale::Utf8ThreadLocale() : previous_(utf8_locale() ? uselocale(utf8_locale()) : static_cast<locale_t>(0)) {}

Utf8ThreadLocale::~Utf8ThreadLocale() {
  if (active()) uselocale(previous_);
}

void return_free_memory() {
  malloc_trim(0);
}

}  // namespace corvel::platform
