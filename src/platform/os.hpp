#pragma once
// Operating-system services kept in one place so a port replaces only this folder.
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

}  // namespace corvel::platform
