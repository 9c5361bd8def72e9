/*
 * Exercises the commands that create, rename, move, import, trash, open and reveal library files,
 * and the platform calls for renaming, verifying and opening folders. The FsopsTest cases lay out
 * a small library on disk, run commands by name and compare replies or error texts, then look at
 * the disk and the catalogue tables to see that they agree. An asset's id is derived from its
 * library and path, so a rename or move changes it, and tags and canvas keys are expected to
 * follow. Refusals are tested together with their side effects on source and target. The last
 * tests need no library and work directly in temporary folders.
 */
#include "fsops.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "fs_fixture.hpp"
#include "library_paths.hpp"
#include "platform/files.hpp"
#include "rekey.hpp"

namespace corvel::test {
namespace {

class FsopsTest : public LibraryFixture {};

// Gives the message of an Error thrown by f, or "" when nothing is thrown, so a test can compare
// against "" to demand a failure without pinning its text. Other exception types pass through and
// fail the test.
std::string error_text(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// An unknown library id and a registered library whose folder has vanished give different
// messages; the second names the folder.
TEST_F(FsopsTest, LibraryRootErrors) {
  EXPECT_EQ(call_error("create_file", {{"libraryId", 99}, {"parentRel", ""}, {"name", "a.txt"}}), "素材库不存在");
  fs::remove_all(lib_dir());
  EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", ""}, {"name", "a.txt"}}),
            "素材库文件夹不存在或不可访问：" + lib_dir().string());
}

TEST_F(FsopsTest, HostileRelativePathsAreRefused) {
  // Folder "a" and the link's destination really exist, so "a/.", "a/.." and "link" are refused
  // for what they are and not because nothing is there.
  fs::create_directories(lib_dir() / "a");
  fs::create_directories(tmp_.path() / "b");
  fs::create_directories(tmp_.path() / "outside");
  fs::create_symlink(tmp_.path() / "outside", lib_dir() / "link");
  files({"f.txt"});
  const auto src = tmp_.path() / "drop.txt";
  write_file(src, "x");
  // Each pair holds the path as sent and as the error shows it. Outer slashes are trimmed before
  // backslashes are turned, so "link/" is shown as "link", while "\etc" is shown as "/etc" with
  // its leading slash kept.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"../x", "../x"},
      {"a/../../b", "a/../../b"},
      {"a\\..\\..\\b", "a/../../b"},
      {"a//b", "a//b"},
      {"./a", "./a"},
      {"a/.", "a/."},
      {"\\etc", "/etc"},
      {"link", "link"},
      {"link/", "link"},
      {"a/..", "a/.."},
  };
  for (const auto& [raw, shown] : hostile) {
    EXPECT_EQ(call_error("move_assets", {{"libraryId", lib_id_}, {"assetIds", {id_of("f.txt")}}, {"targetRel", raw}}),
              "目标文件夹不存在：" + shown)
        << raw;
    EXPECT_EQ(call_error("import_paths", {{"libraryId", lib_id_}, {"srcPaths", {src.string()}}, {"targetRel", raw}}),
              "目标文件夹不存在：" + shown)
        << raw;
    EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", raw}, {"name", "n.txt"}}),
              "上级文件夹不存在：" + shown)
        << raw;
  }
  // "/etc" normalises to the library's own (absent) folder "etc", never the system's.
  EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", "/etc"}, {"name", "n.txt"}}),
            "上级文件夹不存在：etc");
  // A refusal message alone would not prove much: a file that had slipped through the link or the
  // ".." would show up in these folders, and a move would have taken f.txt away.
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "outside"));
  EXPECT_TRUE(fs::is_empty(tmp_.path() / "b"));
  EXPECT_TRUE(fs::exists(lib_dir() / "f.txt"));
}

TEST_F(FsopsTest, CreateFile) {
  fs::create_directories(lib_dir() / "docs" / "sub");
  auto r = call("create_file", {{"libraryId", lib_id_}, {"parentRel", ""}, {"name", " note.txt "}});
  // The name is trimmed before use, and the reply carries the counts of a scan, so the new file is
  // already catalogued when the call returns.
  EXPECT_EQ(dump_compact(r), R"({"name":"note.txt","ok":true,"rel_path":"note.txt","scan":{"added":1,"total":1}})");
  EXPECT_EQ(last_log(), "asset|note.txt|create|{\"name\":\"note.txt\",\"parent\":\"\",\"size\":0}");
  EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", ""}, {"name", "note.txt"}}),
            "「根目录」下已存在同名文件「note.txt」");
  // "sub" is also the name of an existing folder, yet the missing extension is what gets reported:
  // the name is judged before the target is looked at.
  EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", "docs"}, {"name", "sub"}}),
            "文件名需要带扩展名，例如 note.txt");
  // A folder with a file-like name takes the name just as a file would. The parent is sent as
  // "/docs/" and shown as "docs".
  fs::create_directories(lib_dir() / "docs" / "x.md");
  EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", "/docs/"}, {"name", "x.md"}}),
            "「docs」下已存在同名文件「x.md」");
  EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", "nope"}, {"name", "x.md"}}),
            "上级文件夹不存在：nope");
  // The name has an extension, so it gets past that check and is stopped by the leading dot alone.
  EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", ""}, {"name", ".env.txt"}}),
            "文件名不能以 . 开头（隐藏文件不会出现在列表里）");
  // A dangling link is an entry too: creating through it would write outside the library.
  fs::create_symlink(tmp_.path() / "elsewhere.txt", lib_dir() / "dangling.txt");
  EXPECT_EQ(call_error("create_file", {{"libraryId", lib_id_}, {"parentRel", ""}, {"name", "dangling.txt"}}),
            "「根目录」下已存在同名文件「dangling.txt」");
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere.txt"));
}

// Refusals come first and the one real rename last, so that the tag and canvas row set up here are
// still in their original state when the re-keying is checked.
TEST_F(FsopsTest, RenameAsset) {
  files({"a/x.png", "a/y.png", "a/gone.png"});
  const std::string id = id_of("a/x.png");
  tag("a/x.png");
  place("asset:" + id);
  auto rename = [&](const std::string& aid, const std::string& name) {
    return json{{"libraryId", lib_id_}, {"assetId", aid}, {"newName", name}};
  };
  // After trimming, the new name equals the old one; this is reported as success with "unchanged"
  // and not as a clash of the file with itself.
  EXPECT_EQ(dump_compact(call("rename_asset", rename(id, " x.png "))),
            R"({"from":"a/x.png","ok":true,"rel_path":"a/x.png","unchanged":true})");
  EXPECT_EQ(call_error("rename_asset", rename("nope", "z.png")), "素材不存在");
  EXPECT_EQ(call_error("rename_asset", rename(id, "z")), "文件名需要带扩展名，例如 note.txt");
  EXPECT_EQ(call_error("rename_asset", rename(id, "y.png")), "目标位置已存在同名文件「y.png」");
  fs::remove(lib_dir() / "a" / "gone.png");
  scan();  // gone.png is now a missing row
  // The name is free on disk, but the missing row still holds that path and therefore the id the
  // renamed file would get. The clash has to be found before the file is touched, which is why
  // y.png must still be there afterwards.
  EXPECT_EQ(call_error("rename_asset", rename(id_of("a/y.png"), "gone.png")),
            "目标位置已存在同名素材「a/gone.png」，已取消本次操作");
  EXPECT_TRUE(fs::exists(lib_dir() / "a" / "y.png"));
  fs::remove(lib_dir() / "a" / "y.png");
  // The row for y.png is still present and not marked missing, since no scan has run after the
  // removal, so the disk itself has to be checked.
  EXPECT_EQ(call_error("rename_asset", rename(id_of("a/y.png"), "w.png")), "源文件不存在");

  EXPECT_EQ(dump_compact(call("rename_asset", rename(id, "Z.JPG"))),
            R"({"from":"a/x.png","name":"Z.JPG","ok":true,"rel_path":"a/Z.JPG"})");
  EXPECT_TRUE(fs::exists(lib_dir() / "a" / "Z.JPG"));
  // The new path yields a new id. The tag and the canvas key must now carry it, or they would
  // point at an asset that no longer exists.
  const std::string nid = id_of("a/Z.JPG");
  EXPECT_EQ(tagged(), std::vector<std::string>{nid});
  EXPECT_EQ(canvas_keys(), std::vector<std::string>{"asset:" + nid});
  // The name keeps its case, but the stored extension is lowercased: "Z.JPG" gives "jpg", which
  // still counts as an image.
  EXPECT_EQ(texts("SELECT name || '|' || ext || '|' || kind FROM asset WHERE id = '" + nid + "'"),
            std::vector<std::string>{"Z.JPG|jpg|image"});
  EXPECT_EQ(last_log(), "asset|a/Z.JPG|rename|{\"from\":\"a/x.png\",\"to\":\"a/Z.JPG\"}");
}

// The file is moved on disk and the rows are re-keyed in the database, two steps that no single
// transaction covers. A failure in the second has to put the first back, so the database step is
// made to fail in two ways.
TEST_F(FsopsTest, CatalogueFailureUndoesTheDiskStep) {
  files({"a/x.png", "b/x.png", "c.png"});
  tag("a/x.png");
  const std::string id = id_of("a/x.png");
  // A canvas row already keyed by the target's id makes the re-keying fail.
  place("asset:" + id);
  // No such file exists; only its future id is needed, to occupy the canvas key that the rename
  // would have to write.
  place("asset:" + id_of("a/renamed.png"));
  // The text comes from the database's own constraint error, so the test asks only that there is
  // one.
  EXPECT_NE(call_error("rename_asset", {{"libraryId", lib_id_}, {"assetId", id}, {"newName", "renamed.png"}}), "");
  EXPECT_TRUE(fs::exists(lib_dir() / "a" / "x.png"));
  EXPECT_FALSE(fs::exists(lib_dir() / "a" / "renamed.png"));
  EXPECT_EQ(tagged(), std::vector<std::string>{id});

  const auto before = rel_paths();
  // The trigger rejects any change of an asset's id. A temporary trigger belongs to the connection
  // that created it, so this works only as long as the commands run on the same connection as
  // exec.
  exec("CREATE TEMP TRIGGER fail_rekey BEFORE UPDATE OF id ON asset BEGIN SELECT RAISE(ABORT, 'injected'); END");
  // The two modes leave different things to undo: "both" has put the file under a new name, while
  // "replace" has also pushed the existing b/x.png out of the way.
  for (const char* mode : {"both", "replace"}) {
    EXPECT_EQ(call_error(
                  "move_assets",
                  {{"libraryId", lib_id_}, {"assetIds", {id, id_of("c.png")}}, {"targetRel", "b"}, {"conflict", mode}}),
              "injected");
    // The file is back, the replaced one too, nothing lies beside it, and no row changed.
    EXPECT_EQ(read_file(lib_dir() / "a" / "x.png"), "content of a/x.png");
    EXPECT_EQ(read_file(lib_dir() / "b" / "x.png"), "content of b/x.png");
    // Exactly one entry, x.png, may remain in "b": a leftover numbered copy or a set-aside
    // original would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(lib_dir() / "b"), fs::directory_iterator()), 1);
    EXPECT_EQ(rel_paths(), before);
    EXPECT_EQ(tagged(), std::vector<std::string>{id});
  }
  EXPECT_EQ(call_error("rename_asset", {{"libraryId", lib_id_}, {"assetId", id}, {"newName", "y.png"}}), "injected");
  EXPECT_TRUE(fs::exists(lib_dir() / "a" / "x.png"));
  EXPECT_FALSE(fs::exists(lib_dir() / "a" / "y.png"));
}

// The same library is carried through a chain of moves, so each step builds on what the earlier
// ones left in "b". Ids are taken from paths at the moment of each call, because a moved asset no
// longer answers to its old id.
TEST_F(FsopsTest, MoveAssetsUnderEachConflictMode) {
  files({"a/p.png", "a/q.png", "a/r.png", "a/s.png", "b/p.png", "b/q.png", "b/r.png", "b/sub/s.png", "b/t.png"});
  fs::create_directories(lib_dir() / "b" / "s.png");  // a folder where a file would go
  tag("a/p.png");
  tag("b/q.png");
  place("asset:" + id_of("a/q.png"));
  place("asset:" + id_of("b/q.png"));
  // Only the row is marked missing; the file itself stays in "b" and is still counted among the
  // folder's entries below.
  exec("UPDATE asset SET missing = 1 WHERE rel_path = 'b/t.png'");
  // The target is sent as "/b/" and reported back as "b". An empty mode leaves the conflict
  // argument out, which tests the default.
  auto move = [&](std::vector<std::string> ids, const std::string& mode) {
    json args = {{"libraryId", lib_id_}, {"assetIds", ids}, {"targetRel", "/b/"}};
    if (!mode.empty()) args["conflict"] = mode;
    return call("move_assets", args);
  };
  // Three separate reasons in one call: a name clash, a file that already lies in the target, and
  // a row marked missing. The last entry has no name, and none of them makes the call as a whole
  // fail.
  const auto r1 = move({id_of("a/p.png"), id_of("b/p.png"), id_of("b/t.png")}, "cancel");
  EXPECT_EQ(dump_compact(r1["skipped"]),
            R"([{"id":")" + id_of("a/p.png") + R"(","name":"p.png","reason":"目标已存在同名文件，已取消"},)" +
                R"({"id":")" + id_of("b/p.png") + R"(","name":"p.png","reason":"已在该文件夹"},)" + R"({"id":")" +
                id_of("b/t.png") + R"(","reason":"素材不存在或已丢失"}])");
  EXPECT_EQ(r1["target"], "b");
  EXPECT_EQ(r1["moved"], json::array());

  // Any word but the two exact ones keeps both.
  const auto r2 = move({id_of("a/p.png"), id_of("a/p.png")}, "Replace");
  EXPECT_EQ(dump_compact(r2["moved"]), R"([{"action":"kept_both","from":"a/p.png","id":")" + id_of("a/p.png") +
                                           R"(","name":"p.png","rel_path":"b/p 2.png"}])");
  EXPECT_EQ(r2["skipped"][0]["reason"], "素材不存在或已丢失");
  EXPECT_EQ(read_file(lib_dir() / "b" / "p 2.png"), "content of a/p.png");
  EXPECT_EQ(read_file(lib_dir() / "b" / "p.png"), "content of b/p.png");

  // One of the two clashes with a file and is carried out, the other clashes with a folder and is
  // skipped, which shows that each asset is decided on its own.
  const auto r3 = move({id_of("a/q.png"), id_of("a/s.png")}, "replace");
  EXPECT_EQ(r3["moved"][0]["action"], "replaced");
  EXPECT_EQ(r3["skipped"][0]["reason"], "目标是文件夹，不能用文件替换");
  EXPECT_EQ(read_file(lib_dir() / "b" / "q.png"), "content of a/q.png");
  EXPECT_TRUE(fs::is_directory(lib_dir() / "b" / "s.png"));
  EXPECT_TRUE(fs::exists(lib_dir() / "a" / "s.png"));
  // The replaced asset's tag and canvas rows are gone; the moved one's follow it.
  EXPECT_EQ(tagged(), (std::vector<std::string>{id_of("b/p 2.png")}));
  // Both q.png files had a canvas row. The moved one takes over the very id of the replaced one,
  // so the old row has to go before the new key is written; otherwise the two keys would collide.
  EXPECT_EQ(canvas_keys(), std::vector<std::string>{"asset:" + id_of("b/q.png")});
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE rel_path = 'b/q.png'"), 1);
  // Seven entries: p, q, r and t, the folders s.png and sub, and the added "p 2.png". Replacing
  // q.png must not change the count, so a set-aside copy would show up as an eighth.
  EXPECT_EQ(std::distance(fs::directory_iterator(lib_dir() / "b"), fs::directory_iterator()), 7);
  // A search from the end limited to position 0 is a prefix test; the rest of the payload is left
  // open.
  EXPECT_EQ(last_log().get<std::string>().rfind("asset|b/q.png|move|{\"action\":\"replaced\",\"from\":\"a/q.png\",", 0),
            0u);

  // With no conflict mode given, a clash keeps both files, as "both" does.
  const auto r4 = move({id_of("a/r.png")}, "");
  EXPECT_EQ(r4["moved"][0]["rel_path"], "b/r 2.png");
  fs::remove(lib_dir() / "a" / "s.png");
  const auto r5 = move({id_of("a/s.png")}, "");
  EXPECT_EQ(r5["skipped"][0]["reason"], "源文件不存在");
  EXPECT_EQ(dump_compact(move({}, "")), R"({"moved":[],"ok":true,"skipped":[],"target":"b"})");
  EXPECT_FALSE(meta("last_folder_sync").empty());

  // A catalogued file since turned into a link to the file it would replace: that file stays.
  write_file(lib_dir() / "a" / "p.png", "");
  // The earlier a/p.png was moved away, so a new one is written and scanned to have a row again
  // before the file is exchanged for a link.
  scan();
  fs::remove(lib_dir() / "a" / "p.png");
  fs::create_symlink(lib_dir() / "b" / "p.png", lib_dir() / "a" / "p.png");
  // Source and target are now the same file by way of the link. Setting the target aside to make
  // room would leave the link pointing at nothing and lose the content, so the asset must be
  // skipped.
  const auto r6 = move({id_of("a/p.png")}, "replace");
  ASSERT_EQ(r6["skipped"].size(), 1u);
  EXPECT_EQ(r6["skipped"][0]["reason"], "已在该文件夹");
  EXPECT_EQ(read_file(lib_dir() / "b" / "p.png"), "content of b/p.png");
}

TEST_F(FsopsTest, ImportPaths) {
  files({"in/keep.txt", "in/sub/deep.txt"});
  const auto out = tmp_.path() / "out";
  write_file(out / "one.txt", "one");
  write_file(out / "two.txt", "two");
  write_file(out / ".hidden", "h");
  write_file(out / "folder" / "f.txt", "f");
  write_file(out / "folder" / ".git" / "x", "x");
  // Written after the scan in files(), so this file is on disk but not yet in the catalogue. It
  // makes the name clash below and also counts as newly added in the scan that follows the import.
  write_file(lib_dir() / "in" / "two.txt", "old two");
  write_file(out / "keep.txt", "new keep");
  auto import = [&](std::vector<std::string> srcs, const std::string& target, const std::string& mode,
                    const std::string& conflict) {
    json args = {{"libraryId", lib_id_}, {"srcPaths", srcs}, {"targetRel", target}};
    if (!mode.empty()) args["mode"] = mode;
    if (!conflict.empty()) args["conflict"] = conflict;
    return call("import_paths", args);
  };
  // The first and third sources succeed and the other eight each meet a skip rule, in the order of
  // the reasons listed below. The first has blanks around it: they are trimmed to find the file,
  // but the reply repeats the source as it was sent.
  const auto r1 =
      import({" " + (out / "one.txt").string() + " ", (out / "two.txt").string(), (out / "folder").string(),
              (out / "nope").string(), (out / ".hidden").string(), (out / "..").string(), lib_dir().string(),
              tmp_.path().string(), (lib_dir() / "in" / "keep.txt").string(), (lib_dir() / "in").string()},
             "in", "", "cancel");
  // "cancelled" says that a clash was skipped because of the mode. It does not stop the remaining
  // sources, and "ok" stays true because some items went in.
  EXPECT_EQ(r1["cancelled"], true);
  EXPECT_EQ(r1["conflict"], "cancel");
  EXPECT_EQ(r1["mode"], "copy");
  EXPECT_EQ(r1["ok"], true);
  ASSERT_EQ(r1["items"].size(), 2u);
  EXPECT_EQ(dump_compact(r1["items"][0]), R"({"action":"copied","bytes":3,"dst":")" +
                                              (lib_dir() / "in" / "one.txt").string() +
                                              R"(","mode":"copy","name":"one.txt","rel_path":"in/one.txt","src":" )" +
                                              (out / "one.txt").string() + R"( "})");
  EXPECT_EQ(r1["items"][1]["rel_path"], "in/folder");
  // One byte is the "f" of f.txt alone; the hidden .git folder is neither copied nor counted.
  EXPECT_EQ(r1["items"][1]["bytes"], 1);
  EXPECT_FALSE(fs::exists(lib_dir() / "in" / "folder" / ".git"));
  std::vector<std::string> reasons;
  for (const auto& s : r1["skipped"]) reasons.push_back(s["reason"]);
  EXPECT_EQ(reasons, (std::vector<std::string>{"目标已存在，已取消", "源不存在", "隐藏文件已跳过", "无法识别名称",
                                               "不能导入素材库本身或其上级目录", "不能导入素材库本身或其上级目录",
                                               "已在该文件夹", "不能导入到它自己或它的子文件夹里"}));
  // A source that does not exist is reported without a name, a hidden one with it.
  EXPECT_FALSE(r1["skipped"][1].contains("name"));
  EXPECT_EQ(r1["skipped"][2]["name"], ".hidden");
  EXPECT_EQ(dump_compact(r1["scan"]), R"({"added":3,"missing":0,"moved":0,"total":5})");
  EXPECT_EQ(last_log(), "library|" + std::to_string(lib_id_) +
                            R"(|import|{"conflict":"cancel","items":2,"mode":"copy","skipped":8,"target":"in"})");

  // Moving a folder into a subfolder of itself is refused, never started.
  const auto r0 = import({(lib_dir() / "in").string()}, "in/sub", "move", "");
  EXPECT_EQ(r0["skipped"][0]["reason"], "不能导入到它自己或它的子文件夹里");
  // The only source was skipped, so nothing went in and "ok" is false. An empty source list, tried
  // further down, counts as a success.
  EXPECT_EQ(r0["ok"], false);
  EXPECT_TRUE(fs::exists(lib_dir() / "in" / "keep.txt"));

  const auto r2 = import({(out / "two.txt").string(), (out / "keep.txt").string()}, "in", "copy", "both");
  // The number is put before the extension, giving "two 2.txt", while "name" goes on showing the
  // source's own name. keep.txt clashes as well and is numbered in the same way.
  EXPECT_EQ(r2["items"][0]["action"], "kept_both");
  EXPECT_EQ(r2["items"][0]["rel_path"], "in/two 2.txt");
  EXPECT_EQ(r2["items"][0]["name"], "two.txt");
  tag("in/keep.txt");
  const auto r3 = import({(out / "keep.txt").string()}, "/in/", "move", "replace");
  EXPECT_EQ(r3["items"][0]["action"], "replaced");
  EXPECT_EQ(r3["items"][0]["mode"], "move");
  EXPECT_EQ(read_file(lib_dir() / "in" / "keep.txt"), "new keep");
  EXPECT_FALSE(fs::exists(out / "keep.txt"));
  // No set-aside copy of the replaced file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(lib_dir() / "in"), fs::directory_iterator()), 7);

  // A file never takes the place of a folder tree.
  write_file(out / "sub", "a file named like the folder");
  const auto r4 = import({(out / "sub").string()}, "in", "", "replace");
  EXPECT_EQ(r4["skipped"][0]["reason"], "目标是文件夹，不能用文件替换");
  EXPECT_TRUE(fs::exists(lib_dir() / "in" / "sub" / "deep.txt"));
  // A link to a file of the target folder already lies there: replacing would delete that file.
  fs::create_symlink(lib_dir() / "in" / "one.txt", tmp_.path() / "one.txt");
  // Moving matters as much as copying here: either mode would first clear away the target, which
  // is the only real copy of the content.
  for (const char* mode : {"copy", "move"}) {
    const auto r = import({(tmp_.path() / "one.txt").string()}, "in", mode, "replace");
    ASSERT_EQ(r["skipped"].size(), 1u) << mode;
    EXPECT_EQ(r["skipped"][0]["reason"], "已在该文件夹") << mode;
    EXPECT_EQ(read_file(lib_dir() / "in" / "one.txt"), "one") << mode;
  }

  // With everything left out, the conflict mode falls back to "both", and an empty target means
  // the library's root.
  const auto r5 = import({}, "", "", "");
  EXPECT_EQ(r5["ok"], true);
  EXPECT_EQ(r5["conflict"], "both");
  EXPECT_EQ(r5["target"], "");
  // A NUL inside a source names nothing, not the path in front of it.
  const auto r6 = import({(out / "two.txt").string() + std::string("\0x", 2)}, "", "", "");
  ASSERT_EQ(r6["skipped"].size(), 1u);
  EXPECT_EQ(r6["skipped"][0]["reason"], "源不存在");
  EXPECT_FALSE(fs::exists(lib_dir() / "two.txt"));
  // The target is checked even when there is nothing to import, and a bad one fails the whole call
  // instead of becoming a skipped entry.
  EXPECT_EQ(call_error("import_paths", {{"libraryId", lib_id_}, {"srcPaths", json::array()}, {"targetRel", "x"}}),
            "目标文件夹不存在：x");
}

TEST_F(FsopsTest, ImportedLinksBringWhatTheyPointTo) {
  const auto out = tmp_.path() / "out";
  write_file(out / "real.txt", "real");
  write_file(out / "dir" / "inside.txt", "inside");
  write_file(out / "tree" / "a.txt", "a");
  // The link is relative to its own folder. Copied as a link it would look for real.txt inside the
  // library and find nothing, so the content has to come along.
  fs::create_symlink("real.txt", out / "file-link.txt");
  fs::create_directory_symlink("dir", out / "dir-link");
  fs::create_symlink("../real.txt", out / "tree" / "b.txt");
  // "up" leads to the folder that contains the tree itself, so following it would go round without
  // end; "side" leads to an unrelated folder. Both must be left out, whether or not they form a
  // loop.
  fs::create_directory_symlink("..", out / "tree" / "up");
  fs::create_directory_symlink(out / "dir", out / "tree" / "side");
  auto import = [&](const std::string& src, const std::string& mode) {
    return call("import_paths",
                {{"libraryId", lib_id_}, {"srcPaths", {(out / src).string()}}, {"targetRel", ""}, {"mode", mode}});
  };
  const auto r1 = import("file-link.txt", "copy");
  EXPECT_EQ(r1["items"][0]["bytes"], 4);
  EXPECT_FALSE(fs::is_symlink(lib_dir() / "file-link.txt"));
  EXPECT_EQ(read_file(lib_dir() / "file-link.txt"), "real");
  EXPECT_EQ(r1["scan"]["added"], 1);

  // A link to a folder given as the source itself is followed and arrives as a real folder. Only
  // links to folders met inside a tree are left out.
  const auto r2 = import("dir-link", "copy");
  EXPECT_FALSE(fs::is_symlink(lib_dir() / "dir-link"));
  EXPECT_EQ(read_file(lib_dir() / "dir-link" / "inside.txt"), "inside");

  // Inside a folder a link to a file brings its file; links to folders are left out and named.
  const auto r3 = import("tree", "copy");
  EXPECT_EQ(r3["ok"], true);
  // Five bytes: one for a.txt and four for the "real" that b.txt points to.
  EXPECT_EQ(r3["items"][0]["bytes"], 5);
  EXPECT_EQ(read_file(lib_dir() / "tree" / "b.txt"), "real");
  EXPECT_FALSE(fs::exists(lib_dir() / "tree" / "up"));
  EXPECT_FALSE(fs::exists(lib_dir() / "tree" / "side"));
  // Collected in a set, because the order in which a folder's entries are read is not fixed.
  std::set<std::string> left_out;
  for (const auto& sk : r3["skipped"]) {
    EXPECT_EQ(sk["reason"], "已跳过指向文件夹的链接");
    left_out.insert(sk["src"].get<std::string>());
  }
  EXPECT_EQ(left_out, (std::set<std::string>{(out / "tree" / "up").string(), (out / "tree" / "side").string()}));

  // Moving a link brings its file and takes the link away; the file it named stays where it was.
  fs::create_symlink(out / "real.txt", out / "moved-link.txt");
  const auto r4 = import("moved-link.txt", "move");
  EXPECT_EQ(read_file(lib_dir() / "moved-link.txt"), "real");
  EXPECT_FALSE(fs::is_symlink(lib_dir() / "moved-link.txt"));
  EXPECT_FALSE(fs::is_symlink(out / "moved-link.txt"));
  EXPECT_EQ(read_file(out / "real.txt"), "real");
}

TEST_F(FsopsTest, DeviceNodesAndFifosAreNeverImported) {
  const auto out = tmp_.path() / "out";
  fs::create_directories(out);
  // The pipe can be made without special rights, so at least one node is tested wherever the test
  // runs; the device is added only when mknod succeeds.
  std::vector<std::string> nodes = {"pipe"};
  ASSERT_EQ(mkfifo((out / "pipe").c_str(), 0644), 0);
  // A character device where the system lets us make one (as root outside a sandbox).
  if (mknod((out / "null-dev").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0) nodes.push_back("null-dev");
  // Has the same name as the pipe, so "replace" would have something to destroy if the kind of the
  // source were checked too late.
  write_file(lib_dir() / "pipe", "a file of the library");
  for (const auto& node : nodes) {
    for (const char* mode : {"copy", "move"}) {
      for (const char* conflict : {"both", "replace"}) {
        SCOPED_TRACE(node + " " + mode + " " + conflict);
        // Opening a pipe to read blocks until someone writes to it, so an import that tried to
        // copy its content would hang here instead of failing.
        const auto r = call("import_paths", {{"libraryId", lib_id_},
                                             {"srcPaths", {(out / node).string()}},
                                             {"targetRel", ""},
                                             {"mode", mode},
                                             {"conflict", conflict}});
        EXPECT_EQ(r["items"], json::array());
        ASSERT_EQ(r["skipped"].size(), 1u);
        EXPECT_EQ(r["skipped"][0]["reason"], "只支持普通文件与文件夹");
        // The node must still be in place after "move" too, and the library must hold its one file
        // unchanged, with no numbered or half-made entry beside it.
        EXPECT_EQ(platform::entry_type(out / node), platform::EntryType::kOther);
        EXPECT_EQ(std::distance(fs::directory_iterator(lib_dir()), fs::directory_iterator()), 1);
        EXPECT_EQ(read_file(lib_dir() / "pipe"), "a file of the library");
      }
    }
  }
}

TEST_F(FsopsTest, TrashAssets) {
  const fs::path trash = tmp_.path() / "trash";
  // Even with nothing to do, the call creates the trash folder and reports where it is.
  EXPECT_EQ(dump_compact(call("trash_assets", {{"assetIds", json::array()}})),
            R"({"items":[],"moved":0,"skipped":[],"trash_dir":")" + trash.string() + R"("})");
  EXPECT_TRUE(fs::is_directory(trash));

  files({"a/photo.jpg", "b/photo.jpg", "gone.png", "back.png", "dir.png/inner.txt"});
  // Two names are taken in advance, so the search for a free one must go past both: the two photos
  // end up as "(3)" and "(4)". The number follows the extension here, unlike the numbered names of
  // a move.
  write_file(trash / "photo.jpg", "older");
  write_file(trash / "photo.jpg (2)", "older 2");
  tag("a/photo.jpg");
  write_file(tmp_.path() / "outside.txt", "keep");
  exec("UPDATE asset SET missing = 1 WHERE rel_path = 'back.png'");  // its file is there again
  // Rows that a scan would not produce are inserted by hand: one whose path is a folder, and one
  // whose path climbs out of the library to a file that exists.
  exec(
      "INSERT INTO asset(id, library_id, rel_path, name, ext, kind, size, mtime, ctime, created_at) VALUES "
      "('dir', " +
      std::to_string(lib_id_) +
      ", 'dir.png', 'dir.png', 'png', 'image', 0, 0, 0, 0), "
      "('esc', " +
      std::to_string(lib_id_) + ", '../outside.txt', 'o', 'txt', 'doc', 0, 0, 0, 0)");
  fs::remove(lib_dir() / "gone.png");
  const std::string a = id_of("a/photo.jpg");
  const std::string b = id_of("b/photo.jpg");
  // The id of the first photo is given twice. Trashing marks its row missing, so the second time
  // it is skipped like an unknown id.
  const auto r =
      call("trash_assets", {{"assetIds", {a, a, b, "nope", id_of("back.png"), id_of("gone.png"), "dir", "esc"}}});
  EXPECT_EQ(dump_compact(r["items"]),
            R"([{"id":")" + a + R"(","name":"photo.jpg","to":")" + (trash / "photo.jpg (3)").string() +
                R"("},{"id":")" + b + R"(","name":"photo.jpg","to":")" + (trash / "photo.jpg (4)").string() + R"("}])");
  EXPECT_EQ(r["moved"], 2);
  std::vector<std::string> reasons;
  for (const auto& s : r["skipped"])
    reasons.push_back(s["id"].get<std::string>() + " " + s["reason"].get<std::string>());
  // back.png is refused because its row is marked missing, although the file is there. The folder
  // and the path outside the library are both reported as a missing source file, and neither is
  // touched.
  EXPECT_EQ(reasons,
            (std::vector<std::string>{a + " 素材不存在或已丢失", "nope 素材不存在或已丢失",
                                      id_of("back.png") + " 素材不存在或已丢失", id_of("gone.png") + " 源文件不存在",
                                      "dir 源文件不存在", "esc 源文件不存在"}));
  EXPECT_EQ(read_file(trash / "photo.jpg (3)"), "content of a/photo.jpg");
  EXPECT_EQ(read_file(trash / "photo.jpg"), "older");
  EXPECT_FALSE(fs::exists(lib_dir() / "a" / "photo.jpg"));
  EXPECT_EQ(read_file(tmp_.path() / "outside.txt"), "keep");
  // The rows stay, marked missing, with their tags.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE missing = 1 AND id IN ('" + a + "', '" + b + "')"), 2);
  // Unlike a move, trashing does not re-key the asset, so its tag is still found under the same
  // id.
  EXPECT_EQ(tagged(), std::vector<std::string>{a});
  EXPECT_EQ(last_log(),
            "asset|" + b + "|trash|{\"name\":\"photo.jpg\",\"to\":\"" + (trash / "photo.jpg (4)").string() + "\"}");

  fs::remove_all(trash);
  // A file in the way makes creating the folder fail. Only the start of the message is compared,
  // as the rest depends on the cause.
  write_file(trash, "a file where the trash folder belongs");
  EXPECT_EQ(call_error("trash_assets", {{"assetIds", json::array()}}).rfind("无法创建回收站目录: ", 0), 0u);
}

// Stand-ins for the desktop's programs: each writes its arguments to "{name}.args" in `dir` and
// exits with `status`.
void fake_program(const fs::path& dir, const std::string& name, int status = 0) {
  const fs::path log = dir / (name + ".args");
  // The arguments are written to a temporary name and then renamed, so that a reader waiting for
  // the log to appear cannot see half of it. mv is called by its full path because the test points
  // PATH at a folder that holds only the fake programs.
  write_file(dir / name, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log.string() + ".tmp'\n/bin/mv '" + log.string() +
                             ".tmp' '" + log.string() + "'\nexit " + std::to_string(status) + "\n");
  fs::permissions(dir / name, fs::perms::owner_all);
}

// The started program runs on its own, so its log is awaited for up to about ten seconds (1000
// rounds of 10 ms) and then read.
std::string wait_for_args(const fs::path& dir, const std::string& name) {
  const fs::path log = dir / (name + ".args");
  for (int i = 0; i < 1000 && !fs::exists(log); ++i) usleep(10000);
  return read_file(log);
}

// True once every child of this process has been reaped (a zombie would still be listed).
bool children_reaped() {
  for (int i = 0; i < 1000; ++i) {
    siginfo_t info{};
    // WNOWAIT only looks at a finished child and leaves it in place, so this check never does the
    // reaping it is meant to observe. ECHILD means no child is left, running or finished.
    if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD) return true;
    usleep(10000);
  }
  return false;
}

TEST_F(FsopsTest, AssetFileOpenAndReveal) {
  files({"a b/photo one.jpg", "gone.png"});
  const std::string id = id_of("a b/photo one.jpg");
  const fs::path file = lib_dir() / "a b" / "photo one.jpg";
  // The raw body is compared to pin the order of the fields; the JSON dumped elsewhere in these
  // tests comes out sorted by key and would hide it.
  const auto r = invoke(*state_, "get_asset_file", dump_compact(json{{"assetId", id}}));
  EXPECT_EQ(r.body, R"({"path":")" + file.string() +
                        R"(","kind":"image","name":"photo one.jpg","rel_path":"a b/photo one.jpg","ext":"jpg"})");
  EXPECT_EQ(call_error("get_asset_file", {{"assetId", "nope"}}), "Query returned no rows");
  EXPECT_EQ(call_error("open_asset", {{"assetId", "nope"}}), "asset path not found");
  EXPECT_EQ(call_error("reveal_asset", {{"assetId", "nope"}}), "asset path not found");
  fs::remove(lib_dir() / "gone.png");
  // Asking for the path does not require the file to exist, whereas opening and revealing do.
  EXPECT_EQ(call("get_asset_file", {{"assetId", id_of("gone.png")}})["path"], (lib_dir() / "gone.png").string());
  EXPECT_EQ(call_error("open_asset", {{"assetId", id_of("gone.png")}}), "文件已丢失");
  EXPECT_EQ(call_error("reveal_asset", {{"assetId", id_of("gone.png")}}), "文件已丢失");

  const fs::path bin = tmp_.path() / "bin";
  fs::create_directories(bin);
  // PATH now names an empty folder, so no program can be started and the system's error must reach
  // the caller. It also keeps the real desktop tools out of the rest of the test.
  env_.set("PATH", bin.string());
  EXPECT_EQ(call_error("open_asset", {{"assetId", id}}), "No such file or directory (os error 2)");

  fake_program(bin, "xdg-open");
  exec("UPDATE asset SET missing = 1");  // a row marked missing whose file is there opens as usual
  EXPECT_TRUE(call("open_asset", {{"assetId", id}}).is_null());
  EXPECT_EQ(wait_for_args(bin, "xdg-open"), file.string() + "\n");
  EXPECT_TRUE(children_reaped());
  // The log is cleared so that its absence after the reveal proves that xdg-open was not run
  // again.
  fs::remove(bin / "xdg-open.args");

  fake_program(bin, "gdbus");
  EXPECT_TRUE(call("reveal_asset", {{"assetId", id}}).is_null());
  // The path goes out as a file URI inside a quoted list, with each blank encoded: "a b" becomes
  // "a%20b". The last argument is an empty string in quotes.
  EXPECT_EQ(wait_for_args(bin, "gdbus"),
            "call\n--session\n--dest\norg.freedesktop.FileManager1\n--object-path\n/org/freedesktop/FileManager1\n"
            "--method\norg.freedesktop.FileManager1.ShowItems\n['file://" +
                (lib_dir() / "a%20b" / "photo%20one.jpg").string() + "']\n''\n");
  EXPECT_TRUE(children_reaped());
  EXPECT_FALSE(fs::exists(bin / "xdg-open.args"));

  // Without a file manager service the containing folder is opened instead.
  fs::remove(bin / "gdbus.args");
  // Exits with status 1, as a call to an absent service would. The failure has to be noticed from
  // the exit status, after which xdg-open receives the folder and not the file.
  fake_program(bin, "gdbus", 1);
  EXPECT_TRUE(call("reveal_asset", {{"assetId", id}}).is_null());
  EXPECT_EQ(wait_for_args(bin, "xdg-open"), (lib_dir() / "a b").string() + "\n");
  EXPECT_TRUE(children_reaped());
}

// The cross-device fallback on a real second file system, when the machine has one.
// Every entry below `dir` with its content ("" for folders), to see that nothing there changed.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    out[e.path().lexically_relative(dir).string()] = e.is_regular_file() ? read_file(e.path()) : "";
  }
  return out;
}

// What each command returns depends on the moment of the swap and is not checked. The one claim is
// that the outside folder is the same at the end as at the start.
TEST_F(FsopsTest, AFolderSwappedForALinkNeverLetsAnOperationOutside) {
  // One thread swaps the folder "a" for a link to a folder outside the library, over and over,
  // while every operation that acts inside "a" runs against it.
  const fs::path outside = tmp_.path() / "outside";
  // The outside folder holds the same names the commands work on, so one that slipped through the
  // link would find a file to rename, replace or delete and the damage would show.
  for (const char* name : {"f.png", "g.png", "n.txt", "sub/x.png", "d/y.png"}) {
    write_file(outside / name, std::string("outside ") + name);
  }
  fs::create_directories(lib_dir() / "a" / "sub");
  files({"src/f.png", "src/g.png", "a/f.png", "a/g.png", "a/d/y.png"});
  const fs::path drop = tmp_.path() / "drop";
  write_file(drop / "n.txt", "dropped");
  const auto before = tree_of(outside);
  // The link starts out as ".swap". RENAME_EXCHANGE trades the two names in one step, so there is
  // no moment when "a" is absent, and commands meet either the folder or the link.
  fs::create_directory_symlink(outside, lib_dir() / ".swap");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      ::renameat2(AT_FDCWD, (lib_dir() / "a").c_str(), AT_FDCWD, (lib_dir() / ".swap").c_str(), RENAME_EXCHANGE);
    }
  });
  auto run = [&](const std::string& name, json args) {
    // The 0 in the argument lists below is filled in here with the real library id; trash_assets
    // takes none and is passed on as it is.
    if (args.contains("libraryId")) args["libraryId"] = lib_id_;
    (void)invoke(*state_, name, dump_compact(args));
  };
  // Many rounds give the swap a chance to fall between a command's check and its action. Names
  // with the round number stay new, so those creations do not stop at a name clash after the first
  // round.
  for (int i = 0; i < 150; ++i) {
    const std::string n = std::to_string(i);
    run("create_folder", {{"libraryId", 0}, {"parentRel", "a"}, {"name", "new" + n}});
    run("create_file", {{"libraryId", 0}, {"parentRel", "a"}, {"name", "n.txt"}});
    run("create_file", {{"libraryId", 0}, {"parentRel", "a/sub"}, {"name", "x" + n + ".txt"}});
    for (const char* mode : {"replace", "both", "cancel"}) {
      run("move_assets", {{"libraryId", 0},
                          {"assetIds", {id_of("src/f.png"), id_of("src/g.png")}},
                          {"targetRel", "a"},
                          {"conflict", mode}});
    }
    run("rename_asset", {{"libraryId", 0}, {"assetId", id_of("a/f.png")}, {"newName", "g.png"}});
    run("rename_asset", {{"libraryId", 0}, {"assetId", id_of("a/d/y.png")}, {"newName", "z.png"}});
    run("rename_folder", {{"libraryId", 0}, {"relPath", "a/d"}, {"newName", "e"}});
    run("move_folder", {{"libraryId", 0}, {"relPath", "a/sub"}, {"newParent", ""}});
    run("delete_folder", {{"libraryId", 0}, {"relPath", "a/d"}});
    run("trash_assets", {{"assetIds", {id_of("a/g.png")}}});
    run("import_paths",
        {{"libraryId", 0}, {"srcPaths", {(drop / "n.txt").string()}}, {"targetRel", "a"}, {"conflict", "replace"}});
  }
  // The thread must have ended before the snapshot is taken, and a std::thread destroyed without
  // being joined would end the whole process.
  stop = true;
  swapper.join();
  EXPECT_EQ(tree_of(outside), before);
}

// A rename cannot cross file systems, so move_path has to copy and then delete. The order matters:
// the source may go only when the copy is complete, and a failure must leave the source whole.
TEST(CrossDeviceMove, CopiesVerifiesThenRemoves) {
  TempDir here;
  struct stat a {};
  struct stat b {};
  // Differing device numbers show that the two folders lie on separate file systems. Where they
  // match, a plain rename would do and the test would prove nothing.
  if (::stat("/dev/shm", &b) != 0 || ::stat(here.path().c_str(), &a) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system";
  }
  std::string tmpl = "/dev/shm/corvel-test-XXXXXX";
  // mkdtemp writes the chosen name over the X's in place, so the string must be modifiable and is
  // used as the path only after this call.
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path there(tmpl);
  write_file(there / "tree" / "a.txt", "alpha");
  write_file(there / "tree" / ".hidden" / "h", "hidden");
  fs::create_symlink("a.txt", there / "tree" / "link");
  fs::create_symlink("/etc", there / "tree" / "outside");
  // Eleven bytes: five of "alpha" and six of "hidden"; links add nothing. Hidden entries come
  // along here, although an import leaves them out.
  EXPECT_EQ(move_path(there / "tree", here / "dest" / "tree"), 11u);
  EXPECT_FALSE(fs::exists(there / "tree"));
  EXPECT_EQ(read_file(here / "dest" / "tree" / "a.txt"), "alpha");
  EXPECT_EQ(read_file(here / "dest" / "tree" / ".hidden" / "h"), "hidden");
  // A move keeps links as links with the same text, even one that leads to a system folder, while
  // an import brings the content they point to.
  EXPECT_EQ(fs::read_symlink(here / "dest" / "tree" / "link"), "a.txt");
  EXPECT_TRUE(fs::is_symlink(here / "dest" / "tree" / "outside"));

  // Something the copy cannot take (a pipe) leaves the source whole and no partial copy behind.
  write_file(there / "t2" / "a.txt", "alpha");
  ASSERT_EQ(::mkfifo((there / "t2" / "pipe").c_str(), 0600), 0);
  // a.txt can be copied and the pipe cannot, so whichever is met first, the half-made target has
  // to be cleared away and the source kept.
  EXPECT_EQ(error_text([&] { move_path(there / "t2", here / "t2"); }), "只支持普通文件与文件夹");
  EXPECT_TRUE(fs::exists(there / "t2" / "a.txt"));
  EXPECT_FALSE(fs::exists(here / "t2"));
  // An existing target is never replaced.
  write_file(there / "f.txt", "new");
  write_file(here / "f.txt", "old");
  EXPECT_NE(error_text([&] { move_path(there / "f.txt", here / "f.txt"); }), "");
  EXPECT_EQ(read_file(here / "f.txt"), "old");
  fs::remove_all(there);
}

TEST(CrossDeviceMove, VerifyCatchesADifferentCopy) {
  TempDir d;
  write_file(d / "a" / "x", "same size");
  write_file(d / "b" / "x", "diff size");
  // Both texts are nine bytes long, so comparing sizes would miss the difference; the contents
  // have to be read. A value in the result means that a difference was found.
  EXPECT_TRUE(platform::verify_copy(d / "a", d / "b").has_value());
  write_file(d / "b" / "x", "same size");
  EXPECT_FALSE(platform::verify_copy(d / "a", d / "b").has_value());
  // Each side gets one empty file under a different name. The number of entries and the total size
  // still agree, so only comparing the names can tell the trees apart.
  write_file(d / "b" / "extra", "");
  write_file(d / "a" / "only-here", "");
  EXPECT_TRUE(platform::verify_copy(d / "a", d / "b").has_value());
}

TEST(OpenBeneath, FollowsNoLinkAndNeverLeaves) {
  TempDir d;
  fs::create_directories(d / "lib" / "a" / "b");
  fs::create_directories(d / "outside");
  write_file(d / "lib" / "file", "");
  fs::create_directory_symlink(d / "outside", d / "lib" / "link");
  // This link stays within the library and is refused all the same: the rule is to follow no link,
  // not merely to stay inside.
  fs::create_directory_symlink(d / "lib" / "a" / "b", d / "lib" / "a" / "inner");
  platform::Dir base;
  ASSERT_EQ(platform::open_folder(d / "lib", base), 0);
  // Each path is paired with whether it should open. The empty path is the base itself, and "file"
  // fails because only folders can be opened this way.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},         {"a", true},           {"a/b", true},      {"link", false}, {"link/x", false},
      {"a/inner", false}, {"../outside", false}, {"a/../..", false}, {"file", false}, {"nope", false},
  };
  // The kernel's openat2 and the walk where a kernel has none answer alike.
  for (auto open : {platform::open_folder_beneath, platform::walk_folder_beneath}) {
    for (const auto& [rel, opens] : cases) {
      platform::Dir out;
      EXPECT_EQ(open(base, rel, out) == 0, opens) << rel;
      // A failed open must leave the handle empty, so that a caller who tests the handle gets the
      // same answer as one who tests the return code.
      EXPECT_EQ(static_cast<bool>(out), opens) << rel;
    }
  }
  // Creating folders keeps to the same rule: a link on the way stops it before anything is made
  // behind the link. In the next call both missing levels, "new" and "deeper", are created.
  EXPECT_NE(platform::make_folders_beneath(base, "link/made"), 0);
  EXPECT_EQ(platform::make_folders_beneath(base, "a/new/deeper"), 0);
  EXPECT_TRUE(fs::is_directory(d / "lib" / "a" / "new" / "deeper"));
  EXPECT_TRUE(fs::is_empty(d / "outside"));
}

TEST(NoReplaceRename, RefusesAnyExistingTarget) {
  TempDir d;
  write_file(d / "a", "a");
  write_file(d / "b", "b");
  // The link points to nothing, so a check that follows links would call the name free. The rename
  // must still see the entry and refuse.
  fs::create_symlink(d / "nowhere", d / "dangling");
  // The error number is the return value, with 0 for success, and goes straight into
  // rename_error_text, which has no text for 0.
  EXPECT_EQ(platform::rename_no_replace(d / "a", d / "b"), EEXIST);
  EXPECT_EQ(platform::rename_no_replace(d / "a", d / "dangling"), EEXIST);
  EXPECT_EQ(read_file(d / "b"), "b");
  EXPECT_EQ(platform::rename_no_replace(d / "a", d / "c"), 0);
  EXPECT_EQ(read_file(d / "c"), "a");
  EXPECT_EQ(rename_error_text(ENOENT), "重命名失败：No such file or directory (os error 2)");
  EXPECT_FALSE(rename_error_text(0).has_value());
}

}  // namespace
}  // namespace corvel::test
