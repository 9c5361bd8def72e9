#pragma once
// Duplicate finding, keep policies and cleanup plans, the precheck, and the staged cleanup into
// restorable safe-trash batches.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "records.hpp"
#include "util/json.hpp"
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

// ---------------------------------------------------------------- keep policies and plans

bool policy_is_known(std::string_view policy);
std::string label_for_policy(std::string_view policy);
std::vector<const AssetRecord*> group_item_refs(const std::vector<AssetRecord>& items);
// Stable sort putting the copy to keep first.
void order_by_policy(std::vector<const AssetRecord*>& refs, std::string_view policy);
// The three policies {id, label} in the order offered to the page.
json keep_policies_json();

struct RemoveItem {
  std::string asset_id;
  std::string rel_path;
  std::string name;
  std::string hash;
  int64_t size = 0;
  int64_t mtime = 0;
};

// Throws Error with the user-facing text.
json build_cleanup_plan(Db& db, int64_t library_id, const std::string& policy,
                        const std::optional<std::vector<std::string>>& group_hashes);

// ---------------------------------------------------------------- precheck

struct PrecheckReport {
  std::string trash_root;
  json checks = json::array();  // four {detail, id, label, ok}
  uint64_t free_bytes = 0;
  uint64_t needed_bytes = 0;
  bool ok = false;
  bool same_volume = false;
};

PrecheckReport cleanup_precheck(const std::string& library_root, const std::vector<RemoveItem>& items);
std::vector<std::string> failed_check_ids(const json& checks);
json precheck_json(const PrecheckReport& report, bool with_trash_root);
std::string human_bytes(uint64_t n);
// Free bytes that `df -Pk` reports for the volume of `path`; 0 when it cannot be measured.
uint64_t free_bytes_at(const std::filesystem::path& path);
// The fourth field of the second line of `df -Pk` output, in bytes; 0 when it does not parse.
uint64_t parse_df_free_bytes(std::string_view output);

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

// CORVEL_CLEANUP_SIMULATE when set and valid UTF-8, read afresh on each call.
std::optional<std::string> simulate_mode();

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
