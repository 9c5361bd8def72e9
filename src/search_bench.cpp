/*
 * Registers a folder as a library, scans it, refuses it when the scan finds too few files, and
 * then times a fixed set of searches, two rescans, a duplicate search and a cleanup plan on the
 * same connection. The benchmark tags and their links must exist before the searches run, because
 * two cases filter on those tag ids. The steps run one after another and their figures are
 * gathered into one JSON report, which is returned as text. The first scan figure and the total
 * both count from the start of the run.
 */
#include "search_bench.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "cleanup_plan.hpp"
#include "db.hpp"
#include "diagnostics.hpp"
#include "duplicates.hpp"
#include "query.hpp"
#include "registry.hpp"
#include "scan.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace corvel {

namespace {

using Clock = std::chrono::steady_clock;

// One search case. The label goes into the report, and the other three fields are handed to
// search_assets_in as they stand. The two pointers refer to string literals in the table below, so
// nothing has to own or free them.
struct BenchCaseSpec {
  const char* label;
  const char* query;
  std::vector<std::string> kinds;
  std::vector<std::string> tag_ids;
};

const std::vector<BenchCaseSpec>& bench_cases() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid. The tag ids in the table must match the ones that run_search_bench inserts and
  // attach_bench_tags links.
  static const std::vector<BenchCaseSpec> cases = {
      {"文件名关键词：海报（仅图片）", "海报", {"image"}, {}},
      {"文件名+类型+标签：设计 + image + 基准精选", "设计", {"image"}, {"bench_pick"}},
      {"标签关键词：基准精选（仅文档）", "基准精选", {"doc"}, {}},
      {"类型+标签：image/video + 基准视觉", "", {"image", "video"}, {"bench_visual"}},
      {"仅类型：doc", "", {"doc"}, {}},
      {"纯关键词：会议", "会议", {}, {}},
      {"无结果：绝对不存在的关键词XYZ", "绝对不存在的关键词XYZ", {}, {}},
      {"全部素材（空条件）", "", {}, {}},
  };
  return cases;
}

constexpr const char* kNote =
    "耗时为后端在 search_assets 的搜索内部以自身时钟测得，含 SQLite 过滤、排序与标签挂载，"
    "不含命令传输的序列化与页面渲染；每个用例 runs=30。";
constexpr const char* kPreviewNote =
    "只读预检（不移动任何文件）：重新检测重复组 + 逐文件 SHA-256 复核 + 空间/目录可写检查";

double ms_since(Clock::time_point start) {
  // A double duration keeps fractions of a millisecond; whole milliseconds would turn a step of
  // 0.4 ms into 0.
  return hundredths(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

json json_texts(const std::vector<std::string>& list) {
  json out = json::array();
  for (const auto& t : list) out.push_back(t);
  return out;
}

// Links the even positions to bench_pick and every third image, video or PDF to bench_visual.
std::pair<uint64_t, uint64_t> attach_bench_tags(Db& db, const std::vector<AssetRecord>& assets, int64_t now) {
  uint64_t pick = 0, visual = 0;
  // One transaction around the loop spares SQLite a commit for each link, which counts with a
  // library of at least kBenchMinFiles files.
  Transaction tx(db);
  for (size_t i = 0; i < assets.size(); ++i) {
    const AssetRecord& a = assets[i];
    if (i % 2 == 0) {
      db.cached("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, 'bench_pick', ?2)")
          .bind(1, a.id)
          .bind(2, now)
          .run();
      // Counts positions and not new rows: on a second run INSERT OR IGNORE may skip a link that
      // exists, yet the count is the same. Six images give 3 picks (0, 2, 4) and 2 visuals (0, 3).
      ++pick;
    }
    if (i % 3 == 0 && (a.kind == "image" || a.kind == "video" || a.kind == "pdf")) {
      db.cached("INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, 'bench_visual', ?2)")
          .bind(1, a.id)
          .bind(2, now)
          .run();
      ++visual;
    }
  }
  tx.commit();
  return {pick, visual};
}

json run_case(Db& db, int64_t library_id, const BenchCaseSpec& c, const json& sort) {
  // This extra search runs ahead of the measured ones. Its time is reported as first_ms and its
  // total as the result count, and it takes no part in the average, median or percentile.
  const SearchResult warm = search_assets_in(db, library_id, c.query, c.kinds, c.tag_ids, &sort);
  std::vector<double> times;
  times.reserve(kBenchRunsPerCase);
  for (int run = 0; run < kBenchRunsPerCase; ++run) {
    times.push_back(search_assets_in(db, library_id, c.query, c.kinds, c.tag_ids, &sort).elapsed_ms);
  }
  double sum = 0;
  for (double t : times) sum += t;
  // The figures below are read by position, so the times must be in rising order: index 0 is the
  // minimum and index 29 the maximum.
  std::stable_sort(times.begin(), times.end());
  const auto at = [&](size_t i) { return finite_or_null(times[i]); };
  json o;
  o["avg_ms"] = finite_or_null(hundredths(sum / kBenchRunsPerCase));
  o["case"] = c.label;
  o["first_ms"] = finite_or_null(warm.elapsed_ms);
  o["kinds"] = json_texts(c.kinds);
  o["max_ms"] = at(kBenchRunsPerCase - 1);
  // With 30 runs this is index 15, the upper of the two middle values; the two are not averaged.
  o["median_ms"] = at(kBenchRunsPerCase / 2);
  o["min_ms"] = at(0);
  // ⌈0.95 × 30⌉ − 1
  o["p95_ms"] = at(static_cast<size_t>(std::ceil(0.95 * kBenchRunsPerCase)) - 1);
  o["query"] = c.query;
  o["results"] = warm.total;
  o["runs"] = kBenchRunsPerCase;
  o["tag_ids"] = json_texts(c.tag_ids);
  return o;
}

json color_families(Db& db, int64_t library_id) {
  Stmt s = db.prepare(
      "SELECT COALESCE(color_family,'null'), COUNT(*) FROM asset WHERE library_id = ?1 AND kind = 'image' AND "
      "missing = 0 GROUP BY color_family ORDER BY COUNT(*) DESC");
  s.bind(1, library_id);
  json out = json::array();
  while (s.step()) {
    // COALESCE turns a NULL family into the text 'null', so images without a colour still form a
    // row of their own.
    if (s.column_type(0) != SQLITE_TEXT || s.column_type(1) != SQLITE_INTEGER) continue;
    json row;
    row["count"] = s.get_int(1);
    row["family"] = s.get_text(0);
    out.push_back(std::move(row));
  }
  return out;
}

json tag_row(const char* id, const char* name, uint64_t attached) {
  json t;
  t["attached"] = attached;
  t["id"] = id;
  t["name"] = name;
  return t;
}

ordered_json scan_json(const ScanSummary& s) {
  return ordered_json::parse(scan_summary_json(s));
}

}  // namespace

std::string run_search_bench(const std::string& folder) {
  // Taken before the database is opened, so scan_ms covers opening, registering and scanning
  // together.
  const auto started = Clock::now();
  auto db = open_db();
  const LibraryRecord library = add_library_folder(*db, folder);
  const auto quiet = [](uint64_t) {};
  const ScanSummary scan = scan_library_folder(*db, library.id, quiet);
  const double scan_ms = ms_since(started);
  // The number of files is known after the scan, so a folder that is too small has already been
  // registered when this throws.
  if (scan.total < kBenchMinFiles) {
    throw Error("大库不足 2000 条（当前 " + std::to_string(scan.total) + " 条），请用生成的大库测试素材目录");
  }
  const json all_assets = {{"match", "all"}, {"rules", json::array()}};
  const std::vector<AssetRecord> assets = query_assets_by_rules(*db, library.id, &all_assets);

  const int64_t now = now_ms();
  db->cached("INSERT OR IGNORE INTO tag(id, name, color, created_at) VALUES('bench_pick', '基准精选', '#c8f542', ?1)")
      .bind(1, now)
      .run();
  db->cached("INSERT OR IGNORE INTO tag(id, name, color, created_at) VALUES('bench_visual', '基准视觉', '#4f6ef7', ?1)")
      .bind(1, now)
      .run();
  const auto [pick, visual] = attach_bench_tags(*db, assets, now);

  const json sort = {{"dir", "desc"}, {"field", "mtime"}};
  json queries = json::array();
  for (const auto& c : bench_cases()) queries.push_back(run_case(*db, library.id, c, sort));

  auto timed = Clock::now();
  // Nothing here changes the folder between the scans, so both rescans time a pass over files that
  // are already in the catalogue.
  const ScanSummary rescan = scan_library_folder(*db, library.id, quiet);
  const double rescan_ms = ms_since(timed);
  timed = Clock::now();
  const ScanSummary rescan2 = scan_library_folder(*db, library.id, quiet);
  const double rescan2_ms = ms_since(timed);

  const json families = color_families(*db, library.id);

  timed = Clock::now();
  const DuplicateReport dups = find_duplicate_groups(*db, library.id);
  json duplicates;
  // Measured around the whole call, while elapsed_ms further down is the figure that the duplicate
  // search reports about itself.
  duplicates["total_measure_ms"] = finite_or_null(ms_since(timed));
  duplicates["candidate_files"] = dups.candidate_files;
  duplicates["duplicate_files"] = dups.duplicate_files;
  duplicates["elapsed_ms"] = finite_or_null(dups.elapsed_ms);
  duplicates["group_count"] = dups.group_count;
  duplicates["total_wasted"] = dups.total_wasted;

  timed = Clock::now();
  const json plan = build_cleanup_plan(*db, library.id, "keep_shortest", std::nullopt);
  json preview;
  preview["elapsed_ms"] = finite_or_null(ms_since(timed));
  for (const char* key : {"policy", "selected_groups", "remove_count", "freed_bytes"}) {
    preview[key] = member_or_null(plan, key);
  }
  preview["note"] = kPreviewNote;
  preview["precheck_ok"] = member_or_null(member_or_null(plan, "precheck"), "ok");

  json summary;
  // Has to be read while queries still holds its rows; the array is moved into the report further
  // down.
  summary["cases"] = queries.size();
  summary["runs_per_case"] = kBenchRunsPerCase;
  summary["worst_avg_ms"] = max_case_figure(queries, "avg_ms");
  summary["worst_median_ms"] = max_case_figure(queries, "median_ms");
  summary["worst_p95_ms"] = max_case_figure(queries, "p95_ms");

  json report;
  report["asset_count"] = scan.total;
  report["cleanup_preview"] = std::move(preview);
  report["color_families"] = families;
  report["dataset"] = folder;
  report["db_path"] = display_text(catalog_db_path());
  report["duplicates"] = std::move(duplicates);
  report["note"] = kNote;
  report["queries"] = std::move(queries);
  // These nulls reserve the places of the scan keys. Once the report is copied into an ordered
  // object, assigning to a key that exists keeps its position, while a new key would be added at
  // the end.
  report["rescan"] = nullptr;
  report["rescan2"] = nullptr;
  report["rescan2_ms"] = finite_or_null(rescan2_ms);
  report["rescan_ms"] = finite_or_null(rescan_ms);
  report["runs_per_case"] = kBenchRunsPerCase;
  report["scan"] = nullptr;
  report["scan_ms"] = finite_or_null(scan_ms);
  report["search_summary"] = std::move(summary);
  report["tags"] = json::array({tag_row("bench_pick", "基准精选", pick), tag_row("bench_visual", "基准视觉", visual)});
  report["total_ms"] = finite_or_null(ms_since(started));
  // Keys in byte order, but each scan summary in its own declared order.
  ordered_json out = report;
  out["rescan"] = scan_json(rescan);
  out["rescan2"] = scan_json(rescan2);
  out["scan"] = scan_json(scan);
  JsonText text = json_error_text([&] { return dump_pretty(out); });
  if (!text.ok) throw Error(text.text);
  return std::move(text.text);
}

}  // namespace corvel
