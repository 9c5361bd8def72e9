/*
 * Works out which copies of duplicate files would go and tests whether they can be moved to the
 * safe trash, without moving a library file itself. build_cleanup_plan takes the duplicate groups,
 * sorts each by the keep policy, keeps the front record and turns the rest into RemoveItem
 * entries. cleanup_precheck then opens and hashes those files, writes a probe into the trash
 * folder and weighs the bytes needed against the free space df reports. Each test becomes one JSON
 * object, and the report is ok only when all of them passed.
 */
#include "cleanup_plan.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "cleanup_support.hpp"
#include "duplicates.hpp"
#include "error.hpp"
#include "platform/durable_io.hpp"
#include "platform/files.hpp"
#include "platform/fsmeta.hpp"
#include "platform/os.hpp"
#include "platform/run_command.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// `df` on a hung network mount must not hold the catalogue lock for long.
constexpr std::chrono::milliseconds kDfTimeLimit{10000};

// Gives kept and removed copies the same field names, so both sides of a group can be shown alike;
// callers add the group's hash themselves where they need it.
json copy_json(const AssetRecord& r) {
  json o;
  o["asset_id"] = r.id;
  o["mtime"] = r.mtime;
  o["name"] = r.name;
  o["rel_path"] = r.rel_path;
  o["size"] = r.size;
  return o;
}

// The shape of one precheck result. failed_check_ids and the final verdict in cleanup_precheck
// read "ok" and "id" by these names, so renaming a key here must be matched there.
json check_item(const char* id, const char* label, bool ok, std::string detail) {
  json o;
  o["detail"] = std::move(detail);
  o["id"] = id;
  o["label"] = label;
  o["ok"] = ok;
  return o;
}

}  // namespace

// ================================================================ keep policies and plans

namespace {

struct PolicyInfo {
  const char* id;
  const char* label;
};

// The order matters twice: keep_policies_json lists it as it stands, and label_for_policy picks
// entries by index. Insert or reorder rows only together with those indexes and the branches of
// order_by_policy.
constexpr PolicyInfo kPolicies[] = {
    {"keep_shortest", "保留路径最短的一份"},
    {"keep_oldest", "保留最早修改的一份"},
    {"keep_newest", "保留最新修改的一份"},
};

}  // namespace

bool policy_is_known(std::string_view policy) {
  return std::any_of(std::begin(kPolicies), std::end(kPolicies), [&](const PolicyInfo& p) { return policy == p.id; });
}

// An id that is not known gets the first label, just as order_by_policy sorts it by shortest path,
// so label and sort agree even for an unchecked policy.
std::string label_for_policy(std::string_view policy) {
  if (policy == "keep_oldest") return kPolicies[1].label;
  if (policy == "keep_newest") return kPolicies[2].label;
  return kPolicies[0].label;
}

// The pointers refer into `items`, so the vector must outlive them and must not be resized while
// they are in use. Sorting them leaves the records where they are.
std::vector<const AssetRecord*> group_item_refs(const std::vector<AssetRecord>& items) {
  std::vector<const AssetRecord*> refs;
  refs.reserve(items.size());
  for (const auto& r : items) refs.push_back(&r);
  return refs;
}

// Ties on the main key are broken by rel_path in ascending byte order, so the copy kept does not
// depend on the order in which the records arrive.
void order_by_policy(std::vector<const AssetRecord*>& refs, std::string_view policy) {
  if (policy == "keep_oldest") {
    std::stable_sort(refs.begin(), refs.end(), [](const AssetRecord* a, const AssetRecord* b) {
      if (a->mtime != b->mtime) return a->mtime < b->mtime;
      return a->rel_path < b->rel_path;
    });
  } else if (policy == "keep_newest") {
    std::stable_sort(refs.begin(), refs.end(), [](const AssetRecord* a, const AssetRecord* b) {
      if (a->mtime != b->mtime) return a->mtime > b->mtime;
      return a->rel_path < b->rel_path;
    });
  } else {
    std::stable_sort(refs.begin(), refs.end(), [](const AssetRecord* a, const AssetRecord* b) {
      // Length is counted in bytes of the stored path, not in characters or folders: "a/x.png" (7)
      // comes before "b/c/x.png" (9).
      if (a->rel_path.size() != b->rel_path.size()) return a->rel_path.size() < b->rel_path.size();
      return a->rel_path < b->rel_path;
    });
  }
}

json keep_policies_json() {
  json list = json::array();
  for (const auto& p : kPolicies) {
    json o;
    o["id"] = p.id;
    o["label"] = p.label;
    list.push_back(std::move(o));
  }
  return list;
}

json build_cleanup_plan(Db& db, int64_t library_id, const std::string& policy,
                        const std::optional<std::vector<std::string>>& group_hashes) {
  const auto start = Clock::now();
  // Checked before the catalogue is read, because the sort and the label would quietly treat an
  // unknown id as keep_shortest.
  if (!policy_is_known(policy)) throw Error("未知的保留策略: " + policy);
  std::string root;
  try {
    root = library_folder_text(db, library_id);
  } catch (const DbError& e) {
    throw Error(std::string("library not found: ") + e.what());
  }
  const DuplicateReport report = find_duplicate_groups(db, library_id);

  // An empty set switches the filter off, so a missing list and an empty list both select every
  // group. A hash that matches no group is ignored.
  std::unordered_set<std::string> wanted;
  if (group_hashes) wanted.insert(group_hashes->begin(), group_hashes->end());

  json groups = json::array();
  json items = json::array();
  json kept = json::array();
  std::vector<RemoveItem> remove;
  uint64_t selected = 0;
  uint64_t freed = 0;
  for (const auto& g : report.groups) {
    if (!wanted.empty() && wanted.count(g.hash) == 0) continue;
    ++selected;
    auto refs = group_item_refs(g.items);
    // After the sort the front record is the one to keep. front() needs a group with at least one
    // record; a group of one would remove nothing.
    order_by_policy(refs, policy);
    json keep = copy_json(*refs.front());
    // A second copy is needed because the kept record is moved into two places: the flat "kept"
    // list, with its group hash, and the group object.
    json kept_entry = keep;
    kept_entry["group_hash"] = g.hash;
    kept.push_back(std::move(kept_entry));
    json removed = json::array();
    for (size_t i = 1; i < refs.size(); ++i) {
      const AssetRecord& r = *refs[i];
      removed.push_back(copy_json(r));
      // Filled by position, so this order must follow the fields of RemoveItem. The hash is the
      // one from duplicate detection, which the precheck compares with the file's present content.
      RemoveItem item{r.id, r.rel_path, r.name, g.hash, r.size, r.mtime};
      json entry = copy_json(r);
      entry["hash"] = g.hash;
      items.push_back(std::move(entry));
      freed += static_cast<uint64_t>(r.size);
      remove.push_back(std::move(item));
    }
    json group;
    group["count"] = g.count;
    group["hash"] = g.hash;
    group["kept"] = std::move(keep);
    group["remove"] = std::move(removed);
    group["size"] = g.size;
    group["wasted"] = g.wasted;
    groups.push_back(std::move(group));
  }
  // Runs over the copies of all selected groups at once, so its space figure covers the whole
  // cleanup rather than one group.
  const PrecheckReport precheck = cleanup_precheck(root, remove);

  json plan;
  plan["freed_bytes"] = static_cast<int64_t>(freed);
  plan["groups"] = std::move(groups);
  plan["items"] = std::move(items);
  plan["keep_count"] = selected;
  plan["kept"] = std::move(kept);
  plan["library_id"] = library_id;
  plan["library_root"] = root;
  plan["policies"] = keep_policies_json();
  plan["policy"] = policy;
  plan["policy_label"] = label_for_policy(policy);
  plan["precheck"] = precheck_json(precheck, true);
  plan["remove_count"] = remove.size();
  plan["selected_groups"] = selected;
  plan["total_groups"] = report.group_count;
  plan["elapsed_ms"] = rounded_ms(start);
  return plan;
}

// ================================================================ precheck

std::optional<std::string> simulate_mode() {
  // Text that is not valid UTF-8 counts as unset.
  auto mode = platform::env("CORVEL_CLEANUP_SIMULATE");
  if (!mode || !is_valid_utf8(*mode)) return std::nullopt;
  return mode;
}

// Units step by 1024 and whole bytes carry no decimals: 1000 gives "1000 B", 1536 gives "1.5 KB".
std::string human_bytes(uint64_t n) {
  char buf[64];
  const double d = static_cast<double>(n);
  if (n < 1024)
    std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
  else if (n < 1048576)
    std::snprintf(buf, sizeof buf, "%.1f KB", d / 1024.0);
  else if (n < 1073741824)
    std::snprintf(buf, sizeof buf, "%.1f MB", d / 1048576.0);
  else
    std::snprintf(buf, sizeof buf, "%.2f GB", d / 1073741824.0);
  return buf;
}

// With a header line and then "/dev/sda1 1000 400 600 40% /", the fourth field is 600 and the
// answer 600 * 1024 = 614400. The header is skipped unread, so its language does not matter.
uint64_t parse_df_free_bytes(std::string_view raw) {
  const std::string text = sanitize_utf8(raw);
  std::string_view rest(text);
  const size_t first_end = rest.find('\n');
  // No line break means there is only a header, or nothing at all.
  if (first_end == std::string_view::npos) return 0;
  rest.remove_prefix(first_end + 1);
  std::string_view line = rest.substr(0, rest.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_space(line[i])) ++i;
    const size_t begin = i;
    while (i < line.size() && !is_space(line[i])) ++i;
    if (i > begin) fields.push_back(line.substr(begin, i - begin));
  }
  if (fields.size() < 4) return 0;
  std::string_view field = fields[3];
  // One leading plus sign is accepted; a minus sign fails the digit test below and gives 0.
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before the multiplication, since an unsigned overflow would wrap to a small,
    // believable number.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  // Scaling from KiB saturates instead of wrapping, so a huge volume never looks nearly full.
  return value > UINT64_MAX / 1024 ? UINT64_MAX : value * 1024;
}

uint64_t free_bytes_at(const fs::path& path) {
  std::error_code ec;
  // An absolute argument can never be taken for an option of df.
  const fs::path target = fs::absolute(path, ec);
  if (ec) return 0;
  const auto result = platform::run_command("df", {"-Pk", target.string()}, kDfTimeLimit);
  if (!result.started) return 0;
  return parse_df_free_bytes(result.out);
}

// Checks do not stop at the first failure, so the user sees every problem at once. Each item keeps
// the same index in `items`, `paths`, `safe` and `digests`.
PrecheckReport cleanup_precheck(const std::string& library_root, const std::vector<RemoveItem>& items) {
  PrecheckReport r;
  const fs::path trash = safe_trash_dir();
  r.trash_root = display_text(trash);

  std::vector<fs::path> paths;
  std::vector<bool> safe;
  paths.reserve(items.size());
  for (const auto& item : items) {
    auto p = library_file_path(library_root, item.rel_path);
    safe.push_back(p.has_value());
    // A refused path leaves an empty placeholder to keep the indexes aligned; `safe` marks it, and
    // both loops below report it without trusting the placeholder.
    paths.push_back(p.value_or(fs::path()));
  }

  std::vector<std::string> missing;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!safe[i] || !platform::InputFile::open(paths[i])) missing.push_back(items[i].rel_path);
  }
  r.checks.push_back(check_item(
      "files_exist", "待移文件存在且可读", missing.empty(),
      missing.empty() ? std::to_string(items.size()) + " 个文件均可读" : "缺失/不可读: " + join_texts(missing, ", ")));

  const auto digests = sha256_files(paths);
  std::vector<std::string> changed;
  for (size_t i = 0; i < items.size(); ++i) {
    // A file that could not be hashed counts as changed, so a missing file shows up in this check
    // as well as in files_exist.
    if (!safe[i] || !digests[i] || *digests[i] != items[i].hash) changed.push_back(items[i].rel_path);
  }
  r.checks.push_back(check_item("hashes_match", "内容 SHA-256 与重复检测一致", changed.empty(),
                                changed.empty() ? std::to_string(items.size()) + " 个文件哈希一致（未被改动）"
                                                : "内容已变化: " + join_texts(changed, ", ")));

  std::string writable_error;
  {
    std::error_code ec;
    fs::create_directories(trash, ec);
    if (ec) {
      writable_error = platform::os_error_text(ec.value());
    } else {
      // The random name keeps probes of separate runs apart, and exclusive creation means a file
      // already there is not overwritten. Removing the probe is part of the test: a folder that
      // accepts files but will not let them go also fails.
      const fs::path probe = trash / (".write-probe-" + random_uuid_v4());
      if (const int err = platform::create_file_exclusive(probe, "ok"); err != 0) {
        writable_error = platform::os_error_text(err);
      } else if (fs::remove(probe, ec); ec) {
        writable_error = platform::os_error_text(ec.value());
      }
    }
  }
  r.checks.push_back(check_item("trash_writable", "安全回收站目录可写", writable_error.empty(),
                                writable_error.empty() ? r.trash_root : writable_error));

  for (const auto& item : items) {
    const uint64_t add = item.size > 0 ? static_cast<uint64_t>(item.size) : 0;
    // Sizes at or below zero add nothing, and the sum stops at the maximum instead of wrapping to
    // a small need that would pass the space check.
    r.needed_bytes = r.needed_bytes > UINT64_MAX - add ? UINT64_MAX : r.needed_bytes + add;
  }
  {
    std::error_code ec;
    // If the trash folder cannot be examined, for example because creating it failed, its parent
    // is measured instead. With no usable parent the path stays empty and the free space is 0.
    fs::path measured;
    const auto trash_status = fs::status(trash, ec);
    (void)trash_status;
    if (!ec)
      measured = trash;
    else if (trash.has_parent_path() && trash.parent_path() != trash)
      measured = trash.parent_path();
    r.free_bytes = measured.empty() ? 0 : free_bytes_at(measured);
  }
  // On one file system the files are renamed into the batch and need no room of their own.
  r.same_volume = writable_error.empty() && platform::same_file_system(library_root, trash);
  // Comes before the real cases, so the simulated shortage also applies on a shared volume, where
  // this check would otherwise pass.
  if (simulate_mode() == "space_low") {
    r.checks.push_back(
        check_item("disk_space", "空间预检", false, "模拟空间不足（CORVEL_CLEANUP_SIMULATE=space_low）"));
  } else if (r.same_volume) {
    r.checks.push_back(
        check_item("disk_space", "空间预检", true, "同卷移动无需额外空间：目标卷剩余 " + human_bytes(r.free_bytes)));
  } else {
    r.checks.push_back(check_item(
        "disk_space", "空间预检", r.free_bytes >= r.needed_bytes,
        "跨卷复制需要额外空间：目标卷剩余 " + human_bytes(r.free_bytes) + "，需要 " + human_bytes(r.needed_bytes)));
  }
  r.ok = std::all_of(r.checks.begin(), r.checks.end(), [](const json& c) { return c["ok"] == true; });
  return r;
}

std::vector<std::string> failed_check_ids(const json& checks) {
  std::vector<std::string> out;
  if (!checks.is_array()) return out;
  for (const auto& c : checks) {
    const auto ok = c.find("ok");
    // Only a real boolean true counts as passed. A missing or odd "ok" is a failure, and one
    // without a text id is listed as an empty string rather than dropped.
    if (ok != c.end() && ok->is_boolean() && ok->get<bool>()) continue;
    const auto id = c.find("id");
    out.push_back(id != c.end() && id->is_string() ? id->get<std::string>() : std::string());
  }
  return out;
}

json precheck_json(const PrecheckReport& report, bool with_trash_root) {
  json o;
  o["checks"] = report.checks;
  o["free_bytes"] = report.free_bytes;
  o["needed_bytes"] = report.needed_bytes;
  o["ok"] = report.ok;
  o["same_volume"] = report.same_volume;
  if (with_trash_root) o["trash_root"] = report.trash_root;
  return o;
}

}  // namespace corvel
