#pragma once
// Re-keying moved paths: the catalogue rows, tag links and canvas keys of a moved subtree follow it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"

namespace corvel {

// ---------------------------------------------------------------- re-keying moved paths

// Refuses a move whose target paths are already held by catalogue rows.
void check_target_free(Db& db, int64_t library_id, std::string_view old_path, std::string_view new_path);
// Rewrites ids, paths, tag links and canvas keys of the subtree; runs inside the caller's
// transaction. Answers the number of asset rows of the subtree.
int64_t rekey_assets(Db& db, int64_t library_id, std::string_view old_path, std::string_view new_path);
// Ids of the library's asset rows at `root` or below it (exact prefix test), in catalogue order;
// unreadable rows are skipped. Throws DbError.
std::vector<std::string> subtree_asset_ids(Db& db, int64_t library_id, const std::string& root);
// "重命名失败：{}" for a failed rename (errno), none for success.
std::optional<std::string> rename_error_text(int err);
}  // namespace corvel
