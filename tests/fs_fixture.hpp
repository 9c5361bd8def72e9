/*
 * Builds the starting state for file operation tests: an application fixture with one registered
 * library, plus shortcuts that change its files and query its tables. SetUp must run first,
 * because it stores the library id that scanning, id lookup and canvas rows use. Files are written
 * to disk and reach the asset table through a scan, while the readers return plain strings from
 * SQL for direct comparison.
 */
#pragma once
// A registered and scanned library with helpers to tag assets, place canvas nodes and read the log.
#include <string>
#include <vector>

#include "scan.hpp"
#include "test_support.hpp"

namespace corvel::test {

class LibraryFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    lib_id_ = call("add_library", {{"path", lib_dir().string()}})["id"];
  }

  void scan() {
    with_db([&](Db& db) { return scan_library_folder(db, lib_id_, [](uint64_t) {}); });
  }
  // Writes files (relative to the library) and scans them in.
  void files(const std::vector<std::string>& rels) {
    for (const auto& r : rels) write_file(lib_dir() / r, "content of " + r);
    scan();
  }
  // Computed from library id and path, with no row needed, so it also gives the id a file would
  // have before it exists.
  std::string id_of(const std::string& rel) { return asset_id_for(lib_id_, rel); }

  std::vector<std::string> texts(const std::string& sql) {
    return with_db([&](Db& db) {
      std::vector<std::string> out;
      Stmt s = db.prepare(sql);
      while (s.step()) out.push_back(s.get_text(0));
      return out;
    });
  }
  std::vector<std::string> rel_paths() { return texts("SELECT rel_path FROM asset ORDER BY rel_path"); }

  std::string tag(const std::string& rel) {
    // The tag is made on first use and then reused, so tagging several files puts them under the
    // same tag.
    if (tag_id_.empty()) tag_id_ = call("create_tag", {{"name", "t"}})["id"];
    call("set_asset_tags", {{"assetIds", {id_of(rel)}}, {"tagId", tag_id_}, {"add", true}});
    return tag_id_;
  }
  std::vector<std::string> tagged() { return texts("SELECT asset_id FROM asset_tag ORDER BY asset_id"); }

  void place(const std::string& key) {
    exec("INSERT INTO canvas_state(library_id, node_key, x, y, updated_at) VALUES(" + std::to_string(lib_id_) + ", '" +
         key + "', 1, 2, 0)");
  }
  std::vector<std::string> canvas_keys() { return texts("SELECT node_key FROM canvas_state ORDER BY node_key"); }

  json last_log() {
    auto rows = texts("SELECT entity || '|' || entity_id || '|' || op || '|' || payload_json FROM op_log ORDER BY seq");
    return rows.empty() ? json() : json(rows.back());
  }
  std::string meta(const std::string& key) {
    auto v = texts("SELECT value FROM meta WHERE key = '" + key + "'");
    return v.empty() ? "" : v[0];
  }

  int64_t lib_id_ = 0;
  std::string tag_id_;
};

}  // namespace corvel::test
