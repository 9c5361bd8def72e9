/*
 * Moves redundant copies of duplicate files into a numbered batch folder instead of deleting them,
 * and moves such a batch back on request. Both directions follow one pattern: check everything,
 * note each step in the progress file, move with verification, then update the `missing` flags,
 * and undo the moves in reverse if a step fails. The manifest links the two: a cleanup writes it
 * before touching a file, and a restore takes paths and hashes from it. The catalogue changes only
 * after the files are in place, so a failed file move never leaves changed rows behind.
 */
#include "safe_trash.hpp"

#include <algorithm>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

#include "cleanup_support.hpp"
#include "duplicates.hpp"
#include "error.hpp"
#include "platform/durable_io.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"
#include "util/time.hpp"

namespace corvel {

namespace fs = std::filesystem;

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
  // A path ending in a slash, such as "a/b/", has an empty filename and gets the fallback.
  // `recheck_request` passes "file" so that a trash name always has something after its number;
  // the answers pass "" because there the name is only shown.
  const std::string name = display_text(fs::path(rel_path).filename());
  return name.empty() ? fallback : name;
}

// A regular file's whole content; none for anything else (a FIFO is never waited on).
std::optional<std::string> read_regular_file(const fs::path& path) {
  // The content is gathered in 64 KiB pieces until a read returns 0. A negative count drops what
  // was read so far, so a caller never mistakes half a file for the whole.
  auto file = platform::InputFile::open(path);
  if (!file) return std::nullopt;
  std::string out;
  char buf[65536];
  while (true) {
    const ssize_t n = file->read(buf, sizeof buf);
    if (n < 0) return std::nullopt;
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

// The JSON parser stores non-negative integers as unsigned, so that case is tested first and
// checked against the signed range: 9223372036854775808 is refused rather than turned into a
// negative number. Negative integers take the second path, and fractions such as 1.5 are refused.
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

// Null counts as absent, because `cleanup_manifest_json` writes null for an unset value. True
// therefore means "acceptable", not "found"; the caller looks at `out` to tell the two apart.
bool opt_nullable_i64(const json& o, const char* key, std::optional<int64_t>& out) {
  const auto it = o.find(key);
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

// Converts by way of text from the parsed `json` to the `ordered_json` that the manifest holds.
// The elements themselves are not checked, since the list is only carried along and written out
// again.
bool opt_list(const json& o, const char* key, ordered_json& out) {
  const auto it = o.find(key);
  if (it == o.end()) return true;
  if (!it->is_array()) return false;
  out = ordered_json::parse(it->dump());
  return true;
}

// Every member is required. `out` parameters may be half filled when a later one fails, but the
// partly built item is then discarded.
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

// All or nothing: one malformed item rejects the whole manifest, so a restore never works from a
// shortened list. The members after `items` may be absent and keep their defaults, but a wrong
// type there also rejects it. Sums and paths are not compared with the disk here;
// `untrusted_item_error` checks the paths before a restore.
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
  // Replacing is right here because a restore rewrites the manifest of an existing batch.
  return platform::replace_file_durably(batch_dir / kManifestFile, cleanup_manifest_json(manifest));
}

// Must be called before the move it announces, so that a stop in the middle still leaves a trace.
// `item` is the zero-based index into the manifest's items; the first move of a cleanup gives
// {"item":0,"op":"move"}. The code below decides only by the file's existence and doesn't replay
// its lines.
void note_progress(const fs::path& batch_dir, const char* op, size_t item) {
  json line;
  line["item"] = item;
  line["op"] = op;
  append_line(batch_dir / kProgressFile, dump_compact(line));
}

// A failed removal is ignored: the batch then merely stays listed as incomplete, and it can still
// be restored.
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

// The result, for example "clean-1234567-ab12cd", must stay within the characters that
// `valid_batch_id` accepts, or the batch could not be restored. The random part separates batches
// made in the same millisecond; should two ids still be equal, creating the batch folder fails
// instead of sharing it.
std::string make_batch_id() {
  return "clean-" + decimal_text(now_ms()) + "-" + random_uuid_v4().substr(0, 6);
}

// The number keeps equal names from different folders apart within the flat batch folder:
// "a/x.png" and "b/x.png" become "01-x.png" and "02-x.png". Numbers start at `offset` + 1 and
// simply grow wider past 99, so item 100 gets "100-". The order of `items` is kept, which makes
// the index in the progress file match the number minus one when `offset` is 0.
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

// The counterpart of `manifest_from`: a key renamed or retyped here must change there too, or
// existing batches can no longer be read. Unset optional values are written as null, which the
// reader accepts.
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

// None covers every failure alike: no file, not a regular file, invalid UTF-8, bad or duplicate
// keys, or a missing member. `collect_cleanup_batches` skips such a folder, while `restore_batch`
// reports it as an error.
std::optional<CleanupManifest> read_cleanup_manifest(const fs::path& batch_dir) {
  const auto text = read_regular_file(batch_dir / kManifestFile);
  if (!text || !is_valid_utf8(*text)) return std::nullopt;
  const auto parsed = parse_json_no_duplicates(*text);
  if (!parsed) return std::nullopt;
  return manifest_from(*parsed);
}

// Anything but an object is replaced by {}, so each log line stays one JSON object.
void append_cleanup_log(const json& record) {
  const json line = record.is_object() ? record : json::object();
  append_line(diagnostics_dir() / "cleanup-log.jsonl", dump_compact(line));
}

// ================================================================ cleanup execution

namespace {

// Moves every file of `pairs` back, last first, describing each failure with `describe`.
template <typename Describe>
std::vector<std::string> undo_moves(const std::vector<MovedPair>& pairs, Describe&& describe) {
  // Goes on after a failure, so one file that can't be moved doesn't keep the others from going
  // back. An empty result means that every pair was undone, and callers use it as their test
  // before deleting or tidying anything.
  std::vector<std::string> errors;
  for (auto it = pairs.rbegin(); it != pairs.rend(); ++it) {
    if (auto e = move_file_verified(it->moved_to, it->origin)) errors.push_back(describe(*it, *e));
  }
  return errors;
}

// Sets `missing` of every item's row in one transaction; the database error's text on failure.
std::optional<std::string> set_missing(Db& db, const std::vector<ManifestItem>& items, int missing) {
  // The commit is reached only after every row has been updated, so the flags change for the whole
  // batch or for none. One prepared statement serves all items and is reset after each run so that
  // it can be bound again. Only `DbError` becomes text; other exceptions pass through.
  try {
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
    // Only the step from 1 to 2 adds the id: for x, y, x, x the counts of x run 1, 2, 3 and the
    // result is just x.
    if (++seen[id] == 2) out.push_back(id);
  }
  return out;
}

// The shape shared by stages that stop before any file has moved, hence `moved` 0 and
// `rolled_back` false: there was nothing to roll back.
json failure_answer(const char* stage, const std::string& error) {
  json o;
  o["error"] = error;
  o["moved"] = 0;
  o["ok"] = false;
  o["rolled_back"] = false;
  o["stage"] = stage;
  return o;
}

// `rolled_back` is true only with an empty error list. `moved` stays 0 even when some files could
// not be returned, so a caller has to read `rollback_errors` to learn of those.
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

// What the fresh look at the duplicates yields: the files to move, the surviving copy of each
// group concerned, and the requested ids that no longer qualify. It owns copies of its strings, so
// it may outlive the report it was made from.
struct Recheck {
  std::vector<RemoveItem> items;
  ordered_json kept = ordered_json::array();
  std::vector<std::string> stale;
};

// Finds the groups again: every requested id must still be a copy that the policy removes.
Recheck recheck_request(const DuplicateReport& report, const std::string& policy,
                        const std::vector<std::string>& remove_ids, const std::string& root) {
  // Points into the report, so it must not leave this function.
  struct Member {
    const DuplicateGroup* group;
    const AssetRecord* record;
    bool kept;
  };
  const std::unordered_set<std::string> requested(remove_ids.begin(), remove_ids.end());
  std::unordered_map<std::string, Member> members;
  Recheck out;
  for (const auto& g : report.groups) {
    // The policy's first choice is the copy to keep, so position 0 is the keeper and the rest are
    // removable. With the order A, B, C, a request for B yields item B and keeper A; a request for
    // A and B puts A in `stale`, and the caller then refuses the whole batch.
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
    // An unreadable size becomes 0 and the item stays in the list, so the precheck still gets to
    // see it rather than the batch quietly shrinking.
    const AssetRecord& r = *it->second.record;
    std::error_code ec;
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

// Success means that the file is at `to` and gone from `from`. An existing target is never
// replaced, and that case returns at once instead of trying a copy. Both cleanup and restore, and
// the undoing of either, go through here, so each of them keeps the same guarantee.
std::optional<std::string> move_file_verified(const fs::path& from, const fs::path& to) {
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
  // The digest is fed with the bytes as they are read from the source. Hashing the finished copy
  // from disk later then compares what was read with what was really stored, without reading the
  // source a second time.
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
  // Three lengths must agree: the source as it is now, the copy on disk and the bytes counted
  // while copying. If 100 bytes were copied and the source has since grown to 120, the copy is
  // dropped and the source stays.
  if (source_len != copy_len || copy_len != copy.bytes) {
    drop_copy();
    return std::string("复制后大小不一致");
  }
  if (sha256_file(partial) != digest.hex_digest()) {
    drop_copy();
    return std::string("复制后 SHA-256 不一致");
  }
  simulated_stop("copied");
  // Still refuses to replace: something may have appeared at the target while the copy was
  // running.
  if (const int err = platform::rename_no_replace(partial, to); err != 0) {
    drop_copy();
    return "复制失败: " + platform::os_error_text(err);
  }
  simulated_stop("placed");
  // The source goes last, once the proven copy has its final name. If removal fails, both files
  // exist and the move counts as failed, so the caller doesn't add this pair to its list of moves
  // to undo.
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

// Bad requests throw `Error`: an unknown policy, an empty or repeating list, or an unknown
// library. From the recheck on, expected failures come back as an answer with `ok` false and the
// `stage` that stopped. The stages run from recheck, precheck, folder and manifest to move and
// index, so all that can be refused without touching a file is refused first.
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
  // One stale id refuses the whole request, because the user chose from a list that no longer
  // matches the catalogue.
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
    // The shared parent may exist already, whereas the batch folder must be new. Since it is new,
    // `remove_batch_dir` can later delete it with all its content without reaching another batch.
    std::error_code ec;
    fs::create_directories(safe_trash_dir(), ec);
    const int err = ec ? ec.value() : platform::create_new_folder(batch_dir);
    if (err != 0) return failure_answer("trash_dir", "无法创建安全回收站批次目录: " + platform::os_error_text(err));
  }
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
  // The sum of the sizes measured during the recheck; the same figure is later reported as
  // `freed_bytes`.
  for (const auto& item : recheck.items) manifest.total_bytes += item.size;
  manifest.items = manifest_items_from(recheck.items, root, 0);
  manifest.kept = std::move(recheck.kept);
  manifest.note = kManifestNote;
  std::optional<std::string> manifest_error;
  // The chain matters: the progress file is created first, and the manifest is tried only if that
  // worked. A stop between the two leaves a folder without a manifest, which is not listed as a
  // batch, and no file has moved yet.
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
  // Holds finished moves only, in order. If the third of five moves fails, this list has two
  // pairs, and the rollback returns the second file and then the first.
  std::vector<MovedPair> moved;
  std::optional<std::string> move_error;
  for (size_t i = 0; i < manifest.items.size() && !move_error; ++i) {
    const ManifestItem& item = manifest.items[i];
    // Index 1 is the second file, so a batch with a single file never meets this simulated
    // failure.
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
    // Deleting the folder after an incomplete rollback would destroy the files still inside it. In
    // that case the folder, manifest and progress file all stay, and the batch is listed as
    // incomplete and can be restored.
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
  // Comes after the last move, so rows are marked missing only for files that have left the
  // library. If it fails, the flags were not committed and only the files need to go back.
  if (auto e = mark_missing(db, manifest.items))
    return roll_back("index", "更新索引失败: " + *e + "；已回滚文件", false);
  simulated_stop("indexed");
  // Waits for the index as well as the moves: a stop before this point leaves the batch marked
  // incomplete even though all its files have arrived.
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

// The id becomes a folder name under the trash root. Without dots and slashes in the allowed set,
// "../x" or an absolute path can't lead out of that root.
bool valid_batch_id(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The NUL test is needed because a C++ string can carry one, whereas the operating system would
// end the name there and use a different file from the one checked.
bool plain_file_name(std::string_view name) {
  return is_plain_segment(name) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// `moved` is the number of items in the manifest, not a count of files in the folder; for a batch
// with `incomplete` true the two may differ.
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
  // Stays empty when the library is unknown or its folder can't be resolved, and then every item
  // is refused below. The root comes from the catalogue, not from the manifest's own
  // `library_root`, so a manifest can't vouch for itself.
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
    // The parent is resolved rather than the target, since the file itself is normally absent
    // before a restore and its folder may be too. Comparing the path with its normal form refuses
    // detours: "/lib/a/../b.png" differs from "/lib/b.png".
    const fs::path parent = fs::weakly_canonical(target.parent_path(), ec);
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
  // An occupied target is accepted only if its content has the recorded hash. Such an item is not
  // added to `restored`, so a later rollback leaves it where it was found. Otherwise the error
  // depends on whether the batch still has the file: missing from the trash, or blocked by another
  // file.
  if (platform::entry_exists(target)) {
    if (platform::entry_type(target) == platform::EntryType::kFile && sha256_file(target) == item.hash) {
      return std::nullopt;
    }
    if (!in_batch) return "回收站中缺少文件: " + item.trash_name;
    return "原位置已存在同名文件，拒绝覆盖: " + item.orig_abs;
  }
  if (!in_batch) return "回收站中缺少文件: " + item.trash_name;
  if (target.has_parent_path()) {
    fs::create_directories(target.parent_path(), ec);
    if (ec) return "无法创建原目录: " + platform::os_error_text(ec.value());
  }
  if (auto e = move_file_verified(source, target)) return "移回「" + item.rel_path + "」失败: " + *e;
  // Recorded before the hash check, so that a file which fails it is moved back into the batch
  // with the others. The batch location is the `origin` here, the reverse of a cleanup.
  restored.push_back(MovedPair{source, target});
  if (sha256_file(target) != item.hash) return "恢复后 SHA-256 校验失败: " + item.rel_path;
  return std::nullopt;
}

}  // namespace

// Reads the batches from disk on each call, newest first by `created_at`. A missing trash folder
// gives an empty list, and an error while listing ends the loop but keeps the batches found until
// then.
json collect_cleanup_batches() {
  const fs::path trash = safe_trash_dir();
  json batches = json::array();
  std::vector<std::pair<int64_t, json>> found;
  std::error_code ec;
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

// An invalid id or an unreadable manifest throws, while later failures are returned as an answer
// with `ok` false. The batch is restored as a whole: the first item that fails ends the loop and
// sends back the files this call has moved. The batch folder and its manifest remain afterwards,
// as the record that makes a second restore answer "already restored".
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
  // Drops the file only if this call started the motion and undid all of it. For a batch that was
  // incomplete before, a clean rollback merely returns to that incomplete state, so the mark has
  // to stay.
  auto keep_progress_as_before = [&](const std::vector<std::string>& rollback_errors) {
    if (rollback_errors.empty() && !was_incomplete) drop_progress(batch_dir);
  };
  // Checks all items before the first move; an error here skips the loop, and the failure branch
  // then has nothing to undo.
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
    // `restored` is still false at this point, so the batch stays open for another try. The result
    // is ignored because the answer already reports a failure.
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

  // Runs once every file is back and proven, so no row is shown as present while its file is still
  // in the trash. On failure the files return to the batch, where the unchanged flags say they
  // are.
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
  // If the manifest can't be written, the restore still counts as done, but the progress file
  // stays and the manifest on disk still says not restored. A second restore then finds each file
  // at its place with the right hash, moves nothing and tries the manifest again.
  if (write_manifest(batch_dir, *manifest) == 0) drop_progress(batch_dir);
  // Both counts are the full number of items, since one failed item would have ended the call
  // earlier. Files that were already back are included, because their hashes were checked too.
  const size_t n = manifest->items.size();
  json payload;
  payload["restored"] = n;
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
