/*
 * Drives the folder commands (list, create, rename, move, delete, restore) on a real directory
 * tree and checks that disk and catalogue agree afterwards. Deleting moves a folder into the trash
 * with a record of its origin, and restoring reads that record and puts the folder back. The tests
 * then disturb this path with a locked or failing catalogue, a trash on another file system, links
 * swapped in during a deletion, a process killed half way, and forged paths or records.
 * `FoldersTest` supplies the shared helpers; its two subclasses add the concurrent swaps and the
 * interrupted runs.
 */
#include "folders.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "fs_fixture.hpp"
#include "platform/process.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace corvel::test {
namespace {

class FoldersTest : public LibraryFixture {
 protected:
  // Takes the arguments by value and adds the library id. `lib({})` works because indexing a null
  // JSON value turns it into an object.
  json lib(json args) {
    args["libraryId"] = lib_id_;
    return args;
  }
  // Names the default trash under the temporary directory and does not follow `CORVEL_TRASH_DIR`.
  // After `trash_on_another_volume()` a test must build its own path.
  fs::path folder_trash() const { return tmp_.path() / "trash" / "folders"; }
  // Points the trash at a new folder on another file system than the library's; empty when there
  // is none. The caller removes it.
  std::string trash_on_another_volume() {
    struct stat shm {};
    struct stat here {};
    // Differing device numbers mean that a plain rename between the two places cannot work, so the
    // trash has to copy and then remove.
    if (::stat("/dev/shm", &shm) != 0 || ::stat(lib_dir().c_str(), &here) != 0 || shm.st_dev == here.st_dev) return "";
    // `mkdtemp` replaces the X characters in place, so the name needs a writable buffer.
    std::string tmpl = "/dev/shm/corvel-test-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return "";
    env_.set("CORVEL_TRASH_DIR", tmpl);
    return tmpl;
  }
  // Counts the direct children of the default folder trash. A trash that was never created counts
  // as zero.
  size_t trash_entries() {
    std::error_code ec;
    if (!fs::exists(folder_trash(), ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(folder_trash()), fs::directory_iterator()));
  }
};

TEST_F(FoldersTest, TreeOfANestedFolderLeavesOutHiddenFoldersAndLinks) {
  EXPECT_EQ(dump_compact(call("list_folders", lib({}))), "[]");
  // b and c contain only hidden folders, so they must report no children, while d counts e but not
  // the link beside it.
  for (const char* d : {"a/c", "a b", "b/.git/objects", "c/.cache", "d/e/f"}) fs::create_directories(lib_dir() / d);
  write_file(lib_dir() / "a b" / "file.txt", "x");
  fs::create_directory_symlink(lib_dir() / "a", lib_dir() / "d" / "link");
  fs::create_directory_symlink(lib_dir() / "a", lib_dir() / "g");
  // The order is by bytes of the whole path: "a b" comes before "a/c" because a space sorts below
  // a slash.
  const std::string expected = R"([{"rel_path":"a","name":"a","depth":1,"has_children":true},)"
                               R"({"rel_path":"a b","name":"a b","depth":1,"has_children":false},)"
                               R"({"rel_path":"a/c","name":"c","depth":2,"has_children":false},)"
                               R"({"rel_path":"b","name":"b","depth":1,"has_children":false},)"
                               R"({"rel_path":"c","name":"c","depth":1,"has_children":false},)"
                               R"({"rel_path":"d","name":"d","depth":1,"has_children":true},)"
                               R"({"rel_path":"d/e","name":"e","depth":2,"has_children":true},)"
                               R"({"rel_path":"d/e/f","name":"f","depth":3,"has_children":false}])";
  // The page reads the entry keys in this order, so the answer's text is compared as sent.
  const auto r = invoke(*state_, "list_folders", dump_compact(lib({})));
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(call_error("list_folders", {{"libraryId", 99}}), "素材库不存在");
}

TEST_F(FoldersTest, CreateFolder) {
  fs::create_directories(lib_dir() / "p");
  // Slashes around the parent and blanks around the name are stripped before use, giving `p/new`.
  EXPECT_EQ(dump_compact(call("create_folder", lib({{"parentRel", "/p/"}, {"name", " new "}}))),
            R"({"name":"new","ok":true,"rel_path":"p/new"})");
  EXPECT_TRUE(fs::is_directory(lib_dir() / "p" / "new"));
  EXPECT_EQ(last_log(), "folder|p/new|create|{\"name\":\"new\",\"parent\":\"p\"}");
  // Each refusal has its own message. The name `..` is caught by the rule against a leading dot,
  // and an empty parent is shown to the user as the root.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"parentRel", "p"}, {"name", "new"}}, "「p」下已存在同名文件夹「new」"},
      {{{"parentRel", ""}, {"name", "p"}}, "「根目录」下已存在同名文件夹「p」"},
      {{{"parentRel", ""}, {"name", ".."}}, "文件夹名不能以 . 开头（隐藏文件夹不会出现在列表里）"},
      {{{"parentRel", ""}, {"name", "a/b"}}, "文件夹名不能包含 / 或 \\"},
      {{{"parentRel", "nope"}, {"name", "x"}}, "上级文件夹不存在：nope"},
  };
  for (const auto& [args, message] : refused) EXPECT_EQ(call_error("create_folder", lib(args)), message) << args;
  EXPECT_EQ(call("create_folder", lib({{"parentRel", ""}, {"name", "top"}}))["rel_path"], "top");
}

TEST_F(FoldersTest, BusyCatalogueLeavesTheFolderAndSaysSo) {
  files({"a/1.txt"});
  Db other(catalog_db_path().string(), SQLITE_OPEN_READWRITE);
  // `BEGIN IMMEDIATE` takes SQLite's write lock at once, so the application's connection can no
  // longer write.
  other.exec("BEGIN IMMEDIATE");
  // The short busy timeout makes each command give up after about 50 ms instead of waiting its
  // usual time.
  with_db([](Db& db) { return sqlite3_busy_timeout(db.handle(), 50); });
  EXPECT_EQ(call_error("rename_folder", lib({{"relPath", "a"}, {"newName", "b"}})), kCatalogueBusyText);
  EXPECT_EQ(call_error("scan_library", lib({})), kCatalogueBusyText);
  other.exec("ROLLBACK");
  EXPECT_TRUE(fs::exists(lib_dir() / "a/1.txt"));
  EXPECT_EQ(rel_paths(), std::vector<std::string>{"a/1.txt"});
}

TEST_F(FoldersTest, RenameFolderRekeysAssetsTagsAndCanvas) {
  files({"a/x.png", "a/s/y.png", "ab/z.png"});
  tag("a/x.png");
  place("asset:" + id_of("a/x.png"));
  // `dir:ab` shares the letters of `dir:a` but is another folder. It must survive the rename
  // unchanged, which a bare prefix match would not ensure.
  for (const char* k : {"dir:a", "grp:a|image", "dir:ab"}) place(k);
  // Renaming a folder to its present name succeeds and leaves it in place. `from` echoes the
  // argument as given, blanks and slash included, while `rel_path` is the cleaned form.
  EXPECT_EQ(dump_compact(call("rename_folder", lib({{"relPath", " a/"}, {"newName", "a"}}))),
            R"({"from":" a/","ok":true,"rel_path":"a"})");
  // Read after the same-name rename, so the comparison below measures the real rename alone.
  const auto log_rows = count("SELECT COUNT(*) FROM op_log");
  EXPECT_EQ(dump_compact(call("rename_folder", lib({{"relPath", " a/"}, {"newName", "b"}}))),
            R"({"from":" a/","ok":true,"rel_path":"b"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log"), log_rows + 1);
  EXPECT_EQ(last_log(), "folder|b|rename|{\"assets\":2,\"from\":\"a\",\"to\":\"b\"}");
  EXPECT_TRUE(fs::exists(lib_dir() / "b" / "s" / "y.png"));
  EXPECT_EQ(rel_paths(), (std::vector<std::string>{"ab/z.png", "b/s/y.png", "b/x.png"}));
  // An asset's id changes along with its path, so its tag and canvas entries have to be carried
  // over to the new id.
  EXPECT_EQ(tagged(), std::vector<std::string>{id_of("b/x.png")});
  EXPECT_EQ(canvas_keys(), (std::vector<std::string>{"asset:" + id_of("b/x.png"), "dir:ab", "dir:b", "grp:b|image"}));

  fs::create_directories(lib_dir() / "c");
  EXPECT_EQ(call_error("rename_folder", lib({{"relPath", "b"}, {"newName", "c"}})), "目标位置已存在同名文件夹「c」");
  EXPECT_EQ(call_error("rename_folder", lib({{"relPath", "/"}, {"newName", "c"}})), "不能重命名素材库根目录");
  EXPECT_EQ(call_error("rename_folder", lib({{"relPath", "nope"}, {"newName", "d"}})), "文件夹不存在：nope");
  EXPECT_EQ(call_error("rename_folder", lib({{"relPath", "b"}, {"newName", ".d"}})),
            "文件夹名不能以 . 开头（隐藏文件夹不会出现在列表里）");
  // A folder that only a missing row still names is a clash in the catalogue.
  exec(
      "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at, missing) "
      "VALUES('m', " +
      std::to_string(lib_id_) + ", 'e/x.png', 'x.png', 'png', 'image', 0, 0, 0, 0, 1)");
  // No folder e exists on disk, so only the catalogue can reveal the clash: b/x.png would become
  // e/x.png, which the missing row already holds. The refusal must leave b where it is.
  EXPECT_EQ(call_error("rename_folder", lib({{"relPath", "b"}, {"newName", "e"}})),
            "目标位置已存在同名素材「e/x.png」，已取消本次操作");
  EXPECT_TRUE(fs::exists(lib_dir() / "b"));
}

TEST_F(FoldersTest, MoveFolder) {
  files({"a/b/x.png", "ab/y.png", "c/z.png"});
  place("dir:a/b");
  auto move = [&](const std::string& from, const std::string& to) {
    return lib({{"relPath", from}, {"newParent", to}});
  };
  // Moving a folder into the parent it already has is accepted as a no-op, and the unset
  // `last_folder_sync` shows that no change was recorded.
  EXPECT_EQ(dump_compact(call("move_folder", move("a/b", "a"))), R"({"from":"a/b","ok":true,"rel_path":"a/b"})");
  EXPECT_EQ(meta("last_folder_sync"), "");
  // A folder cannot become its own descendant, so the target is tested against the folder itself
  // as well as everything below it.
  const std::vector<std::pair<json, std::string>> refused = {
      {move("a", "a/b"), "不能把文件夹移动到它自己或它的子文件夹里"},
      {move("a", "a"), "不能把文件夹移动到它自己或它的子文件夹里"},
      {move("", "c"), "不能移动素材库根目录"},
      {move("a", "nope"), "目标上级文件夹不存在：nope"},
      {move("nope", "c"), "文件夹不存在：nope"},
  };
  for (const auto& [args, message] : refused) EXPECT_EQ(call_error("move_folder", args), message) << args;

  EXPECT_EQ(dump_compact(call("move_folder", move("a/b", ""))), R"({"from":"a/b","ok":true,"rel_path":"b"})");
  EXPECT_EQ(canvas_keys(), std::vector<std::string>{"dir:b"});
  // The clash is with the name the folder would get: moving a into ab needs `ab/a`, which now
  // exists.
  fs::create_directories(lib_dir() / "ab" / "a");
  EXPECT_EQ(call_error("move_folder", move("a", "ab")), "「ab」下已存在同名文件夹「a」");
  fs::remove(lib_dir() / "ab" / "a");
  EXPECT_EQ(call("move_folder", move("c", "ab"))["rel_path"], "ab/c");
  EXPECT_EQ(rel_paths(), (std::vector<std::string>{"ab/c/z.png", "ab/y.png", "b/x.png"}));
  // The moved asset must be a live row under its new id, not a missing one waiting for a rescan.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE id = '" + id_of("ab/c/z.png") + "' AND missing = 0"), 1);
  const auto log = last_log().get<std::string>();
  // Only the start of the entry is compared, because the timestamp that follows differs on every
  // run.
  EXPECT_EQ(log.rfind("folder|ab/c|move|{\"assets\":1,\"from\":\"c\",\"to\":\"ab/c\",\"ts\":", 0), 0u) << log;
  EXPECT_NE(meta("last_folder_sync"), "");
  // On disk `a/../..` resolves to the directory above the library, which exists. It is still
  // reported as absent, since a target may not climb out.
  EXPECT_EQ(call_error("move_folder", move("b", "a/../..")), "目标上级文件夹不存在：a/../..");
}

TEST_F(FoldersTest, CatalogueFailureRenamesTheFolderBack) {
  files({"a/x.png"});
  // The trigger aborts the statement that changes an asset's id. A temporary trigger acts only on
  // the connection that created it, so `exec` has to use the one the commands use. The text
  // `injected` comes back as the command's error.
  exec("CREATE TEMP TRIGGER fail_rekey BEFORE UPDATE OF id ON asset BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_EQ(call_error("rename_folder", lib({{"relPath", "a"}, {"newName", "b"}})), "injected");
  fs::create_directories(lib_dir() / "p");
  EXPECT_EQ(call_error("move_folder", lib({{"relPath", "a"}, {"newParent", "p"}})), "injected");
  // The folder is moved on disk before the catalogue is updated, so a failed update has to move it
  // back. Otherwise every row would point at a path that is gone.
  EXPECT_TRUE(fs::exists(lib_dir() / "a" / "x.png"));
  EXPECT_FALSE(fs::exists(lib_dir() / "b"));
  EXPECT_FALSE(fs::exists(lib_dir() / "p" / "a"));
  EXPECT_EQ(rel_paths(), std::vector<std::string>{"a/x.png"});

  exec("DROP TRIGGER fail_rekey");
  // A delete removes rows instead of changing ids, so it needs a trigger of its own.
  exec("CREATE TEMP TRIGGER fail_delete BEFORE DELETE ON asset BEGIN SELECT RAISE(ABORT, 'injected'); END");
  EXPECT_EQ(call_error("delete_folder", lib({{"relPath", "a"}})), "injected");
  EXPECT_EQ(read_file(lib_dir() / "a" / "x.png"), "content of a/x.png");
  // The way back must leave no empty entry or stray record in the trash.
  EXPECT_EQ(trash_entries(), 0u);
  EXPECT_EQ(rel_paths(), std::vector<std::string>{"a/x.png"});
}

TEST_F(FoldersTest, DeleteAndRestoreRoundTrip) {
  // Unequal sizes: the rescan would take a vanished file of equal size and time for the restored one.
  files({"photos/2023_01/a.png", "photos/2023_01/.hidden", "photos/2023-01/bb.png", "50%/c.png", "50x/d.png"});
  tag("photos/2023_01/a.png");
  place("asset:" + id_of("photos/2023_01/a.png"));
  // `_` and `%` are wildcards in SQL `LIKE`: unescaped, `photos/2023_01` would also match
  // `photos/2023-01`, and `50%` would match `50x`. The sibling folders are there to expose that.
  for (const char* k : {"dir:photos/2023_01", "grp:photos/2023_01|image", "dir:photos/2023-01"}) place(k);
  const auto r = call("delete_folder", lib({{"relPath", " /photos/2023_01/ "}}));
  const fs::path entry = r["trash_path"].get<std::string>();
  EXPECT_EQ(entry.parent_path(), folder_trash());
  EXPECT_EQ(entry.filename().string().rfind("2023_01-", 0), 0u);
  // The entry is named after the folder plus a time in milliseconds. The prefix `2023_01-` is 8
  // characters long, so the number starts at index 8.
  const int64_t ms = std::stoll(entry.filename().string().substr(8));
  // The hidden file is not an asset but does travel with the folder, so it adds to `bytes` and not
  // to `assets`.
  EXPECT_EQ(r["assets"], 1);
  EXPECT_EQ(r["bytes"], std::string("content of photos/2023_01/a.png").size() +
                            std::string("content of photos/2023_01/.hidden").size());
  EXPECT_EQ(r["manifest"], (entry / "manifest.json").string());
  EXPECT_EQ(r["rel_path"], "photos/2023_01");
  EXPECT_EQ(r["restorable"], true);
  const std::string record = read_file(entry / "manifest.json");
  // The record is compared byte for byte, which fixes its keys, their order and the lack of
  // spaces. Its `deleted_at` is the same millisecond as in the entry's name.
  EXPECT_EQ(record, R"({"assets":[")" + id_of("photos/2023_01/a.png") + R"("],"bytes":)" + r["bytes"].dump() +
                        R"(,"deleted_at":)" + std::to_string(ms) + R"(,"library_id":)" + std::to_string(lib_id_) +
                        R"(,"original_abs":")" + (lib_dir() / "photos/2023_01").string() +
                        R"(","rel_path":"photos/2023_01"})");
  // One time is taken per deletion and used for the name, the record and the sync mark alike.
  EXPECT_EQ(meta("last_folder_sync"), std::to_string(ms));
  EXPECT_EQ(last_log(), "folder|photos/2023_01|delete|{\"assets\":1,\"bytes\":" + r["bytes"].dump() + ",\"trash\":\"" +
                            entry.string() + "\"}");
  EXPECT_TRUE(fs::exists(entry / ".hidden"));
  EXPECT_EQ(rel_paths(), (std::vector<std::string>{"50%/c.png", "50x/d.png", "photos/2023-01/bb.png"}));
  EXPECT_TRUE(tagged().empty());
  EXPECT_EQ(canvas_keys(), std::vector<std::string>{"dir:photos/2023-01"});

  // The folder cannot come back while one of its name stands there again.
  fs::create_directories(lib_dir() / "photos" / "2023_01");
  EXPECT_EQ(call_error("restore_folder", lib({{"trashPath", entry.string()}})),
            "原位置已存在同名文件夹「photos/2023_01」");
  fs::remove(lib_dir() / "photos" / "2023_01");
  fs::remove_all(lib_dir() / "photos");  // restoring makes the missing parents again
  // The path is accepted with a trailing slash.
  EXPECT_EQ(dump_compact(call("restore_folder", lib({{"trashPath", entry.string() + "/"}}))),
            R"({"ok":true,"rel_path":"photos/2023_01","restored":true})");
  EXPECT_EQ(read_file(lib_dir() / "photos/2023_01/a.png"), "content of photos/2023_01/a.png");
  EXPECT_TRUE(fs::exists(lib_dir() / "photos/2023_01/.hidden"));
  // The record belongs to the trash and must not come back as a file of the user's.
  EXPECT_FALSE(fs::exists(lib_dir() / "photos/2023_01/manifest.json"));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE rel_path = 'photos/2023_01/a.png' AND missing = 0"), 1);

  const auto empty = call("delete_folder", lib({{"relPath", "50%"}}));
  EXPECT_EQ(empty["assets"], 1);
  // photos/2023-01/bb.png was removed from disk above but is still listed, because a rescan keeps
  // the row of a vanished file. 50x/d.png shows that the percent sign was taken literally.
  EXPECT_EQ(rel_paths(), (std::vector<std::string>{"50x/d.png", "photos/2023-01/bb.png", "photos/2023_01/a.png"}));

  // A hidden folder's entry is hidden too, and it still comes back.
  write_file(lib_dir() / ".kept" / "k.txt", "k");
  const auto hidden = call("delete_folder", lib({{"relPath", ".kept"}}));
  EXPECT_EQ(call("restore_folder", lib({{"trashPath", hidden["trash_path"]}}))["rel_path"], ".kept");
  EXPECT_EQ(read_file(lib_dir() / ".kept" / "k.txt"), "k");
}

TEST_F(FoldersTest, AFolderWithItsOwnManifestKeepsIt) {
  // The user's file has a `rel_path` too. If a restore took it for the trash record, the folder
  // would land in `elsewhere`.
  const std::string mine = R"({"rel_path":"elsewhere","name":"my project"})";
  write_file(lib_dir() / "proj" / "manifest.json", mine);
  files({"proj/a.txt"});
  const auto r = call("delete_folder", lib({{"relPath", "proj"}}));
  const fs::path entry = r["trash_path"].get<std::string>();
  EXPECT_EQ(r["restorable"], true);
  // With `manifest.json` taken, the record goes under a second name, and the answer reports which
  // one was used.
  EXPECT_EQ(r["manifest"], (entry / kFolderTrashRecordAside).string());
  EXPECT_EQ(read_file(entry / "manifest.json"), mine);
  call("restore_folder", lib({{"trashPath", entry.string()}}));
  EXPECT_EQ(read_file(lib_dir() / "proj" / "manifest.json"), mine);
  EXPECT_FALSE(fs::exists(lib_dir() / "proj" / kFolderTrashRecordAside));
  EXPECT_FALSE(fs::exists(lib_dir() / "elsewhere"));

  // When the record cannot be written the folder could never come back: it stays, with its rows.
  write_file(lib_dir() / "proj" / kFolderTrashRecordAside, "the user's");
  scan();
  const size_t entries = trash_entries();
  // Now both record names are occupied by the user's files. The record is created only if its name
  // is free, so the deletion fails with "File exists" instead of overwriting one.
  EXPECT_EQ(call_error("delete_folder", lib({{"relPath", "proj"}})), "移入回收站失败：File exists (os error 17)");
  EXPECT_EQ(read_file(lib_dir() / "proj" / kFolderTrashRecordAside), "the user's");
  EXPECT_EQ(read_file(lib_dir() / "proj" / "manifest.json"), mine);
  EXPECT_EQ(read_file(lib_dir() / "proj" / "a.txt"), "content of proj/a.txt");
  EXPECT_EQ(trash_entries(), entries);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE rel_path = 'proj/a.txt' AND missing = 0"), 1);
}

TEST_F(FoldersTest, DeletionsNeverMergeIntoAnExistingEntry) {
  files({"x/photos/a.png", "y/photos/b.png"});
  // Entries for every millisecond of the next seconds stand already, as another deletion made them.
  const int64_t start = now_ms();
  // Occupies the name for each of the 1500 milliseconds from `start`, so a deletion in that window
  // finds its first choice taken. The loop has to finish well within that time.
  for (int64_t ms = start; ms < start + 1500; ++ms) {
    fs::create_directories(folder_trash() / ("photos-" + std::to_string(ms)));
  }
  const fs::path e1 = call("delete_folder", lib({{"relPath", "x/photos"}}))["trash_path"].get<std::string>();
  const fs::path e2 = call("delete_folder", lib({{"relPath", "y/photos"}}))["trash_path"].get<std::string>();
  EXPECT_NE(e1, e2);
  EXPECT_EQ(read_file(e1 / "a.png"), "content of x/photos/a.png");
  EXPECT_EQ(read_file(e2 / "b.png"), "content of y/photos/b.png");
  EXPECT_FALSE(fs::exists(e1 / "b.png"));
  const std::string n1 = e1.filename().string();
  // The taken name gets a counter: `photos-<ms>` becomes `photos-<ms>-2`. Cutting the last two
  // characters gives the older entry, which must still be empty.
  EXPECT_EQ(n1.substr(n1.size() - 2), "-2");
  EXPECT_TRUE(fs::is_empty(e1.parent_path() / n1.substr(0, n1.size() - 2)));
}

// Without a trash folder of Corvel's own, files and folders go to the desktop's trash, each with its
// record in place before it moves, so the file manager lists them and can put them back.
TEST_F(FoldersTest, DesktopTrashKeepsARecordOfEachEntry) {
  // Removing the variable, rather than emptying it, is what selects the desktop's trash.
  env_.set("CORVEL_TRASH_DIR", std::nullopt);
  const fs::path trash = tmp_.path() / "xdg" / "Trash";
  files({"50% 图/a b.png", "photo.jpg"});
  // Another program trashing a file of the same name holds the first record already.
  write_file(trash / "info" / "photo.jpg.trashinfo", "theirs");
  const auto t = call("trash_assets", {{"assetIds", {id_of("photo.jpg")}}});
  // `files/photo.jpg` does not exist, yet the name counts as taken because its record does. The
  // record file is what reserves a name in this trash.
  EXPECT_EQ(t["items"][0]["to"], (trash / "files" / "photo.jpg (2)").string());
  EXPECT_EQ(read_file(trash / "info" / "photo.jpg.trashinfo"), "theirs");
  const std::string info = read_file(trash / "info" / "photo.jpg (2).trashinfo");
  EXPECT_EQ(info.substr(0, info.find("DeletionDate=")),
            "[Trash Info]\nPath=" + platform::file_uri(lib_dir() / "photo.jpg").substr(7) + "\n");
  EXPECT_TRUE(std::regex_search(info, std::regex("\nDeletionDate=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\n$")))
      << info;

  const auto r = call("delete_folder", lib({{"relPath", "50% 图"}}));
  const fs::path entry = r["trash_path"].get<std::string>();
  EXPECT_EQ(entry.parent_path(), trash / "files");
  const fs::path record = trash / "info" / (entry.filename().string() + ".trashinfo");
  // The percent sign itself becomes `%25`, the blank `%20`, and the Chinese character its three
  // UTF-8 bytes. Without the first, a reader would decode the name wrongly.
  EXPECT_NE(read_file(record).find("\nPath=" + lib_dir().string() + "/50%25%20%E5%9B%BE\n"), std::string::npos);
  EXPECT_EQ(r["restorable"], true);
  call("restore_folder", lib({{"trashPath", entry.string()}}));
  EXPECT_EQ(read_file(lib_dir() / "50% 图" / "a b.png"), "content of 50% 图/a b.png");
  // A restore takes the record away along with the entry, or the file manager would go on listing
  // something that is gone.
  EXPECT_FALSE(fs::exists(record));
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(FoldersTest, TrashOnAnotherFileSystemRoundTrip) {
  const std::string tmpl = trash_on_another_volume();
  if (tmpl.empty()) GTEST_SKIP() << "no second file system";
  files({"keep/a.png", "keep/sub/b.txt"});
  write_file(lib_dir() / "keep" / ".hidden" / "h", "hidden");
  // Copying and removing the tree never goes through the link.
  write_file(tmp_.path() / "victim" / "v.txt", "victim");
  fs::create_directory_symlink(tmp_.path() / "victim", lib_dir() / "keep" / "outside");
  const auto r = call("delete_folder", lib({{"relPath", "keep"}}));
  EXPECT_EQ(r["restorable"], true);
  EXPECT_FALSE(fs::exists(lib_dir() / "keep"));
  call("restore_folder", lib({{"trashPath", r["trash_path"]}}));
  EXPECT_EQ(read_file(lib_dir() / "keep" / "sub" / "b.txt"), "content of keep/sub/b.txt");
  EXPECT_EQ(read_file(lib_dir() / "keep" / ".hidden" / "h"), "hidden");
  // The link comes back as a link with its old target, which shows that it was copied itself and
  // not what it points at.
  EXPECT_EQ(fs::read_symlink(lib_dir() / "keep" / "outside"), tmp_.path() / "victim");
  EXPECT_EQ(read_file(tmp_.path() / "victim" / "v.txt"), "victim");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_.path() / "victim"), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(lib_dir() / "keep" / "manifest.json"));
  EXPECT_FALSE(fs::exists(r["trash_path"].get<std::string>()));
  fs::remove_all(tmpl);
}

// Another process swaps the folder with a link to an outside folder, again and again, while it is
// being deleted: nothing outside changes, an ok answer means the real folder is in the trash with
// its record, and a refused one leaves the folder and its rows in the library.
class SwappedFolderDeleteTest : public FoldersTest {
 protected:
  // Repeats a deletion up to 300 times while a second thread exchanges `box` with a link to
  // `outside_`. Either answer is allowed, but each has its own state to verify. Every round ends
  // with the real folder back at `box`, so the next one starts alike.
  void expect_nothing_outside_changes(const fs::path& trash) {
    const fs::path box = lib_dir() / "box";
    const fs::path link = lib_dir() / ".swap";
    fs::create_directory_symlink(outside_, link);
    // `swapping` tells the thread to work, `idle` is its reply that it has seen the flag cleared,
    // and `done` ends it.
    std::atomic<bool> swapping{false};
    std::atomic<bool> idle{true};
    std::atomic<bool> done{false};
    std::thread swapper([&] {
      while (!done) {
        idle = !swapping;
        // The exchange is one atomic step and needs both names to exist. Once the folder has left
        // for the trash the call fails and changes nothing.
        if (swapping) ::renameat2(AT_FDCWD, box.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
      }
    });
    // Stops the swaps however the loop ends, a failed assertion included.
    const std::unique_ptr<std::thread, std::function<void(std::thread*)>> stop(&swapper, [&](std::thread* t) {
      // The flag has to be set before the join, or the thread would loop on and the join would not
      // return.
      done = true;
      t->join();
    });
    int refused = 0;
    // A failed assertion inside a helper only returns from that helper, so the loop has to ask for
    // fatal failures itself.
    for (int i = 0; i < 300 && !HasFatalFailure(); ++i) {
      // `idle` is cleared before the swaps begin, so that the wait after the command does not take
      // an old reply for a new one.
      idle = false;
      swapping = true;
      const auto r = invoke(*state_, "delete_folder", dump_compact(lib({{"relPath", "box"}})));
      swapping = false;
      while (!idle) std::this_thread::yield();
      SCOPED_TRACE("try " + std::to_string(i) + ": " + r.body);
      check_outside_and_trash(trash);
      if (!r.ok) {
        ++refused;
        // The real folder is still in the library, under one of the two names, with its rows.
        if (fs::is_symlink(box)) ::renameat2(AT_FDCWD, box.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
        ASSERT_EQ(read_file(box / "a.png"), "content of box/a.png");
        ASSERT_FALSE(fs::is_symlink(box));
        ASSERT_EQ(rows(), 1);
        continue;
      }
      // An accepted deletion must have moved the folder and not the link, with its record beside
      // the content and its row gone.
      const fs::path entry = json::parse(r.body)["trash_path"].get<std::string>();
      ASSERT_FALSE(fs::is_symlink(entry));
      ASSERT_EQ(read_file(entry / "a.png"), "content of box/a.png");
      ASSERT_EQ(json::parse(read_file(entry / "manifest.json"))["rel_path"], "box");
      ASSERT_EQ(rows(), 0);
      ASSERT_EQ(call("restore_folder", lib({{"trashPath", entry.string()}}))["restored"], true);
      ASSERT_EQ(rows(), 1);
    }
    // The count depends on timing, so it is printed for information and not checked.
    std::cout << "[          ] " << refused << " of 300 deletions refused during the swaps\n";
    fs::remove(link);
  }

  // The outside folder must hold exactly its one file, unchanged, and no trash entry may be a
  // link.
  void check_outside_and_trash(const fs::path& trash) {
    ASSERT_EQ(std::distance(fs::directory_iterator(outside_), fs::directory_iterator()), 1);
    ASSERT_EQ(read_file(outside_ / "keep.txt"), "keep");
    for (const auto& e : fs::directory_iterator(trash)) ASSERT_FALSE(e.is_symlink()) << e.path();
  }
  int64_t rows() { return count("SELECT COUNT(*) FROM asset WHERE rel_path = 'box/a.png'"); }

  fs::path outside_ = tmp_.path() / "outside";
};

TEST_F(SwappedFolderDeleteTest, NothingOutsideChanges) {
  write_file(outside_ / "keep.txt", "keep");
  files({"box/a.png"});
  // Made beforehand because the checks list the trash even after a refused first round, and
  // listing an absent directory throws.
  fs::create_directories(folder_trash());
  expect_nothing_outside_changes(folder_trash());
  const std::string tmpl = trash_on_another_volume();
  if (tmpl.empty()) GTEST_SKIP() << "no second file system";
  fs::create_directories(fs::path(tmpl) / "folders");
  expect_nothing_outside_changes(fs::path(tmpl) / "folders");
  fs::remove_all(tmpl);
}

// A folder deletion cut short at any point: after the next start the folder is either back in the
// library with nothing left in the trash, or in the trash whole with its record, and restorable.
class InterruptedFolderDeleteTest : public FoldersTest {
 protected:
  struct Cut {
    const char* stop;     // a stop point, or "" for a kill from outside
    const char* kill_at;  // with a kill: the start or end of the trash name whose appearance ends the child
  };

  void SetUp() override {
    // The base class must run first, since the files below are written into the library it sets
    // up.
    FoldersTest::SetUp();
    std::vector<std::string> rels;
    for (int i = 0; i < 200; ++i) rels.push_back("keep/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".bin");
    // 200 files of 32 KiB make about 6.5 MB, which gives a copy enough duration for the parent to
    // catch it under way. The fill letter follows the path length: `keep/d0/f0.bin` has 14
    // characters and is filled with `o`.
    for (const auto& r : rels) write_file(lib_dir() / r, std::string(32768, static_cast<char>('a' + r.size() % 26)));
    scan();
    expected_ = tree_of(lib_dir() / "keep");
  }

  // Maps each regular file's relative path to its content, so comparing two maps finds lost, added
  // and altered files. Empty directories do not show up.
  std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
    }
    return out;
  }

  // Runs one deletion in a forked child and ends it early, either at a named stop point or by a
  // kill once a certain name appears in the trash. It returns only after the child is reaped, so
  // nothing is still writing when the state is examined.
  void cut_short(const Cut& cut) {
    const int64_t library = lib_id_;
    const pid_t pid = fork();
    if (pid == 0) {
      // Set in the child alone; in the parent it would affect the recovery and the restore as
      // well.
      if (*cut.stop != '\0') setenv("CORVEL_CLEANUP_SIMULATE", (std::string("stop:") + cut.stop).c_str(), 1);
      try {
        // The child opens its own connection, because an SQLite connection must not be used across
        // a fork.
        auto db = open_db();
        (void)delete_folder_to_trash(*db, library, "keep");
      } catch (...) {
      }
      // Skips the exit handlers and buffered output inherited from the test process. Status 0 also
      // tells the parent that the stop point was not reached.
      _exit(0);
    }
    int status = 0;
    if (*cut.kill_at != '\0') {
      // Polls without blocking. If the child finishes before the name is seen, the loop simply
      // ends with a completed deletion, which the caller accepts too.
      while (waitpid(pid, &status, WNOHANG) == 0) {
        std::error_code ec;
        bool seen = false;
        // The child renames and removes entries during the listing, so errors go into `ec` and end
        // this pass instead of throwing.
        for (fs::directory_iterator it(trash_, ec), end; !ec && it != end; it.increment(ec)) {
          const std::string name = it->path().filename();
          seen = seen || name.starts_with(cut.kill_at) || name.ends_with(cut.kill_at);
        }
        if (seen) {
          // SIGKILL cannot be caught, so the child gets no chance to tidy up, much like a power
          // cut for the process.
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          break;
        }
      }
    } else {
      waitpid(pid, &status, 0);
      // A distinct exit status proves that the child ended at the simulated stop and not by
      // completing or crashing.
      EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, kSimulatedStopStatus);
    }
  }

  void expect_whole_after(const std::vector<Cut>& cuts) {
    for (const auto& cut : cuts) {
      SCOPED_TRACE(std::string("stop ") + cut.stop + ", kill at " + cut.kill_at);
      cut_short(cut);
      // Stands for the next start of the program, which has to settle whatever the child left.
      finish_interrupted_folder_deletes();
      std::vector<fs::path> entries;
      for (const auto& e : fs::directory_iterator(trash_)) {
        const std::string name = e.path().filename();
        // Work in progress uses names with a leading dot, so one that remains means the recovery
        // overlooked it.
        EXPECT_NE(name[0], '.') << "left in the trash: " << name;
        entries.push_back(e.path());
      }
      // Both outcomes are valid but must not mix: with the folder in the library the trash is
      // empty, otherwise it holds one complete entry.
      if (fs::exists(lib_dir() / "keep")) {
        EXPECT_TRUE(entries.empty());
      } else {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(json::parse(read_file(entries[0] / "manifest.json"))["rel_path"], "keep");
        // Restoring checks that the entry is usable and also puts the folder back for the next
        // cut.
        call("restore_folder", lib({{"trashPath", entries[0].string()}}));
      }
      EXPECT_EQ(tree_of(lib_dir() / "keep"), expected_);
    }
  }

  std::map<std::string, std::string> expected_;
  // Starts as the default trash. The test across volumes must replace it before any cut, because
  // the polling and the checks both look here.
  fs::path trash_ = folder_trash();
};

TEST_F(InterruptedFolderDeleteTest, OnOneVolume) {
  // On one file system the move is a single rename with no half-copied state, so the named stop
  // points cover it: after the record, after the move and after the catalogue commit.
  expect_whole_after({{"folder:recorded", ""}, {"folder:moved", ""}, {"folder:committed", ""}});
}

TEST_F(InterruptedFolderDeleteTest, AcrossVolumes) {
  const std::string tmpl = trash_on_another_volume();
  if (tmpl.empty()) GTEST_SKIP() << "no second file system";
  trash_ = fs::path(tmpl) / "folders";
  // Created up front so that the later listing does not fail on a missing directory.
  fs::create_directories(trash_);
  // Killed while the copy is made, and once it is in place while the source is being removed.
  expect_whole_after({{"folder:recorded", ""},
                      {"", ".corvel-partial"},
                      {"", "keep-"},
                      {"folder:moved", ""},
                      {"folder:committed", ""}});
  fs::remove_all(tmpl);
}

TEST_F(FoldersTest, HostileDeleteAndRestorePathsAreRefused) {
  files({"a/x.png"});
  fs::create_directories(tmp_.path() / "outside" / "victim");
  write_file(tmp_.path() / "outside" / "victim" / "keep.txt", "keep");
  fs::create_directory_symlink(tmp_.path() / "outside", lib_dir() / "link");
  // Nothing is left of these after trimming blanks and slashes, so they name the library itself.
  for (const char* rel : {"", "///", " \t "}) {
    EXPECT_EQ(call_error("delete_folder", lib({{"relPath", rel}})), "不能删除素材库根目录") << rel;
  }
  // These climb out with either kind of slash, pass through a link, name the link, or are not in
  // plain form. `./a` is refused although folder a exists, because paths are not normalised first.
  for (const std::string rel :
       {"../outside", "a/../../outside", "a\\..\\..\\outside", "link/victim", "link", "a//x", "./a"}) {
    EXPECT_EQ(call_error("delete_folder", lib({{"relPath", rel}})).rfind("文件夹不存在：", 0), 0u) << rel;
  }
  EXPECT_EQ(read_file(tmp_.path() / "outside" / "victim" / "keep.txt"), "keep");
  EXPECT_EQ(trash_entries(), 0u);

  // Only an entry of the folder trash's own list is restored, and its record must stay inside the library.
  const fs::path entry = call("delete_folder", lib({{"relPath", "a"}}))["trash_path"].get<std::string>();
  const std::string not_found = "找不到回收站记录：No such file or directory (os error 2)";
  // This folder has a well-formed record but lies outside the trash, so its location alone must be
  // the reason for the refusal.
  fs::create_directories(tmp_.path() / "fake");
  write_file(tmp_.path() / "fake" / "manifest.json", R"({"rel_path":"fake"})");
  for (const auto& t :
       std::vector<std::string>{(tmp_.path() / "fake").string(), folder_trash().string(),
                                (folder_trash() / ".." / "folders" / "..").string(), (tmp_.path() / "trash").string(),
                                (entry / "..").string(), entry.string() + std::string("\0x", 2), std::string("")}) {
    // One of the paths holds a NUL byte after the real entry's name. A system call would stop
    // reading there and find the entry, so the text has to be rejected before it gets that far.
    EXPECT_EQ(call_error("restore_folder", lib({{"trashPath", t}})), not_found) << t;
  }
  // Listed in the trash by name, yet it leads elsewhere, so an entry must be a real directory.
  fs::create_directory_symlink(tmp_.path() / "fake", folder_trash() / "linked");
  EXPECT_EQ(call_error("restore_folder", lib({{"trashPath", (folder_trash() / "linked").string()}})), not_found);

  // Each text is valid JSON with an unusable `rel_path`: climbing, absolute, through a link,
  // empty, not a string, absent, or not in an object.
  const std::vector<std::pair<std::string, std::string>> records = {
      {R"({"rel_path":"../escaped"})", "回收站记录不完整"},
      {R"({"rel_path":"/etc/escaped"})", "回收站记录不完整"},
      {R"({"rel_path":"a/../../escaped"})", "回收站记录不完整"},
      {R"({"rel_path":"link/escaped"})", "回收站记录不完整"},
      {R"({"rel_path":""})", "回收站记录不完整"},
      {R"({"rel_path":7})", "回收站记录不完整"},
      {R"({"other":"a"})", "回收站记录不完整"},
      {R"([{"rel_path":"a"}])", "回收站记录不完整"},
  };
  for (const auto& [text, message] : records) {
    fs::remove(entry / "manifest.json");
    write_file(entry / "manifest.json", text);
    EXPECT_EQ(call_error("restore_folder", lib({{"trashPath", entry.string()}})), message) << text;
  }
  fs::remove(entry / "manifest.json");
  write_file(entry / "manifest.json", "{not json");
  // Only the start of the parser's message is compared, since the rest describes the position and
  // input.
  EXPECT_EQ(call_error("restore_folder", lib({{"trashPath", entry.string()}})).rfind("[json.exception.parse_error", 0),
            0u);
  fs::remove(entry / "manifest.json");
  EXPECT_EQ(call_error("restore_folder", lib({{"trashPath", entry.string()}})), not_found);
  // After all these refusals the entry still has its content, and nothing was created at the
  // places the records named.
  EXPECT_TRUE(fs::exists(entry / "x.png"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "escaped"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "escaped"));

  // A record naming another place in this library restores there, whatever library it came from.
  write_file(entry / "manifest.json", R"({"rel_path":"new/place","library_id":42})");
  // The destination comes from `rel_path` alone. The id 42 is not compared with the library in
  // use, and the missing parent `new` is created.
  EXPECT_EQ(call("restore_folder", lib({{"trashPath", entry.string()}}))["rel_path"], "new/place");
  EXPECT_TRUE(fs::exists(lib_dir() / "new" / "place" / "x.png"));
}

}  // namespace
}  // namespace corvel::test
