#pragma once
// Operating-system services kept in one place so a port replaces only this folder.
#include <locale.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvel::platform {

namespace fs = std::filesystem;

// "linux" and "linux-x86_64" here; the updater's manifest key follows it.
inline constexpr const char* kPlatformOs = "linux";
inline constexpr const char* kPlatformArch = "x86_64";
inline constexpr const char* kPlatformKey = "linux-x86_64";

// The running program file, from /proc/self/exe.
std::optional<fs::path> program_path();
// Tests stand the program file elsewhere, so portable-mode cases never touch the build folder.
void override_program_path(std::optional<fs::path> path);

// An environment variable's value, or none when unset.
std::optional<std::string> env(const char* name);

// The system's temporary folder.
fs::path temp_dir();

// Whether OpenGL can only be drawn by the processor: no GPU render node under `dri` (Mesa then
// falls back to its software rasteriser, as under Xvfb or in most virtual machines), or
// LIBGL_ALWAYS_SOFTWARE asks for that.
bool software_gl_only(const fs::path& dri = "/dev/dri");

// While it lives, the calling thread's character type follows a UTF-8 locale. The program runs in
// the "C" locale, where libraries that turn text into the locale's charset (libarchive's names)
// can hold nothing that is not ASCII. Without a UTF-8 locale on the system it changes nothing.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale();
  ~Utf8ThreadLocale();
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;
  bool active() const { return previous_ != static_cast<locale_t>(0); }

 private:
  locale_t previous_;
};

// Hands the heap's free pages back to the system. Many small blocks freed at once (a long list's
// records) otherwise stay in the process's memory, spread over the allocator's per-thread pools.
void return_free_memory();

}  // namespace corvel::platform
