#include "cleanup.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"
#include "platform/durable_io.hpp"
#include "platform/os.hpp"
#include "platform/run_command.hpp"
#include "query.hpp"
#include "util/paths.hpp"

namespace corvel {

namespace fs = std::filesystem;

namespace {

constexpr size_t kHashBlock = 65536;
// The head and tail probed before a file is read whole: files that differ there cannot be equal.
constexpr size_t kProbeBytes = 4096;
// `df` on a hung network mount must not hold the catalogue lock for long.
constexpr std::chrono::milliseconds kDfTimeLimit{10000};

using Clock = std::chrono::steady_clock;

double rounded_ms(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return std::round(ms * 100.0) / 100.0;
}

const char* sqlite_type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

// Runs `work(i, buffer)` for every i below n on all cores, each thread with its own read buffer.
template <typename F>
void parallel_for(size_t n, F&& work) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    std::vector<unsigned char> buf(kHashBlock);
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) work(i, buf);
  };
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = std::min(cores, n) > 0 ? std::min(cores, n) - 1 : 0;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer threads, same result
    }
  }
  worker();
  for (auto& th : pool) th.join();
}

// The whole-file digest with a caller's buffer; none when the file cannot be read.
std::optional<std::string> digest_with(const fs::path& path, std::vector<unsigned char>& buf) {
  try {
    auto file = platform::InputFile::open(path);
    if (!file) return std::nullopt;
    file->advise_sequential();
    Sha256 h;
    while (true) {
      const ssize_t n = file->read(buf.data(), buf.size());
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      h.update(buf.data(), static_cast<size_t>(n));
    }
    return h.hex_digest();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// What a first look at a file tells: its full digest when the file is small, else a key that
// equal files share (length, head and tail).
struct Probe {
  bool readable = false;
  bool complete = false;  // `key` is the full digest
  std::string key;
};

Probe probe_file(const fs::path& path, std::vector<unsigned char>& buf) {
  Probe p;
  try {
    auto file = platform::InputFile::open(path);
    if (!file) return p;
    size_t got = 0;
    while (got < kProbeBytes) {
      const ssize_t n = file->read(buf.data() + got, kProbeBytes - got);
      if (n < 0) return p;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    Sha256 h;
    h.update(buf.data(), got);
    if (got < kProbeBytes) {
      p.readable = p.complete = true;
      p.key = h.hex_digest();
      return p;
    }
    const uint64_t size = file->size();
    if (size > kProbeBytes) {
      const uint64_t tail_at = std::max<uint64_t>(kProbeBytes, size - kProbeBytes);
      const ssize_t n = file->pread(buf.data() + kProbeBytes, kProbeBytes, tail_at);
      if (n < 0) return p;
      h.update(buf.data() + kProbeBytes, static_cast<size_t>(n));
    }
    p.readable = true;
    p.key = std::to_string(size) + ":" + h.hex_digest();
    return p;
  } catch (const std::exception&) {
    return Probe{};
  }
}

// Digests of the files that may have an equal twin among `paths`; none for unreadable files and
// for files whose length, head or tail no other file shares. Grouping by these digests gives the
// same groups as grouping full digests of every file.
std::vector<std::optional<std::string>> twin_digests(const std::vector<std::optional<fs::path>>& paths) {
  const size_t n = paths.size();
  std::vector<Probe> probes(n);
  parallel_for(n, [&](size_t i, std::vector<unsigned char>& buf) {
    if (paths[i]) probes[i] = probe_file(*paths[i], buf);
  });
  std::unordered_map<std::string, size_t> key_count;
  key_count.reserve(n);
  for (const auto& p : probes) {
    if (p.readable) ++key_count[p.key];
  }
  std::vector<std::optional<std::string>> out(n);
  std::vector<size_t> to_read;
  for (size_t i = 0; i < n; ++i) {
    const Probe& p = probes[i];
    if (!p.readable || key_count[p.key] < 2) continue;
    if (p.complete)
      out[i] = p.key;
    else
      to_read.push_back(i);
  }
  // Largest first, so one big file does not finish last on a single core.
  std::vector<uint64_t> lengths(n, 0);
  for (size_t i : to_read) lengths[i] = std::stoull(probes[i].key.substr(0, probes[i].key.find(':')));
  std::stable_sort(to_read.begin(), to_read.end(), [&](size_t a, size_t b) { return lengths[a] > lengths[b]; });
  parallel_for(to_read.size(), [&](size_t k, std::vector<unsigned char>& buf) {
    const size_t i = to_read[k];
    out[i] = digest_with(*paths[i], buf);
  });
  return out;
}

bool is_plain_segment(std::string_view seg) {
  return !seg.empty() && seg != "." && seg != "..";
}

// The file of `rel_path` inside the library folder; none for a stored path that would lead
// outside it (absolute, or with "." or ".." segments), which is never read or moved.
std::optional<fs::path> library_file_path(const std::string& root, const std::string& rel_path) {
  if (rel_path.empty() || rel_path.find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest(rel_path);
  while (true) {
    const size_t slash = rest.find('/');
    if (!is_plain_segment(rest.substr(0, slash))) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return fs::path(root) / rel_path;
}

std::string join_texts(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(list[i]);
  }
  return out;
}

json copy_json(const AssetRecord& r) {
  json o;
  o["asset_id"] = r.id;
  o["mtime"] = r.mtime;
  o["name"] = r.name;
  o["rel_path"] = r.rel_path;
  o["size"] = r.size;
  return o;
}

json check_item(const char* id, const char* label, bool ok, std::string detail) {
  json o;
  o["detail"] = std::move(detail);
  o["id"] = id;
  o["label"] = label;
  o["ok"] = ok;
  return o;
}

std::string random_uuid_v4() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw Error("random bytes unavailable");
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0x0f]);
  }
  return out;
}

}  // namespace

// ================================================================ duplicate finding

std::string library_folder_text(Db& db, int64_t library_id) {
  Stmt s = db.cached("SELECT path FROM library WHERE id = ?1");
  s.bind(1, library_id);
  if (!s.step()) throw DbError("Query returned no rows");
  if (s.column_type(0) != SQLITE_TEXT) {
    throw DbError(std::string("Invalid column type ") + sqlite_type_name(s.column_type(0)) +
                  " at index: 0, name: path");
  }
  return display_text(resolve_stored_path(s.get_text(0)));
}

std::vector<std::optional<std::string>> sha256_files(const std::vector<fs::path>& paths) {
  std::vector<std::optional<std::string>> out(paths.size());
  parallel_for(paths.size(), [&](size_t i, std::vector<unsigned char>& buf) { out[i] = digest_with(paths[i], buf); });
  return out;
}

DuplicateReport find_duplicate_groups(Db& db, int64_t library_id) {
  const auto start = Clock::now();
  DuplicateReport report;
  report.library_id = library_id;
  const std::string root = library_folder_text(db, library_id);

  static const std::string sql =
      std::string("SELECT ") + ASSET_COLUMNS +
      " FROM asset a WHERE a.library_id = ?1 AND a.missing = 0 AND a.size > 0 AND a.size IN (SELECT size FROM asset "
      "WHERE library_id = ?1 AND missing = 0 AND size > 0 GROUP BY size HAVING COUNT(*) >= 2) ORDER BY a.size DESC, "
      "a.rel_path ASC";
  Stmt s = db.cached(sql);
  s.bind(1, library_id);
  std::vector<AssetRecord> candidates = collect_assets(s);
  report.candidate_files = candidates.size();

  std::vector<std::optional<fs::path>> paths;
  paths.reserve(candidates.size());
  for (const auto& c : candidates) paths.push_back(library_file_path(root, c.rel_path));
  const auto digests = twin_digests(paths);

  // Buckets filled in query order, so every group's content is fixed before any sorting.
  std::unordered_map<std::string, std::vector<size_t>> buckets;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (digests[i]) buckets[*digests[i]].push_back(i);
  }
  for (auto& [hash, members] : buckets) {
    if (members.size() < 2) continue;
    DuplicateGroup g;
    g.hash = hash;
    g.items.reserve(members.size());
    for (size_t i : members) g.items.push_back(std::move(candidates[i]));
    std::sort(g.items.begin(), g.items.end(),
              [](const AssetRecord& a, const AssetRecord& b) { return a.rel_path < b.rel_path; });
    g.size = g.items.front().size;
    g.count = g.items.size();
    g.wasted = static_cast<int64_t>(static_cast<uint64_t>(g.size) * (g.count - 1));
    report.groups.push_back(std::move(g));
  }
  std::sort(report.groups.begin(), report.groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
    if (a.wasted != b.wasted) return a.wasted > b.wasted;
    return a.hash < b.hash;
  });
  uint64_t wasted_sum = 0;
  for (const auto& g : report.groups) {
    report.duplicate_files += g.count;
    wasted_sum += static_cast<uint64_t>(g.wasted);
  }
  report.total_wasted = static_cast<int64_t>(wasted_sum);
  report.group_count = report.groups.size();
  report.elapsed_ms = rounded_ms(start);
  return report;
}

std::string duplicate_report_json(const DuplicateReport& r) {
  std::string out;
  out.reserve(256 + r.duplicate_files * 360);
  out += "{\"library_id\":" + std::to_string(r.library_id);
  out += ",\"candidate_files\":" + std::to_string(r.candidate_files);
  out += ",\"group_count\":" + std::to_string(r.group_count);
  out += ",\"duplicate_files\":" + std::to_string(r.duplicate_files);
  out += ",\"total_wasted\":" + std::to_string(r.total_wasted);
  out += ",\"elapsed_ms\":" + json(r.elapsed_ms).dump();
  out += ",\"groups\":[";
  for (size_t i = 0; i < r.groups.size(); ++i) {
    const auto& g = r.groups[i];
    if (i > 0) out.push_back(',');
    out += "{\"hash\":";
    append_json_string(out, g.hash);
    out += ",\"size\":" + std::to_string(g.size);
    out += ",\"count\":" + std::to_string(g.count);
    out += ",\"wasted\":" + std::to_string(g.wasted);
    out += ",\"items\":[";
    for (size_t k = 0; k < g.items.size(); ++k) {
      if (k > 0) out.push_back(',');
      serialize_asset_record(out, g.items[k]);
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

// ================================================================ keep policies and plans

namespace {

struct PolicyInfo {
  const char* id;
  const char* label;
};

constexpr PolicyInfo kPolicies[] = {
    {"keep_shortest", "保留路径最短的一份"},
    {"keep_oldest", "保留最早修改的一份"},
    {"keep_newest", "保留最新修改的一份"},
};

}  // namespace

bool policy_is_known(std::string_view policy) {
  return std::any_of(std::begin(kPolicies), std::end(kPolicies), [&](const PolicyInfo& p) { return policy == p.id; });
}

std::string label_for_policy(std::string_view policy) {
  if (policy == "keep_oldest") return kPolicies[1].label;
  if (policy == "keep_newest") return kPolicies[2].label;
  return kPolicies[0].label;
}

std::vector<const AssetRecord*> group_item_refs(const std::vector<AssetRecord>& items) {
  std::vector<const AssetRecord*> refs;
  refs.reserve(items.size());
  for (const auto& r : items) refs.push_back(&r);
  return refs;
}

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
  if (!policy_is_known(policy)) throw Error("未知的保留策略: " + policy);
  std::string root;
  try {
    root = library_folder_text(db, library_id);
  } catch (const DbError& e) {
    throw Error(std::string("library not found: ") + e.what());
  }
  const DuplicateReport report = find_duplicate_groups(db, library_id);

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
    order_by_policy(refs, policy);
    json keep = copy_json(*refs.front());
    json kept_entry = keep;
    kept_entry["group_hash"] = g.hash;
    kept.push_back(std::move(kept_entry));
    json removed = json::array();
    for (size_t i = 1; i < refs.size(); ++i) {
      const AssetRecord& r = *refs[i];
      removed.push_back(copy_json(r));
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

uint64_t parse_df_free_bytes(std::string_view raw) {
  const std::string text = sanitize_utf8(raw);
  std::string_view rest(text);
  const size_t first_end = rest.find('\n');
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
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return 0;
  uint64_t value = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return 0;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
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
      writable_error = ec.message();
    } else {
      const fs::path probe = trash / (".write-probe-" + random_uuid_v4());
      if (const int err = platform::create_file_exclusive(probe, "ok"); err != 0) {
        writable_error = platform::errno_text(err);
      } else if (fs::remove(probe, ec); ec) {
        writable_error = ec.message();
      }
    }
  }
  r.checks.push_back(check_item("trash_writable", "安全回收站目录可写", writable_error.empty(),
                                writable_error.empty() ? r.trash_root : writable_error));

  for (const auto& item : items) {
    const uint64_t add = item.size > 0 ? static_cast<uint64_t>(item.size) : 0;
    r.needed_bytes = r.needed_bytes > UINT64_MAX - add ? UINT64_MAX : r.needed_bytes + add;
  }
  {
    std::error_code ec;
    fs::path measured;
    const auto trash_status = fs::status(trash, ec);
    (void)trash_status;
    if (!ec)
      measured = trash;
    else if (trash.has_parent_path() && trash.parent_path() != trash)
      measured = trash.parent_path();
    r.free_bytes = measured.empty() ? 0 : free_bytes_at(measured);
  }
  const auto mode = platform::env("CORVEL_CLEANUP_SIMULATE");
  const bool space_low = mode && is_valid_utf8(*mode) && *mode == "space_low";
  if (space_low) {
    r.checks.push_back(
        check_item("disk_space", "空间预检", false, "模拟空间不足（CORVEL_CLEANUP_SIMULATE=space_low）"));
  } else {
    r.checks.push_back(check_item(
        "disk_space", "空间预检", r.free_bytes >= r.needed_bytes,
        "跨卷复制需要额外空间：目标卷剩余 " + human_bytes(r.free_bytes) + "，需要 " + human_bytes(r.needed_bytes)));
  }
  r.ok = std::all_of(r.checks.begin(), r.checks.end(), [](const json& c) { return c["ok"] == true; });
  r.same_volume = false;
  return r;
}

std::vector<std::string> failed_check_ids(const json& checks) {
  std::vector<std::string> out;
  if (!checks.is_array()) return out;
  for (const auto& c : checks) {
    const auto ok = c.find("ok");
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
