#pragma once
// The library scan: walk, compare, insert and update, moved and missing files; ids and kinds.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"

namespace corvel {

struct ScanSummary {
  uint64_t total = 0;
  uint64_t added = 0;
  uint64_t updated = 0;
  uint64_t unchanged = 0;
  uint64_t moved = 0;
  uint64_t missing = 0;
  std::map<std::string, uint64_t> by_kind;  // kind names in byte order
};

// Called with the number of files handled so far, on the scan's thread.
using ProgressSink = std::function<void(uint64_t done)>;

// Brings the catalogue of one library in line with its folder. Throws corvel::Error.
// Writes no change-log row and no performance line (the scan_library command does).
ScanSummary scan_library_folder(Db& db, int64_t library_id, const ProgressSink& progress);

// {"total":..,"added":..,"updated":..,"unchanged":..,"moved":..,"missing":..,"by_kind":{..}}
std::string scan_summary_json(const ScanSummary& summary);

// First 24 lower-case hex characters of SHA-256("{library_id}|{rel_path}").
std::string asset_id_for(int64_t library_id, std::string_view rel_path);

// The text after the last dot; a name whose only dot is its first character has none.
std::string_view extension_of(std::string_view name);

// Kind by lower-case extension without the dot: image, video, audio, doc, pdf, psd, raw, font,
// code, archive or other.
const char* kind_for_extension(std::string_view ext);

// One text per component of a path: prefixes and names as written (invalid bytes become U+FFFD),
// a backslash for the root, "." and "..". Joined with "/" they give a scan's rel_path.
std::vector<std::string> path_components(const std::filesystem::path& path);

// Rows of the library marked missing. Throws DbError.
uint64_t count_missing(Db& db, int64_t library_id);

// The scan_library command's body: the scan with "scan-progress" events, then its change-log row
// and performance line. `started` is when the command began waiting for the catalogue lock.
ScanSummary scan_library_logged(Db& db, int64_t library_id, std::chrono::steady_clock::time_point started);

}  // namespace corvel
