// The self-test runs on one connection of its own, in a fixed order of sections: each section
// writes what it observed into the report, and only the steps that prepare a section (sample
// folders, registration, scans, set-up statements) end the run when they fail. The sections that
// change files work only on sample folders inside the data folder.
#include "selftest.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <vector>

#include "cleanup.hpp"
#include "crash.hpp"
#include "diagnostics.hpp"
#include "error.hpp"
#include "folders.hpp"
#include "fsops.hpp"
#include "platform/files.hpp"
#include "preview.hpp"
#include "query.hpp"
#include "registry.hpp"
#include "scan.hpp"
#include "tags.hpp"
#include "util/json.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace corvel {

namespace {

namespace fs = std::filesystem;
using platform::EntryType;

// ---------------------------------------------------------------- small helpers

void no_progress(uint64_t) {}

[[noreturn]] void throw_io(int err) {
  throw Error(platform::os_error_text(err));
}

void make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw Error(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// Writes (replacing) a whole file; throws the system's text.
void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  if (!f) throw_io(errno != 0 ? errno : EIO);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) throw_io(errno != 0 ? errno : EIO);
}

std::string read_bytes(const fs::path& p) {
  std::string out;
  if (const int err = platform::read_regular_file(p, out); err != 0) throw_io(err);
  return out;
}

void unset_env(const char* name) {
  ::unsetenv(name);
}

size_t utf8_length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += read_utf8(s, i).len) ++n;
  return n;
}

std::string utf8_prefix(std::string_view s, size_t chars) {
  size_t i = 0;
  for (size_t n = 0; i < s.size() && n < chars; ++n) i += read_utf8(s, i).len;
  return std::string(s.substr(0, i));
}

json number_or_null(double x) {
  return std::isfinite(x) ? json(x) : json(nullptr);
}

json opt_int(const std::optional<int64_t>& v) {
  return v ? json(*v) : json(nullptr);
}

// ---------------------------------------------------------------- catalogue helpers

// One integer of a statement bound to the given texts and integers; none on any failure.
template <typename... A>
std::optional<int64_t> try_count(Db& db, std::string_view sql, const A&... args) {
  try {
    return db.query_int(sql, args...);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The first text column of a statement, or null when there is no row or it fails.
template <typename... A>
json try_text(Db& db, std::string_view sql, const A&... args) {
  try {
    Stmt s = db.prepare(sql);
    int i = 0;
    (s.bind(++i, args), ...);
    if (!s.step() || s.column_type(0) != SQLITE_TEXT) return nullptr;
    return s.get_text(0);
  } catch (const std::exception&) {
    return nullptr;
  }
}

// [x, y] of a two-column statement, or null when there is no row or it fails.
template <typename... A>
json try_pair_xy(Db& db, std::string_view sql, const A&... args) {
  try {
    Stmt s = db.prepare(sql);
    int i = 0;
    (s.bind(++i, args), ...);
    if (!s.step()) return nullptr;
    const auto number = [&](int col) { return s.is_null(col) ? json(nullptr) : number_or_null(s.get_double(col)); };
    return json::array({number(0), number(1)});
  } catch (const std::exception&) {
    return nullptr;
  }
}

json rule(const char* field, const char* op, json value) {
  return json{{"field", field}, {"op", op}, {"value", std::move(value)}};
}
json one_rule(json r) {
  return json{{"rules", json::array({std::move(r)})}};
}
size_t count_matching(Db& db, int64_t library_id, const json& group) {
  return query_assets_by_rules(db, library_id, &group).size();
}

json tags_json(const std::vector<TagRecord>& tags) {
  json out = json::array();
  for (const auto& t : tags) {
    out.push_back(
        {{"color", t.color ? json(*t.color) : json(nullptr)}, {"count", t.count}, {"id", t.id}, {"name", t.name}});
  }
  return out;
}

json summary_json(const ScanSummary& s) {
  return json::parse(scan_summary_json(s));
}

// A sample folder's library: registered (the existing one when known) and scanned.
struct SampleLibrary {
  int64_t id = 0;
  fs::path root;
  ScanSummary scan;
};

SampleLibrary register_and_scan(Db& db, const fs::path& folder) {
  const LibraryRecord lib = add_library_folder(db, folder.string());
  SampleLibrary out;
  out.id = lib.id;
  out.root = text_path(lib.path);
  out.scan = scan_library_folder(db, lib.id, no_progress);
  return out;
}

// ---------------------------------------------------------------- the run's state

struct Run {
  explicit Run(Db& connection) : db(connection) {}
  Db& db;
  json report = json::object();
  int64_t main_id = 0;
  fs::path main_root;
  std::vector<AssetRecord> assets, images, videos, probed_videos, pdfs, docs;
  std::string tag_id;
  std::optional<int64_t> drag_library;
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void split_assets(Run& run) {
  for (const auto& a : run.assets) {
    if (a.kind == "image") run.images.push_back(a);
    if (a.kind == "video") {
      run.videos.push_back(a);
      const std::string ext = lower(a.ext);
      if (ext == "mp4" || ext == "m4v" || ext == "mov") run.probed_videos.push_back(a);
    }
    if (a.kind == "pdf") run.pdfs.push_back(a);
    if (a.kind == "doc") run.docs.push_back(a);
  }
}

// ---------------------------------------------------------------- catalogue and query checks

constexpr const char* kSelftestTag = "自检标签";
constexpr const char* kRenamedTag = "自检标签-已改名";
constexpr const char* kCanvasUpsert =
    "INSERT INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES(?1, ?2, ?3, ?4, 0, ?5)\n"
    "         ON CONFLICT(library_id, node_key) DO UPDATE SET x = excluded.x, y = excluded.y";

void organisation_checks(Run& run) {
  Db& db = run.db;
  const int64_t lib = run.main_id;
  json& r = run.report;

  db.prepare("INSERT OR IGNORE INTO tag(id, name, color, created_at) VALUES(?1, ?2, ?3, ?4)")
      .bind(1, "t_" + new_uuid_v4())
      .bind(2, kSelftestTag)
      .bind(3, "#4f6ef7")
      .bind(4, now_ms())
      .run();
  {
    Stmt s = db.prepare("SELECT id, name FROM tag WHERE name = ?1");
    s.bind(1, kSelftestTag);
    require_row(s);
    run.tag_id = s.get_text(0);
  }
  for (const auto& image : run.images) {
    db.prepare("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, ?2, ?3)")
        .bind(1, image.id)
        .bind(2, run.tag_id)
        .bind(3, now_ms())
        .run();
  }
  const size_t tagged = count_matching(db, lib, one_rule(rule("tag", "has_any", json::array({kSelftestTag}))));
  r["tag_filter_count"] = tagged;
  r["tag_filter_ok"] = !run.images.empty() && tagged == run.images.size();

  if (!run.images.empty()) db.prepare("UPDATE asset SET favorite = 1 WHERE id = ?1").bind(1, run.images[0].id).run();
  r["favorite_filter_count"] = count_matching(db, lib, one_rule(rule("favorite", "eq", true)));

  json smart = one_rule(rule("kind", "in", json::array({"image", "video"})));
  smart["sort"] = {{"field", "name"}, {"dir", "asc"}};
  db.prepare(
        "INSERT INTO smart_folder(id, name, icon, rules_json, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)")
      .bind(1, "sf_selftest")
      .bind(2, "图片和视频")
      .bind(3, "🧠")
      .bind(4, dump_compact(smart))
      .bind(5, now_ms())
      .bind(6, now_ms())
      .run();
  const size_t in_smart = count_matching(db, lib, smart);
  r["smart_folder_count"] = in_smart;
  r["smart_folder_ok"] = in_smart == run.images.size() + run.videos.size();

  r["recent_7d_count"] = count_matching(db, lib, one_rule(rule("mtime", "within_days", 7)));
  r["untagged_count"] = count_matching(db, lib, one_rule(rule("untagged", "eq", true)));

  db.prepare(kCanvasUpsert).bind(1, lib).bind(2, "root").bind(3, 123.5).bind(4, 45.25).bind(5, now_ms()).run();
  r["canvas_position_saved"] =
      try_pair_xy(db, "SELECT x, y FROM canvas_state WHERE library_id = ?1 AND node_key = 'root'", lib);
}

void tag_list_check(Run& run) {
  run.report["tags"] = tags_json(tags_with_counts(run.db, run.main_id));
}

bool carries_tag(const AssetRecord& a, const std::string& tag_id) {
  return std::any_of(a.tags.begin(), a.tags.end(), [&](const TagRecord& t) { return t.id == tag_id; });
}

void search_checks(Run& run) {
  Db& db = run.db;
  const int64_t lib = run.main_id;
  json& r = run.report;

  std::string query;
  if (!run.images.empty()) {
    const std::string& name = run.images[0].name;
    query = name.substr(0, name.find('.'));
  }
  const std::vector<std::string> kinds{"image"};
  const SearchResult found = search_assets_in(db, lib, query, kinds, {run.tag_id}, nullptr);
  r["search_combination"] = {{"count", found.total},
                             {"elapsed_ms", number_or_null(found.elapsed_ms)},
                             {"kinds", kinds},
                             {"query", query},
                             {"tag", kSelftestTag}};
  r["search_combination_ok"] = !run.images.empty() && found.total > 0 &&
                               std::all_of(found.assets.begin(), found.assets.end(),
                                           [&](auto& a) { return a.kind == "image" && carries_tag(a, run.tag_id); });
  r["search_empty_count"] = search_assets_in(db, lib, "绝对不存在的关键词XYZ", {}, {}, nullptr).total;

  const TagRecord renamed = rename_tag_to(db, run.tag_id, kRenamedTag);
  const size_t after = count_matching(db, lib, one_rule(rule("tag", "has_any", json::array({kRenamedTag}))));
  const size_t images = run.images.size();
  r["tag_rename"] = {
      {"count", renamed.count},
      {"filter_after_rename", after},
      {"name", renamed.name},
      {"ok", renamed.name == kRenamedTag && static_cast<size_t>(renamed.count) == images && after == images}};

  db.prepare("UPDATE smart_folder SET enabled = 0 WHERE id = 'sf_selftest'").run();
  const int64_t enabled = db.query_int("SELECT enabled FROM smart_folder WHERE id = 'sf_selftest'");
  db.prepare("UPDATE smart_folder SET enabled = 1 WHERE id = 'sf_selftest'").run();
  r["smart_folder_enabled_toggle_ok"] = enabled == 0;
}

// ---------------------------------------------------------------- previews, documents, durations, colours

void preview_checks(Run& run) {
  Db& db = run.db;
  const auto thumb = [&](const std::vector<AssetRecord>& list) {
    return !list.empty() && thumbnail_path(db, list[0].id).has_value();
  };
  run.report["previews"] = {{"image_thumb", thumb(run.images)},
                            {"pdf_preview", !run.pdfs.empty() && preview_image_path(db, run.pdfs[0].id).has_value()},
                            {"pdf_thumb", thumb(run.pdfs)},
                            {"video_poster", thumb(run.probed_videos)}};

  json texts = json::array();
  for (size_t i = 0; i < run.docs.size() && i < 4; ++i) {
    const AssetRecord& doc = run.docs[i];
    try {
      const DocText text = doc_text_for(db, doc.id, 200);
      texts.push_back({{"chars", utf8_length(text.text)}, {"excerpt", utf8_prefix(text.text, 80)}, {"name", doc.name}});
    } catch (const std::exception& e) {
      texts.push_back({{"error", e.what()}, {"name", doc.name}});
    }
  }
  run.report["doc_texts"] = texts;
}

void duration_checks(Run& run) {
  json list = json::array();
  for (const auto& v : run.videos) list.push_back({{"duration_ms", opt_int(v.duration_ms)}, {"name", v.name}});
  run.report["video_durations"] = list;

  const auto probed = [](const AssetRecord& a) {
    const std::string ext = lower(a.ext);
    return ext == "mp4" || ext == "m4v" || ext == "mov";
  };
  bool ok = !run.probed_videos.empty();
  for (const auto& v : run.videos) {
    if (probed(v) ? !(v.duration_ms && *v.duration_ms >= 1) : v.duration_ms.has_value()) ok = false;
  }
  run.report["video_duration_ok"] = {
      {"fallback", run.videos.size() - run.probed_videos.size()}, {"ok", ok}, {"probed", run.probed_videos.size()}};
}

void colour_checks(Run& run) {
  Db& db = run.db;
  const int64_t lib = run.main_id;
  json families = json::object();
  {
    Stmt s = db.prepare(
        "SELECT color_family, COUNT(*) FROM asset WHERE library_id = ?1 AND kind = 'image' AND missing = 0 GROUP BY "
        "color_family");
    s.bind(1, lib);
    while (s.step()) {
      if (s.column_type(1) != SQLITE_INTEGER) continue;
      if (s.is_null(0)) {
        families["null"] = s.get_int(1);
      } else if (s.column_type(0) == SQLITE_TEXT) {
        families[s.get_text(0)] = s.get_int(1);
      }
    }
  }
  const int64_t colored = db.query_int(
      "SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND kind = 'image' AND missing = 0 AND color_family IS NOT "
      "NULL AND color_family <> 'unknown'",
      lib);
  const auto images = static_cast<int64_t>(run.images.size());
  run.report["color_extract"] = {
      {"colored", colored}, {"families", families}, {"images", images}, {"ok", colored == images && images > 0}};

  const auto first = std::find_if(run.images.begin(), run.images.end(),
                                  [](const AssetRecord& a) { return a.color_family && *a.color_family != "unknown"; });
  if (first == run.images.end()) {
    run.report["color_filter"] = {{"count", 0}, {"family", nullptr}, {"ok", false}};
    return;
  }
  const size_t n = count_matching(db, lib, one_rule(rule("color", "in", json::array({*first->color_family}))));
  run.report["color_filter"] = {{"count", n}, {"family", *first->color_family}, {"ok", n > 0}};
}

// ---------------------------------------------------------------- damaged videos

void video_sample_check(Run& run) {
  if (run.probed_videos.empty()) {
    run.report["video_samples"] = {{"ok", true}, {"reason", "no source video"}};
    return;
  }
  const AssetRecord& source = run.probed_videos[0];
  const fs::path dir = data_dir() / "selftest-extra-media";
  remove_tree(dir);
  make_dirs(dir);
  const std::string bytes = read_bytes(run.main_root / text_path(source.rel_path));
  write_bytes(dir / "正常-副本.mp4", bytes);
  write_bytes(dir / "损坏-截断.mp4", bytes.substr(0, 512));
  write_bytes(dir / "无时长-文本伪装.mp4", "this is not a video file");

  const SampleLibrary sample = register_and_scan(run.db, dir);
  const std::vector<AssetRecord> listed = query_assets_by_rules(run.db, sample.id, nullptr);
  json durations = json::array();
  int64_t videos = 0, with_duration = 0;
  for (const auto& a : listed) {
    if (a.kind != "video") continue;
    ++videos;
    if (a.duration_ms && *a.duration_ms > 0) ++with_duration;
    durations.push_back({{"duration_ms", opt_int(a.duration_ms)}, {"name", a.name}});
  }
  std::optional<int64_t> copy_duration;
  for (const auto& a : listed) {
    if (a.name == "正常-副本.mp4") {
      copy_duration = a.duration_ms;
      break;
    }
  }
  bool ok = videos == 3 && with_duration == 1;
  if (ok) ok = copy_duration ? source.duration_ms == copy_duration : !source.duration_ms.has_value();
  run.report["video_samples"] = {{"dir", display_text(dir)},
                                 {"durations", durations},
                                 {"ok", ok},
                                 {"scanned", sample.scan.total},
                                 {"valid_copy_duration_ms", opt_int(copy_duration)},
                                 {"videos", videos},
                                 {"with_duration", with_duration}};
}

// ---------------------------------------------------------------- the frame

struct SnapshotRecord {
  std::string rel;
  uint64_t size = 0;
  int64_t mtime_ms = 0;
};

bool readonly_equal(const json& before, const json& after) {
  for (const char* key : {"file_count", "size_sum", "digest"}) {
    const json a = before.contains(key) ? before[key] : json(nullptr);
    const json b = after.contains(key) ? after[key] : json(nullptr);
    if (!json_values_equal(a, b)) return false;
  }
  return true;
}

void tear_down(Run& run) {
  unset_env("CORVEL_TRASH_DIR");
  remove_tree(data_dir() / "selftest-drag");
  remove_tree(data_dir() / "selftest-drag-trash");
  if (run.drag_library) {
    for (const char* sql : {"DELETE FROM asset_tag WHERE asset_id IN (SELECT id FROM asset WHERE library_id = ?1)",
                            "DELETE FROM asset WHERE library_id = ?1", "DELETE FROM canvas_state WHERE library_id = ?1",
                            "DELETE FROM library WHERE id = ?1"}) {
      try {
        run.db.prepare(sql).bind(1, *run.drag_library).run();
      } catch (const std::exception&) {
      }
    }
  }
  // The drag-and-drop library was the last one registered and so the active one: the catalogue
  // must not be left pointing at the library just deleted.
  try {
    set_active_library(run.db, run.main_id);
  } catch (const std::exception&) {
  }
}

}  // namespace

json snapshot_dir(const std::string& root_text) {
  const fs::path root(root_text);
  std::vector<SnapshotRecord> records;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    const fs::file_status status = it->symlink_status(type_ec);
    if (type_ec || !fs::is_regular_file(status)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) throw_io(errno);
    SnapshotRecord rec;
    const fs::path rel = it->path().lexically_relative(root);
    rec.rel = rel.empty() || *rel.begin() == ".." ? std::string() : display_text(rel);
    rec.size = static_cast<uint64_t>(st.st_size);
    rec.mtime_ms = st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    records.push_back(std::move(rec));
  }
  std::stable_sort(records.begin(), records.end(), [](const SnapshotRecord& a, const SnapshotRecord& b) {
    if (a.rel != b.rel) return a.rel < b.rel;
    if (a.size != b.size) return a.size < b.size;
    return a.mtime_ms < b.mtime_ms;
  });
  Sha256 digest;
  uint64_t size_sum = 0;
  for (const auto& r : records) {
    const std::string line = r.rel + "|" + std::to_string(r.size) + "|" + std::to_string(r.mtime_ms) + "\n";
    digest.update(line.data(), line.size());
    size_sum += r.size;
  }
  return json{{"digest", digest.hex_digest()}, {"file_count", records.size()}, {"size_sum", size_sum}};
}

bool json_values_equal(const json& a, const json& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case json::value_t::array:
      if (a.size() != b.size()) return false;
      for (size_t i = 0; i < a.size(); ++i) {
        if (!json_values_equal(a[i], b[i])) return false;
      }
      return true;
    case json::value_t::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !json_values_equal(*it, *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

std::string run_selftest(const std::string& sample_dir) {
  const json before = snapshot_dir(sample_dir);
  std::unique_ptr<Db> db;
  try {
    db = open_db();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  Run run(*db);
  const SampleLibrary main = register_and_scan(*db, sample_dir);
  run.main_id = main.id;
  run.main_root = main.root;
  const json after = snapshot_dir(sample_dir);
  run.report["readonly_before"] = before;
  run.report["readonly_after"] = after;
  run.report["readonly_ok"] = readonly_equal(before, after);
  run.report["scan"] = summary_json(main.scan);

  run.assets = query_assets_by_rules(*db, run.main_id, nullptr);
  run.report["assets_total"] = run.assets.size();
  split_assets(run);

  organisation_checks(run);
  preview_checks(run);
  tag_list_check(run);
  duration_checks(run);
  search_checks(run);
  colour_checks(run);
  video_sample_check(run);

  tear_down(run);
  run.report["op_log_rows"] = count_query(*db, "SELECT COUNT(*) FROM op_log");
  run.report["data_dir"] = display_text(data_dir());
  run.report["portable"] = portable_info_json();
  return dump_pretty(run.report);
}

void crash_probe() {
  install_crash_hook();
  fatal_failure("CORVEL 崩溃探针：故意触发的 panic（验证崩溃日志本地落盘）");
}

std::string cli_add_library(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) throw Error("文件夹不存在：" + folder);
  std::unique_ptr<Db> db;
  try {
    db = open_db();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  const LibraryRecord library = add_library_folder(*db, folder);
  const ScanSummary summary = scan_library_folder(*db, library.id, no_progress);
  json report;
  report["data_dir"] = display_text(data_dir());
  report["library"] = json::parse(to_json_text(library));
  report["ok"] = true;
  report["scan"] = summary_json(summary);  // keys in byte order here
  return dump_pretty(report);
}

}  // namespace corvel
