#include "query.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvel::test {
namespace {

// One asset row to insert, built fluently: Row("a").kind("video").size(9).
struct Row {
  explicit Row(std::string asset_id) : id(std::move(asset_id)) {}
  Row& lib(int64_t v) { return library_id = v, *this; }
  Row& path(std::string v) { return rel_path = std::move(v), *this; }
  Row& of_kind(std::string v) { return kind = std::move(v), *this; }
  Row& with_ext(std::string v) { return ext = std::move(v), *this; }
  Row& sized(int64_t v) { return size = v, *this; }
  Row& modified(int64_t v) { return mtime = v, *this; }
  Row& added(int64_t v) { return created_at = v, *this; }
  Row& fav(bool v = true) { return favorite = v, *this; }
  Row& gone(bool v = true) { return missing = v, *this; }
  Row& dims(int64_t w, int64_t h) { return width = w, height = h, *this; }
  Row& family(std::string v) { return color_family = std::move(v), *this; }

  std::string id;
  int64_t library_id = 1;
  std::string rel_path;
  std::string kind = "image";
  std::string ext = "png";
  int64_t size = 100;
  int64_t mtime = 1000;
  int64_t created_at = 1000;
  bool favorite = false;
  bool missing = false;
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> color_family;
};

class QueryTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    with_db([](Db& db) {
      db.exec(
          "INSERT INTO library(id, path, name, added_at) VALUES(1, '/l1', 'l1', 1);"
          "INSERT INTO library(id, path, name, added_at) VALUES(2, '/l2', 'l2', 1);");
      return 0;
    });
  }

  // The file name is the last segment of rel_path (the id when rel_path is empty).
  void add(const Row& r) {
    with_db([&](Db& db) {
      const std::string rel = r.rel_path.empty() ? r.id + "." + r.ext : r.rel_path;
      const std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
      Stmt s = db.prepare(
          "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, width, height, "
          "favorite, missing, created_at, color_family) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 5, ?9, ?10, ?11, ?12, "
          "?13, ?14)");
      s.bind(1, r.id).bind(2, r.library_id).bind(3, rel).bind(4, name).bind(5, r.ext).bind(6, r.kind);
      s.bind(7, r.size).bind(8, r.mtime).bind(9, r.width).bind(10, r.height).bind(11, r.favorite ? 1 : 0);
      s.bind(12, r.missing ? 1 : 0).bind(13, r.created_at).bind(14, r.color_family);
      s.run();
      return 0;
    });
  }

  void add_tag(const std::string& id, const std::string& name, std::optional<std::string> color = std::nullopt) {
    with_db([&](Db& db) {
      Stmt s = db.prepare("INSERT INTO tag(id, name, color, created_at) VALUES(?1, ?2, ?3, 1)");
      s.bind(1, id).bind(2, name).bind(3, color);
      s.run();
      return 0;
    });
  }

  void link(const std::string& asset_id, const std::string& tag_id) {
    with_db([&](Db& db) {
      Stmt s = db.prepare("INSERT INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, ?2, 1)");
      s.bind(1, asset_id).bind(2, tag_id);
      s.run();
      return 0;
    });
  }

  void sql(const std::string& text) {
    with_db([&](Db& db) {
      db.exec(text);
      return 0;
    });
  }

  // Ids of a JSON list of assets, in order.
  static std::vector<std::string> ids(const json& assets) {
    std::vector<std::string> out;
    for (const auto& a : assets) out.push_back(a["id"].get<std::string>());
    return out;
  }
};

using Ids = std::vector<std::string>;

// ---------------------------------------------------------------- asset rows

TEST_F(QueryTest, GetAssetMapsNullsFlagsAndEmptyTags) {
  add(Row("a1").path("sub/one.png"));
  sql("UPDATE asset SET favorite = 2, missing = 1 WHERE id = 'a1'");
  const json a = call("get_asset", {{"assetId", "a1"}});
  EXPECT_EQ(a["rel_path"], "sub/one.png");
  EXPECT_EQ(a["name"], "one.png");
  EXPECT_EQ(a["favorite"], true);
  EXPECT_EQ(a["missing"], true);
  for (const char* k : {"width", "height", "duration_ms", "color", "color_family"}) {
    ASSERT_TRUE(a.contains(k)) << k;
    EXPECT_TRUE(a[k].is_null()) << k;
  }
  EXPECT_EQ(a["tags"], json::array());
}

TEST_F(QueryTest, GetAssetAttachesItsOwnLibrarysTagsByName) {
  add(Row("a2").lib(2));
  add(Row("other").lib(2));
  add_tag("t1", "beta", "#ff0000");
  add_tag("t2", "Alpha");
  add_tag("t3", "gamma");
  link("a2", "t1");
  link("a2", "t2");
  link("other", "t3");
  sql("UPDATE asset SET missing = 1 WHERE id = 'a2'");
  const json a = call("get_asset", {{"assetId", "a2"}});
  ASSERT_EQ(a["tags"].size(), 2u);
  EXPECT_EQ(a["tags"][0], json::parse(R"({"id":"t2","name":"Alpha","color":null,"count":0})"));
  EXPECT_EQ(a["tags"][1], json::parse(R"({"id":"t1","name":"beta","color":"#ff0000","count":0})"));
}

TEST_F(QueryTest, GetAssetErrors) {
  EXPECT_EQ(call_error("get_asset", {{"assetId", "nope"}}), "Query returned no rows");
  EXPECT_EQ(call_error("get_asset", json::object()),
            "invalid args `assetId` for command `get_asset`: command get_asset missing required key assetId");
}

// A damaged row fails get_asset with the first bad column and is skipped by list queries.
TEST_F(QueryTest, DamagedRowsFailAloneAndAreSkippedInLists) {
  struct Case {
    const char* update;
    const char* error;
  };
  const Case cases[] = {
      {"width = 2.5", "Invalid column type Real at index: 9, name: width"},
      {"size = 'big'", "Invalid column type Text at index: 6, name: size"},
      {"kind = x'01'", "Invalid column type Blob at index: 5, name: kind"},
      {"color = x'00'", "Invalid column type Blob at index: 15, name: color"},
      {"name = CAST(x'ff' AS TEXT)", "Invalid UTF-8 text at index: 3, name: name"},
      // The first unreadable column decides.
      {"height = 1.5, name = x'00'", "Invalid column type Blob at index: 3, name: name"},
  };
  add(Row("good1").modified(3));
  add(Row("good2").modified(1));
  add(Row("bad").modified(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    sql("DELETE FROM asset WHERE id = 'bad'");
    add(Row("bad").modified(2));
    sql(std::string("UPDATE asset SET ") + c.update + " WHERE id = 'bad'");
    EXPECT_EQ(call_error("get_asset", {{"assetId", "bad"}}), c.error);
    const auto listed = with_db([](Db& db) {
      Stmt s = db.prepare(std::string("SELECT ") + ASSET_COLUMNS + " FROM asset a ORDER BY a.mtime DESC");
      return collect_assets(s);
    });
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].id, "good1");
    EXPECT_EQ(listed[1].id, "good2");
  }
}

TEST_F(QueryTest, LoadAssetTagsFillsOnlyListedAssets) {
  add(Row("x"));
  add(Row("y"));
  add(Row("z").gone());
  add_tag("t1", "one");
  add_tag("t2", "two");
  link("x", "t1");
  link("z", "t2");
  link("ghost", "t2");  // a link whose asset row is gone
  std::vector<AssetRecord> list(2);
  list[0].id = "y";
  list[1].id = "x";
  with_db([&](Db& db) {
    load_asset_tags(db, 1, list);
    return 0;
  });
  EXPECT_TRUE(list[0].tags.empty());
  ASSERT_EQ(list[1].tags.size(), 1u);
  EXPECT_EQ(list[1].tags[0].name, "one");
}

TEST(QueryHelpers, PlaceholdersAndLikeEscape) {
  EXPECT_EQ(sql_placeholders(0), "");
  EXPECT_EQ(sql_placeholders(1), "?");
  EXPECT_EQ(sql_placeholders(3), "?, ?, ?");
  EXPECT_EQ(like_escape("50%_off\\x"), "50\\%\\_off\\\\x");
  EXPECT_EQ(like_escape("plain"), "plain");
}

}  // namespace
}  // namespace corvel::test
