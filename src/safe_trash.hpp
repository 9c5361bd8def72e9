#pragma once
// The safe trash: cleanup runs that move copies into restorable batches, and the batches' list and restore.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cleanup_plan.hpp"
#include "db.hpp"
#include "util/json.hpp"

namespace corvel {

// ---------------------------------------------------------------- safe-trash batches

struct ManifestItem {
  std::string asset_id;
  std::string rel_path;
  std::string orig_abs;    // where the file was, and where a restore puts it
  std::string trash_name;  // "{:02}-{name}", one plain file name inside the batch folder
  int64_t size = 0;
  std::string hash;
};

struct CleanupManifest {
  std::string batch_id;
  int64_t created_at = 0;
  std::string policy;
  std::string policy_label;
  int64_t library_id = 0;
  std::string library_root;
  int64_t total_bytes = 0;
  std::vector<ManifestItem> items;
  ordered_json kept = ordered_json::array();
  bool restored = false;
  std::optional<int64_t> restored_at;
  bool rolled_back = false;
  std::optional<std::string> note;
};

// "clean-{now_ms}-{six random hex digits}".
std::string make_batch_id();
std::vector<ManifestItem> manifest_items_from(const std::vector<RemoveItem>& items, const std::string& library_root,
                                              size_t offset);
std::string cleanup_manifest_json(const CleanupManifest& manifest);
// The batch folder's manifest.json, or none when it is missing, damaged or not plainly a file.
std::optional<CleanupManifest> read_cleanup_manifest(const std::filesystem::path& batch_dir);
// One line of diagnostics/cleanup-log.jsonl; failures are ignored.
void append_cleanup_log(const json& record);

// ---------------------------------------------------------------- cleanup execution

// Moves a file without ever replacing one: a no-replace rename, else a copy under
// platform::partial_copy_path whose length and SHA-256 match the source, renamed into place before the
// source is removed. Answers the error text on failure.
std::optional<std::string> move_file_verified(const std::filesystem::path& from, const std::filesystem::path& to);

// A file moved from `origin` to `moved_to`.
struct MovedPair {
  std::filesystem::path origin;
  std::filesystem::path moved_to;
};
// Moves every file back, last first; one error text per file that could not be moved back.
std::vector<std::string> rollback_moves(const std::vector<MovedPair>& pairs);

// Marks the items' rows missing in one transaction; the database error's text on failure.
std::optional<std::string> mark_missing(Db& db, const std::vector<ManifestItem>& items);

// Runs the staged cleanup; a rejected request throws Error, a failed stage answers {ok: false, stage}.
json execute_cleanup(Db& db, int64_t library_id, const std::string& policy, const std::vector<std::string>& remove_ids);

// ---------------------------------------------------------------- batch list and restore

json collect_cleanup_batches();
// Restores one batch with every file verified; a rejected request throws Error.
json restore_batch(Db& db, const std::string& batch_id);

}  // namespace corvel
