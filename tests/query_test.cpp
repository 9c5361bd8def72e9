/*
 * Checks how assets are read back: tag loading, rule groups compiled to SQL, sort orders, and the
 * get_asset, query_assets and search_assets commands. The fixtures build on one another: QueryTest
 * gives two empty libraries and insert helpers, RuleTest a small fixed catalogue with tags,
 * SearchTest short calls for the search command. Tests put rows straight into the database, then
 * ask through a command or a query function and compare ids, JSON or exact bytes. The large tests
 * fill thousands of rows with one recursive SELECT and compare two ways of reading them. Tests
 * that change the worker limit put it back to 0 before they end.
 */
#include "query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "commands.hpp"
#include "platform/parallel.hpp"
#include "records.hpp"
#include "registry.hpp"
#include "test_support.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace corvel::test {
namespace {

// One asset row to insert, built fluently: Row("a").kind("video").size(9).
struct Row {
  explicit Row(std::string asset_id) : id(std::move(asset_id)) {}
  // The setters assign, then use the comma operator to return the row itself, so calls chain on a
  // temporary. That temporary lives until the end of the full expression, long enough for
  // add(Row("x").lib(2)).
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
  // These defaults make Row("x") a present image in library 1. Rows left at the defaults tie on
  // mtime, size and created_at, so a test that checks order must set the sort key itself.
  int64_t library_id = 1;
  std::string rel_path;
  std::string kind = "image";
  std::string ext = "png";
  int64_t size = 100;
  int64_t mtime = 1000;
  int64_t created_at = 1000;
  bool favorite = false;
  bool missing = false;
  // Left unset, these three are bound as SQL NULL, which the commands answer as JSON null and
  // which numeric rules do not match.
  std::optional<int64_t> width;
  std::optional<int64_t> height;
  std::optional<std::string> color_family;
};

class QueryTest : public AppFixture {
 protected:
  // The base fixture goes first, since the libraries are inserted through its with_db. Both
  // libraries must exist before a test adds assets, as rows refer to them by the ids 1 and 2.
  void SetUp() override {
    AppFixture::SetUp();
    with_db([](Db& db) {
      db.exec(
          "INSERT INTO library(id, path, name, added_at) VALUES(1, '/l1', 'l1', 1);"
          "INSERT INTO library(id, path, name, added_at) VALUES(2, '/l2', 'l2', 1);");
      // with_db hands back whatever the lambda returns. Lambdas that only write return a 0 that
      // nobody reads.
      return 0;
    });
  }

  // The file name is the last segment of rel_path (the id when rel_path is empty).
  void add(const Row& r) {
    with_db([&](Db& db) {
      // An empty path becomes id.ext, so Row("a2") is stored as "a2.png".
      const std::string rel = r.rel_path.empty() ? r.id + "." + r.ext : r.rel_path;
      // For "sub/one.png" rfind gives 3, so the name starts at 4: "one.png". Without a slash the
      // name is the whole path.
      const std::string name = rel.substr(rel.rfind('/') == std::string::npos ? 0 : rel.rfind('/') + 1);
      // ctime is fixed at 5, and the byte-exact answers further down contain that number.
      // duration_ms and color are not in the column list, so they stay NULL until a test updates
      // the row.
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

  // Id and name are separate because rules with the field "tag" match the name while "tag_id" and
  // the search's tagIds match the id. Without a color the column holds NULL.
  void add_tag(const std::string& id, const std::string& name, std::optional<std::string> color = std::nullopt) {
    with_db([&](Db& db) {
      Stmt s = db.prepare("INSERT INTO tag(id, name, color, created_at) VALUES(?1, ?2, ?3, 1)");
      s.bind(1, id).bind(2, name).bind(3, color);
      s.run();
      return 0;
    });
  }

  // Nothing here looks up the asset first, so a test can link an id that has no asset row, as the
  // one for "ghost" does.
  void link(const std::string& asset_id, const std::string& tag_id) {
    with_db([&](Db& db) {
      Stmt s = db.prepare("INSERT INTO asset_tag(asset_id, tag_id, added_at) VALUES(?1, ?2, 1)");
      s.bind(1, asset_id).bind(2, tag_id);
      s.run();
      return 0;
    });
  }

  // A command's whole answer, its search timing (the one part that varies) written as 0.
  std::string answer(const char* name, const json& args = {{"libraryId", 1}}) {
    const auto r = invoke(*state_, name, dump_compact(args));
    // This must be an EXPECT: gtest's ASSERT macros return without a value, so they do not compile
    // in a function that returns a string. After a failure the error text is returned as the
    // answer.
    EXPECT_TRUE(r.ok) << r.body;
    std::string body = r.body;
    // Only the digits between the key and the next comma are replaced: `"elapsed_ms":12,` has a
    // 13-character key and a 2-character value and becomes `"elapsed_ms":0,`. The method relies on
    // another key following each timing. Answers without timings, such as those of query_assets,
    // pass through unchanged.
    for (const std::string key : {"\"elapsed_ms\":", "\"elapsed_us\":"}) {
      const size_t at = body.find(key);
      if (at == std::string::npos) continue;
      const size_t end = body.find(',', at);
      body.replace(at + key.size(), end - at - key.size(), "0");
    }
    return body;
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
  // The value 2 shows that a nonzero flag reads as true, not just 1.
  exec("UPDATE asset SET favorite = 2, missing = 1 WHERE id = 'a1'");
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
  // The asset sits in library 2 and is later marked missing, so get_asset must find its tags
  // without being told a library and without asking for presence. "gamma" is linked to another
  // asset of the same library and must not appear.
  add(Row("a2").lib(2));
  add(Row("other").lib(2));
  add_tag("t1", "beta", "#ff0000");
  add_tag("t2", "Alpha");
  add_tag("t3", "gamma");
  link("a2", "t1");
  link("a2", "t2");
  link("other", "t3");
  exec("UPDATE asset SET missing = 1 WHERE id = 'a2'");
  const json a = call("get_asset", {{"assetId", "a2"}});
  ASSERT_EQ(a["tags"].size(), 2u);
  // The count is 0 although the tag is in use: tags attached to an asset carry no usage count.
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
  // Each case is a SET clause that SQLite accepts despite the column's type, with the error that
  // reading the row must then give. The index in the message is the column's zero-based place in
  // ASSET_COLUMNS, so name is 3 and width is 9.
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
  // The damaged row's mtime of 2 puts it between the good rows, so the listing has to go on past
  // it and cannot pass by merely stopping there.
  add(Row("good1").modified(3));
  add(Row("good2").modified(1));
  add(Row("bad").modified(2));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.update);
    // The row is made anew for each case; otherwise the damage of an earlier case would remain and
    // an earlier column could decide the error.
    exec("DELETE FROM asset WHERE id = 'bad'");
    add(Row("bad").modified(2));
    exec(std::string("UPDATE asset SET ") + c.update + " WHERE id = 'bad'");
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
  // The records carry nothing but an id, and their order differs from the order of insertion, so
  // tags must be matched by id and not by position.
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

// A long list takes another road to its links; it must attach the same tags in the same order.
TEST_F(QueryTest, LoadAssetTagsSameForShortAndLongLists) {
  // Tag ids and names sort differently (t1 is "beta", t2 is "Alpha"), so an answer ordered by id
  // would show.
  add_tag("t1", "beta");
  add_tag("t2", "Alpha");
  add_tag("t3", "gamma");
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5999) "
      "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, favorite, missing, "
      "created_at) SELECT 'a' || i, 1, 'a' || i || '.jpg', 'a' || i || '.jpg', 'jpg', 'image', 1, i, 1, 0, 0, 1 "
      "FROM n");
  // The rows went into an empty table, so asset a0 has rowid 1 and index i has rowid i + 1. Even
  // rowids get gamma, multiples of three beta and multiples of five Alpha; rowid 30 (index 29)
  // gets all three and rowid 1 none.
  exec("INSERT INTO asset_tag(asset_id, tag_id, added_at) SELECT id, 't3', 1 FROM asset WHERE rowid % 2 = 0");
  exec("INSERT INTO asset_tag(asset_id, tag_id, added_at) SELECT id, 't1', 1 FROM asset WHERE rowid % 3 = 0");
  exec("INSERT INTO asset_tag(asset_id, tag_id, added_at) SELECT id, 't2', 1 FROM asset WHERE rowid % 5 = 0");
  // This link shares tag t1 but belongs to library 2, so reading a whole library's links must not
  // be confused by it.
  add(Row("elsewhere").lib(2));
  link("elsewhere", "t1");
  auto names = [](const AssetRecord& a) {
    std::string out;
    for (const auto& t : a.tags) out += t.name + ",";
    return out;
  };
  const auto all = with_db([&](Db& db) {
    Stmt s =
        db.prepare(std::string("SELECT ") + ASSET_COLUMNS + " FROM asset a WHERE a.library_id = 1 ORDER BY a.rowid");
    auto list = collect_assets(s);
    // Assigning an empty Stmt lets go of the finished row query before the same connection is
    // asked for the tag links.
    s = Stmt();
    load_asset_tags(db, 1, list);
    return list;
  });
  ASSERT_EQ(all.size(), 6000u);
  // The samples are the first row without tags, a row with all three, and the last row. The list
  // loaded for one asset serves as the reference for the long list.
  for (const size_t i : {0u, 29u, 5999u}) {
    const auto one = with_db([&](Db& db) { return load_asset(db, all[i].id); });
    EXPECT_EQ(names(all[i]), names(one)) << all[i].id;
  }
  EXPECT_EQ(names(all[29]), "Alpha,beta,gamma,");  // rowid 30: every tag, by name without case
  EXPECT_EQ(names(all[0]), "");
}

// The every-asset answers of search_assets and query_assets, pinned byte for byte: in full for a
// small library, by digest for one long enough to read every tag link at once.
TEST_F(QueryTest, EveryAssetAnswersKeepTheirExactBytes) {
  // "beta" and "Beta" are equal but for case, and the links are made in the order t2, t3, t1. The
  // expected answer still lists t1 before t2, so a tie between names must not fall back to the
  // order of linking.
  add_tag("t1", "beta", std::string("#336699"));
  add_tag("t2", "Beta");
  add_tag("t3", "\xe6\xa0\x87\xe7\xad\xbe \"q\"");
  // Quotes, a backslash and Chinese characters test the JSON writer: the first two must be
  // escaped, while the characters stay as plain UTF-8. s3 is missing and must leave no trace,
  // which makes the total 2.
  add(Row("s1").path("a/\xe7\x8c\xab \"1\"\\.png").sized(7).modified(30).added(2).dims(4, 3).fav().family("red"));
  add(Row("s2").path("b.mp4").of_kind("video").with_ext("mp4").modified(20));
  add(Row("s3").path("c.txt").of_kind("doc").with_ext("txt").modified(20).gone());
  for (const auto& [asset, tag] : {std::pair{"s1", "t2"}, {"s1", "t3"}, {"s1", "t1"}, {"s2", "t1"}}) link(asset, tag);
  const std::string assets =
      R"([{"id":"s1","library_id":1,"rel_path":"a/猫 \"1\"\\.png","name":"猫 \"1\"\\.png","ext":"png","kind":"image",)"
      R"("size":7,"mtime":30,"ctime":5,"width":4,"height":3,"duration_ms":null,"favorite":true,"missing":false,)"
      R"("created_at":2,"tags":[{"id":"t1","name":"beta","color":"#336699","count":0},{"id":"t2","name":"Beta",)"
      R"("color":null,"count":0},{"id":"t3","name":"标签 \"q\"","color":null,"count":0}],"color":null,)"
      R"("color_family":"red"},{"id":"s2","library_id":1,"rel_path":"b.mp4","name":"b.mp4","ext":"mp4",)"
      R"("kind":"video","size":100,"mtime":20,"ctime":5,"width":null,"height":null,"duration_ms":null,)"
      R"("favorite":false,"missing":false,"created_at":1000,"tags":[{"id":"t1","name":"beta","color":"#336699",)"
      R"("count":0}],"color":null,"color_family":null}])";
  EXPECT_EQ(answer("query_assets"), assets);
  EXPECT_EQ(
      answer("search_assets"),
      R"({"assets":)" + assets + R"(,"total":2,"elapsed_ms":0,"elapsed_us":0,"query":"","kinds":[],"tag_ids":[]})");

  // mtime is i * 7919 mod 4001, so rows i and i + 4001 tie and the order of ties is part of the
  // pinned bytes. A CASE without ELSE gives NULL, so nullable columns appear both filled and
  // empty, and every 17th row is missing.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 5999) "
      "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, width, height, duration_ms, "
      "favorite, missing, created_at, color, color_family) SELECT printf('%024x', i * 2654435761), 1, "
      "'d' || (i % 13) || '/\xe5\x9b\xbe ' || i || '.jpg', '\xe5\x9b\xbe ' || i || '.jpg', 'jpg', "
      "CASE i % 3 WHEN 0 THEN 'image' WHEN 1 THEN 'video' ELSE 'doc' END, i * 7, (i * 7919) % 4001, i, "
      "CASE WHEN i % 2 = 0 THEN i END, CASE WHEN i % 2 = 0 THEN i + 1 END, CASE WHEN i % 3 = 1 THEN i * 10 END, "
      "i % 5 = 0, i % 17 = 0, 1000 + i, CASE WHEN i % 4 = 0 THEN '#a0b0c0' END, "
      "CASE WHEN i % 4 = 0 THEN 'gray' END FROM n");
  exec(
      "INSERT INTO asset_tag(asset_id, tag_id, added_at) SELECT id, 't' || (1 + rowid % 3), 1 FROM asset "
      "WHERE rowid % 2 = 0");
  // Rowids divisible by ten are reached by both inserts. For rowid 10 they pick t2 and then t1,
  // but for rowid 90 both pick t1; OR IGNORE drops that repeated pair instead of failing the
  // statement.
  exec(
      "INSERT OR IGNORE INTO asset_tag(asset_id, tag_id, added_at) SELECT id, 't' || (1 + rowid % 7 % 3), 1 "
      "FROM asset WHERE rowid % 5 = 0");
  const std::string all_assets = answer("query_assets");
  const std::string searched = answer("search_assets");
  EXPECT_EQ(all_assets.size(), 1926875u);
  EXPECT_EQ(sha256_hex(all_assets), "e2263ac633f191e45accb6e7e7c1351bbcc7f6a602a4dda4f6e971b00f399ddd");
  // This is 89 bytes more than the plain list. The wrapper around the assets takes exactly that
  // much, with a four-digit total of 5649 (5647 present bulk rows plus s1 and s2) and both timings
  // written as 0.
  EXPECT_EQ(searched.size(), 1926964u);
  EXPECT_EQ(sha256_hex(searched), "d574ef8785e3b351c8d90b64e9f904c20427a4b576bca03ccf7e6c1ab029924b");
}

// A list read ahead while the window's page loads answers the first ask only if it is the list
// asked for and nothing was written since; else the ask reads the catalogue as it now stands. The
// library list, read then too and kept, is read again likewise.
TEST_F(QueryTest, AListReadAheadNeverAnswersForAChangedCatalogue) {
  add(Row("s1").path("a.png").modified(30));
  add(Row("s2").path("b.png").modified(20));
  add(Row("s3").path("c.png").modified(10).lib(2));
  const json all = {{"libraryId", 1}};
  const std::string unchanged = answer("query_assets", all);
  // With nothing written in between, the list read ahead must give the same bytes as an ordinary
  // read.
  prefetch_asset_list(*state_);
  EXPECT_EQ(answer("query_assets", all), unchanged);

  int n = 0;
  // Each case is what happens between the read-ahead and the ask, plus the arguments of the ask.
  // The first three change the catalogue: through the test's exec, through a second connection,
  // and by switching the active library. The last two write nothing but ask for another library or
  // another order.
  const std::vector<std::pair<std::function<void()>, json>> cases = {
      {[&] { exec("UPDATE asset SET favorite = 1 - favorite, missing = 1 - missing WHERE id = 's1'"); }, all},
      {[&] {
         // The second connection opens the same database file, so the change has to be noticed
         // even though another connection wrote it.
         Db other(catalog_db_path().string(), SQLITE_OPEN_READWRITE);
         other.exec("UPDATE asset SET name = 'z' || name, missing = 1 - missing WHERE id = 's2'");
       },
       all},
      {[&] {
         exec(
             "INSERT INTO meta(key, value) VALUES('active_library_id', '2') ON CONFLICT(key) DO UPDATE SET value = "
             "excluded.value");
       },
       all},
      {[] {}, {{"libraryId", 2}}},
      {[] {}, {{"libraryId", 1}, {"rules", {{"sort", {{"field", "name"}, {"dir", "asc"}}}}}}},
  };
  for (const auto& [between, args] : cases) {
    prefetch_asset_list(*state_);
    between();
    const std::string got = answer("query_assets", args);
    // The second ask has no unused read-ahead left, so it serves as the reference for the first.
    EXPECT_EQ(got, answer("query_assets", args)) << "case " << n;
    EXPECT_EQ(answer("list_libraries", json::object()),
              with_db([](Db& db) { return json_library_list(list_library_rows(db)); }))
        << "case " << n++;
  }
}

// Lists are sorted after reading; every sort key, either way, must give the order SQLite's own
// ORDER BY gives over the same rows, ties included (in the order the rows were read).
TEST_F(QueryTest, EverySortKeyOrdersAsTheCatalogueWould) {
  // The names probe SQLite's NOCASE, which folds ASCII letters only: "b" and "B" tie, but "é" and
  // "É" differ. It folds to lower case, so "_x" comes before "a.png"; folding to upper case would
  // put it after "Z.png".
  const char* const names[] = {"b.png", "B.png", "a.png", "\xc3\xa9.png", "\xc3\x89.png", "_x.png", "Z.png"};
  // With 35 rows, each pairing of the 5 folders and 7 names occurs once, so rel_path is unique.
  // The other keys repeat, which leaves ties to be broken by the order of reading.
  for (int i = 0; i < 35; ++i) {
    add(Row("r" + std::to_string(i))
            .path(std::to_string(i % 5) + "/" + names[i % 7])
            .of_kind(i % 3 == 0 ? "video" : "image")
            .with_ext(i % 4 == 0 ? "PNG" : "png")
            .sized(i % 6)
            .modified(i % 7)
            .added(i % 4));
  }
  for (const char* field : {"mtime", "name", "size", "kind", "ext", "rel_path", "date_added", "created_at"}) {
    for (const char* dir : {"asc", "desc"}) {
      SCOPED_TRACE(std::string(field) + " " + dir);
      const json sort = {{"field", field}, {"dir", dir}};
      // The reference uses the clause from sort_clause but lets SQLite sort, so it checks the
      // sorting done after reading and not the choice of clause.
      const std::string sql =
          "SELECT id FROM asset a WHERE a.library_id = 1 AND a.missing = 0 ORDER BY " + sort_clause({{"sort", sort}});
      const auto expected = with_db([&](Db& db) {
        std::vector<std::string> out;
        Stmt s = db.prepare(sql);
        while (s.step()) out.push_back(s.get_text(0));
        return out;
      });
      std::vector<std::string> got;
      for (const auto& a : call("query_assets", {{"libraryId", 1}, {"rules", {{"sort", sort}}}}))
        got.push_back(a["id"]);
      EXPECT_EQ(got, expected);
      got.clear();
      // search_assets takes the sort as an argument of its own, while query_assets finds it inside
      // the rules.
      const json searched = call("search_assets", {{"libraryId", 1}, {"sort", sort}});
      for (const auto& a : searched["assets"]) got.push_back(a["id"]);
      EXPECT_EQ(got, expected);
    }
  }
}

// A library spanning many row ids, and its many tag links, are read on several connections at
// once; the answers must be byte for byte those of one statement (one worker), other libraries and
// missing rows interleaved, ties in every sort broken by the order read.
TEST_F(QueryTest, LongLibrariesReadInBandsAnswerAsOneStatement) {
  add_tag("t1", "beta");
  add_tag("t2", "Alpha");
  add_tag("t3", "Beta");
  // Multiplying and taking the remainder by 2^32 scatters the ids: row 1 gets 2654435761 but row 2
  // the smaller 1013904226, so order by id and order by row differ. The comparison i % 7 = 3
  // yields 0 or 1, which puts rows 3, 10, 17 and so on in library 2.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 39999) "
      "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, favorite, missing, "
      "created_at) SELECT printf('%08x', i * 2654435761 % 4294967296), 1 + (i % 7 = 3), 'p' || i, "
      "'n' || (i % 11) || '.jpg', 'jpg', CASE i % 3 WHEN 0 THEN 'image' ELSE 'doc' END, i % 5, i % 97, 1, 0, "
      "i % 13 = 0, i FROM n");
  // Links enough to be read in bands too, the later ids of names equal but for case linked first.
  for (const auto& [tag, every] : {std::pair{"t3", 2}, {"t1", 3}, {"t2", 5}}) {
    exec(std::string("INSERT INTO asset_tag(asset_id, tag_id, added_at) SELECT id, '") + tag + "', 1 FROM asset " +
         "WHERE rowid % " + std::to_string(every) + " = 0");
  }
  const json searches[] = {
      {{"libraryId", 1}},
      {{"libraryId", 1}, {"sort", {{"field", "kind"}, {"dir", "asc"}}}},
      {{"libraryId", 1}, {"sort", {{"field", "name"}, {"dir", "desc"}}}},
  };
  const json queries[] = {
      {{"libraryId", 1}},
      {{"libraryId", 1}, {"rules", {{"sort", {{"field", "size"}, {"dir", "asc"}}}}}},
  };
  // Runs the three searches and then the two queries under one worker limit, so places 0 to 2 hold
  // searches and 3 and 4 queries. The limit outlives the call and is therefore set back to 0
  // before returning.
  auto answers = [&](unsigned workers) {
    platform::set_worker_limit(workers);
    std::vector<std::string> out;
    for (const auto& args : searches) out.push_back(answer("search_assets", args));
    for (const auto& args : queries) out.push_back(answer("query_assets", args));
    platform::set_worker_limit(0);
    return out;
  };
  const auto alone = answers(1);
  EXPECT_EQ(alone.size(), 5u);
  // Two equal answers could both be short, so the plain list is also counted against the table.
  EXPECT_EQ(static_cast<int64_t>(json::parse(alone[3]).size()),
            count("SELECT count(*) FROM asset WHERE library_id = 1 AND missing = 0"));
  EXPECT_EQ(answers(4), alone);
}

// Bands read while another connection commits must still read one state of the catalogue: each
// commit moves one present asset from the first rows to the last, so every answer holds exactly one.
TEST_F(QueryTest, BandsReadOneStateWhileAnotherConnectionCommits) {
  // Row i has mtime i, so a19999 heads the default order and a0 ends it. Only a19999 starts out
  // missing, which leaves 19999 present rows.
  exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 19999) "
      "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, favorite, missing, "
      "created_at) SELECT 'a' || i, 1, 'p' || i, 'n.jpg', 'jpg', 'image', 1, i, 1, 0, i = 19999, 1 FROM n");
  // The writer needs a connection of its own to the same file, so the path is taken from the open
  // database.
  const std::string path = with_db([](Db& db) { return std::string(sqlite3_db_filename(db.handle(), "main")); });
  std::atomic<bool> stop{false};
  std::atomic<int> commits{0};
  std::thread writer([&] {
    auto db = open_db_at(path);
    db->exec("PRAGMA synchronous=OFF");  // commits close together, many of them while bands begin
    while (!stop) {
      // Both flags flip in one transaction, so the count of present rows is 19999 before and
      // after. A reader that mixes two states could see both assets or neither.
      db->exec("BEGIN IMMEDIATE; UPDATE asset SET missing = 1 - missing WHERE id IN ('a0', 'a19999'); COMMIT");
      ++commits;
    }
  });
  platform::set_worker_limit(4);
  for (int i = 0; i < 12 && !HasFailure(); ++i) {
    const json listed = call("query_assets", {{"libraryId", 1}});
    ASSERT_EQ(listed.size(), 19999u);
    // When a0 is present it is the oldest row and comes last; when a19999 is present it is the
    // newest and comes first. One of the two must hold, but not both.
    const bool first = listed.back()["id"] == "a0";
    const bool last = listed.front()["id"] == "a19999";
    EXPECT_NE(first, last) << "after " << commits << " commits";
  }
  platform::set_worker_limit(0);
  // The writer's lambda holds references to stop, commits and path, so it must be told to stop and
  // be joined before those locals go away.
  stop = true;
  writer.join();
  // Without a single commit the loop would have compared an unchanging catalogue and shown
  // nothing.
  EXPECT_GT(commits, 0);
}

// ---------------------------------------------------------------- rules

// Four present assets in library 1 (newest mtime first: p1, j1, v1, d1), plus one missing asset and one
// asset of library 2 that no rule may return.
class RuleTest : public QueryTest {
 protected:
  // Creation dates count back from now, since within_days and older_than compare with the clock: 7
  // days takes in p1 (2 days) and d1 (1 day) but not j1 (10) or v1 (40). The mtimes are a few
  // seconds after the epoch, so "within 1 day" on mtime finds nothing.
  void SetUp() override {
    QueryTest::SetUp();
    const int64_t now = now_ms();
    const int64_t day = 86'400'000;
    add(Row("p1")
            .path("pics/cat 50%_off.png")
            .sized(100)
            .modified(5000)
            .added(now - 2 * day)
            .dims(800, 600)
            .fav()
            .family("red"));
    add(Row("j1")
            .path("pics/dog.jpg")
            .with_ext("jpg")
            .sized(2000)
            .modified(4000)
            .added(now - 10 * day)
            .dims(1920, 1080));
    add(Row("v1")
            .path("Cat clip.mp4")
            .of_kind("video")
            .with_ext("mp4")
            .sized(50000)
            .modified(3000)
            .added(now - 40 * day));
    // This name guards the LIKE escaping: with bare wildcards, "50%_off" would also match "50
    // percent off". No tag is linked to the row, which makes it the one untagged asset.
    add(Row("d1")
            .path("50 percent off.txt")
            .of_kind("doc")
            .with_ext("txt")
            .sized(10)
            .modified(2000)
            .added(now - day)
            .family("blue"));
    // Both rows have the newest mtime and m1 and o1 also get tag A, so if either leaked into an
    // answer it would stand first.
    add(Row("m1").gone().modified(9000));
    add(Row("o1").lib(2).modified(9000));
    add_tag("ta", "A");
    add_tag("tb", "B");
    for (const auto& [asset, tag] :
         {std::pair{"p1", "ta"}, {"j1", "ta"}, {"j1", "tb"}, {"v1", "tb"}, {"m1", "ta"}, {"o1", "ta"}}) {
      link(asset, tag);
    }
  }

  Ids query(const json& rules) { return ids(call("query_assets", {{"libraryId", 1}, {"rules", rules}})); }
  // json::array keeps the single rule a one-element list, as the key "rules" needs.
  Ids one_rule(const json& rule) { return query({{"rules", json::array({rule})}}); }
};

// The order is the default one, newest mtime first. It is also the answer expected when a rule is
// unusable, because such a rule is dropped instead of failing the query.
const Ids kAll{"p1", "j1", "v1", "d1"};

TEST_F(RuleTest, EachFieldAndOperator) {
  const int64_t huge = std::numeric_limits<int64_t>::max();
  // An expected kAll mostly marks a rule that was dropped, and an empty list a rule that was
  // applied and matched nothing.
  struct Case {
    const char* rule;
    Ids expected;
  };
  // Values of ext and color are lowered before comparing, while kind, tag names and name equality
  // keep their case. Negative operators also keep rows whose column is NULL: color_family not_in
  // red returns j1 and v1. Numbers with a fraction are cut, so size gt 99.9 becomes gt 99 and
  // includes p1 at 100; the string "99.9" is not an integer, so its rule is dropped. A favorite or
  // untagged rule without a value means false.
  const Case cases[] = {
      {R"({"field":"kind","op":"eq","value":"image"})", {"p1", "j1"}},
      {R"({"field":"kind","op":"eq","value":"Image"})", {}},
      {R"({"field":"kind","op":"eq","value":["image","video"]})", {"p1", "j1", "v1"}},
      {R"({"field":"kind","op":"in","value":[1,"video",null]})", {"v1"}},
      {R"({"field":"kind","op":"not_in","value":["image"]})", {"v1", "d1"}},
      {R"({"field":"kind","op":"in","value":[]})", kAll},
      {R"({"field":"ext","op":"eq","value":"JPG"})", {"j1"}},
      {R"({"field":"ext","op":"in","value":["PNG","Mp4"]})", {"p1", "v1"}},
      {R"({"field":"ext","op":"not_in","value":"png"})", {"j1", "v1", "d1"}},
      {R"({"field":"color","op":"in","value":"RED"})", {"p1"}},
      {R"({"field":"color_family","op":"not_in","value":["red"]})", {"j1", "v1", "d1"}},
      {R"({"field":"tag","op":"has_any","value":["A"]})", {"p1", "j1"}},
      {R"({"field":"tag","op":"has_all","value":["A","B"]})", {"j1"}},
      {R"({"field":"tag","op":"has_none","value":["A","B"]})", {"d1"}},
      {R"({"field":"tag","op":"not_in","value":"B"})", {"p1", "d1"}},
      {R"({"field":"tag","op":"has_any","value":"a"})", {}},
      {R"({"field":"tag_id","op":"has_any","value":["tb"]})", {"j1", "v1"}},
      {R"({"field":"name","op":"contains","value":"50%_off"})", {"p1"}},
      {R"({"field":"name","op":"contains","value":"CAT"})", {"p1", "v1"}},
      {R"({"field":"name","op":"not_contains","value":"cat"})", {"j1", "d1"}},
      {R"({"field":"name","op":"starts_with","value":"do"})", {"j1"}},
      {R"({"field":"name","op":"starts_with","value":"_og"})", {}},
      {R"({"field":"name","op":"eq","value":"dog.jpg"})", {"j1"}},
      {R"({"field":"name","op":"eq","value":"DOG.JPG"})", {}},
      {R"({"field":"name","op":"contains","value":5})", kAll},
      {R"({"field":"size","op":"gt","value":100})", {"j1", "v1"}},
      {R"({"field":"size","op":"gte","value":100})", {"p1", "j1", "v1"}},
      {R"({"field":"size","op":"lt","value":100})", {"d1"}},
      {R"({"field":"size","op":"lte","value":"+100"})", {"p1", "d1"}},
      {R"({"field":"size","op":"eq","value":"2000"})", {"j1"}},
      {R"({"field":"size","op":"gt","value":99.9})", {"p1", "j1", "v1"}},
      {R"({"field":"size","op":"gt","value":"99.9"})", kAll},
      {R"({"field":"size","op":"gt","value":" 5"})", kAll},
      {R"({"field":"size","op":"gt","value":"-"})", kAll},
      {R"({"field":"size","op":"gt","value":"99999999999999999999"})", kAll},
      {R"({"field":"size","op":"lt","value":1e300})", kAll},
      {R"({"field":"size","op":"gt","value":18446744073709551615})", {}},
      {R"({"field":"size","op":"gt","value":true})", kAll},
      {R"({"field":"size","op":"ne","value":5})", kAll},
      {R"({"field":"size","op":"between","value":[100,2000,1]})", {"p1", "j1"}},
      {R"({"field":"size","op":"between","value":[2000,100]})", {}},
      {R"({"field":"size","op":"between","value":[10]})", kAll},
      {R"({"field":"size","op":"between","value":[10,"x"]})", kAll},
      {R"({"field":"width","op":"gte","value":1000})", {"j1"}},
      {R"({"field":"height","op":"lt","value":700})", {"p1"}},
      {R"({"field":"mtime","op":"lt","value":3000})", {"d1"}},
      {R"({"field":"date_taken","op":"gte","value":4000})", {"p1", "j1"}},
      {R"({"field":"mtime","op":"within_days","value":1})", {}},
      {R"({"field":"date_added","op":"within_days","value":7})", {"p1", "d1"}},
      {R"({"field":"date_added","op":"within_days","value":"7"})", {"p1", "d1"}},
      {R"({"field":"date_added","op":"older_than","value":7})", {"j1", "v1"}},
      {R"({"field":"created_at","op":"older_than","value":30})", {"v1"}},
      {R"({"field":"created_at","op":"older_than","value":"soon"})", kAll},
      {R"({"field":"favorite","op":"any","value":true})", {"p1"}},
      {R"({"field":"favorite","value":1})", kAll},  // no op: not a rule
      {R"({"field":"favorite","op":"eq","value":"true"})", {"j1", "v1", "d1"}},
      {R"({"field":"favorite","op":"eq","value":2.5})", {"p1"}},
      {R"({"field":"favorite","op":"eq","value":"1"})", {"p1"}},
      {R"({"field":"favorite","op":"eq"})", {"j1", "v1", "d1"}},
      {R"({"field":"untagged","op":"is","value":true})", {"d1"}},
      {R"({"field":"untagged","op":"is"})", {"p1", "j1", "v1"}},
      {R"({"field":"colour","op":"in","value":"red"})", kAll},
      {R"({"field":1,"op":"eq","value":"image"})", kAll},
      {R"("kind")", kAll},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rule);
    EXPECT_EQ(one_rule(json::parse(c.rule)), c.expected);
  }
  // Day counts whose arithmetic leaves 64 bits clamp to the end of time instead of wrapping.
  EXPECT_EQ(one_rule({{"field", "date_added"}, {"op", "within_days"}, {"value", huge}}), kAll);
  // The cutoff is now minus the days. A huge count pushes it to the lowest 64-bit value, so
  // nothing is older; a huge negative count pushes it to the highest, so nothing is recent enough
  // but everything is older.
  EXPECT_EQ(one_rule({{"field", "date_added"}, {"op", "older_than"}, {"value", huge}}), Ids{});
  EXPECT_EQ(one_rule({{"field", "date_added"}, {"op", "within_days"}, {"value", -huge}}), Ids{});
  EXPECT_EQ(one_rule({{"field", "mtime"}, {"op", "older_than"}, {"value", -1e300}}), kAll);
}

TEST_F(RuleTest, CompiledTextAndParameters) {
  const json group = json::parse(R"({"match":"any","rules":[{"field":"kind","op":"eq","value":"image"},
      {"field":"ext","op":"in","value":["PNG","Jpg"]}],"sort":{"field":"size","dir":"asc"}})");
  const SqlPart part = rules_group_sql(group, 3);
  // The parentheses matter because AND binds tighter than OR in SQL. Without them, an asset of
  // another library with a matching ext would pass.
  EXPECT_EQ(part.sql, "a.library_id = ? AND a.missing = 0 AND (a.kind = ? OR a.ext IN (?, ?))");
  // Parameters stand in the order of their placeholders: the library id, then the kind, then the
  // extensions in lower case. The sort adds no parameter and is compiled separately.
  EXPECT_EQ(part.params, (std::vector<SqlParam>{int64_t{3}, "image", "png", "jpg"}));
  EXPECT_EQ(sort_clause(group), "a.size ASC");

  const auto has_all = rule_sql(json::parse(R"({"field":"tag","op":"has_all","value":["A","B"]})"));
  ASSERT_TRUE(has_all);
  // One EXISTS per name is needed because a single link row carries one tag and so could not equal
  // both names.
  EXPECT_EQ(has_all->sql,
            "(EXISTS (SELECT 1 FROM asset_tag at JOIN tag t ON t.id = at.tag_id WHERE at.asset_id = a.id AND t.name = "
            "?) AND EXISTS (SELECT 1 FROM asset_tag at JOIN tag t ON t.id = at.tag_id WHERE at.asset_id = a.id AND "
            "t.name = ?))");
  const auto like = rule_sql(json::parse(R"({"field":"name","op":"contains","value":"50%_off"})"));
  ASSERT_TRUE(like);
  // The bound pattern reads %50\%\_off%: the outer signs are wildcards, the escaped ones literal
  // text.
  EXPECT_EQ(like->params, (std::vector<SqlParam>{"%50\\%\\_off%"}));
  // The second argument stands in for the clock. Seven days are 604,800,000 ms, so the cutoff is
  // 1,000,000,000 - 604,800,000 = 395,200,000.
  const auto days = rule_sql(json::parse(R"({"field":"date_added","op":"within_days","value":7})"), 1'000'000'000);
  ASSERT_TRUE(days);
  EXPECT_EQ(days->sql, "a.created_at >= ?");
  EXPECT_EQ(days->params, (std::vector<SqlParam>{int64_t{1'000'000'000 - 7 * 86'400'000}}));
}

TEST(RuleValues, IntegerReader) {
  struct Case {
    const char* value;
    std::optional<int64_t> expected;
  };
  const int64_t max = std::numeric_limits<int64_t>::max();
  const int64_t min = std::numeric_limits<int64_t>::min();
  // JSON numbers are forced into range: fractions are cut toward zero (-2.9 gives -2) and values
  // beyond 64 bits clamp to the nearest end. Strings are stricter: one optional sign and digits
  // that fit, or no value at all, so the string one above the maximum is refused where the larger
  // bare number clamps.
  const Case cases[] = {
      {"42", 42},
      {"-7", -7},
      {"18446744073709551615", max},
      {"-2.9", -2},
      {"1e300", max},
      {"-1e300", min},
      {R"("+12")", 12},
      {R"("-9223372036854775808")", min},
      {R"("9223372036854775808")", std::nullopt},
      {R"("")", std::nullopt},
      {R"("+")", std::nullopt},
      {R"("+-1")", std::nullopt},
      {R"("1.0")", std::nullopt},
      {R"("1 ")", std::nullopt},
      {"null", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(rule_integer(json::parse(c.value)), c.expected);
  }
  // JSON text has no NaN, so the value is built directly. It reads as 0, not as missing.
  EXPECT_EQ(rule_integer(json(std::nan(""))), 0);
}

TEST_F(RuleTest, NestedGroups) {
  struct Case {
    const char* rules;
    Ids expected;
  };
  // The match word is compared exactly, so "ANY" falls back to joining with AND, and no asset is
  // both a video and a png. In the third case the inner group has no match word and also joins
  // with AND, giving p1, which the outer "any" adds to v1.
  const Case cases[] = {
      // A nested group with nothing usable still carries its library and presence conditions.
      {R"({"match":"any","rules":[{"field":"kind","op":"eq","value":"video"},{"rules":[]}]})", kAll},
      {R"({"match":"ANY","rules":[{"field":"kind","op":"eq","value":"video"},{"field":"ext","op":"eq","value":"png"}]})",
       {}},
      {R"({"match":"any","rules":[{"field":"kind","op":"eq","value":"video"},
           {"rules":[{"field":"ext","op":"eq","value":"png"},{"field":"favorite","op":"eq","value":true}]}]})",
       {"p1", "v1"}},
      {R"({"rules":[{"field":"size","op":"gte","value":100},
           {"match":"any","rules":[{"field":"tag","op":"has_any","value":"B"},{"field":"ext","op":"eq","value":"png"}]}]})",
       {"p1", "j1", "v1"}},
      {R"({"rules":[{"field":"nope","op":"x"},{"rules":"not a list"}]})", kAll},
      {R"({"rules":[{"rules":[{"rules":[{"field":"kind","op":"eq","value":"doc"}]}]}]})", {"d1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    EXPECT_EQ(query(json::parse(c.rules)), c.expected);
  }
}

TEST_F(RuleTest, DeepNestingIsRefused) {
  // Writes depth - 1 outer groups around one innermost group, so nested(1) has no wrapper. No size
  // is below 0, so the outer rules match nothing and the answer comes from the innermost rule
  // alone: the asset with both tags, j1.
  const auto nested = [](int depth) {
    std::string text;
    // Every level joins with OR, and the innermost holds a tag rule: the most parentheses per level.
    for (int i = 1; i < depth; ++i) text += R"({"match":"any","rules":[{"field":"size","op":"lt","value":0},)";
    text += R"({"match":"any","rules":[{"field":"tag","op":"has_all","value":["B","A"]}]})";
    for (int i = 1; i < depth; ++i) text += "]}";
    return text;
  };
  const auto run = [&](int depth) {
    return invoke(*state_, "query_assets", R"({"libraryId":1,"rules":)" + nested(depth) + "}");
  };
  // The limit itself is still accepted, and SQLite must be able to run the statement it produces.
  // One level more must be refused.
  const auto at_limit = run(kMaxRuleDepth);
  ASSERT_TRUE(at_limit.ok) << at_limit.body;
  EXPECT_EQ(ids(json::parse(at_limit.body)), Ids{"j1"});
  // The 200000 levels check that refusal comes as an ordinary error and does not exhaust the stack
  // on the way.
  for (const int depth : {kMaxRuleDepth + 1, 200000}) {
    const auto refused = run(depth);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.body, rule_depth_error());
  }
  // A refused request must leave the shared state usable for later commands.
  EXPECT_FALSE(state_->poisoned());
}

TEST_F(RuleTest, SortKeysAndDefaultOrder) {
  struct Case {
    const char* value;
    const char* clause;
  };
  // Only the exact word "asc" sorts upward; "ASC", a number or no direction gives DESC. An absent
  // or unreadable field falls back to mtime but keeps the direction, while a sort that is not an
  // object gives the full default, mtime DESC.
  const Case cases[] = {
      {R"({"sort":{"field":"name","dir":"asc"}})", "a.name COLLATE NOCASE ASC"},
      {R"({"sort":{"field":"name","dir":"ASC"}})", "a.name COLLATE NOCASE DESC"},
      {R"({"sort":{"dir":"asc"}})", "a.mtime ASC"},
      {R"({"sort":{"field":"size"}})", "a.size DESC"},
      {R"({"sort":{"field":"kind","dir":"asc"}})", "a.kind ASC"},
      {R"({"sort":{"field":"ext","dir":"asc"}})", "a.ext ASC"},
      {R"({"sort":{"field":"rel_path","dir":"asc"}})", "a.rel_path ASC"},
      {R"({"sort":{"field":"date_added","dir":1}})", "a.created_at DESC"},
      {R"({"sort":{"field":"created_at","dir":"asc"}})", "a.created_at ASC"},
      {R"({"sort":{"field":"date_taken","dir":"asc"}})", "a.mtime ASC"},
      {R"({"sort":{"field":7,"dir":"asc"}})", "a.mtime ASC"},
      {R"({"sort":"name"})", "a.mtime DESC"},
      {R"({})", "a.mtime DESC"},
      {R"([1])", "a.mtime DESC"},
  };
  for (const auto& c : cases) EXPECT_EQ(sort_clause(json::parse(c.value)), c.clause) << c.value;

  // Ignoring case, "cat 50%_off.png" precedes "Cat clip.mp4" because "5" sorts before "c". A
  // comparison by bytes would put the capital C, and so v1, first.
  EXPECT_EQ(query(json::parse(R"({"sort":{"field":"name","dir":"asc"}})")), (Ids{"d1", "p1", "v1", "j1"}));
  EXPECT_EQ(query(json::parse(R"({"sort":{"field":"size","dir":"asc"}})")), (Ids{"d1", "p1", "j1", "v1"}));
  EXPECT_EQ(ids(call("query_assets", {{"libraryId", 1}})), kAll);
  EXPECT_EQ(query(nullptr), kAll);
  // An unknown library is an empty list, not an error.
  EXPECT_EQ(call("query_assets", {{"libraryId", 99}}), json::array());
}

TEST_F(RuleTest, QueryAttachesTags) {
  const json list = call("query_assets", {{"libraryId", 1}, {"rules", json::parse(R"({"rules":[
      {"field":"name","op":"eq","value":"dog.jpg"}]})")}});
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0]["tags"].size(), 2u);
  EXPECT_EQ(list[0]["tags"][0]["name"], "A");
  EXPECT_EQ(list[0]["tags"][1]["name"], "B");
}

// ---------------------------------------------------------------- search

class SearchTest : public RuleTest {
 protected:
  // Takes the arguments by value so that it can add the library id without changing the caller's
  // object.
  json search(json args) {
    args["libraryId"] = 1;
    return call("search_assets", args);
  }
  Ids found(const json& args) { return ids(search(args)["assets"]); }
  fs::path perf_log() const { return data_path() / "diagnostics" / "perf.jsonl"; }
};

TEST_F(SearchTest, BlankQueryListsEveryPresentAssetInOrder) {
  // The ideographic space U+3000 counts as blank, as the tab does, so the query is treated as
  // empty and echoed as "".
  const auto r = invoke(*state_, "search_assets", R"({"libraryId":1,"query":" \t\u3000 "})");
  ASSERT_TRUE(r.ok) << r.body;
  // ordered_json keeps the keys as they stand in the text; plain json sorts them, which would hide
  // a change of order. The body is parsed a second time as plain json for the value checks.
  const auto keys = ordered_json::parse(r.body);
  std::vector<std::string> order;
  for (const auto& [k, v] : keys.items()) order.push_back(k);
  EXPECT_EQ(order,
            (std::vector<std::string>{"assets", "total", "elapsed_ms", "elapsed_us", "query", "kinds", "tag_ids"}));
  const json body = json::parse(r.body);
  EXPECT_EQ(ids(body["assets"]), kAll);
  EXPECT_EQ(body["total"], 4);
  EXPECT_EQ(body["query"], "");
  EXPECT_EQ(body["kinds"], json::array());
  EXPECT_EQ(body["tag_ids"], json::array());
  EXPECT_TRUE(body["elapsed_ms"].is_number());
  EXPECT_EQ(found(json::object()), kAll);
}

TEST_F(SearchTest, TermsMatchNamePathOrTagLiterally) {
  // The rows come in pairs that differ where a LIKE wildcard would blur them: "100%" must find w1
  // but not w2, and "a_b\c" must find w3 but not w4. Their mtimes are below those of the base
  // rows, so they follow them in the answers.
  add(Row("w1").path("deals/100% real.png").modified(100));
  add(Row("w2").path("deals/100 real.png").modified(90));
  add(Row("w3").path("deals/a_b\\c.png").modified(80));
  add(Row("w4").path("deals/axbxc.png").modified(70));
  add(Row("w5").path("café/Éclair.png").modified(60));
  struct Case {
    const char* query;
    Ids expected;
  };
  const Case cases[] = {
      {"cat", {"p1", "v1"}},            // name, ASCII case ignored
      {"PICS", {"p1", "j1"}},           // a folder of the path
      {"b", {"j1", "v1", "w3", "w4"}},  // j1 and v1 by their tag name
      {"  cat \u3000 png  ", {"p1"}},   // every term must match
      {"100%", {"w1"}},
      {"_", {"p1", "w3"}},
      {"a_b\\c", {"w3"}},
      {"\\", {"w3"}},
      {"éclair", {}},  // non-ASCII letters keep their case
      {"Éclair", {"w5"}},
      {"zzz cat", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(found({{"query", c.query}}), c.expected);
  }
  // The echoed query is trimmed at both ends, but the spacing between the terms stays as typed.
  EXPECT_EQ(search({{"query", "  cat \u3000 png  "}})["query"], "cat \u3000 png");
}

TEST_F(SearchTest, KindsTagsAndTermsCombine) {
  // Kinds are trimmed and put in lower case, tag ids are trimmed, and entries left blank are
  // dropped. Were a blank tag id kept, no asset could match.
  const json r = search({{"kinds", {" Image ", "", "VIDEO", "\u3000"}}, {"tagIds", {" ta ", ""}}});
  EXPECT_EQ(r["kinds"], json::parse(R"(["image","video"])"));
  EXPECT_EQ(r["tag_ids"], json::parse(R"(["ta"])"));
  EXPECT_EQ(ids(r["assets"]), (Ids{"p1", "j1"}));
  EXPECT_EQ(found({{"kinds", {"image", "video"}}, {"tagIds", {"tb"}}, {"query", "clip"}}), Ids{"v1"});
  // Kinds are alternatives, but tags must all be present, so asking for both tags leaves j1.
  EXPECT_EQ(found({{"tagIds", {"ta", "tb"}}}), Ids{"j1"});
  EXPECT_EQ(found({{"tagIds", {"nope"}}}), Ids{});
  EXPECT_EQ(found({{"kinds", {"doc"}}, {"query", "off"}}), Ids{"d1"});
  const json tagged = search({{"query", "dog"}});
  ASSERT_EQ(tagged["assets"].size(), 1u);
  EXPECT_EQ(tagged["assets"][0]["tags"].size(), 2u);
}

TEST_F(SearchTest, SortOrders) {
  EXPECT_EQ(found({{"sort", {{"field", "name"}, {"dir", "asc"}}}}), (Ids{"d1", "p1", "v1", "j1"}));
  EXPECT_EQ(found({{"sort", {{"field", "size"}}}}), (Ids{"v1", "j1", "p1", "d1"}));
  EXPECT_EQ(found({{"sort", "size"}}), kAll);
}

TEST_F(SearchTest, TermsLongerThanTheEngineMatchesAreRefusedPlainly) {
  // The engine's pattern limit is 50,000 bytes, the two "%" around the term included.
  EXPECT_EQ(found({{"query", std::string(49998, 'x')}}), Ids{});
  std::string cats;
  for (int i = 0; i < 16667; ++i) cats += "猫";  // three bytes each
  // The limit holds per term and in bytes. In the second query one short term does not save the
  // long one, and the third has just 16,667 characters but 50,001 bytes.
  for (const std::string& query : {std::string(50000, 'x'), "cat " + std::string(49999, 'y'), cats}) {
    EXPECT_EQ(call_error("search_assets", {{"libraryId", 1}, {"query", query}}), "搜索词过长，请缩短后再试");
  }
}

TEST_F(SearchTest, PerfLineOnlyForSuccess) {
  search({{"query", "cat"}});
  const auto lines = read_file(perf_log());
  // The fixture's setup runs no search, so the log must hold the one line of the search above.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
  const auto line = ordered_json::parse(lines.substr(0, lines.find('\n')));
  std::vector<std::string> order;
  for (const auto& [k, v] : line.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"elapsed_ms", "kind", "library_id", "total", "ts"}));
  EXPECT_EQ(line["kind"], "search");
  EXPECT_EQ(line["library_id"], 1);
  EXPECT_EQ(line["total"], 2);

  // Without the table the search fails inside SQLite. The log must then be byte for byte what it
  // was before.
  exec("DROP TABLE asset");
  EXPECT_EQ(call_error("search_assets", {{"libraryId", 1}, {"query", "dog"}, {"kinds", {"image"}}}),
            "no such table: asset");
  EXPECT_EQ(read_file(perf_log()), lines);
}

TEST(QueryHelpers, PlaceholdersAndLikeEscape) {
  EXPECT_EQ(sql_placeholders(0), "");
  EXPECT_EQ(sql_placeholders(1), "?");
  EXPECT_EQ(sql_placeholders(3), "?, ?, ?");
  // In plain characters, 50%_off\x becomes 50\%\_off\\x. The backslash is escaped too, since it is
  // the escape sign of the pattern.
  EXPECT_EQ(like_escape("50%_off\\x"), "50\\%\\_off\\\\x");
  EXPECT_EQ(like_escape("plain"), "plain");
}

}  // namespace
}  // namespace corvel::test
