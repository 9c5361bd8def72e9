#include "selftest/run.hpp"

namespace corvel::selftest {

// ---------------------------------------------------------------- staged cleanup

const char* const kCleanupFiles[] = {"组A-短.bin", "组A-副本2-较长名字.bin", "组A-副本3-更长名字的副本.bin",
                                     "组B-1.bin",  "组B-2-副本.bin",         "唯一文件.bin"};

struct CleanupSample {
  Db& db;
  SampleLibrary lib;
  fs::path dir;

  bool six_files_exist() const {
    return std::all_of(std::begin(kCleanupFiles), std::end(kCleanupFiles),
                       [&](const char* name) { return entry_at(dir / name); });
  }
  bool no_missing_rows() const {
    return try_count(db, "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND missing = 1", lib.id).value_or(0) == 0;
  }
  int64_t missing_rows() const {
    return try_count(db, "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND missing = 1", lib.id).value_or(0);
  }
  uint64_t groups() const { return find_duplicate_groups(db, lib.id).group_count; }
};

int64_t batch_folder_count() {
  std::error_code ec;
  int64_t n = 0;
  for (fs::directory_iterator it(safe_trash_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_dir(it->path())) ++n;
  }
  return n;
}

// The relative path kept for the plan's group of `count` copies; empty when there is none.
std::string kept_in_group(const json& plan, uint64_t count) {
  if (!plan.contains("groups") || !plan["groups"].is_array()) return {};
  for (const auto& g : plan["groups"]) {
    if (g.is_object() && unsigned_value(g.value("count", json())) == count) {
      return text_or_empty(g.value("kept", json()), "rel_path");
    }
  }
  return {};
}

bool has_failed_check(const json& precheck, const char* id) {
  const json checks = member(precheck, "checks");
  if (!checks.is_array()) return false;
  return std::any_of(checks.begin(), checks.end(), [&](const json& c) {
    return text_or_empty(c, "id") == id && c.is_object() && c.contains("ok") && c["ok"] == false;
  });
}

// A batch listed with this id, and its restored flag.
std::optional<bool> listed_batch_restored(const std::string& batch_id) {
  try {
    const json list = collect_cleanup_batches();
    for (const auto& b : member(list, "batches")) {
      if (text_or_empty(b, "batch_id") == batch_id) return flag(b, "restored");
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

json simulated_run(const char* mode, const std::function<json()>& body) {
  ::setenv("CORVEL_CLEANUP_SIMULATE", mode, 1);
  json result = body();
  unset_env("CORVEL_CLEANUP_SIMULATE");
  return result;
}

void cleanup_check(Run& run) {
  Db& db = run.db;
  const std::string payload_a = repeated("Corvel cleanup selftest payload A\n", 48);
  const std::string payload_b = repeated("Corvel cleanup selftest payload B unique\n", 16);
  const int64_t expected_freed = 2 * static_cast<int64_t>(payload_a.size()) + static_cast<int64_t>(payload_b.size());
  const fs::path dir = data_dir() / "selftest-cleanup-media";
  remove_tree(dir);
  make_dirs(dir);
  const std::string contents[] = {payload_a, payload_a, payload_a, payload_b, payload_b, "unique content"};
  for (size_t i = 0; i < std::size(kCleanupFiles); ++i) write_bytes(dir / kCleanupFiles[i], contents[i]);
  const auto start = fs::file_time_type::clock::now();
  for (int i = 0; i < 3; ++i) {
    std::error_code ec;
    fs::last_write_time(dir / kCleanupFiles[i], start - std::chrono::seconds(300 - 100 * i), ec);
    if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  }
  CleanupSample sample{db, register_and_scan(db, dir), dir};
  const int64_t lib = sample.lib.id;
  const uint64_t groups_before = sample.groups();
  const int64_t batches_before = batch_folder_count();

  const json shortest = build_cleanup_plan(db, lib, "keep_shortest", std::nullopt);
  const json oldest = build_cleanup_plan(db, lib, "keep_oldest", std::nullopt);
  const json newest = build_cleanup_plan(db, lib, "keep_newest", std::nullopt);
  std::vector<std::string> remove_ids;
  for (const auto& item : member(shortest, "items")) {
    if (item.is_object() && item.contains("asset_id") && item["asset_id"].is_string()) {
      remove_ids.push_back(item["asset_id"]);
    }
  }
  const json precheck = member(shortest, "precheck");
  const bool plan_ok = kept_in_group(shortest, 3) == "组A-短.bin" && kept_in_group(shortest, 2) == "组B-1.bin" &&
                       kept_in_group(oldest, 3) == "组A-短.bin" &&
                       kept_in_group(newest, 3) == "组A-副本3-更长名字的副本.bin" && flag(precheck, "ok") &&
                       unsigned_value(member(shortest, "remove_count")) == 3u &&
                       unsigned_value(member(shortest, "keep_count")) == 2u &&
                       unsigned_value(member(shortest, "freed_bytes")) == static_cast<uint64_t>(expected_freed);
  json plan = {{"elapsed_ms", member(shortest, "elapsed_ms")},
               {"free_bytes", member(precheck, "free_bytes")},
               {"freed_bytes", member(shortest, "freed_bytes")},
               {"keep_count", member(shortest, "keep_count")},
               {"kept_newest", kept_in_group(newest, 3)},
               {"kept_oldest", kept_in_group(oldest, 3)},
               {"kept_shortest", kept_in_group(shortest, 3)},
               {"needed_bytes", member(precheck, "needed_bytes")},
               {"policy", member(shortest, "policy")},
               {"policy_label", member(shortest, "policy_label")},
               {"precheck_checks", member(precheck, "checks")},
               {"precheck_ok", member(precheck, "ok")},
               {"remove_count", member(shortest, "remove_count")},
               {"same_volume", member(precheck, "same_volume")},
               {"selected_groups", member(shortest, "selected_groups")}};

  const auto execute = [&] { return execute_cleanup(db, lib, "keep_shortest", remove_ids); };
  const auto stopped_at = [](const json& result, const char* stage) {
    return result.is_object() && result.contains("ok") && result["ok"] == false &&
           text_or_empty(result, "stage") == stage;
  };
  json low_plan;
  const json low = simulated_run("space_low", [&] {
    low_plan = build_cleanup_plan(db, lib, "keep_shortest", std::nullopt);
    return execute();
  });
  const json low_precheck = member(low_plan, "precheck");
  const bool space_low_blocked = !flag(low_precheck, "ok") && has_failed_check(low_precheck, "disk_space") &&
                                 stopped_at(low, "precheck") && sample.six_files_exist() && sample.no_missing_rows();
  const json manifest_fail = simulated_run("manifest_fail", execute);
  const bool manifest_fail_blocked = stopped_at(manifest_fail, "manifest") && sample.six_files_exist() &&
                                     sample.no_missing_rows() && batch_folder_count() == batches_before;
  const json fail_second = simulated_run("fail_second", execute);
  const json moved_on_failure = member(fail_second, "moved");
  const bool fail_second_rolled_back = stopped_at(fail_second, "move") && flag(fail_second, "rolled_back") &&
                                       moved_on_failure.is_number_integer() && moved_on_failure == 0 &&
                                       sample.six_files_exist() && sample.no_missing_rows() &&
                                       batch_folder_count() == batches_before;

  const json done = execute();
  const std::string batch_id = text_or_empty(done, "batch_id");
  const fs::path batch_dir = text_path(text_or_empty(done, "trash_dir"));
  const int64_t trash_files = batch_dir.empty() ? 0 : count_entries(batch_dir, ".bin");
  const bool manifest_written = !batch_dir.empty() && entry_at(batch_dir / "manifest.json");
  const uint64_t groups_after = sample.groups();
  const int64_t missing_after = sample.missing_rows();
  const bool batch_listed = listed_batch_restored(batch_id) == false;
  const bool execute_ok = flag(done, "ok") && unsigned_value(member(done, "moved")) == 3u &&
                          unsigned_value(member(done, "freed_bytes")) == static_cast<uint64_t>(expected_freed) &&
                          trash_files == 3 && manifest_written && missing_after == 3 && groups_after == 0 &&
                          entry_at(dir / "组A-短.bin") && !entry_at(dir / "组A-副本2-较长名字.bin");

  const json restored = restore_batch(db, batch_id);
  const std::string digest_a = sha256_hex(payload_a), digest_b = sha256_hex(payload_b);
  const bool hashes_ok = sha256_file(dir / "组A-副本2-较长名字.bin") == digest_a &&
                         sha256_file(dir / "组A-副本3-更长名字的副本.bin") == digest_a &&
                         sha256_file(dir / "组B-2-副本.bin") == digest_b;
  const uint64_t groups_after_restore = sample.groups();
  const bool restored_flag = listed_batch_restored(batch_id) == true;
  const bool restore_ok = flag(restored, "ok") && unsigned_value(member(restored, "restored")) == 3u &&
                          unsigned_value(member(restored, "verified")) == 3u && hashes_ok && sample.six_files_exist() &&
                          sample.no_missing_rows() && groups_after_restore == 2 && batch_listed && restored_flag;

  run.report["cleanup"] = {{"execute",
                            {{"batch_id", batch_id},
                             {"batch_listed", batch_listed},
                             {"freed_bytes", member(done, "freed_bytes")},
                             {"groups_after", groups_after},
                             {"manifest_written", manifest_written},
                             {"missing_after", missing_after},
                             {"moved", member(done, "moved")},
                             {"ok", member(done, "ok")},
                             {"trash_files", trash_files}}},
                           {"groups_before", groups_before},
                           {"ok", plan_ok && space_low_blocked && manifest_fail_blocked && fail_second_rolled_back &&
                                      execute_ok && restore_ok},
                           {"plan", plan},
                           {"restore",
                            {{"batch_restored_flag", restored_flag},
                             {"groups_after_restore", groups_after_restore},
                             {"hashes_ok", hashes_ok},
                             {"ok", member(restored, "ok")},
                             {"restored", member(restored, "restored")},
                             {"verified", member(restored, "verified")}}},
                           {"safety",
                            {{"fail_second_rolled_back", fail_second_rolled_back},
                             {"manifest_fail_blocked", manifest_fail_blocked},
                             {"space_low_blocked", space_low_blocked}}}};
}

}  // namespace corvel::selftest
