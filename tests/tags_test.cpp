#include "tags.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "test_support.hpp"

namespace corvel::test {
namespace {

struct LogRow {
  std::string entity;
  std::string entity_id;
  std::string op;
  std::string payload;
};

class TagsTest : public AppFixture {
 protected:
  std::vector<LogRow> log_rows() {
    return with_db([](Db& db) {
      std::vector<LogRow> out;
      Stmt s = db.prepare("SELECT entity, entity_id, op, payload_json FROM op_log ORDER BY seq");
      while (s.step()) out.push_back({s.get_text(0), s.get_text(1), s.get_text(2), s.get_text(3)});
      return out;
    });
  }
  size_t log_count() { return log_rows().size(); }
  LogRow last_log() {
    auto rows = log_rows();
    EXPECT_FALSE(rows.empty());
    return rows.empty() ? LogRow{} : rows.back();
  }

  void add_asset(const std::string& id, int64_t library_id, bool missing = false) {
    with_db([&](Db& db) {
      Stmt s = db.prepare(
          "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, missing, created_at) "
          "VALUES(?1, ?2, ?1, ?1, 'png', 'image', 1, 0, 0, ?3, 0)");
      s.bind(1, id).bind(2, library_id).bind(3, missing ? 1 : 0);
      s.run();
      return 0;
    });
  }

  std::string new_tag(const std::string& name) { return call("create_tag", {{"name", name}})["id"]; }

  void tag(const std::vector<std::string>& assets, const std::string& tag_id, bool add = true) {
    call("set_asset_tags", {{"assetIds", assets}, {"tagId", tag_id}, {"add", add}});
  }
};

// ---------------------------------------------------------------- tags

TEST_F(TagsTest, NameRulesApplyBeforeAnyLookup) {
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> bad = {
      {"", "标签名不能为空"},        {" \t\n", "标签名不能为空"},     {"\u3000\u00a0\u2028", "标签名不能为空"},
      {"a,b", "标签名不能包含逗号"}, {"  ,  ", "标签名不能包含逗号"},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(call_error("create_tag", {{"name", c.name}}), c.error) << c.name;
    // The id is unknown, yet the name is what gets reported.
    EXPECT_EQ(call_error("rename_tag", {{"tagId", "nope"}, {"name", c.name}}), c.error) << c.name;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag"), 0);
  EXPECT_EQ(log_count(), 0u);
  // Only white space is trimmed; a full-width comma is an ordinary character.
  EXPECT_EQ(call("create_tag", {{"name", "\u3000 旅行\uff0c2024 \u00a0"}})["name"], "旅行\uff0c2024");
  EXPECT_EQ(call_error("rename_tag", {{"tagId", "nope"}, {"name", "ok"}}), "标签不存在或已被删除");
}

TEST_F(TagsTest, CreateAnswersTheExistingTagWithoutWriting) {
  const json first = call("create_tag", {{"name", "  Travel  "}, {"color", "#123456"}});
  EXPECT_TRUE(std::regex_match(first["id"].get<std::string>(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(first, (json{{"id", first["id"]}, {"name", "Travel"}, {"color", "#123456"}, {"count", 0}}));
  const auto row = last_log();
  EXPECT_EQ(row.entity + "|" + row.entity_id + "|" + row.op + "|" + row.payload,
            "tag|" + first["id"].get<std::string>() + "|add|{\"name\":\"Travel\"}");

  add_asset("a1", 1);
  tag({"a1"}, first["id"]);
  const size_t logs = log_count();
  // Same trimmed name: the first tag comes back, count 0, its own colour, nothing logged.
  EXPECT_EQ(call("create_tag", {{"name", "Travel"}, {"color", "#ffffff"}}), first);
  EXPECT_EQ(log_count(), logs);
  // Names are compared with letter case.
  EXPECT_NE(call("create_tag", {{"name", "travel"}})["id"], first["id"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag"), 2);
}

TEST_F(TagsTest, PaletteFollowsTheNumberOfTags) {
  std::vector<std::string> colors;
  for (int i = 0; i < 9; ++i) colors.push_back(call("create_tag", {{"name", "t" + std::to_string(i)}})["color"]);
  const std::vector<std::string> expected = {"#4f6ef7", "#f59e0b", "#10b981", "#ef4444", "#8b5cf6",
                                             "#ec4899", "#14b8a6", "#6366f1", "#4f6ef7"};
  EXPECT_EQ(colors, expected);
  // A given colour is kept as it is, also the empty text; null counts as absent.
  EXPECT_EQ(call("create_tag", {{"name", "empty"}, {"color", ""}})["color"], "");
  EXPECT_EQ(call("create_tag", {{"name", "nulled"}, {"color", nullptr}})["color"], "#10b981");  // 11 rows before
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag WHERE color = ''"), 1);
}

TEST_F(TagsTest, CountsDependOnTheCommand) {
  add_asset("a1", 1);
  add_asset("a2", 1);
  add_asset("gone", 1, true);
  add_asset("other", 2);
  const auto beach = new_tag("beach");
  const auto alps = new_tag("Alps");
  new_tag("unused");
  tag({"a1", "a2", "gone", "other"}, beach);
  tag({"gone"}, alps);

  const json listed = call("list_tags", {{"libraryId", 1}});
  ASSERT_EQ(listed.size(), 3u);
  // Ordered by name without regard to case; only library 1's present assets count.
  EXPECT_EQ(listed[0]["name"], "Alps");
  EXPECT_EQ(listed[0]["count"], 0);
  EXPECT_EQ(listed[1]["name"], "beach");
  EXPECT_EQ(listed[1]["count"], 2);
  EXPECT_EQ(listed[2]["name"], "unused");
  EXPECT_EQ(listed[2]["count"], 0);
  EXPECT_EQ(call("list_tags", {{"libraryId", 2}})[1]["count"], 1);
  for (const auto& t : call("list_tags", {{"libraryId", 99}})) EXPECT_EQ(t["count"], 0);

  // rename_tag counts every link, missing assets and other libraries included.
  EXPECT_EQ(call("rename_tag", {{"tagId", beach}, {"name", "sea"}})["count"], 4);
  const size_t logs = log_count();
  const json same = call("rename_tag", {{"tagId", beach}, {"name", "  sea "}});
  EXPECT_EQ(same, (json{{"id", beach}, {"name", "sea"}, {"color", "#4f6ef7"}, {"count", 4}}));
  EXPECT_EQ(log_count(), logs);
}

TEST_F(TagsTest, RenameChecksOtherNamesAndLogsTheChange) {
  const auto a = new_tag("first");
  new_tag("second");
  EXPECT_EQ(call_error("rename_tag", {{"tagId", a}, {"name", " second "}}), "已存在同名标签「second」");
  EXPECT_EQ(call("rename_tag", {{"tagId", a}, {"name", "First"}})["name"], "First");
  const auto row = last_log();
  EXPECT_EQ(row.entity + "|" + row.entity_id + "|" + row.op + "|" + row.payload,
            "tag|" + a + "|rename|{\"from\":\"first\",\"to\":\"First\"}");
  exec("UPDATE tag SET color = NULL");
  EXPECT_TRUE(call("rename_tag", {{"tagId", a}, {"name", "again"}})["color"].is_null());
}

// A smart folder names tags in its rules; renaming one of them keeps the folder's assets in it.
TEST_F(TagsTest, RenameRewritesTheSmartFolderRulesThatNameIt) {
  const int64_t lib = call("add_library", {{"path", (tmp_.path() / "lib").string()}})["id"];
  add_asset("a1", lib);
  add_asset("a2", lib);
  const auto beach = new_tag("beach");
  tag({"a1", "a2"}, beach);
  const std::string rules =
      R"({"match":"any","rules":[{"field":"tag","op":"has_all","value":["beach","sun"]},)"
      R"({"match":"all","rules":[{"value":"beach","op":"eq","field":"tag"},{"field":"name","op":"contains","value":"beach"}]}],)"
      R"("sort":{"field":"name","dir":"asc"}})";
  const std::string other = R"({"rules":[{"field":"tag","op":"eq","value":"beachy"}]})";
  call("save_smart_folder", {{"name", "Holiday"}, {"rulesJson", rules}});
  call("save_smart_folder", {{"name", "Other"}, {"rulesJson", other}});
  exec(
      "INSERT INTO smart_folder(id, name, icon, rules_json, enabled, created_at, updated_at) "
      "VALUES('b', 'Broken', 'x', '{\"rules\":[{\"field\":\"tag\",\"value\":\"beach\"}', 1, 0, 0)");
  exec("UPDATE smart_folder SET updated_at = 5");

  call("rename_tag", {{"tagId", beach}, {"name", "seaside"}});
  std::map<std::string, std::string> stored;
  for (const auto& f : call("list_smart_folders")) stored[f["name"]] = f["rules_json"];
  // Only tag values change; the order of each object's members stays as saved.
  EXPECT_EQ(
      stored["Holiday"],
      R"({"match":"any","rules":[{"field":"tag","op":"has_all","value":["seaside","sun"]},)"
      R"({"match":"all","rules":[{"value":"seaside","op":"eq","field":"tag"},{"field":"name","op":"contains","value":"beach"}]}],)"
      R"("sort":{"field":"name","dir":"asc"}})");
  EXPECT_EQ(stored["Other"], other);
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_folder WHERE updated_at <> 5"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_folder WHERE id = 'b' AND updated_at = 5"), 1);
  // The rewritten rule finds the tagged assets under the tag's new name.
  const json rule = json::parse(stored["Holiday"])["rules"][1]["rules"][0];
  EXPECT_EQ(call("query_assets", {{"libraryId", lib}, {"rules", {{"rules", {rule}}}}}).size(), 2u);
  EXPECT_EQ(last_log().op, "rename");
}

TEST_F(TagsTest, DeleteRemovesTheTagAndItsLinksTogether) {
  for (const char* id : {"a1", "a2", "a3"}) add_asset(id, 1);
  const auto doomed = new_tag("doomed");
  const auto kept = new_tag("kept");
  tag({"a1", "a2", "a3"}, doomed);
  tag({"a1"}, kept);
  EXPECT_EQ(call("delete_tag", {{"tagId", doomed}}), json(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag"), 1);
  auto row = last_log();
  EXPECT_EQ(row.entity + "|" + row.entity_id + "|" + row.op + "|" + row.payload,
            "tag|" + doomed + "|remove|{\"affected\":3,\"name\":\"doomed\"}");

  EXPECT_EQ(call("delete_tag", {{"tagId", "no-such-tag"}}), json(nullptr));
  EXPECT_EQ(last_log().payload, "{\"affected\":0,\"name\":null}");

  // When the tag row cannot go, its links stay too.
  exec("CREATE TRIGGER keep_tags BEFORE DELETE ON tag BEGIN SELECT RAISE(ABORT, 'tag is locked'); END");
  const size_t logs = log_count();
  EXPECT_EQ(call_error("delete_tag", {{"tagId", kept}}), "tag is locked");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag"), 1);
  EXPECT_EQ(log_count(), logs);
  // The connection is out of the failed transaction: later writes work.
  exec("DROP TRIGGER keep_tags");
  EXPECT_EQ(call("delete_tag", {{"tagId", kept}}), json(nullptr));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag"), 0);
}

TEST_F(TagsTest, SetAssetTagsOverManyAssets) {
  const auto t = new_tag("t");
  // Neither the assets nor the tag are checked to exist.
  tag({"x1", "x2", "x3", "x1"}, t);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag"), 3);
  exec("UPDATE asset_tag SET added_at = 5 WHERE asset_id = 'x1'");
  tag({"x1", "x4"}, t);
  EXPECT_EQ(count("SELECT added_at FROM asset_tag WHERE asset_id = 'x1'"), 5);  // the first link is kept
  auto row = last_log();
  EXPECT_EQ(row.entity + "|" + row.entity_id + "|" + row.op + "|" + row.payload,
            "asset_tag|" + t + "|add|{\"asset_ids\":[\"x1\",\"x4\"]}");

  tag({"x2", "x4", "nothing"}, t, false);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag"), 2);
  EXPECT_EQ(last_log().op, "remove");
  EXPECT_EQ(last_log().payload, "{\"asset_ids\":[\"x2\",\"x4\",\"nothing\"]}");
  tag({}, t, false);
  EXPECT_EQ(last_log().payload, "{\"asset_ids\":[]}");

  // A failure on one asset leaves every asset of the call untouched, and logs nothing.
  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON asset_tag WHEN NEW.asset_id = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const size_t logs = log_count();
  EXPECT_EQ(call_error("set_asset_tags", {{"assetIds", {"y1", "y2", "bad", "y3"}}, {"tagId", t}, {"add", true}}),
            "refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag WHERE asset_id LIKE 'y%'"), 0);
  EXPECT_EQ(log_count(), logs);
  tag({"y1"}, t);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag WHERE asset_id = 'y1'"), 1);
}

TEST_F(TagsTest, SetFavoriteAllOrNothing) {
  for (const char* id : {"a1", "a2", "a3"}) add_asset(id, 1);
  call("set_favorite", {{"assetIds", {"a1", "a3", "unknown"}}, {"favorite", true}});
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE favorite = 1"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE favorite = 1 AND id IN ('a1', 'a3')"), 2);
  auto row = last_log();
  EXPECT_EQ(row.entity + "|" + row.entity_id + "|" + row.op + "|" + row.payload,
            "asset||favorite|{\"asset_ids\":[\"a1\",\"a3\",\"unknown\"],\"favorite\":true}");
  call("set_favorite", {{"assetIds", {"a2"}}, {"favorite", false}});
  EXPECT_EQ(last_log().payload, "{\"asset_ids\":[\"a2\"],\"favorite\":false}");

  exec(
      "CREATE TRIGGER refuse BEFORE UPDATE ON asset WHEN NEW.id = 'a3' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(call_error("set_favorite", {{"assetIds", {"a1", "a3"}}, {"favorite", false}}), "refused");
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE favorite = 1"), 2);
  EXPECT_EQ(call_error("set_favorite", {{"assetIds", {"a1", 3}}, {"favorite", false}}),
            "invalid args `assetIds` for command `set_favorite`: invalid type: integer `3`, expected a string");
}

TEST(TagHelpers, TrimAndUuid) {
  EXPECT_EQ(trim_white_space("\u2003\t x y \u3000\u0085"), "x y");
  EXPECT_EQ(trim_white_space("\u200b x"), "\u200b x");  // zero-width space is not white space
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");        // broken UTF-8 is kept, not read past
  EXPECT_EQ(trim_white_space("\xe3\x80"), "\xe3\x80");
  EXPECT_NE(new_uuid_v4(), new_uuid_v4());
}

// ---------------------------------------------------------------- smart folders

TEST_F(TagsTest, SmartFolderChecksInTheirOrder) {
  struct Case {
    json args;
    std::string error;
  };
  const json created = call("save_smart_folder", {{"name", "  Fotos  "}, {"rulesJson", "{}"}});
  const std::vector<Case> cases = {
      {{{"name", " "}, {"rulesJson", "{"}}, "智能文件夹名称不能为空"},
      {{{"name", "x"}, {"rulesJson", "{"}}, "规则格式无效"},
      {{{"name", "x"}, {"rulesJson", ""}}, "规则格式无效"},
      {{{"name", "x"}, {"rulesJson", "{} {}"}}, "规则格式无效"},
      {{{"name", "Fotos"}, {"rulesJson", "{"}}, "规则格式无效"},
      {{{"name", "\tFotos"}, {"rulesJson", "[]"}}, "已存在同名智能文件夹「Fotos」"},
      {{{"id", "other"}, {"name", "Fotos"}, {"rulesJson", "[]"}}, "已存在同名智能文件夹「Fotos」"},
  };
  const size_t logs = log_count();
  for (const auto& c : cases) EXPECT_EQ(call_error("save_smart_folder", c.args), c.error) << c.args.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM smart_folder"), 1);
  EXPECT_EQ(log_count(), logs);

  EXPECT_EQ(created["name"], "Fotos");
  EXPECT_EQ(call("save_smart_folder", {{"name", "fotos"}, {"rulesJson", " 42 "}})["rules_json"], " 42 ");
  EXPECT_EQ(call("save_smart_folder", {{"name", "n"}, {"rulesJson", "null"}})["rules_json"], "null");
  // A folder keeps its own name.
  EXPECT_EQ(call("save_smart_folder", {{"id", created["id"]}, {"name", "Fotos"}, {"rulesJson", "[1]"}})["rules_json"],
            "[1]");
}

TEST_F(TagsTest, SmartFolderCreateAndUpdate) {
  const json f = call("save_smart_folder", {{"name", "Recent"}, {"rulesJson", "{\"match\":\"all\"}"}});
  EXPECT_TRUE(std::regex_match(f["id"].get<std::string>(), std::regex("sf_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f-]{21}")));
  EXPECT_EQ(f["icon"], "🧠");
  EXPECT_EQ(f["enabled"], true);
  EXPECT_EQ(f["created_at"], f["updated_at"]);
  auto row = last_log();
  EXPECT_EQ(row.entity + "|" + row.entity_id + "|" + row.op + "|" + row.payload,
            "smart_folder|" + f["id"].get<std::string>() + "|set|{\"enabled\":null,\"name\":\"Recent\"}");

  // Field order of the record as sent to the page.
  const auto record = ordered_json::parse(with_db([&](Db& db) { return to_json_text(get_smart_folder(db, f["id"])); }));
  std::vector<std::string> keys;
  for (const auto& [k, v] : record.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "icon", "rules_json", "enabled", "created_at", "updated_at"}));

  // Switched off, then saved without `enabled`: it stays off; icon and created_at stay.
  const json off = call("set_smart_folder_enabled", {{"id", f["id"]}, {"enabled", false}});
  EXPECT_EQ(off["enabled"], false);
  EXPECT_EQ(last_log().op, "disable");
  EXPECT_EQ(last_log().payload, "{}");
  exec("UPDATE smart_folder SET icon = 'kept', created_at = 7");
  const json saved = call("save_smart_folder", {{"id", f["id"]}, {"name", "Renamed"}, {"rulesJson", "[]"}});
  EXPECT_EQ(saved["enabled"], false);
  EXPECT_EQ(saved["icon"], "kept");
  EXPECT_EQ(saved["created_at"], 7);
  EXPECT_EQ(last_log().payload, "{\"enabled\":null,\"name\":\"Renamed\"}");
  EXPECT_EQ(call("save_smart_folder",
                 {{"id", f["id"]}, {"name", "Renamed"}, {"rulesJson", "[]"}, {"enabled", true}})["enabled"],
            true);
  EXPECT_EQ(last_log().payload, "{\"enabled\":true,\"name\":\"Renamed\"}");
  EXPECT_EQ(call("set_smart_folder_enabled", {{"id", f["id"]}, {"enabled", true}})["enabled"], true);
  EXPECT_EQ(last_log().op, "enable");

  // A given id without a row is created under that id.
  const json abc = call("save_smart_folder", {{"id", "abc"}, {"name", "ABC"}, {"rulesJson", "{}"}, {"enabled", false}});
  EXPECT_EQ(abc["id"], "abc");
  EXPECT_EQ(abc["enabled"], false);
  EXPECT_EQ(abc["icon"], "🧠");
}

TEST_F(TagsTest, SmartFolderListSwitchAndDelete) {
  EXPECT_EQ(call("list_smart_folders"), json::array());
  call("save_smart_folder", {{"id", "b"}, {"name", "B"}, {"rulesJson", "{}"}});
  call("save_smart_folder", {{"id", "a"}, {"name", "A"}, {"rulesJson", "{}"}});
  exec("UPDATE smart_folder SET created_at = 2 WHERE id = 'b'");
  exec("UPDATE smart_folder SET created_at = 1 WHERE id = 'a'");
  exec(
      "INSERT INTO smart_folder(id, name, icon, rules_json, enabled, created_at, updated_at) "
      "VALUES('broken', 'Broken', NULL, '{}', 'yes', 0, 0)");
  exec("UPDATE smart_folder SET enabled = 5 WHERE id = 'b'");
  const json list = call("list_smart_folders");
  ASSERT_EQ(list.size(), 2u);  // the unreadable row is left out
  EXPECT_EQ(list[0]["id"], "a");
  EXPECT_EQ(list[1]["id"], "b");
  EXPECT_EQ(list[1]["enabled"], true);
  EXPECT_EQ(call_error("save_smart_folder", {{"id", "broken"}, {"name", "Broken"}, {"rulesJson", "{}"}}),
            "Invalid column type Text at index: 0, name: enabled");

  const size_t logs = log_count();
  EXPECT_EQ(call_error("set_smart_folder_enabled", {{"id", "zzz"}, {"enabled", true}}), "智能文件夹不存在");
  EXPECT_EQ(log_count(), logs);

  EXPECT_EQ(call("delete_smart_folder", {{"id", "a"}}), json(nullptr));
  auto row = last_log();
  EXPECT_EQ(row.entity + "|" + row.entity_id + "|" + row.op + "|" + row.payload,
            "smart_folder|a|remove|{\"name\":\"A\"}");
  EXPECT_EQ(call("delete_smart_folder", {{"id", "a"}}), json(nullptr));
  EXPECT_EQ(last_log().payload, "{\"name\":null}");
  EXPECT_EQ(call("list_smart_folders").size(), 1u);
}

// ---------------------------------------------------------------- canvas state

TEST_F(TagsTest, CanvasUpsertsKeepTheOtherField) {
  call("save_canvas_positions", {{"libraryId", 1}, {"updates", {{{"node_key", "dir:a"}, {"x", 1.5}, {"y", -2}}}}});
  EXPECT_EQ(call("get_canvas_state", {{"libraryId", 1}}),
            json::parse(R"([{"node_key":"dir:a","x":1.5,"y":-2.0,"collapsed":false}])"));
  call("set_canvas_collapsed", {{"libraryId", 1}, {"nodeKey", "dir:a"}, {"collapsed", true}});
  call("set_canvas_collapsed", {{"libraryId", 1}, {"nodeKey", "dir:A"}, {"collapsed", true}});
  call("save_canvas_positions", {{"libraryId", 1}, {"updates", {{{"node_key", "dir:a"}, {"x", 3}, {"y", 4}}}}});
  call("save_canvas_positions", {{"libraryId", 2}, {"updates", {{{"node_key", "root"}, {"x", 9}, {"y", 9}}}}});

  auto state = [&](int64_t lib) {
    std::map<std::string, json> out;
    for (const auto& n : call("get_canvas_state", {{"libraryId", lib}})) out[n["node_key"]] = n;
    return out;
  };
  auto lib1 = state(1);
  ASSERT_EQ(lib1.size(), 2u);  // keys differ in letter case: two rows
  EXPECT_EQ(lib1["dir:a"], (json{{"node_key", "dir:a"}, {"x", 3.0}, {"y", 4.0}, {"collapsed", true}}));
  EXPECT_TRUE(lib1["dir:A"]["x"].is_null());
  EXPECT_TRUE(lib1["dir:A"]["y"].is_null());

  const size_t logs = log_count();
  call("clear_canvas_positions", {{"libraryId", 1}});
  lib1 = state(1);
  EXPECT_EQ(lib1["dir:a"], (json{{"node_key", "dir:a"}, {"x", nullptr}, {"y", nullptr}, {"collapsed", true}}));
  EXPECT_EQ(state(2)["root"]["x"], 9.0);
  call("set_canvas_collapsed", {{"libraryId", 1}, {"nodeKey", "dir:a"}, {"collapsed", false}});
  EXPECT_EQ(log_count(), logs);  // neither collapsing nor clearing is logged
}

TEST_F(TagsTest, CanvasSaveIsOneTransactionAndLogsItsCount) {
  call("save_canvas_positions",
       {{"libraryId", 7}, {"updates", json::parse(R"([["k", 1, 2], {"node_key": "k", "x": 5, "y": 6, "w": 1}])")}});
  EXPECT_EQ(call("get_canvas_state", {{"libraryId", 7}}),
            json::parse(R"([{"node_key":"k","x":5.0,"y":6.0,"collapsed":false}])"));
  auto row = last_log();
  EXPECT_EQ(row.entity + "|" + row.entity_id + "|" + row.op + "|" + row.payload, "canvas|7|move|{\"count\":2}");
  call("save_canvas_positions", {{"libraryId", -3}, {"updates", json::array()}});
  EXPECT_EQ(last_log().entity_id, "-3");
  EXPECT_EQ(last_log().payload, "{\"count\":0}");

  exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON canvas_state WHEN NEW.node_key = 'bad' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  const size_t logs = log_count();
  EXPECT_EQ(call_error("save_canvas_positions",
                       {{"libraryId", 7}, {"updates", json::parse(R"([["k", 0, 0], ["new", 1, 1], ["bad", 2, 2]])")}}),
            "refused");
  EXPECT_EQ(call("get_canvas_state", {{"libraryId", 7}})[0]["x"], 5.0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_state"), 1);
  EXPECT_EQ(log_count(), logs);
}

TEST_F(TagsTest, CanvasNonFiniteAndUnreadableRows) {
  exec(
      "INSERT INTO canvas_state(library_id, node_key, x, y, collapsed, updated_at) VALUES"
      "(1, 'inf', 1e999, 2, 0, 0), (1, 'int', 3, 4, 2, 0), (1, 'text', 'a', 1, 0, 0), (1, 'flag', 1, 1, 'x', 0)");
  EXPECT_EQ(call("get_canvas_state", {{"libraryId", 1}}),
            json::parse(R"([{"node_key":"inf","x":null,"y":2.0,"collapsed":false},
                            {"node_key":"int","x":3.0,"y":4.0,"collapsed":true}])"));
}

TEST_F(TagsTest, NodePosUpdateDecoding) {
  struct Case {
    std::string updates;  // raw JSON text of the `updates` member
    std::string error;    // decoder message; empty when accepted
  };
  const std::vector<Case> cases = {
      {R"([{"node_key":"a","x":1}])", "missing field `y`"},
      {R"([{"x":1,"y":2}])", "missing field `node_key`"},
      {R"([{"node_key":"a","x":1,"y":2,"x":3}])", "duplicate field `x`"},
      {R"([{"node_key":"a","x":1,"y":2,"\u0078":3}])", "duplicate field `x`"},
      {R"([{"node_key":"a","node_key":"b","x":1,"y":2}])", "duplicate field `node_key`"},
      {R"([["ok",1,2],{"node_key":"a","x":1,"y":2,"y":3}])", "duplicate field `y`"},
      {R"([{"node_key":"a","x":"1","y":2}])", "invalid type: string \"1\", expected f64"},
      {R"([{"node_key":3,"x":1,"y":2}])", "invalid type: integer `3`, expected a string"},
      {R"([{"node_key":"a","x":null,"y":2}])", "invalid type: null, expected f64"},
      {R"([["a",1]])", "invalid length 2, expected struct NodePosUpdate with 3 elements"},
      {R"([[]])", "invalid length 0, expected struct NodePosUpdate with 3 elements"},
      {R"([["a",1,2,3]])", "invalid length 4, expected fewer elements in array"},
      {R"([[1,2,3]])", "invalid type: integer `1`, expected a string"},
      {R"(["a"])", "invalid type: string \"a\", expected struct NodePosUpdate"},
      {R"({"node_key":"a","x":1,"y":2})", "invalid type: map, expected a sequence"},
      {R"(null)", "invalid type: null, expected a sequence"},
      // Accepted: extra fields (also given twice, or holding objects), both forms, any number.
      {R"([{"node_key":"a","x":1,"y":2,"w":1,"w":2,"x2":{"x":1,"x":2}}])", ""},
      {R"([["a",-1.5e3,18446744073709551615]])", ""},
  };
  for (const auto& c : cases) {
    const std::string raw = R"({"libraryId":1,"updates":)" + c.updates + "}";
    const auto r = invoke(*state_, "save_canvas_positions", raw);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok) << c.updates << ": " << r.body;
    } else {
      EXPECT_EQ(r.body, "invalid args `updates` for command `save_canvas_positions`: " + c.error) << c.updates;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_state"), 1);
  EXPECT_EQ(log_count(), 2u);  // only the accepted calls ran

  // A later "updates" member replaces an earlier one, duplicates included.
  EXPECT_TRUE(invoke(*state_, "save_canvas_positions",
                     R"({"libraryId":1,"updates":[{"node_key":"a","x":1,"x":2,"y":3}],"updates":[["b",1,1]]})")
                  .ok);
  EXPECT_EQ(call_error("save_canvas_positions", {{"libraryId", 1}}),
            "invalid args `updates` for command `save_canvas_positions`: command save_canvas_positions missing "
            "required key updates");
}

}  // namespace
}  // namespace corvel::test
