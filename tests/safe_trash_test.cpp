/*
 * Runs the duplicate cleanup against a real library folder and follows each batch: recheck,
 * precheck, manifest, moves into the safe trash, index update, and the later restore. A failing
 * stage must leave files, index rows and batch folder in a known state, so tests compare the
 * command's answer, the disk, the asset rows and the log together. Failures come from the
 * CORVEL_CLEANUP_SIMULATE variable, a fake df, a database trigger, or a child process stopped
 * midway. The last two tests check manifests and verified moves without a library.
 */
#include "safe_trash.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <tuple>

#include "cleanup_fixture.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/sha256.hpp"

namespace corvel::test {
namespace {

// ---------------------------------------------------------------- cleanup execution and restore

// A library with duplicate groups and helpers to run the cleanup and inspect what it left.
class CleanupTest : public DuplicatesTest {
 protected:
  // The ids keep the order of `rels`, and that order decides the numbers in the trash names: the
  // first path becomes 01-, the second 02-.
  json execute(const std::vector<std::string>& rels, const std::string& policy = "keep_shortest") {
    std::vector<std::string> ids;
    for (const auto& rel : rels) ids.push_back(id_of(rel));
    return call("execute_duplicate_cleanup", {{"libraryId", lib_id_}, {"policy", policy}, {"removeIds", ids}});
  }
  json restore(const std::string& batch_id) { return call("restore_cleanup_batch", {{"batchId", batch_id}}); }

  // A log that does not exist yet fails to open and gives an empty list, which lets tests check
  // that nothing was logged. A line that is not JSON makes the parse throw.
  std::vector<json> log_lines() const {
    std::vector<json> out;
    std::ifstream f(data_path() / "diagnostics" / "cleanup-log.jsonl");
    for (std::string line; std::getline(f, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> batch_dirs() const {
    std::vector<std::string> out;
    // With the error code a missing safe-trash folder yields an end iterator instead of an
    // exception, so the answer is simply empty.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_path() / "safe-trash", ec)) out.push_back(e.path().filename());
    return out;
  }
  int64_t missing(const std::string& rel) {
    return with_db([&](Db& db) { return db.query_int("SELECT missing FROM asset WHERE id = ?1", id_of(rel)); });
  }
  int64_t op_rows(const std::string& op) {
    return with_db(
        [&](Db& db) { return db.query_int("SELECT COUNT(*) FROM op_log WHERE entity = 'cleanup' AND op = ?1", op); });
  }
  fs::path batch_dir(const std::string& id) const { return data_path() / "safe-trash" / id; }
  // The library folder is resolved first, because the manifest records the original places under
  // the canonical root; a symlink in the temporary path would otherwise make the texts differ.
  std::string orig(const std::string& rel) const { return display_text(fs::canonical(lib_dir()) / rel); }

  // Two groups: three copies of "alpha" and two of "beta".
  void add_groups() {
    // The last number grows with depth and decides what keep_newest keeps: sub/deeper/a.txt with
    // 3. keep_shortest keeps a.txt here.
    add("a.txt", "alpha", 1);
    add("sub/a.txt", "alpha", 2);
    add("sub/deeper/a.txt", "alpha", 3);
    add("b.txt", "beta!", 1);
    add("sub/b.txt", "beta!", 2);
  }
  // Checks both the disk and the index for each listed file. b.txt is not in the list; it is the
  // copy kept in its group.
  void expect_untouched() {
    for (const auto& [rel, content] : std::vector<std::pair<std::string, std::string>>{
             {"a.txt", "alpha"}, {"sub/a.txt", "alpha"}, {"sub/deeper/a.txt", "alpha"}, {"sub/b.txt", "beta!"}}) {
      EXPECT_EQ(read_file(lib_dir() / rel), content) << rel;
      EXPECT_EQ(missing(rel), 0) << rel;
    }
  }
};

TEST_F(CleanupTest, FullRunAndVerifiedRestore) {
  add_groups();
  const json r = execute({"sub/a.txt", "sub/deeper/a.txt", "sub/b.txt"});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["stage"], "done");
  EXPECT_EQ(r["moved"], 3);
  // Three copies of five bytes each: 3 * 5 = 15.
  EXPECT_EQ(r["freed_bytes"], 15);
  EXPECT_FALSE(r.contains("library_id") || r.contains("policy"));
  const std::string id = r["batch_id"];
  // `clean-` takes 6 characters, the next part 13, the dash 1 and the last part 6, which makes 26.
  EXPECT_EQ(id.size(), 6 + 13 + 1 + 6u);
  EXPECT_EQ(id.rfind("clean-", 0), 0u);
  EXPECT_EQ(r["trash_dir"], display_text(batch_dir(id)));
  EXPECT_EQ(r["manifest_path"], display_text(batch_dir(id) / "manifest.json"));
  // Items come in the order of the request, so index 1 is the second path and its trash name
  // starts with 02. Two files named a.txt can share the folder thanks to that number.
  EXPECT_EQ(r["items"][1], json({{"asset_id", id_of("sub/deeper/a.txt")},
                                 {"hash", sha256_hex("alpha")},
                                 {"name", "a.txt"},
                                 {"rel_path", "sub/deeper/a.txt"},
                                 {"size", 5},
                                 {"trash_name", "02-a.txt"}}));
  // Moved, not deleted: the kept copies stay, the others wait in the batch folder.
  EXPECT_EQ(read_file(lib_dir() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(lib_dir() / "b.txt"), "beta!");
  EXPECT_FALSE(fs::exists(lib_dir() / "sub/a.txt"));
  EXPECT_EQ(read_file(batch_dir(id) / "01-a.txt"), "alpha");
  EXPECT_EQ(read_file(batch_dir(id) / "03-b.txt"), "beta!");
  // The row of a moved file stays in the index and is only marked missing, so a restore can clear
  // the mark again.
  EXPECT_EQ(missing("sub/a.txt"), 1);
  EXPECT_EQ(missing("a.txt"), 0);
  EXPECT_EQ(op_rows("execute"), 1);

  const auto manifest = read_cleanup_manifest(batch_dir(id));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->items[2].orig_abs, orig("sub/b.txt"));
  EXPECT_EQ(manifest->library_root, display_text(fs::canonical(lib_dir())));
  // One kept copy for each of the two groups.
  EXPECT_EQ(manifest->kept.size(), 2u);
  EXPECT_EQ(manifest->kept[0]["rel_path"], "a.txt");
  EXPECT_FALSE(manifest->restored);

  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_FALSE(lines[0].contains("stage"));
  EXPECT_EQ(lines[0]["moved"], 3);
  EXPECT_EQ(lines[0]["batch_id"], id);

  const json list = call("list_cleanup_batches");
  ASSERT_EQ(list["batches"].size(), 1u);
  EXPECT_EQ(list["batches"][0]["moved"], 3);
  EXPECT_EQ(list["batches"][0]["restored"], false);
  EXPECT_EQ(list["trash_root"], display_text(data_path() / "safe-trash"));

  // A deleted parent folder is made again.
  fs::remove_all(lib_dir() / "sub");
  // sub/deeper is gone as well, so the restore has to make two levels of folders before it can
  // place the files.
  const json back = restore(id);
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(back["restored"], 3);
  EXPECT_EQ(back["verified"], 3);
  EXPECT_FALSE(back.contains("rollback_errors"));
  EXPECT_EQ(back["items"][0]["verified"], true);
  EXPECT_EQ(read_file(lib_dir() / "sub/deeper/a.txt"), "alpha");
  EXPECT_EQ(read_file(lib_dir() / "sub/b.txt"), "beta!");
  EXPECT_EQ(missing("sub/b.txt"), 0);
  EXPECT_EQ(batch_dirs().size(), 1u);
  // Of the batch folder's content only one entry is left. The folder itself stays, so the batch
  // can still be listed as restored.
  EXPECT_EQ(std::distance(fs::directory_iterator(batch_dir(id)), fs::directory_iterator()), 1);
  const auto after = read_cleanup_manifest(batch_dir(id));
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->restored);
  EXPECT_TRUE(after->restored_at.has_value());
  EXPECT_EQ(op_rows("restore"), 1);
  // The time stamp cannot be foretold, so it is taken from the line itself. Comparing the whole
  // object also catches a key too many.
  EXPECT_EQ(log_lines().back(), json({{"batch_id", id},
                                      {"ok", true},
                                      {"op", "restore"},
                                      {"restored", 3},
                                      {"ts", log_lines().back()["ts"]},
                                      {"verified", 3}}));

  // A second restore is refused before it touches a file, and it adds no line to the log.
  const json again = restore(id);
  EXPECT_EQ(again,
            json({{"batch_id", id}, {"error", "该批次已恢复过，无需重复恢复"}, {"ok", false}, {"stage", "recheck"}}));
  EXPECT_EQ(log_lines().size(), 2u);
  EXPECT_EQ(call("list_cleanup_batches")["batches"][0]["restored"], true);
}

TEST_F(CleanupTest, RejectedRequestsLeaveNoTrace) {
  add_groups();
  const std::string dup = id_of("sub/a.txt");
  // Each pair holds the arguments and the error they must give: an unknown policy, an empty list,
  // a repeated id, an unknown library and a missing key.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"libraryId", lib_id_}, {"policy", "KEEP_SHORTEST"}, {"removeIds", {dup}}}, "未知的保留策略: KEEP_SHORTEST"},
      {{{"libraryId", lib_id_}, {"policy", "keep_shortest"}, {"removeIds", json::array()}}, "待清理清单为空"},
      {{{"libraryId", lib_id_}, {"policy", "keep_shortest"}, {"removeIds", {dup, "x", dup}}},
       "待清理清单中有重复的文件: " + dup},
      {{{"libraryId", 4242}, {"policy", "keep_shortest"}, {"removeIds", {dup}}},
       "library not found: Query returned no rows"},
      {{{"libraryId", lib_id_}, {"policy", "keep_shortest"}},
       "invalid args `removeIds` for command `execute_duplicate_cleanup`: command execute_duplicate_cleanup missing "
       "required key removeIds"},
  };
  // These requests fail as command errors. A cleanup refused at a later stage answers normally
  // instead, with ok false and the name of the stage.
  for (const auto& [args, error] : cases) EXPECT_EQ(call_error("execute_duplicate_cleanup", args), error);
  EXPECT_TRUE(log_lines().empty());
  EXPECT_TRUE(batch_dirs().empty());
  expect_untouched();
}

TEST_F(CleanupTest, RecheckRefusesStaleAndKeptIds) {
  add_groups();
  add("single.txt", "no twin");
  // a.txt is the copy keep_shortest keeps; removing it too would leave the group without a copy.
  for (const auto& [rels, stale] : std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>{
           {{"sub/a.txt", "single.txt", "sub/b.txt"}, {"single.txt"}},
           {{"sub/a.txt", "sub/deeper/a.txt", "a.txt"}, {"a.txt"}},
       }) {
    // One stale id refuses the whole request: sub/a.txt and sub/b.txt could go by themselves, yet
    // they stay because single.txt is in the list.
    const json r = execute(rels);
    std::vector<std::string> stale_ids;
    for (const auto& rel : stale) stale_ids.push_back(id_of(rel));
    EXPECT_EQ(r, json({{"error", "清理清单已过期：1 个文件已不再是重复文件，请重新检测后再试"},
                       {"moved", 0},
                       {"ok", false},
                       {"rolled_back", false},
                       {"stage", "recheck"},
                       {"stale_ids", stale_ids}}));
  }
  // Under keep_newest the deepest copy is kept instead, so a.txt may go.
  EXPECT_EQ(execute({"sub/deeper/a.txt"}, "keep_newest")["stale_ids"], json::array({id_of("sub/deeper/a.txt")}));
  expect_untouched();
  const auto lines = log_lines();
  // Two refusals in the loop and one under keep_newest make three lines.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], json({{"ok", false}, {"op", "cleanup"}, {"stage", "recheck"}, {"ts", lines[0]["ts"]}}));
  EXPECT_TRUE(batch_dirs().empty());
}

TEST_F(CleanupTest, PrecheckStageStopsBeforeAnyMove) {
  add_groups();
  {
    // The guard lives in this block only, so the simulated shortage has ended when the second half
    // of the test runs.
    EnvGuard sim;
    sim.set("CORVEL_CLEANUP_SIMULATE", "space_low");
    const json r = execute({"sub/a.txt"});
    EXPECT_EQ(r["stage"], "precheck");
    EXPECT_EQ(r["error"], "删前预检未通过（disk_space），整批不删除任何文件");
    EXPECT_EQ(r["moved"], 0);
    EXPECT_EQ(r["rolled_back"], false);
    EXPECT_FALSE(r["precheck"].contains("trash_root"));
    EXPECT_EQ(r["precheck"]["ok"], false);
    // The answer reports the four checks in full, although just one of them failed.
    EXPECT_EQ(r["precheck"]["checks"].size(), 4u);
  }
  fs::remove_all(data_path() / "safe-trash");
  // A plain file in place of the folder makes the write probe fail whichever user runs the test,
  // while permission bits would not stop root.
  write_file(data_path() / "safe-trash", "a file where the folder belongs");
  EXPECT_EQ(execute({"sub/a.txt"})["error"], "删前预检未通过（trash_writable），整批不删除任何文件");
  expect_untouched();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["failed"], json::array({"disk_space"}));
  EXPECT_EQ(lines[1]["failed"], json::array({"trash_writable"}));
  EXPECT_EQ(lines[1]["stage"], "precheck");
}

TEST_F(CleanupTest, BatchFolderThatCannotBeMade) {
  add_groups();
  // The precheck's df runs after its write probe: this one puts a file where the safe trash was.
  FakeDf df(env_, "#!/bin/sh\n/bin/rm -rf \"$2\"\necho x > \"$2\"\nprintf 'h\\nx 1 1 999999\\n'\n");
  // The fake df still prints an answer in df's form, so the precheck passes and the first thing to
  // fail is making the batch folder.
  const json r = execute({"sub/a.txt"});
  EXPECT_EQ(r["stage"], "trash_dir");
  // rfind with position 0 tests for a prefix. The rest of the message comes from the system and is
  // left open.
  EXPECT_EQ(r["error"].get<std::string>().rfind("无法创建安全回收站批次目录: ", 0), 0u) << r.dump();
  EXPECT_EQ(r["rolled_back"], false);
  // A failure at this stage writes no log line, unlike the recheck and precheck failures.
  EXPECT_TRUE(log_lines().empty());
  expect_untouched();
}

TEST_F(CleanupTest, SimulatedManifestFailure) {
  add_groups();
  env_.set("CORVEL_CLEANUP_SIMULATE", "manifest_fail");
  const json r = execute({"sub/a.txt", "sub/b.txt"});
  EXPECT_EQ(r, json({{"error", "模拟清单写入失败（CORVEL_CLEANUP_SIMULATE=manifest_fail）；整批不删除任何文件"},
                     {"moved", 0},
                     {"ok", false},
                     {"rolled_back", false},
                     {"stage", "manifest"}}));
  // The manifest is written before the first move, so its failure leaves the library alone, and
  // the new batch folder is removed again.
  EXPECT_TRUE(batch_dirs().empty());
  expect_untouched();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The log holds the bare reason; the answer adds that no file of the batch was deleted.
  EXPECT_EQ(lines[0]["error"], "模拟清单写入失败（CORVEL_CLEANUP_SIMULATE=manifest_fail）");
  EXPECT_EQ(lines[0]["stage"], "manifest");
}

TEST_F(CleanupTest, SimulatedSecondMoveFailureRollsBack) {
  add_groups();
  env_.set("CORVEL_CLEANUP_SIMULATE", "fail_second");
  // When the second move fails, sub/a.txt already lies in the batch folder, so the rollback has a
  // real file to bring back.
  const json r = execute({"sub/a.txt", "sub/b.txt"});
  EXPECT_EQ(
      r, json({{"error",
                "模拟第 2 "
                "个文件移动失败（CORVEL_CLEANUP_SIMULATE=fail_second）；已回滚全部已移动文件，整批不删（索引未改动）"},
               {"moved", 0},
               {"ok", false},
               {"rollback_errors", json::array()},
               {"rolled_back", true},
               {"stage", "move"}}));
  EXPECT_TRUE(batch_dirs().empty());
  expect_untouched();
  const auto lines = log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["rolled_back"], true);
  EXPECT_EQ(lines[0]["stage"], "move");
  // Files go back before the index is touched, so no operation is recorded.
  EXPECT_EQ(op_rows("execute"), 0);
  // One item has no second move to fail.
  EXPECT_EQ(execute({"sub/a.txt"})["ok"], true);
}

TEST_F(CleanupTest, RealMoveFailureRollsBack) {
  add_groups();
  // The file vanishes after the precheck read it (df runs last in the precheck).
  FakeDf df(env_, "#!/bin/sh\n/bin/rm -f '" + (lib_dir() / "sub/b.txt").string() + "'\nprintf 'h\\nx 1 1 999999\\n'\n");
  // sub/a.txt is moved first and succeeds. The missing sub/b.txt then fails, and the first file
  // has to return.
  const json r = execute({"sub/a.txt", "sub/b.txt"});
  EXPECT_EQ(r["stage"], "move");
  EXPECT_EQ(r["error"],
            "移动「sub/b.txt」失败: 复制失败: No such file or directory (os error "
            "2)；已回滚全部已移动文件，整批不删（索引未改动）");
  EXPECT_EQ(r["rolled_back"], true);
  EXPECT_EQ(read_file(lib_dir() / "sub/a.txt"), "alpha");
  EXPECT_EQ(missing("sub/a.txt"), 0);
  EXPECT_TRUE(batch_dirs().empty());
}

// Makes every catalogue update of an asset fail, first running `before` on the row's rel_path.
void break_asset_updates(Db& db, void (*before)(const char* rel, void* ctx) = nullptr, void* ctx = nullptr) {
  struct Hook {
    void (*fn)(const char*, void*);
    void* ctx;
  };
  // SQLite keeps the address of the hook for as long as the function is registered, so it must
  // outlive this call; a local variable would be gone when the trigger fires. There is one hook,
  // and each call replaces the one before.
  static Hook hook;
  hook = {before, ctx};
  sqlite3_create_function(
      db.handle(), "before_update", 1, SQLITE_UTF8, &hook,
      [](sqlite3_context* c, int, sqlite3_value** v) {
        auto* h = static_cast<Hook*>(sqlite3_user_data(c));
        if (h->fn != nullptr) h->fn(reinterpret_cast<const char*>(sqlite3_value_text(v[0])), h->ctx);
      },
      nullptr, nullptr);
  // A TEMP trigger belongs to one connection, so the commands under test must use the connection
  // that `db` stands for. before_update comes ahead of RAISE, and what it does to files remains
  // although the statement is aborted.
  db.exec(
      "CREATE TEMP TRIGGER break_updates BEFORE UPDATE ON asset BEGIN SELECT before_update(OLD.rel_path); "
      "SELECT RAISE(ABORT, 'index broken'); END");
}

TEST_F(CleanupTest, IndexFailureRollsBackFiles) {
  add_groups();
  with_db([](Db& db) {
    break_asset_updates(db);
    return 0;
  });
  const json r = execute({"sub/a.txt", "sub/b.txt"});
  // Both files had been moved when the index update failed. The empty rollback_errors says that
  // both went back.
  EXPECT_EQ(r, json({{"error", "更新索引失败: index broken；已回滚文件"},
                     {"moved", 0},
                     {"ok", false},
                     {"rollback_errors", json::array()},
                     {"rolled_back", true},
                     {"stage", "index"}}));
  EXPECT_TRUE(batch_dirs().empty());
  with_db([](Db& db) {
    db.exec("DROP TRIGGER break_updates");
    return 0;
  });
  expect_untouched();
  // The log line for this stage carries no error text.
  EXPECT_EQ(log_lines().at(0),
            json({{"ok", false}, {"op", "cleanup"}, {"stage", "index"}, {"ts", log_lines()[0]["ts"]}}));
}

TEST_F(CleanupTest, RollbackNeverOverwritesAndKeepsTheBatch) {
  add_groups();
  // While the index update fails, someone puts a new file where sub/a.txt was.
  static fs::path library;
  // The hook must be a plain function pointer, which a lambda with captures cannot become, so it
  // reaches the folder through a static variable.
  library = lib_dir();
  with_db([](Db& db) {
    break_asset_updates(db, [](const char* rel, void*) { write_file(library / rel, "intruder"); });
    return 0;
  });
  const json r = execute({"sub/a.txt", "sub/b.txt"});
  EXPECT_EQ(r["stage"], "index");
  // One of the two files could not return, which is enough for rolled_back to be false, even
  // though sub/b.txt is in its place again.
  EXPECT_EQ(r["rolled_back"], false);
  EXPECT_EQ(r["rollback_errors"],
            json::array({"回滚 " + orig("sub/a.txt") + " 失败: 复制失败: File exists (os error 17)"}));
  EXPECT_EQ(read_file(lib_dir() / "sub/a.txt"), "intruder");
  EXPECT_EQ(read_file(lib_dir() / "sub/b.txt"), "beta!");
  // The copy that could not go back stays in the batch folder with its manifest.
  ASSERT_EQ(batch_dirs().size(), 1u);
  const std::string id = batch_dirs()[0];
  EXPECT_EQ(read_file(batch_dir(id) / "01-a.txt"), "alpha");
  EXPECT_TRUE(fs::exists(batch_dir(id) / "manifest.json"));
  with_db([](Db& db) {
    db.exec("DROP TRIGGER break_updates");
    return 0;
  });

  // Such a batch is listed as incomplete. Its restore stops at a file that is neither in the
  // folder nor back at its place, and undoes the first.
  const json listed = call("list_cleanup_batches")["batches"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["incomplete"], true);
  // With the intruder gone, 01-a.txt can be restored. Removing sub/b.txt as well means that its
  // content is now neither in the batch folder nor in the library.
  fs::remove(lib_dir() / "sub/a.txt");
  fs::remove(lib_dir() / "sub/b.txt");
  const json back = restore(id);
  EXPECT_EQ(back, json({{"batch_id", id},
                        {"error", "回收站中缺少文件: 02-b.txt；已回滚本批恢复操作（按约定不覆盖已有文件）"},
                        {"ok", false},
                        {"restored", 0},
                        {"rollback_errors", json::array()},
                        {"stage", "restore"},
                        {"verified", 0}}));
  // The restore had already placed the first file when it found the second missing, so it had to
  // carry it back to the batch folder.
  EXPECT_EQ(read_file(batch_dir(id) / "01-a.txt"), "alpha");
  EXPECT_FALSE(fs::exists(lib_dir() / "sub/a.txt"));
  const json line = log_lines().back();
  EXPECT_EQ(line, json({{"batch_id", id},
                        {"error", "回收站中缺少文件: 02-b.txt"},
                        {"ok", false},
                        {"op", "restore"},
                        {"ts", line["ts"]}}));
  // With the file back at its place, proven by its digest, the rest of the batch comes back.
  write_file(lib_dir() / "sub/b.txt", "beta!");
  EXPECT_EQ(restore(id)["ok"], true);
  EXPECT_EQ(read_file(lib_dir() / "sub/a.txt"), "alpha");
  EXPECT_EQ(call("list_cleanup_batches")["batches"][0]["incomplete"], false);
}

// Stops cut a cleanup or a restore short at each step, as a kill there would; the batch is then
// listed as incomplete and one restore brings every file back, whatever the step was.
class InterruptedCleanupTest : public CleanupTest {
 protected:
  // Names one place to cut an operation short. `point` is handed on after "stop:" in the
  // simulation variable.
  struct Stop {
    const char* stage;  // "cleanup" or "restore", the operation that is cut short
    const char* point;
  };

  // Runs the operation in a child process that the stop ends; answers the child's exit status.
  int run_until_stop(const Stop& stop, const std::string& batch_id) {
    // The ids are looked up before the fork, because an SQLite connection must not be used in a
    // child that inherited it. The child opens its own with open_db.
    const std::vector<std::string> ids = {id_of("sub/a.txt"), id_of("sub/deeper/a.txt"), id_of("sub/b.txt")};
    const int64_t library = lib_id_;
    const pid_t pid = fork();
    if (pid == 0) {
      // Set in the child alone, so the parent's later list and restore run without a stop.
      setenv("CORVEL_CLEANUP_SIMULATE", (std::string("stop:") + stop.point).c_str(), 1);
      // An exception must not travel up into the test framework inside the child, which would then
      // carry on as a second test run.
      try {
        auto db = open_db();
        if (std::string_view(stop.stage) == "cleanup")
          (void)execute_cleanup(*db, library, "keep_shortest", ids);
        else
          (void)restore_batch(*db, batch_id);
      } catch (...) {
      }
      // _exit skips destructors and exit handlers, so the child does not clean up what belongs to
      // the parent. Status 0 means the stop was never reached, and the caller's assertion fails on
      // it.
      _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal has no exit status and answers -1, so a crash cannot pass for the
    // intended stop.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The stops share one library, and the groups are added once. Each round must therefore put the
  // files back, or the next one would find no duplicates to clean.
  void expect_resumable(const std::vector<Stop>& stops) {
    add_groups();
    for (const auto& stop : stops) {
      SCOPED_TRACE(std::string(stop.stage) + " stopped at " + stop.point);
      std::string id;
      // A restore needs a finished batch to work on, so the cleanup first runs to its end in the
      // parent.
      if (std::string_view(stop.stage) == "restore") {
        id = execute({"sub/a.txt", "sub/deeper/a.txt", "sub/b.txt"})["batch_id"];
        ASSERT_FALSE(id.empty());
      }
      ASSERT_EQ(run_until_stop(stop, id), kSimulatedStopStatus);
      // Batches are listed newest first. A batch made by the child is unknown to the parent, so
      // its id is read from the list.
      const json newest = call("list_cleanup_batches")["batches"][0];
      id = newest["batch_id"];
      EXPECT_EQ(newest["incomplete"], true);
      EXPECT_EQ(newest["restored"], false);
      // A copy cut short never stands under a final name.
      for (const auto& e : fs::directory_iterator(batch_dir(id))) {
        const std::string name = e.path().filename();
        // Names with a leading dot are passed over, since a copy that was cut short may still lie
        // there under its temporary name.
        if (name[0] == '.') continue;
        const bool known = name == "manifest.json" || name == "progress.jsonl" || name == "01-a.txt" ||
                           name == "02-a.txt" || name == "03-b.txt";
        EXPECT_TRUE(known) << name;
        if (name != "manifest.json" && name != "progress.jsonl") {
          // "alpha" and "beta!" are both five bytes long, so a shorter file would be an unfinished
          // copy.
          EXPECT_EQ(read_file(e.path()).size(), 5u) << name;
        }
      }

      const json back = restore(id);
      ASSERT_EQ(back["ok"], true) << back.dump();
      EXPECT_EQ(back["verified"], 3);
      expect_untouched();
      EXPECT_EQ(read_file(lib_dir() / "b.txt"), "beta!");
      // The restore must also clear away the temporary copies that an earlier, interrupted restore
      // left beside the original files.
      for (const char* left : {"sub/.a.txt.corvel-partial", "sub/.b.txt.corvel-partial"})
        EXPECT_FALSE(platform::entry_exists(lib_dir() / left)) << left;
      const json after = call("list_cleanup_batches")["batches"][0];
      EXPECT_EQ(after["incomplete"], false);
      EXPECT_EQ(after["restored"], true);
      // Stopped between placing a copy and removing its source, the batch keeps that proven copy.
      EXPECT_EQ(std::distance(fs::directory_iterator(batch_dir(id)), fs::directory_iterator()),
                std::string_view(stop.point) == "placed" ? 2 : 1);
    }
  }
};

TEST_F(InterruptedCleanupTest, EveryStopOnOneVolumeIsRestored) {
  // Batch folder and library lie on the same file system, where a move is a rename; the stops
  // inside a copy are covered by the next test.
  expect_resumable({{"cleanup", "move:1"},
                    {"cleanup", "move:3"},
                    {"cleanup", "index"},
                    {"cleanup", "indexed"},
                    {"restore", "restore:1"},
                    {"restore", "restore:3"}});
}

TEST_F(InterruptedCleanupTest, EveryStopAcrossVolumesIsRestored) {
  const auto tmpl = folder_on_another_volume(tmp_.path());
  if (!tmpl) GTEST_SKIP() << "no writable second file system at /dev/shm";
  // The data folder has to exist before a link can be made in it.
  fs::create_directories(data_path());
  // With safe-trash linked to another file system, a rename between it and the library is
  // impossible, so each move copies the file and then removes the source.
  fs::create_directory_symlink(*tmpl, data_path() / "safe-trash");
  // "copied": the copy is whole under its temporary name; "placed": renamed into place, the
  // source not yet removed.
  expect_resumable({{"cleanup", "copied"},
                    {"cleanup", "placed"},
                    {"cleanup", "move:2"},
                    {"restore", "copied"},
                    {"restore", "placed"},
                    {"restore", "restore:2"}});
  // This folder lies outside the test's own temporary folder and is removed by hand. A failed
  // assertion in expect_resumable leaves only that helper, so this line is still reached.
  fs::remove_all(*tmpl);
}

TEST_F(CleanupTest, RestoreRefusesTakenTargetAndChangedContent) {
  add_groups();
  const std::string id = execute({"sub/a.txt", "sub/b.txt"})["batch_id"];
  // Kept to show that a refused restore leaves the manifest byte for byte as it was.
  const std::string manifest_before = read_file(batch_dir(id) / "manifest.json");

  // The second item is the one that is blocked, so the first has already been restored and must be
  // undone.
  write_file(lib_dir() / "sub/b.txt", "someone else's file");
  json r = restore(id);
  EXPECT_EQ(r["stage"], "restore");
  EXPECT_EQ(r["error"],
            "原位置已存在同名文件，拒绝覆盖: " + orig("sub/b.txt") + "；已回滚本批恢复操作（按约定不覆盖已有文件）");
  EXPECT_EQ(r["rollback_errors"], json::array());
  EXPECT_EQ(read_file(lib_dir() / "sub/b.txt"), "someone else's file");
  EXPECT_FALSE(fs::exists(lib_dir() / "sub/a.txt"));  // restored first, then moved back
  EXPECT_EQ(read_file(batch_dir(id) / "01-a.txt"), "alpha");
  EXPECT_EQ(read_file(batch_dir(id) / "manifest.json"), manifest_before);
  EXPECT_EQ(missing("sub/a.txt"), 1);
  fs::remove(lib_dir() / "sub/b.txt");

  // The content no longer matches the digest in the manifest. This shows only after the file has
  // been placed, so both files have to go back.
  write_file(batch_dir(id) / "02-b.txt", "tampered");
  r = restore(id);
  EXPECT_EQ(r["error"], "恢复后 SHA-256 校验失败: sub/b.txt；已回滚本批恢复操作（按约定不覆盖已有文件）");
  EXPECT_FALSE(fs::exists(lib_dir() / "sub/a.txt"));
  EXPECT_FALSE(fs::exists(lib_dir() / "sub/b.txt"));
  // The changed file returns to the batch folder as it is; it is neither deleted nor left in the
  // library.
  EXPECT_EQ(read_file(batch_dir(id) / "02-b.txt"), "tampered");
  EXPECT_EQ(missing("sub/b.txt"), 1);

  write_file(batch_dir(id) / "02-b.txt", "beta!");
  with_db([](Db& db) {
    break_asset_updates(db);
    return 0;
  });
  // A restore that fails at the index writes no log line, so the count taken here must still hold
  // afterwards.
  const size_t lines_before = log_lines().size();
  r = restore(id);
  EXPECT_EQ(r, json({{"batch_id", id},
                     {"error", "复位索引失败: index broken；已回滚文件"},
                     {"ok", false},
                     {"restored", 0},
                     {"rollback_errors", json::array()},
                     {"stage", "index"}}));
  EXPECT_EQ(read_file(batch_dir(id) / "01-a.txt"), "alpha");
  EXPECT_EQ(log_lines().size(), lines_before);
  with_db([](Db& db) {
    db.exec("DROP TRIGGER break_updates");
    return 0;
  });
  // With the right content back and the trigger dropped, the same batch restores in full, so the
  // three failed tries have spoiled nothing.
  EXPECT_EQ(restore(id)["ok"], true);
  expect_untouched();
}

TEST_F(CleanupTest, RestoreTrustsNoPathFromTheManifest) {
  add_groups();
  const std::string id = execute({"sub/a.txt"})["batch_id"];
  auto manifest = *read_cleanup_manifest(batch_dir(id));
  // The content equals that of the real copy, so its digest would match. Only the check on the
  // trash name can refuse it.
  write_file(tmp_.path() / "outside/secret", "alpha");
  // A path through this link begins with the library root as text but leads outside it, so
  // comparing texts is not enough.
  fs::create_directory_symlink(tmp_.path() / "outside", lib_dir() / "link");
  const std::string outside = display_text(tmp_.path() / "elsewhere/a.txt");
  // Each case gives a trash name, a target and the error expected. The first three spoil the name
  // and leave the target right; the other four do the opposite.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"../../../outside/secret", orig("sub/a.txt"), "回收站文件名无效: ../../../outside/secret"},
      {"sub/01-a.txt", orig("sub/a.txt"), "回收站文件名无效: sub/01-a.txt"},
      {"..", orig("sub/a.txt"), "回收站文件名无效: .."},
      {"01-a.txt", outside, "恢复目标不在素材库内: " + outside},
      {"01-a.txt", orig("sub/../../escape.txt"), "恢复目标不在素材库内: " + orig("sub/../../escape.txt")},
      {"01-a.txt", orig("link/a.txt"), "恢复目标不在素材库内: " + orig("link/a.txt")},
      {"01-a.txt", "relative/a.txt", "恢复目标不在素材库内: relative/a.txt"},
  };
  for (const auto& [trash_name, target, error] : cases) {
    // Each case starts from the intact manifest, so one spoiled value never hides another.
    CleanupManifest m = manifest;
    m.items[0].trash_name = trash_name;
    m.items[0].orig_abs = target;
    write_file(batch_dir(id) / "manifest.json", cleanup_manifest_json(m));
    const json r = restore(id);
    EXPECT_EQ(r["error"], error + "；已回滚本批恢复操作（按约定不覆盖已有文件）") << trash_name << " " << target;
  }
  // The batch copy, the outside file and the places outside the library are as before, after seven
  // refused restores.
  EXPECT_EQ(read_file(batch_dir(id) / "01-a.txt"), "alpha");
  EXPECT_EQ(read_file(tmp_.path() / "outside/secret"), "alpha");
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside/a.txt"));
  // A manifest naming another library's id cannot reach this folder either.
  manifest.library_id = lib_id_ + 7;
  write_file(batch_dir(id) / "manifest.json", cleanup_manifest_json(manifest));
  EXPECT_EQ(restore(id)["stage"], "restore");
}

TEST_F(CleanupTest, BatchIdsAndDamagedManifests) {
  // Separators, dots, spaces and letters outside ASCII make an id invalid before any folder is
  // looked up.
  for (const std::string bad : {"", "a/b", "a\\b", "a.b", "a b", "clean-\xc3\xa9", ".."}) {
    EXPECT_EQ(call_error("restore_cleanup_batch", {{"batchId", bad}}), "批次编号无效") << bad;
  }
  // Letters, digits, `_` and `-` are accepted, so this well-formed id gets as far as the search
  // for its manifest.
  EXPECT_EQ(call_error("restore_cleanup_batch", {{"batchId", "no_such-Batch1"}}),
            "未找到批次 no_such-Batch1 的清理清单");

  // No safe-trash folder yet.
  EXPECT_EQ(call("list_cleanup_batches"),
            json({{"batches", json::array()}, {"trash_root", display_text(data_path() / "safe-trash")}}));

  CleanupManifest good;
  good.batch_id = "b-good";
  good.created_at = 5;
  good.items = manifest_items_from({remove_item("x/y.txt", "y")}, lib_dir().string(), 0);
  const std::string valid = cleanup_manifest_json(good);
  // Has the required fields and leaves out kept, note and restored. The unknown key "extra" must
  // not make it unreadable.
  const std::string minimal =
      R"({"batch_id":"m","created_at":9,"policy":"p","policy_label":"l","library_id":1,"library_root":"/r",)"
      R"("total_bytes":0,"items":[],"extra":{"a":1}})";
  // Each text is a good manifest with one change: cut short, followed by more text, a key given
  // twice, a required part missing, a value of the wrong type, or broken UTF-8.
  const std::vector<std::pair<std::string, std::string>> damaged = {
      {"truncated", valid.substr(0, valid.size() - 2)},
      {"trailing", valid + " x"},
      {"repeated", minimal.substr(0, minimal.size() - 1) + R"(,"policy":"q"})"},
      {"no-items", R"({"batch_id":"m","created_at":9,"policy":"p","policy_label":"l","library_id":1,)"
                   R"("library_root":"/r","total_bytes":0})"},
      {"item-without-hash", std::string(valid).replace(valid.find("\"hash\""), 6, "\"hush\"")},
      {"wrong-type", std::string(minimal).replace(minimal.find("9"), 1, "\"9\"")},
      {"restored-text", minimal.substr(0, minimal.size() - 1) + R"(,"restored":"yes"})"},
      {"bad-utf8", std::string(minimal).replace(minimal.find("\"p\""), 3, "\"\xff\"")},
  };
  for (const auto& [name, text] : damaged) {
    write_file(data_path() / "safe-trash" / name / "manifest.json", text);
    EXPECT_FALSE(read_cleanup_manifest(data_path() / "safe-trash" / name)) << name;
    EXPECT_EQ(call_error("restore_cleanup_batch", {{"batchId", name}}), "未找到批次 " + name + " 的清理清单");
  }
  fs::create_directories(data_path() / "safe-trash/empty-folder");
  fs::create_directories(data_path() / "safe-trash/fifo");
  // Opening a FIFO for reading normally waits for a writer. None ever comes, so a listing that
  // simply opened the manifest would hang.
  ASSERT_EQ(mkfifo((data_path() / "safe-trash/fifo/manifest.json").c_str(), 0644), 0);
  // The text is a valid manifest, but it stands directly in safe-trash instead of in a batch
  // folder, so it must not be listed.
  write_file(data_path() / "safe-trash/plain-file", valid);
  write_file(data_path() / "safe-trash/b-good/manifest.json", valid);
  write_file(data_path() / "safe-trash/m/manifest.json", minimal);
  good.batch_id = "b-newest";
  good.created_at = 50;
  write_file(data_path() / "safe-trash/b-newest/manifest.json", cleanup_manifest_json(good));
  // The link leads to a good batch; following it would list b-good twice.
  fs::create_directory_symlink(data_path() / "safe-trash/b-good", data_path() / "safe-trash/link");

  const json list = call("list_cleanup_batches");
  std::vector<std::string> ids;
  for (const auto& b : list["batches"]) ids.push_back(b["batch_id"]);
  // Newest first by created_at: 50, 9, 5. The damaged folders, the FIFO, the plain file and the
  // link do not appear.
  EXPECT_EQ(ids, (std::vector<std::string>{"b-newest", "m", "b-good"}));
  const json& m = list["batches"][1];
  // Fields the manifest left out take defaults: not restored, not rolled back, no restore time.
  EXPECT_EQ(m["restored"], false);
  EXPECT_EQ(m["restored_at"], nullptr);
  EXPECT_EQ(m["rolled_back"], false);
  EXPECT_EQ(m["moved"], 0);
  EXPECT_EQ(m["trash_dir"], display_text(data_path() / "safe-trash/m"));
  // The list shows four fields for an item and leaves out its hash, trash name and original path.
  EXPECT_EQ(list["batches"][2]["items"][0],
            json({{"asset_id", "id-x/y.txt"}, {"name", "y.txt"}, {"rel_path", "x/y.txt"}, {"size", 1}}));
  const auto read = read_cleanup_manifest(data_path() / "safe-trash/m");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->kept, ordered_json::array());
  EXPECT_EQ(read->note, std::nullopt);
}

TEST(Manifest, TrashNamesAndRoundTrip) {
  std::vector<RemoveItem> items;
  // The hundred files share one name, so only the number in front keeps their trash names apart.
  for (int i = 0; i < 100; ++i)
    items.push_back(RemoveItem{"id", "d" + std::to_string(i) + "/same.jpg", "same.jpg", "h", i, 0});
  const auto out = manifest_items_from(items, "/lib", 0);
  // The number is the index plus one with at least two digits: 0 gives 01, 9 gives 10, and 99
  // grows to 100.
  EXPECT_EQ(out[0].trash_name, "01-same.jpg");
  EXPECT_EQ(out[9].trash_name, "10-same.jpg");
  EXPECT_EQ(out[99].trash_name, "100-same.jpg");
  EXPECT_EQ(out[3].orig_abs, "/lib/d3/same.jpg");

  CleanupManifest m;
  m.batch_id = "clean-1-abcdef";
  m.created_at = 7;
  m.policy = "keep_oldest";
  m.policy_label = "保留最早修改的一份";
  m.library_id = 3;
  m.library_root = "/lib";
  // The sizes run from 0 to 99, and their sum is 4950.
  m.total_bytes = 4950;
  m.items = out;
  m.kept = ordered_json::parse(R"([{"asset_id":"k","group_hash":"h","name":"n","rel_path":"r","size":1}])");
  m.note = "移入安全回收站（非直接删除）；可按批次一键恢复并校验 SHA-256";
  const std::string text = cleanup_manifest_json(m);
  // Pins the key order and the two-space indentation at the start of the file.
  EXPECT_EQ(text.rfind("{\n  \"batch_id\": \"clean-1-abcdef\",\n  \"created_at\": 7,\n", 0), 0u);
  EXPECT_NE(text.find("保留最早修改的一份"), std::string::npos);  // UTF-8, not escaped
  EXPECT_NE(text.back(), '\n');
  TempDir tmp;
  write_file(tmp / "manifest.json", text);
  const auto back = read_cleanup_manifest(tmp.path());
  ASSERT_TRUE(back);
  // Writing the manifest that was read back must give the same text, so no field is lost or
  // reordered on the way.
  EXPECT_EQ(cleanup_manifest_json(*back), text);
}

TEST(MoveFileVerified, RenamesNeverReplaceAndCrossDeviceCopiesAreChecked) {
  TempDir a;
  write_file(a / "src", "payload");
  write_file(a / "taken", "keep me");
  // The answer is an error text, or nullopt when the move worked. A taken target leaves both files
  // as they were.
  EXPECT_EQ(move_file_verified(a / "src", a / "taken"), "复制失败: File exists (os error 17)");
  EXPECT_EQ(read_file(a / "taken"), "keep me");
  EXPECT_EQ(read_file(a / "src"), "payload");
  EXPECT_EQ(move_file_verified(a / "src", a / "dst"), std::nullopt);
  EXPECT_EQ(read_file(a / "dst"), "payload");
  EXPECT_FALSE(fs::exists(a / "src"));

  // A file whose length changes while it is copied (a /proc file reports 0 and yields more).
  EXPECT_EQ(move_file_verified("/proc/self/status", a / "status"), "复制后大小不一致");
  // Neither the final name nor the temporary one may be left behind after a failed copy.
  EXPECT_FALSE(fs::exists(a / "status"));
  EXPECT_FALSE(fs::exists(platform::partial_copy_path(a / "status")));

  // Rollback never overwrites either.
  write_file(a / "origin", "new file at the old place");
  // The pair names the original place first and the present one second. The old place is taken, so
  // the file stays where it is and the error is returned in the list.
  EXPECT_EQ(
      rollback_moves({MovedPair{a / "origin", a / "dst"}}),
      std::vector<std::string>{"回滚 " + display_text(a / "origin") + " 失败: 复制失败: File exists (os error 17)"});
  EXPECT_EQ(read_file(a / "dst"), "payload");

  const auto tmpl = folder_on_another_volume(a.path());
  // The checks above have already run; only the part across file systems is skipped.
  if (!tmpl) GTEST_SKIP() << "no writable second file system at /dev/shm";
  const fs::path other = *tmpl;
  const std::string big = pattern(300000, 'c');
  write_file(a / "big", big);
  EXPECT_EQ(move_file_verified(a / "big", other / "big"), std::nullopt);
  EXPECT_EQ(read_file(other / "big"), big);
  EXPECT_FALSE(fs::exists(a / "big"));
  // The rule against replacing a file must hold for copies between file systems too, where a
  // rename cannot enforce it.
  write_file(a / "big", "occupied");
  EXPECT_EQ(move_file_verified(other / "big", a / "big"), "复制失败: File exists (os error 17)");
  EXPECT_EQ(read_file(other / "big"), big);
  fs::remove(a / "big");
  EXPECT_EQ(move_file_verified(other / "big", a / "big"), std::nullopt);
  EXPECT_EQ(read_file(a / "big"), big);
  // The folder is not inside the TempDir, so nothing else in this test removes it.
  fs::remove_all(other);
}

}  // namespace
}  // namespace corvel::test
