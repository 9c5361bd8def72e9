/*
 * Opens catalogue databases in temporary folders or in memory and checks the schema, the upgrade
 * of older tables, the errors raised, and the locking and logging on top of them. The two helpers
 * read the live schema back through SQLite itself, so the expectations rest on what is in the file
 * and not on the schema text. Upgrade tests first build an old file through a plain Db in an inner
 * scope, which closes it before open_db_at takes the same path. Failure tests compare error texts,
 * so rewording a message breaks them.
 */
#include "db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "test_support.hpp"
#include "util/paths.hpp"

namespace corvel::test {
namespace {

std::vector<std::string> column_names(Db& db, const std::string& table) {
  std::vector<std::string> out;
  Stmt s = db.prepare("PRAGMA table_info(" + table + ")");
  while (s.step()) out.push_back(s.get_text(1));
  return out;
}

std::vector<std::string> schema_objects(Db& db, const char* type) {
  std::vector<std::string> out;
  // The name filter drops SQLite's own entries, such as the sqlite_autoindex_ ones made for UNIQUE
  // and PRIMARY KEY. Sorting by name lets callers compare against a fixed, alphabetical list.
  Stmt s = db.prepare("SELECT name FROM sqlite_master WHERE type = ?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  s.bind(1, type);
  while (s.step()) out.push_back(s.get_text(0));
  return out;
}

TEST(Catalogue, FreshOpenCreatesEverythingAndReopenKeepsVersion) {
  TempDir tmp;
  // Neither nested nor data exists yet, so the open has to create the whole chain of folders.
  EnvGuard env({{"CORVEL_DATA_DIR", (tmp.path() / "nested" / "data").string()}});
  {
    auto db = open_db();
    EXPECT_EQ(schema_objects(*db, "table"), (std::vector<std::string>{"asset", "asset_tag", "canvas_state", "library",
                                                                      "meta", "op_log", "smart_folder", "tag"}));
    EXPECT_EQ(schema_objects(*db, "index"),
              (std::vector<std::string>{"idx_asset_color_family", "idx_asset_kind", "idx_asset_library",
                                        "idx_asset_mtime", "idx_asset_tag_tag"}));
    EXPECT_EQ(meta_value(*db, "schema_version"), "1");
    auto cols = column_names(*db, "asset");
    EXPECT_EQ(cols.back(), "color_family");
    EXPECT_EQ(cols[cols.size() - 2], "color");
    // 7 differs from the value a fresh open writes, so finding it again after the reopen shows
    // that opening does not overwrite a stored version.
    db->exec("UPDATE meta SET value = '7' WHERE key = 'schema_version'");
    Stmt jm = db->prepare("PRAGMA journal_mode");
    ASSERT_TRUE(jm.step());
    EXPECT_EQ(jm.get_text(0), "wal");
  }
  auto db = open_db();
  EXPECT_EQ(meta_value(*db, "schema_version"), "7");
  // Pins the length of the schema text, so an edit that adds or drops characters fails here until
  // the number is changed too.
  EXPECT_EQ(std::string(kSchemaSql).size(), 2317u);
}

TEST(Catalogue, MigratesOldTables) {
  TempDir tmp;
  const auto path = (tmp.path() / "corvel.sqlite").string();
  {
    Db old(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // These tables lack duration_ms, color, color_family and enabled. Each holds one row, so the
    // checks below also cover what an existing row receives for an added column.
    old.exec(
        "CREATE TABLE asset (id TEXT PRIMARY KEY, library_id INTEGER NOT NULL, rel_path TEXT NOT NULL, name TEXT NOT "
        "NULL, ext TEXT NOT NULL, kind TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL, ctime INTEGER "
        "NOT NULL, width INTEGER, height INTEGER, favorite INTEGER NOT NULL DEFAULT 0, missing INTEGER NOT NULL "
        "DEFAULT 0, created_at INTEGER NOT NULL, UNIQUE(library_id, rel_path));"
        "INSERT INTO asset VALUES('a', 1, 'x.png', 'x.png', 'png', 'image', 1, 2, 3, NULL, NULL, 0, 0, 4);"
        "CREATE TABLE smart_folder (id TEXT PRIMARY KEY, name TEXT NOT NULL UNIQUE, icon TEXT, rules_json TEXT NOT "
        "NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);"
        "INSERT INTO smart_folder VALUES('s', 'n', NULL, '{}', 1, 1);");
  }
  auto db = open_db_at(path);
  auto cols = column_names(*db, "asset");
  for (const char* c : {"duration_ms", "color", "color_family"}) {
    EXPECT_NE(std::find(cols.begin(), cols.end(), c), cols.end()) << c;
  }
  Stmt s = db->prepare("SELECT duration_ms, color, color_family FROM asset");
  ASSERT_TRUE(s.step());
  EXPECT_TRUE(s.is_null(0) && s.is_null(1) && s.is_null(2));
  // The old folder row had no enabled value, and after the upgrade it must read as 1 and not as
  // NULL.
  EXPECT_EQ(db->query_int("SELECT enabled FROM smart_folder"), 1);
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_asset_color_family'"), 1);
}

TEST(Catalogue, ColumnDifferingInCaseFailsTheOpen) {
  TempDir tmp;
  const auto path = (tmp.path() / "corvel.sqlite").string();
  {
    Db old(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    // SQLite compares column names without regard to case, so the existing Enabled collides with
    // an added enabled. The open is expected to pass that error on to its caller.
    old.exec(
        "CREATE TABLE smart_folder (id TEXT PRIMARY KEY, name TEXT, icon TEXT, rules_json TEXT, Enabled "
        "INTEGER, created_at INTEGER, updated_at INTEGER)");
  }
  try {
    open_db_at(path);
    // By default FAIL() records the failure and returns from the test without throwing, so the
    // handler below does not see it.
    FAIL() << "open should fail";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("duplicate column name"), std::string::npos) << e.what();
  }
}

TEST(Catalogue, NotADatabaseFailsWithTheEnginesText) {
  TempDir tmp;
  // The file must have content: SQLite takes a zero-length file as a new, empty database and would
  // raise no error.
  write_file(tmp / "corvel.sqlite", std::string(4096, 'x'));
  try {
    open_db_at((tmp / "corvel.sqlite").string());
    FAIL() << "open should fail";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), "file is not a database");
  }
}

TEST(Catalogue, InvalidUtf8PathFailsBeforeTouchingDisk) {
  // The byte 0xFF never occurs in valid UTF-8, so this path cannot be turned into text.
  TempDir tmp;
  // A variable that is not text is ignored; the home folder is taken as it is.
  const auto home = tmp.path() / "bad\xff";
  EnvGuard env({{"CORVEL_DATA_DIR", std::nullopt},
                {"XDG_DATA_HOME", std::nullopt},
                {"CORVEL_PORTABLE", std::nullopt},
                {"HOME", home.string()}});
  const auto dir = home;
  EXPECT_THROW(open_db(), DbError);
  EXPECT_FALSE(fs::exists(dir));
}

TEST(Catalogue, StatementCacheReusesAndNests) {
  auto db = std::make_unique<Db>(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // Twenty distinct texts run twice each: i = 3 and i = 23 both evaluate ?1 + 3 with 1 bound and
  // must give 4. A reused statement therefore has to be reset and bound afresh.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(db->query_int("SELECT ?1 + " + std::to_string(i % 20), int64_t{1}), 1 + i % 20);
  }
  Stmt outer = db->cached("SELECT 1 UNION ALL SELECT 2");
  ASSERT_TRUE(outer.step());
  Stmt inner = db->cached("SELECT 1 UNION ALL SELECT 2");  // same text while the first is in use
  ASSERT_TRUE(inner.step());
  EXPECT_EQ(outer.get_int(0), inner.get_int(0));
}

// Another program's connection to the same catalogue holding the write lock.
TEST(Catalogue, AnotherWriterIsWaitedForAndNamedWhenItStays) {
  TempDir tmp;
  const auto path = (tmp.path() / "corvel.sqlite").string();
  (void)open_db_at(path);
  // Opened without the create flag, so the catalogue must already be there from the call above.
  Db other(path, SQLITE_OPEN_READWRITE);
  other.exec("BEGIN IMMEDIATE; INSERT INTO meta(key, value) VALUES('other', '1')");

  // A current catalogue opens by reading alone, so a writer elsewhere does not hold it up.
  auto db = open_db_at(path);
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM library"), 0);

  // A write transaction that reads before it writes waits for the writer to finish.
  std::thread writer_ends([&] {
    // The delay keeps the lock held while the main thread starts its transaction, which then has
    // to wait for this commit.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.exec("COMMIT");
  });
  {
    Transaction tx(*db);
    // Seeing the other writer's row means the lock was obtained before the read. A deferred
    // transaction would read the older snapshot, and its later write would then be refused.
    EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM meta WHERE key = 'other'"), 1);
    db->exec("INSERT INTO meta(key, value) VALUES('mine', '2')");
    tx.commit();
  }
  // Joined before the main thread uses the other connection again; destroying a thread that is
  // still joinable would end the process.
  writer_ends.join();
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM meta WHERE key IN ('other', 'mine')"), 2);

  // A writer that stays past the busy timeout is named plainly, and nothing was written.
  other.exec("BEGIN IMMEDIATE");
  sqlite3_busy_timeout(db->handle(), 50);
  // The first attempt writes nothing, so its error must come from starting the transaction. The
  // second is a bare statement outside any transaction. Both must give the same text.
  for (const auto& attempt : std::vector<std::function<void()>>{
           [&] { Transaction tx(*db); },
           [&] { db->exec("INSERT INTO meta(key, value) VALUES('late', '3')"); },
       }) {
    try {
      attempt();
      ADD_FAILURE() << "a write went through another writer's lock";
    } catch (const DbError& e) {
      EXPECT_STREQ(e.what(), kCatalogueBusyText);
    }
  }
  other.exec("ROLLBACK");
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM meta WHERE key = 'late'"), 0);
}

TEST(ChangeLog, OpLogRowsAndMeta) {
  auto db = open_db_at(":memory:");
  json payload;
  // Keys are added out of order on purpose: the stored text must have path before stored.
  payload["stored"] = "b";
  payload["path"] = "a";
  log_op(*db, "library", "1", "add", payload);
  {
    Stmt s = db->prepare("SELECT entity, entity_id, op, payload_json, ts FROM op_log");
    ASSERT_TRUE(s.step());
    EXPECT_EQ(s.get_text(0), "library");
    EXPECT_EQ(s.get_text(3), R"({"path":"a","stored":"b"})");
    // The bound fits a time in milliseconds; a count in seconds would be about a thousand times
    // smaller and fail.
    EXPECT_GT(s.get_int(4), 1600000000000);
  }
  set_meta(*db, "k", "1");
  set_meta(*db, "k", "2");
  EXPECT_EQ(meta_value(*db, "k"), "2");
  EXPECT_EQ(db->query_int("SELECT COUNT(*) FROM meta WHERE key = 'k'"), 1);
  EXPECT_THROW(meta_value(*db, "absent"), DbError);
  // A key that exists with a NULL value is treated like an absent one, so meta_value throws for
  // both.
  db->exec("INSERT INTO meta VALUES('num', NULL)");
  EXPECT_THROW(meta_value(*db, "num"), DbError);
  // A missing table never fails the caller.
  db->exec("DROP TABLE op_log");
  EXPECT_NO_THROW(log_op(*db, "x", "1", "y", json::object()));
}

TEST(ChangeLog, ReadOnlyCatalogueNeverFailsTheCaller) {
  TempDir tmp;
  const auto path = (tmp / "c.sqlite").string();
  // Creates the file first, since a read-only open cannot create one.
  open_db_at(path);
  Db ro(path, SQLITE_OPEN_READONLY);
  EXPECT_NO_THROW(log_op(ro, "x", "1", "y", json::object()));
  EXPECT_NO_THROW(set_meta(ro, "k", "v"));
}

}  // namespace
}  // namespace corvel::test
