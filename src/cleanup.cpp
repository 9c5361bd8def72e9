/*
 * Finds files of a library with equal content, plans which copies to drop, moves those copies into
 * a batch folder in the safe trash, and lists or restores such batches. find_duplicate_groups()
 * feeds both build_cleanup_plan() and execute_cleanup(), which searches again so that a stale
 * request is refused. A cleanup runs recheck, precheck, manifest, moves and index update in that
 * order, and a failed move or update triggers a rollback. The catalogue's `missing` flag, the
 * batch's manifest and its progress file together record where the files are. restore_batch()
 * reads the manifest and reverses the moves and the flag.
 */
#include "cleanup.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "error.hpp"
#include "platform/durable_io.hpp"
#include "platform/files.hpp"
#include "platform/fsmeta.hpp"
#include "platform/os.hpp"
#include "platform/parallel.hpp"
#include "platform/run_command.hpp"
#include "query.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace corvel {

namespace fs = std::filesystem;

namespace {

// The head and tail probed before a file is read whole: files that differ there cannot be equal.
constexpr size_t kProbeBytes = 4096;
// `df` on a hung network mount must not hold the catalogue lock for long.
constexpr std::chrono::milliseconds kDfTimeLimit{10000};

using Clock = std::chrono::steady_clock;

// Keeps two decimals by scaling before the rounding: 12.3456 becomes 1234.56, then 1235, then
// 12.35. The steady clock keeps changes of the wall clock out of the result.
double rounded_ms(Clock::time_point start) {
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return std::round(ms * 100.0) / 100.0;
}

// What a first look at a file tells: its full digest when the file is small, else a key that
// equal files share (length, head and tail).
struct Probe {
  bool readable = false;
  bool complete = false;  // `key` is the full digest
  // Either the bare hex digest of a complete file or the length, a colon and a digest. Hex has no
  // colon, so the two forms never match each other in twin_digests().
  std::string key;
};

// Reads one block from the head and one from the tail, so a large file costs little. A failed open
// or read and a std::exception all come back as an unreadable probe, which drops the file from the
// search instead of ending it.
Probe probe_file(const fs::path& path) {
  Probe p;
  std::array<unsigned char, 2 * kProbeBytes> buf;
  try {
    auto file = platform::InputFile::open(path);
    if (!file) return p;
    size_t got = 0;
    // A read may return fewer bytes than asked, so the loop goes on until the block is full or the
    // file ends. Stopping early would make a short read look like the end of the file.
    while (got < kProbeBytes) {
      const ssize_t n = file->read(buf.data() + got, kProbeBytes - got);
      if (n < 0) return p;
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    Sha256 h;
    h.update(buf.data(), got);
    // Fewer than 4096 bytes means the end was reached, so the digest already covers the whole
    // file. A file of exactly 4096 bytes fills the block and takes the path below, with its length
    // in the key and a full read later if another file shares that key.
    if (got < kProbeBytes) {
      p.readable = p.complete = true;
      p.key = h.hex_digest();
      return p;
    }
    const uint64_t size = file->size();
    if (size > kProbeBytes) {
      // The tail starts no earlier than the end of the head, so no byte is hashed twice: a file of
      // 5000 bytes reads its last 904 bytes at 4096, one of 10000 bytes reads 4096 bytes at 5904.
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
  // Works in two passes: cheap probes for every path, then full reads only for files whose probe
  // key occurs at least twice. Each worker writes just the slot of its own index, so the vectors
  // need no lock, but they must not be resized while the workers run.
  const size_t n = paths.size();
  std::vector<Probe> probes(n);
  platform::parallel_for(n, [&](size_t i) {
    if (paths[i]) probes[i] = probe_file(*paths[i]);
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
    // A key seen once proves the file unique without reading the rest. Equal keys prove equal
    // content only for complete digests, so longer files still need the full read.
    if (!p.readable || key_count[p.key] < 2) continue;
    if (p.complete)
      out[i] = p.key;
    else
      to_read.push_back(i);
  }
  // Largest first, so one big file does not finish last on a single core.
  std::vector<uint64_t> lengths(n, 0);
  // An incomplete key begins with the length, so the text before the colon is the number to sort
  // by. Only incomplete keys are in to_read, so the colon is there to be found.
  for (size_t i : to_read) lengths[i] = std::stoull(probes[i].key.substr(0, probes[i].key.find(':')));
  std::stable_sort(to_read.begin(), to_read.end(), [&](size_t a, size_t b) { return lengths[a] > lengths[b]; });
  platform::parallel_for(to_read.size(), [&](size_t k) { out[to_read[k]] = sha256_file(*paths[to_read[k]]); });
  return out;
}

bool is_plain_segment(std::string_view seg) {
  return !seg.empty() && seg != "." && seg != "..";
}

// The file of `rel_path` inside the library folder; none for a stored path that would lead
// outside it (absolute, or with "." or ".." segments), which is never read or moved.
std::optional<fs::path> library_file_path(const std::string& root, const std::string& rel_path) {
  // Walks the path segment by segment. A leading, doubled or trailing slash yields an empty
  // segment and is refused, as are "a/../b" and an empty path; "a/b.png" passes with the segments
  // "a" and "b.png". A NUL byte is refused because system calls would end the path there.
  if (rel_path.empty() || rel_path.find('\0') != std::string::npos) return std::nullopt;
  std::string_view rest(rel_path);
  while (true) {
    const size_t slash = rest.find('/');
    if (!is_plain_segment(rest.substr(0, slash))) return std::nullopt;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return fs::path(root) / text_path(rel_path);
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
  auto id = try_random_uuid_v4();
  if (!id) throw Error("random bytes unavailable");
  return std::move(*id);
}

}  // namespace

// ================================================================ duplicate finding

std::string library_folder_text(Db& db, int64_t library_id) {
  Stmt s = db.cached("SELECT path FROM library WHERE id = ?1");
  s.bind(1, library_id);
  // A library without a row has to stop here, before the column is read. build_cleanup_plan() and
  // execute_cleanup() turn a DbError from this function into "library not found".
  require_row(s);
  return display_text(resolve_stored_path(text_column(s, 0)));
}

// Answers one slot per input, in input order, and an empty slot for a file that gave no digest.
// cleanup_precheck() depends on that alignment when it compares digests with its items by index.
std::vector<std::optional<std::string>> sha256_files(const std::vector<fs::path>& paths) {
  std::vector<std::optional<std::string>> out(paths.size());
  platform::parallel_for(paths.size(), [&](size_t i) { out[i] = sha256_file(paths[i]); });
  return out;
}

// Narrows in three steps: the catalogue's sizes pick candidates, twin_digests() drops those with
// no likely twin, and equal full digests form the groups. Content is read from disk, while sizes
// and paths come from the catalogue.
DuplicateReport find_duplicate_groups(Db& db, int64_t library_id) {
  const auto start = Clock::now();
  DuplicateReport report;
  report.library_id = library_id;
  const std::string root = library_folder_text(db, library_id);

  // Only rows that are present, non-empty and share their size with another such row of the
  // library are fetched; sizes 10, 10 and 20 yield the two rows of 10. A row marked missing by a
  // cleanup therefore drops out of later searches.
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
  // A refused path still takes a slot, so index i means the same file in candidates, paths and
  // digests.
  for (const auto& c : candidates) paths.push_back(library_file_path(root, c.rel_path));
  const auto digests = twin_digests(paths);

  // Buckets filled in query order, so every group's content is fixed before any sorting.
  std::unordered_map<std::string, std::vector<size_t>> buckets;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (digests[i]) buckets[*digests[i]].push_back(i);
  }
  // The map's iteration order is unspecified, which is why the groups are sorted explicitly
  // afterwards, with the digest as the tie-breaker.
  for (auto& [hash, members] : buckets) {
    if (members.size() < 2) continue;
    DuplicateGroup g;
    g.hash = hash;
    g.items.reserve(members.size());
    // Each candidate has at most one digest and so sits in one bucket, which lets its record be
    // moved out. The candidates must not be read after this loop.
    for (size_t i : members) g.items.push_back(std::move(candidates[i]));
    std::sort(g.items.begin(), g.items.end(),
              [](const AssetRecord& a, const AssetRecord& b) { return a.rel_path < b.rel_path; });
    g.size = g.items.front().size;
    g.count = g.items.size();
    // One copy stays, so three copies of 1000 bytes waste 2000. Multiplying unsigned avoids the
    // undefined behaviour of signed overflow.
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

// Writes the text straight into one string instead of building a JSON tree of all records first.
// The reserve is an estimate, not a limit: 10 files give 256 + 3600 = 3856 bytes, and a longer
// text just grows the string.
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

// The positions matter: label_for_policy() takes entries 1 and 2 by index and entry 0 as its
// default. A new policy needs an entry here, a label branch and its own branch in
// order_by_policy(), or it would sort by path length.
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

// The pointers refer into `items`, so that vector must outlive them and must not grow or be
// reordered while they are used. Sorting them leaves the group's own order by path alone.
std::vector<const AssetRecord*> group_item_refs(const std::vector<AssetRecord>& items) {
  std::vector<const AssetRecord*> refs;
  refs.reserve(items.size());
  for (const auto& r : items) refs.push_back(&r);
  return refs;
}

// Puts the copy to keep at the front; the rest are the ones to remove. Each branch ends on
// rel_path, so the plan and the later recheck choose the same copy from the same records.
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
      // Length counts bytes, not characters: "ab.png" has 6 and "图.png" has 7 in UTF-8, so the
      // first is kept.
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

// Describes a cleanup without moving a library file. The precheck it runs does touch the trash,
// though, since it creates that folder and writes a probe file there. An unknown policy or library
// throws.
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
  // An absent list and an empty one both leave `wanted` empty, and that selects every group.
  // Hashes that match no group are ignored.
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
    // Index 0 is the kept copy, so removal starts at 1 and one copy of each group stays.
    for (size_t i = 1; i < refs.size(); ++i) {
      const AssetRecord& r = *refs[i];
      removed.push_back(copy_json(r));
      RemoveItem item{r.id, r.rel_path, r.name, g.hash, r.size, r.mtime};
      json entry = copy_json(r);
      entry["hash"] = g.hash;
      items.push_back(std::move(entry));
      // Adds up the catalogue's sizes; execute_cleanup() later uses the lengths found on disk.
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

// Takes the fourth field of the second line, which `df -Pk` fills with the available 1024-byte
// blocks: "/dev/sda1 1000 400 600 40% /" gives 600 * 1024 = 614400. Zero also stands for text that
// could not be read, so a caller cannot tell that from a full disk.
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
    // Checked before the multiplication, since afterwards the wrap could not be seen:
    // 18446744073709551615 is still accepted, 18446744073709551616 answers 0.
    if (value > (UINT64_MAX - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  // A block count too large to be expressed in bytes is capped at the maximum rather than wrapped
  // to a small number.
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

// Runs every check even after one has failed, so the answer names all problems at once; `ok` is
// true only when all of them passed. Both the plan and the cleanup call it. It reads the library
// files and does not move them.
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
    // An empty path stands in for a refused one to keep paths, safe and items aligned by index;
    // the two loops below test `safe` first.
    paths.push_back(p.value_or(fs::path()));
  }

  std::vector<std::string> missing;
  for (size_t i = 0; i < items.size(); ++i) {
    if (!safe[i] || !platform::InputFile::open(paths[i])) missing.push_back(items[i].rel_path);
  }
  r.checks.push_back(check_item(
      "files_exist", "待移文件存在且可读", missing.empty(),
      missing.empty() ? std::to_string(items.size()) + " 个文件均可读" : "缺失/不可读: " + join_texts(missing, ", ")));

  // Hashes the files anew, because they may have changed since the duplicate search. A file
  // without a digest counts as changed, so an unreadable file can show up in both lists.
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
      writable_error = platform::os_error_text(ec.value());
    } else {
      // Creating and removing a real file shows what permission bits alone may not, such as a
      // read-only mount. The random name keeps two probes apart, and a probe that cannot be
      // removed also counts as a failure.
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
    // A negative size counts as zero, and the sum stops at the maximum instead of wrapping to a
    // small need that would pass the space check.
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
    // Zero when nothing could be measured; across volumes that fails the space check as soon as
    // any byte is needed.
    r.free_bytes = measured.empty() ? 0 : free_bytes_at(measured);
  }
  // On one file system the files are renamed into the batch and need no room of their own.
  r.same_volume = writable_error.empty() && platform::same_file_system(library_root, trash);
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

// A check passes only with a boolean `ok` that is true; a missing or mistyped one counts as
// failed. A failed check without a text id adds an empty string, so the length of the result still
// equals the number of failures.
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

namespace corvel {

// ================================================================ safe-trash batches

namespace {

constexpr const char* kManifestFile = "manifest.json";
// While files of a batch are on the move, this file beside the manifest says so: it is made before
// the manifest, gets one line before each file moves and goes once every file is where the
// manifest's state says. A batch that still has it was cut short and is listed as incomplete.
constexpr const char* kProgressFile = "progress.jsonl";
constexpr const char* kManifestNote = "移入安全回收站（非直接删除）；可按批次一键恢复并校验 SHA-256";

// The last component of a relative path, or `fallback` when it has none.
std::string last_component(const std::string& rel_path, const char* fallback) {
  const std::string name = display_text(fs::path(rel_path).filename());
  return name.empty() ? fallback : name;
}

// A regular file's whole content; none for anything else (a FIFO is never waited on).
std::optional<std::string> read_regular_file(const fs::path& path) {
  auto file = platform::InputFile::open(path);
  if (!file) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = file->read(buf, sizeof buf);
    if (n < 0) return std::nullopt;
    // The end of the file, reached at once for an empty one: that gives an empty text, not the
    // failure value.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// Typed members of a parsed object: false when missing or of another type.
bool get_text(const json& o, const char* key, std::string& out) {
  const auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool get_i64(const json& o, const char* key, int64_t& out) {
  const auto it = o.find(key);
  if (it == o.end()) return false;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// Optional members: absent keeps the default, present must have the right type.
bool opt_bool(const json& o, const char* key, bool& out) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

bool opt_nullable_i64(const json& o, const char* key, std::optional<int64_t>& out) {
  const auto it = o.find(key);
  // cleanup_manifest_json() writes null for an unset value, so null has to read back as "not set".
  if (it == o.end() || it->is_null()) return true;
  int64_t value = 0;
  if (!get_i64(o, key, value)) return false;
  out = value;
  return true;
}

bool opt_nullable_text(const json& o, const char* key, std::optional<std::string>& out) {
  const auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool opt_list(const json& o, const char* key, ordered_json& out) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_array()) return false;
  out = ordered_json::parse(it->dump());
  return true;
}

std::optional<ManifestItem> manifest_item_from(const json& o) {
  if (!o.is_object()) return std::nullopt;
  ManifestItem it;
  if (get_text(o, "asset_id", it.asset_id) && get_text(o, "rel_path", it.rel_path) &&
      get_text(o, "orig_abs", it.orig_abs) && get_text(o, "trash_name", it.trash_name) && get_i64(o, "size", it.size) &&
      get_text(o, "hash", it.hash)) {
    return it;
  }
  return std::nullopt;
}

// One unreadable item rejects the whole manifest, so a restore never works from part of a batch's
// list. The members checked last may be absent and then keep their defaults, but a wrong type is
// refused there as well.
std::optional<CleanupManifest> manifest_from(const json& o) {
  if (!o.is_object()) return std::nullopt;
  CleanupManifest m;
  if (!get_text(o, "batch_id", m.batch_id) || !get_i64(o, "created_at", m.created_at) ||
      !get_text(o, "policy", m.policy) || !get_text(o, "policy_label", m.policy_label) ||
      !get_i64(o, "library_id", m.library_id) || !get_text(o, "library_root", m.library_root) ||
      !get_i64(o, "total_bytes", m.total_bytes)) {
    return std::nullopt;
  }
  const auto items = o.find("items");
  if (items == o.end() || !items->is_array()) return std::nullopt;
  for (const auto& entry : *items) {
    auto item = manifest_item_from(entry);
    if (!item) return std::nullopt;
    m.items.push_back(std::move(*item));
  }
  const bool optional_ok = opt_list(o, "kept", m.kept) && opt_bool(o, "restored", m.restored) &&
                           opt_nullable_i64(o, "restored_at", m.restored_at) &&
                           opt_bool(o, "rolled_back", m.rolled_back) && opt_nullable_text(o, "note", m.note);
  if (!optional_ok) return std::nullopt;
  return m;
}

// Written to a temporary file, flushed and renamed into place: a crash leaves the old manifest
// or the new one, never a torn file. Answers 0 or errno.
int write_manifest(const fs::path& batch_dir, const CleanupManifest& manifest) {
  return platform::replace_file_durably(batch_dir / kManifestFile, cleanup_manifest_json(manifest));
}

// Appends the zero-based position in the manifest's item list. It is called before the move it
// announces, so after a sudden stop the last line names the item that may be half done.
void note_progress(const fs::path& batch_dir, const char* op, size_t item) {
  json line;
  line["item"] = item;
  line["op"] = op;
  append_line(batch_dir / kProgressFile, dump_compact(line));
}

// Errors are ignored: a file left behind only keeps the batch listed as incomplete, and
// restore_batch() still accepts it.
void drop_progress(const fs::path& batch_dir) {
  std::error_code ignored;
  fs::remove(batch_dir / kProgressFile, ignored);
}

json log_record(const char* op, bool ok) {
  json o;
  o["ok"] = ok;
  o["op"] = op;
  o["ts"] = now_ms();
  return o;
}

}  // namespace

// Gives for example "clean-5000-3f9a1c", from the milliseconds and the first six characters of a
// random UUID. The characters must stay within what valid_batch_id() accepts, or the batch could
// not be restored by its id.
std::string make_batch_id() {
  return "clean-" + decimal_text(now_ms()) + "-" + random_uuid_v4().substr(0, 6);
}

// Numbers the trash names from offset + 1, so equal names from different folders do not clash in
// the flat batch folder: a/x.png and b/x.png become "01-x.png" and "02-x.png". The two digits are
// a minimum; item 100 gets "100-".
std::vector<ManifestItem> manifest_items_from(const std::vector<RemoveItem>& items, const std::string& library_root,
                                              size_t offset) {
  std::vector<ManifestItem> out;
  out.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const RemoveItem& r = items[i];
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%02zu-", offset + i + 1);
    out.push_back(ManifestItem{r.asset_id, r.rel_path, path_text(fs::path(library_root) / text_path(r.rel_path)),
                               prefix + r.name, r.size, r.hash});
  }
  return out;
}

// The member names are the ones manifest_from() looks up, so a rename has to happen in both
// places, and manifests already on disk would then lose the member or no longer be read. Unset
// optional values are written as null.
std::string cleanup_manifest_json(const CleanupManifest& m) {
  ordered_json o;
  o["batch_id"] = m.batch_id;
  o["created_at"] = m.created_at;
  o["policy"] = m.policy;
  o["policy_label"] = m.policy_label;
  o["library_id"] = m.library_id;
  o["library_root"] = m.library_root;
  o["total_bytes"] = m.total_bytes;
  ordered_json items = ordered_json::array();
  for (const auto& it : m.items) {
    ordered_json e;
    e["asset_id"] = it.asset_id;
    e["rel_path"] = it.rel_path;
    e["orig_abs"] = it.orig_abs;
    e["trash_name"] = it.trash_name;
    e["size"] = it.size;
    e["hash"] = it.hash;
    items.push_back(std::move(e));
  }
  o["items"] = std::move(items);
  o["kept"] = m.kept;
  o["restored"] = m.restored;
  o["restored_at"] = m.restored_at ? ordered_json(*m.restored_at) : ordered_json(nullptr);
  o["rolled_back"] = m.rolled_back;
  o["note"] = m.note ? ordered_json(*m.note) : ordered_json(nullptr);
  return dump_pretty(o);
}

// Every failure gives the same empty answer: no file, invalid UTF-8, broken JSON, a repeated key
// or a missing member. The listing then skips the folder and restore_batch() reports that the
// batch's manifest was not found.
std::optional<CleanupManifest> read_cleanup_manifest(const fs::path& batch_dir) {
  const auto text = read_regular_file(batch_dir / kManifestFile);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const auto parsed = parse_json_no_duplicates(*text);
  if (!parsed) return std::nullopt;
  return manifest_from(*parsed);
}

void append_cleanup_log(const json& record) {
  const json line = record.is_object() ? record : json::object();
  append_line(diagnostics_dir() / "cleanup-log.jsonl", dump_compact(line));
}

// ================================================================ cleanup execution

namespace {

// Moves every file of `pairs` back, last first, describing each failure with `describe`.
template <typename Describe>
std::vector<std::string> undo_moves(const std::vector<MovedPair>& pairs, Describe&& describe) {
  // Goes on after a failure, so one stuck file does not hold back the others. An empty list means
  // a complete undo, which the callers test before they drop the batch folder or the progress
  // file.
  std::vector<std::string> errors;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (auto e = move_file_verified(it->moved_to, it->origin)) errors.push_back(describe(*it, *e));
  }
  return errors;
}

// Sets `missing` of every item's row in one transaction; the database error's text on failure.
std::optional<std::string> set_missing(Db& db, const std::vector<ManifestItem>& items, int missing) {
  try {
    // The commit comes after the last row, so a failure midway is not left as a half-marked batch.
    Transaction tx(db);
    Stmt s = db.prepare("UPDATE asset SET missing = ?2 WHERE id = ?1");
    for (const auto& item : items) {
      s.bind(1, item.asset_id).bind(2, missing);
      s.run();
      s.reset();
    }
    tx.commit();
    return std::nullopt;
  } catch (const DbError& e) {
    return std::string(e.what());
  }
}

// The ids given more than once, each once, in request order.
std::vector<std::string> repeated_ids(const std::vector<std::string>& ids) {
  std::unordered_map<std::string, int> seen;
  std::vector<std::string> out;
  for (const auto& id : ids) {
    // Testing for exactly 2 reports an id on its second sight and not again: a, b, a, a gives just
    // a.
    if (++seen[id] == 2) out.push_back(id);
  }
  return out;
}

json failure_answer(const char* stage, const std::string& error) {
  json o;
  o["error"] = error;
  o["moved"] = 0;
  o["ok"] = false;
  o["rolled_back"] = false;
  o["stage"] = stage;
  return o;
}

json rollback_answer(const char* stage, const std::string& error, const std::vector<std::string>& rollback_errors) {
  json o = failure_answer(stage, error);
  o["rollback_errors"] = rollback_errors;
  o["rolled_back"] = rollback_errors.empty();
  return o;
}

ordered_json kept_record(const DuplicateGroup& g, const AssetRecord& r) {
  ordered_json o;
  o["asset_id"] = r.id;
  o["group_hash"] = g.hash;
  o["name"] = r.name;
  o["rel_path"] = r.rel_path;
  o["size"] = r.size;
  return o;
}

// What execute_cleanup() works on once a request is checked: the copies to move in request order,
// the kept copy of each touched group for the manifest, and the ids that no longer qualify. A
// non-empty `stale` stops the whole batch.
struct Recheck {
  std::vector<RemoveItem> items;
  ordered_json kept = ordered_json::array();
  std::vector<std::string> stale;
};

// Finds the groups again: every requested id must still be a copy that the policy removes.
Recheck recheck_request(const DuplicateReport& report, const std::string& policy,
                        const std::vector<std::string>& remove_ids, const std::string& root) {
  struct Member {
    const DuplicateGroup* group;
    const AssetRecord* record;
    bool kept;
  };
  const std::unordered_set<std::string> requested(remove_ids.begin(), remove_ids.end());
  // Holds pointers into the report, used only within this call. The result copies what it needs,
  // so execute_cleanup() may pass a temporary report.
  std::unordered_map<std::string, Member> members;
  Recheck out;
  for (const auto& g : report.groups) {
    auto refs = group_item_refs(g.items);
    order_by_policy(refs, policy);
    bool touched = false;
    for (size_t k = 0; k < refs.size(); ++k) {
      members.emplace(refs[k]->id, Member{&g, refs[k], k == 0});
      touched = touched || requested.count(refs[k]->id) > 0;
    }
    if (touched) out.kept.push_back(kept_record(g, *refs.front()));
  }
  for (const auto& id : remove_ids) {
    const auto it = members.find(id);
    // The copy the policy keeps is refused like a stale id, so no group ever loses every copy.
    if (it == members.end() || it->second.kept) {
      out.stale.push_back(id);
      continue;
    }
    const AssetRecord& r = *it->second.record;
    std::error_code ec;
    // The manifest records the length on disk, not the catalogue's. If it cannot be read, 0 stands
    // in and the precheck that follows looks at the file itself.
    const auto length = fs::file_size(fs::path(root) / text_path(r.rel_path), ec);
    out.items.push_back(RemoveItem{id, r.rel_path, last_component(r.rel_path, "file"), it->second.group->hash,
                                   ec ? 0 : static_cast<int64_t>(length), 0});
  }
  return out;
}

json cleanup_result(const CleanupManifest& m, const fs::path& batch_dir, Clock::time_point start) {
  json items = json::array();
  for (const auto& it : m.items) {
    json e;
    e["asset_id"] = it.asset_id;
    e["hash"] = it.hash;
    e["name"] = last_component(it.rel_path, "");
    e["rel_path"] = it.rel_path;
    e["size"] = it.size;
    e["trash_name"] = it.trash_name;
    items.push_back(std::move(e));
  }
  json o;
  o["batch_id"] = m.batch_id;
  o["elapsed_ms"] = rounded_ms(start);
  o["freed_bytes"] = m.total_bytes;
  o["items"] = std::move(items);
  o["manifest_path"] = display_text(batch_dir / kManifestFile);
  o["moved"] = m.items.size();
  o["ok"] = true;
  o["stage"] = "done";
  o["trash_dir"] = display_text(batch_dir);
  return o;
}

}  // namespace

// Read from the environment at each call, so the stages do not share a stored value. Unset or
// invalid UTF-8 gives an empty optional, which equals none of the mode names it is compared with.
std::optional<std::string> simulate_mode() {
  auto mode = platform::env("CORVEL_CLEANUP_SIMULATE");
  if (!mode || !is_valid_utf8(*mode)) return std::nullopt;
  return mode;
}

std::optional<std::string> move_file_verified(const fs::path& from, const fs::path& to) {
  // A rename within one volume moves the file without copying its data. An existing target ends
  // the move here, before anything is copied, so that file is not overwritten.
  const int rename_err = platform::rename_no_replace(from, to);
  if (rename_err == 0) return std::nullopt;
  if (rename_err == EEXIST) return "复制失败: " + platform::os_error_text(EEXIST);
  // Across volumes (or wherever the rename failed): a fresh copy under a temporary name, flushed and
  // proven, renamed into place, and only then does the source go. A copy cut short never stands
  // under the final name; the next move to the same place clears it away.
  const fs::path partial = platform::partial_copy_path(to);
  if (platform::entry_type(partial) == platform::EntryType::kFile) {
    std::error_code ignored;
    fs::remove(partial, ignored);
  }
  // Fed with the source's bytes while they are copied, so the source is read once. The digest of
  // the finished copy is compared with it further down.
  Sha256 digest;
  const platform::CopyOutcome copy =
      platform::copy_to_new_file(from, partial, [&](const void* data, size_t n) { digest.update(data, n); });
  if (copy.err != 0) return "复制失败: " + platform::os_error_text(copy.err);
  auto drop_copy = [&] {
    std::error_code ignored;
    fs::remove(partial, ignored);
  };
  std::error_code ec;
  const auto source_len = fs::file_size(from, ec);
  if (ec) {
    drop_copy();
    return platform::os_error_text(ec.value());
  }
  const auto copy_len = fs::file_size(partial, ec);
  if (ec) {
    drop_copy();
    return platform::os_error_text(ec.value());
  }
  // Three lengths have to agree: the source now, the copy on disk and the bytes counted while
  // copying. A source that grew or shrank during the copy is caught here, before anything is
  // removed.
  if (source_len != copy_len || copy_len != copy.bytes) {
    drop_copy();
    return std::string("复制后大小不一致");
  }
  if (sha256_file(partial) != digest.hex_digest()) {
    drop_copy();
    return std::string("复制后 SHA-256 不一致");
  }
  simulated_stop("copied");
  // Again without replacing: a file that took the final name during the copy stays, and the copy
  // is dropped.
  if (const int err = platform::rename_no_replace(partial, to); err != 0) {
    drop_copy();
    return "复制失败: " + platform::os_error_text(err);
  }
  simulated_stop("placed");
  // If only this removal fails, both files exist and the move counts as failed. The callers do not
  // record the pair as moved, so a rollback does not try to move it back.
  if (fs::remove(from, ec); ec) return "移除源文件失败: " + platform::os_error_text(ec.value());
  return std::nullopt;
}

std::vector<std::string> rollback_moves(const std::vector<MovedPair>& pairs) {
  return undo_moves(
      pairs, [](const MovedPair& p, const std::string& e) { return "回滚 " + display_text(p.origin) + " 失败: " + e; });
}

std::optional<std::string> mark_missing(Db& db, const std::vector<ManifestItem>& items) {
  return set_missing(db, items, 1);
}

// Runs the stages recheck, precheck, trash_dir, manifest, move and index, and returns at the first
// that fails. A bad argument throws, while a failed stage answers with ok = false and its name in
// `stage`. Files move only after the manifest is on disk, and the catalogue changes only after all
// files have moved, so each step can be undone from what the earlier ones recorded.
json execute_cleanup(Db& db, int64_t library_id, const std::string& policy,
                     const std::vector<std::string>& remove_ids) {
  const auto start = Clock::now();
  if (!policy_is_known(policy)) throw Error("未知的保留策略: " + policy);
  if (remove_ids.empty()) throw Error("待清理清单为空");
  // The same file twice would move it and then fail on its own trash copy.
  if (const auto repeated = repeated_ids(remove_ids); !repeated.empty()) {
    throw Error("待清理清单中有重复的文件: " + join_texts(repeated, ", "));
  }
  std::string root;
  try {
    root = library_folder_text(db, library_id);
  } catch (const DbError& e) {
    throw Error(std::string("library not found: ") + e.what());
  }

  // recheck
  Recheck recheck = recheck_request(find_duplicate_groups(db, library_id), policy, remove_ids, root);
  // One stale id refuses the whole request before a batch folder is made or a file moved; the
  // answer names the stale ids.
  if (!recheck.stale.empty()) {
    json line = log_record("cleanup", false);
    line["stage"] = "recheck";
    append_cleanup_log(line);
    json o = failure_answer("recheck", "清理清单已过期：" + std::to_string(recheck.stale.size()) +
                                           " 个文件已不再是重复文件，请重新检测后再试");
    o["stale_ids"] = recheck.stale;
    return o;
  }

  // precheck
  const PrecheckReport precheck = cleanup_precheck(root, recheck.items);
  if (!precheck.ok) {
    const auto failed = failed_check_ids(precheck.checks);
    json line = log_record("cleanup", false);
    line["failed"] = failed;
    line["stage"] = "precheck";
    append_cleanup_log(line);
    json o = failure_answer("precheck", "删前预检未通过（" + join_texts(failed, ", ") + "），整批不删除任何文件");
    o["precheck"] = precheck_json(precheck, false);
    return o;
  }

  // trash_dir: a new folder every time, never one that already exists.
  const std::string batch_id = make_batch_id();
  const fs::path batch_dir = safe_trash_dir() / batch_id;
  {
    std::error_code ec;
    fs::create_directories(safe_trash_dir(), ec);
    const int err = ec ? ec.value() : platform::create_new_folder(batch_dir);
    if (err != 0) return failure_answer("trash_dir", "无法创建安全回收站批次目录: " + platform::os_error_text(err));
  }
  // Removes the folder with all it holds, so it may be called only while no file's sole copy is in
  // it: before the first move, or after a rollback without errors.
  auto remove_batch_dir = [&] {
    std::error_code ignored;
    fs::remove_all(batch_dir, ignored);
  };

  // manifest, before any file is touched
  CleanupManifest manifest;
  manifest.batch_id = batch_id;
  manifest.created_at = now_ms();
  manifest.policy = policy;
  manifest.policy_label = label_for_policy(policy);
  manifest.library_id = library_id;
  manifest.library_root = root;
  for (const auto& item : recheck.items) manifest.total_bytes += item.size;
  manifest.items = manifest_items_from(recheck.items, root, 0);
  manifest.kept = std::move(recheck.kept);
  manifest.note = kManifestNote;
  std::optional<std::string> manifest_error;
  // The progress file is created first and the manifest second. In the other order a stop between
  // the two would leave a manifest that looks like a finished cleanup though no file had moved.
  if (simulate_mode() == "manifest_fail") {
    manifest_error = "模拟清单写入失败（CORVEL_CLEANUP_SIMULATE=manifest_fail）";
  } else if (const int err = platform::create_file_exclusive(batch_dir / kProgressFile, ""); err != 0) {
    manifest_error = "写清理清单失败: " + platform::os_error_text(err);
  } else if (const int err = write_manifest(batch_dir, manifest); err != 0) {
    manifest_error = "写清理清单失败: " + platform::os_error_text(err);
  }
  if (manifest_error) {
    remove_batch_dir();
    json line = log_record("cleanup", false);
    line["error"] = *manifest_error;
    line["stage"] = "manifest";
    append_cleanup_log(line);
    return failure_answer("manifest", *manifest_error + "；整批不删除任何文件");
  }

  // move
  const bool fail_second = simulate_mode() == "fail_second";
  std::vector<MovedPair> moved;
  std::optional<std::string> move_error;
  for (size_t i = 0; i < manifest.items.size() && !move_error; ++i) {
    const ManifestItem& item = manifest.items[i];
    // Fails at index 1, after one real move, so the rollback has something to put back. A batch of
    // one file never gets there.
    if (i == 1 && fail_second) {
      move_error = "模拟第 2 个文件移动失败（CORVEL_CLEANUP_SIMULATE=fail_second）";
      break;
    }
    const fs::path origin = text_path(item.orig_abs);
    const fs::path target = batch_dir / item.trash_name;
    note_progress(batch_dir, "move", i);
    simulated_stop("move:" + std::to_string(i + 1));
    if (auto e = move_file_verified(origin, target)) {
      move_error = "移动「" + item.rel_path + "」失败: " + *e;
    } else {
      moved.push_back(MovedPair{origin, target});
    }
  }
  // After a failed move or index update: everything back, and the batch folder goes only when
  // nothing is left in it.
  auto roll_back = [&](const char* stage, const std::string& error, bool detailed_error) {
    const auto errors = rollback_moves(moved);
    // With errors the folder stays, because it still holds files, and so do its manifest and
    // progress file, from which restore_batch() can try again.
    if (errors.empty()) remove_batch_dir();
    json line = log_record("cleanup", false);
    if (std::string_view(stage) == "move") line["rolled_back"] = errors.empty();
    line["stage"] = stage;
    append_cleanup_log(line);
    std::string text = error;
    if (detailed_error)
      text +=
          errors.empty() ? "；已回滚全部已移动文件，整批不删（索引未改动）" : "；回滚异常: " + join_texts(errors, "; ");
    return rollback_answer(stage, text, errors);
  };
  if (move_error) return roll_back("move", *move_error, true);

  // index
  simulated_stop("index");
  // set_missing() commits the rows together, so after a failed update the rollback only has to
  // deal with the files.
  if (auto e = mark_missing(db, manifest.items))
    return roll_back("index", "更新索引失败: " + *e + "；已回滚文件", false);
  simulated_stop("indexed");
  // Dropped only now that files and catalogue agree; a stop before this line leaves the batch
  // listed as incomplete.
  drop_progress(batch_dir);

  // done
  json payload;
  payload["freed_bytes"] = manifest.total_bytes;
  payload["library_id"] = library_id;
  payload["moved"] = manifest.items.size();
  payload["policy"] = policy;
  log_op(db, "cleanup", batch_id, "execute", payload);
  json line = log_record("cleanup", true);
  line["batch_id"] = batch_id;
  line["elapsed_ms"] = rounded_ms(start);
  line["freed_bytes"] = manifest.total_bytes;
  line["library_id"] = library_id;
  line["moved"] = manifest.items.size();
  line["policy"] = policy;
  append_cleanup_log(line);
  return cleanup_result(manifest, batch_dir, start);
}

// ================================================================ batch list and restore

namespace {

// The id becomes a folder name under the trash. Without dots and slashes it cannot be ".." or name
// a deeper or outer path, so the join in restore_batch() stays one level below the trash.
bool valid_batch_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool plain_file_name(std::string_view name) {
  return is_plain_segment(name) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

json batch_summary(const CleanupManifest& m, const fs::path& dir) {
  json items = json::array();
  for (const auto& it : m.items) {
    json e;
    e["asset_id"] = it.asset_id;
    e["name"] = last_component(it.rel_path, "");
    e["rel_path"] = it.rel_path;
    e["size"] = it.size;
    items.push_back(std::move(e));
  }
  json o;
  o["batch_id"] = m.batch_id;
  o["created_at"] = m.created_at;
  o["incomplete"] = platform::entry_exists(dir / kProgressFile);
  o["items"] = std::move(items);
  o["library_id"] = m.library_id;
  o["moved"] = m.items.size();
  o["policy"] = m.policy;
  o["policy_label"] = m.policy_label;
  o["restored"] = m.restored;
  o["restored_at"] = m.restored_at ? json(*m.restored_at) : json(nullptr);
  o["rolled_back"] = m.rolled_back;
  o["total_bytes"] = m.total_bytes;
  o["trash_dir"] = display_text(dir);
  return o;
}

// A manifest is only a record on disk: before anything moves, every trash name must be one plain
// file name in the batch folder and every target must lie inside the library's folder as the
// catalogue knows it (links in the existing part of the path resolved).
std::optional<std::string> untrusted_item_error(Db& db, const CleanupManifest& m) {
  // Stays empty when the library is unknown or its folder cannot be resolved, and then no item
  // passes. The manifest's own library_root is not consulted.
  std::optional<fs::path> root;
  try {
    std::error_code ec;
    const fs::path stored(library_folder_text(db, m.library_id));
    const fs::path real = fs::weakly_canonical(stored, ec);
    if (!ec) root = real;
  } catch (const DbError&) {
  }
  for (const auto& item : m.items) {
    if (!plain_file_name(item.trash_name)) return "回收站文件名无效: " + item.trash_name;
    const fs::path target = text_path(item.orig_abs);
    std::error_code ec;
    // The parent is resolved, not the target: the last component is checked separately as a plain
    // name, and its folder is what has to lie inside the library. Folders that no longer exist are
    // allowed, since restore_item() creates them.
    const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
    // The path must also equal its normal form, so "/lib/a/../b.png" is refused even though it
    // ends up inside /lib.
    const bool inside = root && !ec && target.is_absolute() && target.lexically_normal() == target &&
                        plain_file_name(display_text(target.filename())) && path_within(*root, parent);
    if (!inside) return "恢复目标不在素材库内: " + item.orig_abs;
  }
  return std::nullopt;
}

// Moves one item back to its place and proves it; the item's error text on failure. A file that
// is back already (a cleanup or a restore was cut short) is proven where it stands and left there.
std::optional<std::string> restore_item(const ManifestItem& item, const fs::path& batch_dir,
                                        std::vector<MovedPair>& restored) {
  const fs::path source = batch_dir / item.trash_name;
  const fs::path target = text_path(item.orig_abs);
  std::error_code ec;
  const bool in_batch = fs::is_regular_file(source, ec);
  if (platform::entry_exists(target)) {
    // Success without an entry in `restored`: this run did not move the file, so a rollback must
    // not take it away. This is also what lets a batch be restored again after a stop midway.
    if (platform::entry_type(target) == platform::EntryType::kFile && sha256_file(target) == item.hash) {
      return std::nullopt;
    }
    if (!in_batch) return "回收站中缺少文件: " + item.trash_name;
    return "原位置已存在同名文件，拒绝覆盖: " + item.orig_abs;
  }
  if (!in_batch) return "回收站中缺少文件: " + item.trash_name;
  if (target.has_parent_path()) {
    // Recreates folders that have gone since the cleanup. They stay if a later item fails, as the
    // rollback moves files only.
    fs::create_directories(target.parent_path(), ec);
    if (ec) return "无法创建原目录: " + platform::os_error_text(ec.value());
  }
  if (auto e = move_file_verified(source, target)) return "移回「" + item.rel_path + "」失败: " + *e;
  // Recorded before the digest is checked, so a file that fails the check is moved back into the
  // batch by the rollback.
  restored.push_back(MovedPair{source, target});
  if (sha256_file(target) != item.hash) return "恢复后 SHA-256 校验失败: " + item.rel_path;
  return std::nullopt;
}

}  // namespace

json collect_cleanup_batches() {
  const fs::path trash = safe_trash_dir();
  json batches = json::array();
  std::vector<std::pair<int64_t, json>> found;
  std::error_code ec;
  // The error code form ends the loop instead of throwing: a trash folder that does not exist yet
  // gives an empty list, and an error midway keeps the batches found so far.
  for (fs::directory_iterator it(trash, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // A link to a folder is not a batch folder.
    if (it->symlink_status(type_ec).type() != fs::file_type::directory || type_ec) continue;
    if (auto m = read_cleanup_manifest(it->path())) found.emplace_back(m->created_at, batch_summary(*m, it->path()));
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (auto& [created, summary] : found) batches.push_back(std::move(summary));
  json o;
  o["batches"] = std::move(batches);
  o["trash_root"] = display_text(trash);
  return o;
}

// Treats a batch as a unit: all items are vetted first, then moved, then the rows are unmarked,
// and the manifest is marked restored at the end. An invalid id or an unreadable manifest throws;
// later failures answer with ok = false. A batch cut short during a cleanup or a restore may be
// passed again, since files already in place are accepted when their digest matches.
json restore_batch(Db& db, const std::string& batch_id) {
  if (!valid_batch_id(batch_id)) throw Error("批次编号无效");
  const fs::path batch_dir = safe_trash_dir() / batch_id;
  auto manifest = read_cleanup_manifest(batch_dir);
  if (!manifest) throw Error("未找到批次 " + batch_id + " 的清理清单");
  if (manifest->restored) {
    json o;
    o["batch_id"] = batch_id;
    o["error"] = "该批次已恢复过，无需重复恢复";
    o["ok"] = false;
    o["stage"] = "recheck";
    return o;
  }

  std::vector<MovedPair> restored;
  // A batch already in motion keeps its progress file until its files are all back.
  const bool was_incomplete = platform::entry_exists(batch_dir / kProgressFile);
  // Called after a rollback. The file goes only if this run created it and each move was undone;
  // otherwise the batch goes on being listed as incomplete. was_incomplete has to be read before
  // note_progress() below creates the file.
  auto keep_progress_as_before = [&](const std::vector<std::string>& rollback_errors) {
    if (rollback_errors.empty() && !was_incomplete) drop_progress(batch_dir);
  };
  std::optional<std::string> item_error = untrusted_item_error(db, *manifest);
  for (size_t i = 0; i < manifest->items.size() && !item_error; ++i) {
    note_progress(batch_dir, "restore", i);
    simulated_stop("restore:" + std::to_string(i + 1));
    // Left by a cleanup's copy that was cut short; the file itself is still at its place.
    std::error_code ignored;
    fs::remove(platform::partial_copy_path(batch_dir / manifest->items[i].trash_name), ignored);
    item_error = restore_item(manifest->items[i], batch_dir, restored);
  }
  if (item_error) {
    const auto errors = undo_moves(
        restored, [](const MovedPair& p, const std::string& e) { return display_text(p.moved_to) + ": " + e; });
    keep_progress_as_before(errors);
    // The manifest in memory still says restored = false, so the batch stays open for another try.
    // The result is dropped because the restore has failed either way.
    if (errors.empty()) (void)write_manifest(batch_dir, *manifest);
    json line = log_record("restore", false);
    line["batch_id"] = batch_id;
    line["error"] = *item_error;
    append_cleanup_log(line);
    json o;
    o["batch_id"] = batch_id;
    o["error"] = *item_error + "；已回滚本批恢复操作（按约定不覆盖已有文件）";
    o["ok"] = false;
    o["restored"] = 0;
    o["rollback_errors"] = errors;
    o["stage"] = "restore";
    o["verified"] = 0;
    return o;
  }

  // Clears the flag for all items, including those already in place, since an earlier run may have
  // stopped between the moves and the update.
  if (auto e = set_missing(db, manifest->items, 0)) {
    const auto errors = undo_moves(restored, [](const MovedPair&, const std::string& err) { return err; });
    keep_progress_as_before(errors);
    json o;
    o["batch_id"] = batch_id;
    o["error"] = "复位索引失败: " + *e + "；已回滚文件";
    o["ok"] = false;
    o["restored"] = 0;
    o["rollback_errors"] = errors;
    o["stage"] = "index";
    return o;
  }

  manifest->restored = true;
  manifest->restored_at = now_ms();
  // If the manifest cannot be written, the progress file stays. The disk then still says the batch
  // is not restored, and another restore finds the files in place, checks them and writes the
  // manifest again.
  if (write_manifest(batch_dir, *manifest) == 0) drop_progress(batch_dir);
  const size_t n = manifest->items.size();
  json payload;
  payload["restored"] = n;
  // Both counts are the full item count, because restore_item() succeeds only once the digest at
  // the target has matched.
  payload["verified"] = n;
  log_op(db, "cleanup", batch_id, "restore", payload);
  json line = log_record("restore", true);
  line["batch_id"] = batch_id;
  line["restored"] = n;
  line["verified"] = n;
  append_cleanup_log(line);

  json items = json::array();
  for (const auto& it : manifest->items) {
    json e;
    e["asset_id"] = it.asset_id;
    e["hash"] = it.hash;
    e["orig_abs"] = it.orig_abs;
    e["rel_path"] = it.rel_path;
    e["size"] = it.size;
    e["verified"] = true;
    items.push_back(std::move(e));
  }
  json o;
  o["batch_id"] = batch_id;
  o["items"] = std::move(items);
  o["ok"] = true;
  o["restored"] = n;
  o["stage"] = "done";
  o["total_bytes"] = manifest->total_bytes;
  o["verified"] = n;
  return o;
}

}  // namespace corvel
