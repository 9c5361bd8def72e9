#pragma once
// Small helpers that duplicate finding, cleanup plans and the safe-trash batches share.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"
#include "util/paths.hpp"
#include "util/uuid.hpp"

namespace corvel {

using Clock = std::chrono::steady_clock;

inline double rounded_ms(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return std::round(ms * 100.0) / 100.0;
}

inline bool is_plain_segment(std::string_view seg) {
  return !seg.empty() && seg != "." && seg != "..";
}

// The file of `rel_path` inside the library folder; none for a stored path that would lead
// outside it (absolute, or with "." or ".." segments), which is never read or moved.
inline std::optional<std::filesystem::path> library_file_path(const std::string& root, const std::string& rel_path) {
  if (rel_path.empty() || rel_path.find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest(rel_path);
  while (true) {
    const size_t slash = rest.find('/');
    if (!is_plain_segment(rest.substr(0, slash))) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return std::filesystem::path(root) / text_path(rel_path);
}

inline std::string random_uuid_v4() {
  auto id = try_random_uuid_v4();
  if (!id) throw Error("random bytes unavailable");
  return std::move(*id);
}

}  // namespace corvel
