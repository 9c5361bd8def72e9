#pragma once
// Cleanup plans: the keep policies, the plan of which copies go, and the precheck before any move.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "records.hpp"
#include "util/json.hpp"

namespace corvel {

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

// CORVEL_CLEANUP_SIMULATE when set and valid UTF-8, read afresh on each call.
std::optional<std::string> simulate_mode();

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

}  // namespace corvel
