#pragma once
// Duplicate finding: the library's files grouped by SHA-256 content, and the report of the groups.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db.hpp"
#include "records.hpp"
#include "util/sha256.hpp"

namespace corvel {

// ---------------------------------------------------------------- duplicate finding

struct DuplicateGroup {
  std::string hash;
  int64_t size = 0;
  uint64_t count = 0;
  int64_t wasted = 0;
  std::vector<AssetRecord> items;  // by rel_path, tags never attached
};

struct DuplicateReport {
  int64_t library_id = 0;
  uint64_t candidate_files = 0;
  uint64_t group_count = 0;
  uint64_t duplicate_files = 0;
  int64_t total_wasted = 0;
  double elapsed_ms = 0;
  std::vector<DuplicateGroup> groups;  // wasted descending, then hash
};

// The library's folder as display text; throws DbError ("Query returned no rows").
std::string library_folder_text(Db& db, int64_t library_id);

// Groups the library's present, non-empty assets of a repeated size by SHA-256 content.
// Throws DbError only for the library row or the candidate statement.
DuplicateReport find_duplicate_groups(Db& db, int64_t library_id);
// The digests of `paths`, none where a file cannot be read; hashed on all cores.
std::vector<std::optional<std::string>> sha256_files(const std::vector<std::filesystem::path>& paths);
std::string duplicate_report_json(const DuplicateReport& report);

}  // namespace corvel
