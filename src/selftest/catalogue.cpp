#include "selftest/run.hpp"

namespace corvel::selftest {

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

}  // namespace corvel::selftest
