/*
 * Checks how a library folder is walked, recorded as rows of the asset table and scanned again
 * after its files change. The walk tests build a tree on disk and compare the listing with a plain
 * recursive walk over the same tree. The scan tests register a folder in the fixture's SetUp,
 * create files with fixed times, scan, then read back both the summary and the rows, often
 * changing the folder or the table and scanning again. Temporary SQL triggers count row writes,
 * which shows when a rescan leaves the table alone. The last tests go through the command
 * interface and also look at events, logs and reports.
 */
#include "scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "events.hpp"
#include "image_fixtures.hpp"
#include "platform/fsmeta.hpp"
#include "platform/parallel.hpp"
#include "sample_files.hpp"
#include "selftest.hpp"
#include "test_support.hpp"

namespace corvel::test {
namespace {

// The expected ids are fixed literals because rows, tag links and canvas places refer to assets by
// id, so a different derivation would no longer match stored data. Library number and letter case
// both change the result.
TEST(AssetIds, TwentyFourHexDigitsOfTheLibraryAndPath) {
  EXPECT_EQ(asset_id_for(1, "a/b.jpg"), "23598ac8de21d3c547efa77e");
  EXPECT_EQ(asset_id_for(-7, "x"), "4958eb4bb4bc63ebed519fda");
  EXPECT_NE(asset_id_for(1, "a/b.jpg"), asset_id_for(2, "a/b.jpg"));
  EXPECT_NE(asset_id_for(1, "A.jpg"), asset_id_for(1, "a.jpg"));
}

TEST(FileKinds, ByExactExtension) {
  // The lookup takes the extension as given: "JPG" is other because case is not folded here,
  // "tar.gz" is not cut at its dot, and "markdowns" shows that a known beginning is not enough.
  const std::pair<const char*, const char*> cases[] = {
      {"jpeg", "image"}, {"jpg", "image"},   {"svg", "image"},    {"ts", "code"},   {"mp4", "video"},
      {"key", "doc"},    {"numbers", "doc"}, {"markdown", "doc"}, {"ai", "psd"},    {"sketch", "psd"},
      {"woff2", "font"}, {"gz", "archive"},  {"tar.gz", "other"}, {"JPG", "other"}, {"", "other"},
      {"pdf", "pdf"},    {"cr3", "raw"},     {"opus", "audio"},   {"zsh", "code"},  {"markdowns", "other"},
  };
  for (const auto& [ext, kind] : cases) EXPECT_STREQ(kind_for_extension(ext), kind) << ext;
}

// The walk on one thread that the listing must match: depth first, entries in listing order.
void reference_walk(const fs::path& dir, const std::string& rel, std::vector<std::string>& out) {
  // An ASSERT leaves only the current call, so a failure in a nested folder is recorded while the
  // outer walk goes on. It also needs a void function, which is why the result goes through out.
  DIR* d = ::opendir(dir.c_str());
  ASSERT_NE(d, nullptr);
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    // The underscore rule repeats the skip predicate that the tests pass to list_regular_files;
    // the two must change together or the lists differ.
    if (name == "." || name == ".." || name.front() == '_') continue;
    // lstat looks at the link itself, so a symbolic link is neither a folder nor a regular file
    // below and drops out.
    struct stat st;
    ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0);
    // Descending as soon as a folder is met puts its files between those of its neighbours. The
    // order is the one readdir gives, so the tree must not change between this walk and the
    // listing compared with it.
    if (S_ISDIR(st.st_mode)) reference_walk(dir / name, rel + name + "/", out);
    if (S_ISREG(st.st_mode)) out.push_back(rel + name);
  }
  ::closedir(d);
}

TEST(LibraryWalk, ListsEveryFileInTheOrderOfADepthFirstWalk) {
  TempDir tmp;
  for (int a = 0; a < 6; ++a) {
    for (int b = 0; b < 5; ++b) {
      write_file(tmp / ("f" + std::to_string(a)) / ("g" + std::to_string(b)) / "x.txt", "1");
      write_file(tmp / ("f" + std::to_string(a)) / ("n" + std::to_string(b) + ".txt"), "22");
    }
    // Matches the skip predicate, so neither this folder nor its file may appear in the count at
    // the end.
    write_file(tmp / ("f" + std::to_string(a)) / "_skipped" / "y.txt", "3");
    write_file(tmp / ("top" + std::to_string(a) + ".txt"), "4");
  }
  write_file(tmp / "f0/g0/h/i/j/deep.txt", "5");
  // If links were followed, this one would list the files of f1 a second time under f2/link.
  fs::create_symlink(tmp / "f1", tmp / "f2/link");
  fs::create_symlink(tmp / "top0.txt", tmp / "f3/link.txt");
  std::vector<std::string> expected;
  reference_walk(tmp.path(), "", expected);
  const auto listing = platform::list_regular_files(tmp.path(), [](std::string_view n) { return n.front() == '_'; });
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> got;
  for (const auto& f : listing->files) {
    got.emplace_back(listing->rel_path(f));
    EXPECT_EQ(listing->name(f), fs::path(got.back()).filename().string());
    EXPECT_EQ(f.size, static_cast<int64_t>(fs::file_size(tmp / got.back())));
  }
  EXPECT_EQ(got, expected);
  // Each of the 6 top folders gives 5 x.txt, 5 n*.txt and 1 top*.txt beside it, 11 in all;
  // deep.txt makes it 67. Skipped folders and links add nothing.
  EXPECT_EQ(got.size(), 6u * 11 + 1);
}

// The folders are listed on every core; whatever the threads and however wide or deep the tree,
// the listing is the one-thread walk's, every file in it once.
TEST(LibraryWalk, WideAndDeepTreesGiveTheOneThreadOrderOnAnyNumberOfThreads) {
  TempDir tmp;
  for (int a = 0; a < 600; ++a) {  // more folders than are handed to other threads at once
    const fs::path top = tmp / ("w" + std::to_string(a));
    write_file(top / "a.txt", "1");
    // The two b.txt files hold 2 and 3 bytes and a.txt holds 1, so a size attached to the wrong
    // neighbour shows up in the size check.
    for (int b = 0; b < 2; ++b) write_file(top / ("v" + std::to_string(b)) / "b.txt", std::string(b + 2, 'x'));
    // Every fiftieth folder, 12 of the 600, also gets entries that must not be listed: a skipped
    // folder, links to a folder and to a file, and a named pipe.
    if (a % 50 == 0) {
      write_file(top / "_skipped" / "c.txt", "3");
      fs::create_symlink(tmp / "w1", top / "folder-link");
      fs::create_symlink(top / "a.txt", top / "file-link.txt");
      ASSERT_EQ(::mkfifo((top / "pipe").c_str(), 0600), 0);
    }
  }
  fs::path deep = tmp / "deep";
  // Each level lies inside the one before and has one file, so the chain is 120 folders deep and
  // adds 120 files.
  for (int d = 0; d < 120; ++d) {
    deep /= "level" + std::to_string(d);
    write_file(deep / "d.txt", "4");
  }
  std::vector<std::string> expected;
  reference_walk(tmp.path(), "", expected);
  // Checks the reference itself: 600 folders with a.txt and two b.txt give 1800, plus 120 deep
  // files is 1920. Without this, a walk that stopped early could still agree with an equally short
  // listing.
  ASSERT_EQ(expected.size(), 600u * 3 + 120);
  for (const unsigned threads : {1u, 3u, 0u}) {
    platform::set_worker_limit(threads);
    const auto listing = platform::list_regular_files(tmp.path(), [](std::string_view n) { return n.front() == '_'; });
    // Put back before any assertion can leave the test, so that a failure does not carry the limit
    // over into later tests.
    platform::set_worker_limit(0);
    ASSERT_TRUE(listing.has_value());
    std::vector<std::string> got;
    for (const auto& f : listing->files) {
      got.emplace_back(listing->rel_path(f));
      ASSERT_EQ(f.size, static_cast<int64_t>(fs::file_size(tmp / got.back()))) << got.back();
    }
    EXPECT_EQ(got, expected) << threads << " threads";
  }
}

// Components are split but not resolved: "." and ".." stay as they are. A leading slash becomes a
// component of its own, written as one backslash, and the invalid byte FF is replaced by the three
// bytes EE BF BF.
TEST(PathComponents, NamesDotsAndInvalidBytes) {
  EXPECT_EQ(path_components("a/b/c.txt"), (std::vector<std::string>{"a", "b", "c.txt"}));
  EXPECT_EQ(path_components("./x/../y"), (std::vector<std::string>{".", "x", "..", "y"}));
  EXPECT_EQ(path_components("/r"), (std::vector<std::string>{"\\", "r"}));
  EXPECT_EQ(path_components("a/b\xff"), (std::vector<std::string>{"a", "b\xEE\xBF\xBF"}));
}

// Sets access and modification time to the same whole second. Fixed times let a test create a file
// again with the same time as before, or change the time on purpose, without waiting for the
// clock.
void set_mtime(const fs::path& p, int64_t seconds) {
  const timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

// One asset row as the tests read it. The optional fields keep NULL apart from 0 or an empty text,
// which matters for images whose details could not be read. rows() fills it by position, so the
// field order must follow the column order of its SELECT.
struct Row {
  std::string id, rel_path, name, ext, kind;
  int64_t size = 0, mtime = 0, favorite = 0, missing = 0, created_at = 0;
  std::optional<int64_t> width, height;
  std::optional<std::string> color, color_family;
};

// Gives each test a registered library folder and helpers to create files, scan, count writes and
// read the rows back.
class Scan : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    library_id_ = call("add_library", {{"path", lib_dir().string()}})["id"].get<int64_t>();
    // Counts every write to the asset table made through this connection.
    with_db([](Db& db) {
      // TEMP objects belong to the connection that made them and vanish with it. SQLite triggers
      // fire once per row, so an UPDATE of three rows adds 3; deletes are not counted.
      db.exec(
          "CREATE TEMP TABLE asset_writes(n INTEGER); INSERT INTO asset_writes VALUES(0);"
          "CREATE TEMP TRIGGER count_ins AFTER INSERT ON main.asset BEGIN UPDATE asset_writes SET n = n + 1; END;"
          "CREATE TEMP TRIGGER count_upd AFTER UPDATE ON main.asset BEGIN UPDATE asset_writes SET n = n + 1; END;");
      return 0;
    });
  }

  // Resets the write counter before scanning, so writes() covers the latest scan and not what the
  // test changed in the table beforehand. The positions reported on the way are collected if a
  // vector is given.
  ScanSummary scan(std::vector<uint64_t>* progress = nullptr) {
    return with_db([&](Db& db) {
      db.exec("UPDATE asset_writes SET n = 0");
      return scan_library_folder(db, library_id_, [&](uint64_t done) {
        if (progress) progress->push_back(done);
      });
    });
  }
  // Meaningful straight after scan(); a later insert or update of assets on that connection would
  // be added to the number.
  int64_t writes() {
    return with_db([](Db& db) { return db.query_int("SELECT n FROM asset_writes"); });
  }
  // The time is in seconds, while the rows hold milliseconds: the default 1700000000 is read back
  // as 1700000000000.
  void file(const std::string& rel, const std::string& content = "x", int64_t mtime = 1700000000) {
    write_file(lib_dir() / rel, content);
    set_mtime(lib_dir() / rel, mtime);
  }
  // Keyed by relative path. Using [] on the result with a path that has no row yields a blank Row
  // whose missing is 0, so a test that cares about absence has to look at count() or the size.
  std::map<std::string, Row> rows() {
    return with_db([&](Db& db) {
      std::map<std::string, Row> out;
      Stmt s = db.prepare(
          "SELECT id, rel_path, name, ext, kind, size, mtime, favorite, missing, created_at, width, height, color, "
          "color_family FROM asset WHERE library_id = ?1");
      s.bind(1, library_id_);
      while (s.step()) {
        // Filled by position: columns count from 0 here, whereas bind counts from 1. Two swapped
        // text columns would still compile.
        Row r{s.get_text(0),     s.get_text(1),     s.get_text(2),      s.get_text(3),     s.get_text(4),
              s.get_int(5),      s.get_int(6),      s.get_int(7),       s.get_int(8),      s.get_int(9),
              s.get_opt_int(10), s.get_opt_int(11), s.get_opt_text(12), s.get_opt_text(13)};
        out[r.rel_path] = r;
      }
      return out;
    });
  }

  int64_t library_id_ = 0;
};

// Adds up the files over all kinds, to compare with the total: unchanged and moved files must be
// counted under a kind as well, not just new ones.
uint64_t kind_sum(const ScanSummary& s) {
  uint64_t n = 0;
  for (const auto& [kind, c] : s.by_kind) n += c;
  return n;
}

TEST_F(Scan, FirstScanRecordsFilesWithKindsAndSkipsDotEntries) {
  file("a.txt");
  file("Photos/Trip/B.JPG", "not really a jpeg");
  file("noext");
  file("code/.hidden.txt");
  file(".git/objects/c.txt");
  file("deep/er/.cache/d.md");
  file("old.md", "o", -86400);
  // Neither link may be recorded. Following the folder link made further down would record in.txt
  // twice, once under real and once under linked.
  fs::create_symlink(lib_dir() / "a.txt", lib_dir() / "link.txt");
  fs::create_directories(lib_dir() / "real");
  file("real/in.txt");
  fs::create_directory_symlink(lib_dir() / "real", lib_dir() / "linked");

  const ScanSummary s = scan();
  EXPECT_EQ(s.total, 5u);
  EXPECT_EQ(s.added, 5u);
  // Each file found falls under exactly one of these four outcomes. Missing stays out of the sum,
  // since it counts rows without a file.
  EXPECT_EQ(s.added + s.updated + s.unchanged + s.moved, s.total);
  EXPECT_EQ(kind_sum(s), s.total);
  // The three docs are a.txt, old.md and real/in.txt; noext has no extension and falls under
  // other.
  EXPECT_EQ(s.by_kind, (std::map<std::string, uint64_t>{{"doc", 3}, {"image", 1}, {"other", 1}}));

  auto r = rows();
  EXPECT_EQ((std::set<std::string>{"a.txt", "Photos/Trip/B.JPG", "noext", "old.md", "real/in.txt"}), [&] {
    std::set<std::string> keys;
    for (const auto& [k, v] : r) keys.insert(k);
    return keys;
  }());
  // The reference stays valid although later lines use [] on the same map, because std::map does
  // not move its elements on insertion.
  const Row& jpg = r["Photos/Trip/B.JPG"];
  EXPECT_EQ(jpg.id, asset_id_for(library_id_, "Photos/Trip/B.JPG"));
  EXPECT_EQ(jpg.name, "B.JPG");
  EXPECT_EQ(jpg.ext, "jpg");
  // The lookup alone would answer other for "JPG", so the scan has to lower the extension before
  // asking for the kind.
  EXPECT_EQ(jpg.kind, "image");
  EXPECT_EQ(jpg.mtime, 1700000000000);
  EXPECT_FALSE(jpg.width.has_value());
  EXPECT_EQ(jpg.color_family, "unknown");  // unreadable image
  EXPECT_FALSE(jpg.color.has_value());
  EXPECT_EQ(r["noext"].ext, "");
  EXPECT_EQ(r["noext"].kind, "other");
  EXPECT_EQ(r["old.md"].mtime, 0);  // before 1970
  EXPECT_EQ(r["a.txt"].size, 1);
  EXPECT_GT(count("SELECT last_scanned_at FROM library"), 0);
}

TEST_F(Scan, LongPathsAreRecordedLikeShortOnes) {
  std::string rel;
  // Sixteen folder names of 200 letters, each with a slash, make 3216 characters before the file
  // name, while each single name stays below the usual limit of 255 bytes.
  for (int i = 0; i < 16; ++i) rel += std::string(200, static_cast<char>('a' + i)) + "/";
  file(rel + "deep.txt");
  file("short.txt");
  const ScanSummary s = scan();
  EXPECT_EQ(s.total, 2u);
  EXPECT_EQ(rows()[rel + "deep.txt"].mtime, 1700000000000);
}

// The Ö is the byte pair C3 96 and must become C3 B6, which lowering only ASCII letters would not
// do. A name ending in a dot has an empty extension, and the file under .profile.d gets no row,
// which leaves two.
TEST_F(Scan, ExtensionsAreLowerCasedInFull) {
  file("Menu.\xC3\x96L");  // "Menu.ÖL"
  file(".profile.d/x.txt");
  file("only.");
  scan();
  auto r = rows();
  EXPECT_EQ(r["Menu.\xC3\x96L"].ext, "\xC3\xB6l");
  EXPECT_EQ(r["only."].ext, "");
  EXPECT_EQ(r.size(), 2u);
}

// The rule about leading dots applies to entries below the library folder, not to the folder
// itself. The scan is called directly because the helper is tied to the fixture's own library; a
// null progress callback is allowed.
TEST_F(Scan, LibraryFolderMayItselfBeginWithADot) {
  const fs::path dotted = tmp_.path() / ".dotlib";
  write_file(dotted / "x.txt", "x");
  const auto id = call("add_library", {{"path", dotted.string()}})["id"].get<int64_t>();
  const ScanSummary s = with_db([&](Db& db) { return scan_library_folder(db, id, nullptr); });
  EXPECT_EQ(s.total, 1u);
}

TEST_F(Scan, LibraryDecodedImagesGetTheirSizeAndColour) {
  file("icon.svg",
       "<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 30 20'><rect width='30' height='20' "
       "fill='#2050e0'/></svg>");
  samples::write_heif(lib_dir() / "photo.heic", heif_compression_HEVC, 64, 48, {150, 90, 210, 255});
  // The scratch path begins with a dot, so the scan passes over it if a file is there.
  file("app.ico", samples::ico_bytes(lib_dir() / ".scratch.png"));
  scan();
  auto r = rows();
  const std::tuple<const char*, int64_t, int64_t, const char*> want[] = {
      {"icon.svg", 30, 20, "blue"}, {"photo.heic", 64, 48, "purple"}, {"app.ico", 16, 16, "orange"}};
  for (const auto& [name, w, h, family] : want) {
    EXPECT_EQ(r[name].width, w) << name;
    EXPECT_EQ(r[name].height, h) << name;
    EXPECT_EQ(r[name].color_family, family) << name;
  }
}

// A rescan must not touch rows of unchanged files, except to fill in image details that are still
// lacking and can be read. The bare svg states no size, so it stands for an image that is asked
// again in vain.
TEST_F(Scan, UnchangedRescanWritesNothingButImagesStillLackingDetails) {
  file("a.txt");
  file("b/c.md");
  file("pic.svg", "<svg/>");
  write_png(lib_dir() / "red.png", 4, 2, uniform(255, 0, 0));
  scan();
  auto first = rows();
  EXPECT_EQ(first["red.png"].width, 4);
  EXPECT_EQ(first["red.png"].height, 2);
  EXPECT_EQ(first["red.png"].color, "#ff0000");
  EXPECT_EQ(first["red.png"].color_family, "red");
  EXPECT_EQ(first["pic.svg"].color_family, "unknown");

  const ScanSummary s = scan();
  EXPECT_EQ(s.total, 4u);
  EXPECT_EQ(s.unchanged, 4u);
  EXPECT_EQ(s.added + s.updated + s.moved + s.missing, 0u);
  // The svg's size is asked again but none comes, so its row stays as it stands.
  EXPECT_EQ(writes(), 0);
  EXPECT_EQ(rows()["red.png"].created_at, first["red.png"].created_at);

  // An unchanged image that lacks its size gets it, and only it is written.
  exec("UPDATE asset SET width = NULL, height = NULL WHERE rel_path = 'red.png'");
  // Filling in the size does not make the file count as updated: all four remain unchanged
  // although one row is written.
  EXPECT_EQ(scan().unchanged, 4u);
  EXPECT_EQ(writes(), 1);
  EXPECT_EQ(rows()["red.png"].width, 4);
  EXPECT_EQ(rows()["red.png"].height, 2);
}

TEST_F(Scan, ChangedFileIsUpdatedAndItsImageDetailsReadAgain) {
  write_png(lib_dir() / "p.png", 4, 4, uniform(0, 0, 255));
  set_mtime(lib_dir() / "p.png", 1700000000);
  scan();
  exec("UPDATE asset SET favorite = 1");
  write_png(lib_dir() / "p.png", 8, 2, uniform(0, 255, 0));
  // Moves the time on by 100 seconds, so the file differs from its row in time as well as in
  // content.
  set_mtime(lib_dir() / "p.png", 1700000100);
  const ScanSummary s = scan();
  EXPECT_EQ(s.updated, 1u);
  const Row r = rows()["p.png"];
  EXPECT_EQ(r.width, 8);
  EXPECT_EQ(r.height, 2);
  EXPECT_EQ(r.color_family, "green");
  EXPECT_EQ(r.favorite, 1);
}

// An id is derived from the path, so a renamed file gets a new one, and everything stored under
// the old id has to follow it.
TEST_F(Scan, RenameIsAMoveThatCarriesTagsFavouriteAndCanvasPlace) {
  file("a.jpg", "same bytes");
  file("other.txt");
  scan();
  const Row before = rows()["a.jpg"];
  const std::string old_id = before.id;
  const std::string new_id = asset_id_for(library_id_, "sub/b.jpg");
  // The old id has tags t1 and t2, and the new id already has t2. Carrying both over must end with
  // two links, not three and not a conflict; likewise the two canvas places must end as one.
  exec("UPDATE asset SET favorite = 1 WHERE id = '" + old_id +
       "';"
       "INSERT INTO tag(id, name, created_at) VALUES('t1', 'one', 1), ('t2', 'two', 1);"
       "INSERT INTO asset_tag VALUES('" +
       old_id + "', 't1', 1), ('" + old_id +
       "', 't2', 1);"
       // A stale link and canvas place already under the new id must not keep the old ones behind.
       "INSERT INTO asset_tag VALUES('" +
       new_id +
       "', 't2', 1);"
       "INSERT INTO canvas_state(library_id, node_key, x, y, updated_at) VALUES(" +
       std::to_string(library_id_) + ", 'asset:" + old_id + "', 10, 20, 1), (" + std::to_string(library_id_) +
       ", 'asset:" + new_id + "', 1, 1, 1);");

  fs::create_directories(lib_dir() / "sub");
  // A rename keeps size and modification time, which leaves the scan something to recognise the
  // file by under its new path.
  fs::rename(lib_dir() / "a.jpg", lib_dir() / "sub/b.jpg");
  const ScanSummary s = scan();
  EXPECT_EQ(s.moved, 1u);
  EXPECT_EQ(s.added, 0u);
  EXPECT_EQ(s.unchanged, 1u);
  EXPECT_EQ(s.missing, 0u);
  EXPECT_EQ(kind_sum(s), s.total);

  auto r = rows();
  ASSERT_EQ(r.count("a.jpg"), 0u);
  const Row& moved = r["sub/b.jpg"];
  EXPECT_EQ(moved.id, new_id);
  EXPECT_EQ(moved.name, "b.jpg");
  EXPECT_EQ(moved.favorite, 1);
  EXPECT_EQ(moved.created_at, before.created_at);
  EXPECT_EQ(moved.missing, 0);
  // The old row must be gone, not left behind as missing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE id = '" + old_id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag WHERE asset_id = '" + new_id + "'"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag WHERE asset_id = '" + old_id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_state WHERE node_key = 'asset:" + old_id + "'"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM canvas_state WHERE node_key = 'asset:" + new_id + "'"), 1);
}

// A move is accepted only when the match is one to one. With two identical candidates on either
// side nobody can tell which file went where, so the files count as added and the old rows as
// missing. A change of kind, here from doc to image, also rules out a move.
TEST_F(Scan, MoveNeedsOneGoneRowAndOneNewFileOfTheSameKey) {
  struct Case {
    const char* name;
    std::vector<std::string> before, after;
    uint64_t moved, added, missing;
  };
  const Case cases[] = {
      {"two identical vanish, one appears", {"x1.txt", "x2.txt"}, {"y.txt"}, 0, 1, 2},
      {"one vanishes, two identical appear", {"x1.txt"}, {"y1.txt", "y2.txt"}, 0, 2, 1},
      {"rename that changes the kind", {"x.txt"}, {"x.md.png"}, 0, 1, 1},
      {"plain rename", {"x.txt"}, {"y.txt"}, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows left from the previous case would be counted as missing in this one. The folder removed
    // next comes back when file() writes into it.
    exec("DELETE FROM asset");
    fs::remove_all(lib_dir());
    for (const auto& f : c.before) file(f, "same");
    scan();
    for (const auto& f : c.before) fs::remove(lib_dir() / f);
    // Same content and same default time as the files just removed, so only the path, and in one
    // case the extension, tells them apart.
    for (const auto& f : c.after) file(f, "same");
    const ScanSummary s = scan();
    EXPECT_EQ(s.moved, c.moved);
    EXPECT_EQ(s.added, c.added);
    EXPECT_EQ(s.missing, c.missing);
    EXPECT_EQ(s.added + s.updated + s.unchanged + s.moved, s.total);
  }
}

TEST_F(Scan, VanishedFilesBecomeMissingAndComeBack) {
  file("a.txt");
  file("b.txt", "bb");
  scan();
  exec("UPDATE asset SET favorite = 1 WHERE rel_path = 'a.txt'");
  // Moved out of the library instead of deleted, so that size and time are still the same when it
  // returns and the scan can find it unchanged.
  fs::rename(lib_dir() / "a.txt", tmp_.path() / "a.txt");
  ScanSummary s = scan();
  EXPECT_EQ(s.missing, 1u);
  EXPECT_EQ(rows()["a.txt"].missing, 1);

  s = scan();  // still gone: not written again
  // The summary counts all rows whose file is gone, not just those that vanished since the last
  // scan, though the row is not written again.
  EXPECT_EQ(s.missing, 1u);
  EXPECT_EQ(writes(), 0);

  fs::rename(tmp_.path() / "a.txt", lib_dir() / "a.txt");
  s = scan();
  // A file that returns as it was counts as unchanged even though its missing mark is cleared; the
  // favourite set earlier has lasted through its absence.
  EXPECT_EQ(s.unchanged, 2u);
  EXPECT_EQ(s.missing, 0u);
  EXPECT_EQ(rows()["a.txt"].missing, 0);
  EXPECT_EQ(rows()["a.txt"].favorite, 1);

  fs::remove(lib_dir() / "a.txt");
  fs::remove(lib_dir() / "b.txt");
  s = scan();  // an empty folder marks every row missing
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.missing, 2u);
}

// With 250 new files, reports come at 100, 200 and at the end. The final report gives the full 250
// even when nothing was written.
TEST_F(Scan, ProgressAtEveryHundredthWrittenPositionAndAtTheEnd) {
  for (int i = 0; i < 250; ++i) file("f" + std::to_string(i) + ".txt", std::to_string(i));
  std::vector<uint64_t> progress;
  scan(&progress);
  EXPECT_EQ(progress, (std::vector<uint64_t>{100, 200, 250}));
  progress.clear();
  scan(&progress);  // nothing written: only the end
  EXPECT_EQ(progress, (std::vector<uint64_t>{250}));
}

TEST_F(Scan, FailuresWriteNothing) {
  file("a.txt");
  file("b.txt");
  // A write that fails half-way rolls the whole scan back.
  exec(
      "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.asset WHEN NEW.rel_path = 'b.txt' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(scan(), DbError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library WHERE last_scanned_at IS NULL"), 1);
  exec("DROP TRIGGER refuse");

  // Turns the outcome into text. A scan that does not throw gives "no error", which then fails the
  // comparison.
  const auto error_of = [&](int64_t id) {
    try {
      with_db([&](Db& db) { return scan_library_folder(db, id, nullptr); });
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of(999), "library not found: Query returned no rows");
  fs::remove_all(lib_dir());
  EXPECT_EQ(error_of(library_id_), "素材文件夹不存在或不可访问: " + lib_dir().string());
  // A regular file in place of the folder must give the same message as no folder at all.
  write_file(lib_dir(), "now a file");
  EXPECT_EQ(error_of(library_id_), "素材文件夹不存在或不可访问: " + lib_dir().string());
}

TEST_F(Scan, DamagedImagesGetNoDetailsAndEndNothing) {
  // A GIF cut inside its global colour table, and a PNG cut after its header.
  file("cut.gif", std::string("GIF89a\x40\x01\xf0\x00\xf4\x00\x00\x0c\x0f\x0d", 16));
  write_png(lib_dir() / "whole.png", 64, 64, uniform(0, 0, 255));
  // The first 60 bytes hold the 8-byte PNG signature and the 25-byte header chunk whole, so the
  // size is still in there; for this file only the colour family is checked, not the width.
  file("cut.png", read_file(lib_dir() / "whole.png").substr(0, 60));
  const ScanSummary s = scan();
  EXPECT_EQ(s.added, 3u);
  auto r = rows();
  EXPECT_EQ(r["cut.gif"].width, std::nullopt);
  EXPECT_EQ(r["cut.gif"].color_family, "unknown");
  EXPECT_EQ(r["cut.png"].color_family, "unknown");
  EXPECT_EQ(r["whole.png"].color_family, "blue");
  // An image that cannot be decoded is answered with null, not with an error.
  for (const char* rel : {"cut.gif", "cut.png"}) {
    EXPECT_EQ(call("ensure_thumbnail", {{"assetId", r[rel].id}}), nullptr) << rel;
  }
  // NULL marks a colour not worked out yet, unlike "unknown". The answer 3 therefore includes the
  // two damaged images, which end up as "unknown" again.
  exec("UPDATE asset SET color_family = NULL");
  EXPECT_EQ(call("ensure_asset_colors", {{"libraryId", library_id_}}), 3);
  EXPECT_EQ(rows()["cut.gif"].color_family, "unknown");
}

TEST_F(Scan, UnlistableFolderIsAnErrorNotAnEmptyLibrary) {
  if (::geteuid() == 0) GTEST_SKIP() << "root lists every folder";
  file("a.txt");
  scan();
  // With only the execute bit the folder can be entered but not listed. Taken for an empty folder,
  // it would turn every row into a missing one.
  fs::permissions(lib_dir(), fs::perms::owner_exec, fs::perm_options::replace);
  EXPECT_THROW(scan(), Error);
  // Given back at once so the folder can be used and removed again; the check before it is an
  // EXPECT, so this line runs even if that fails.
  fs::permissions(lib_dir(), fs::perms::owner_all, fs::perm_options::replace);
  EXPECT_EQ(rows()["a.txt"].missing, 0);
}

// A suite name of its own for tests that go through the command and the command-line job, with the
// same fixture.
class ScanCommand : public Scan {};

TEST_F(ScanCommand, AnswersSummaryEmitsProgressAndLogs) {
  file("a.txt");
  write_png(lib_dir() / "img/red.png", 2, 2, uniform(255, 0, 0));
  std::vector<std::string> events;
  // The sink refers to the local vector, so it is taken out again before the first ASSERT could
  // leave the test.
  set_event_sink([&](const std::string& name, const std::string& payload) { events.push_back(name + " " + payload); });
  auto r = invoke(*state_, "scan_library", R"({"libraryId":)" + std::to_string(library_id_) + "}");
  set_event_sink(nullptr);
  ASSERT_TRUE(r.ok) << r.body;
  // Compared as text, which fixes the order of the keys as well as the values.
  EXPECT_EQ(r.body,
            R"({"total":2,"added":2,"updated":0,"unchanged":0,"moved":0,"missing":0,"by_kind":{"doc":1,"image":1}})");
  EXPECT_EQ(events,
            (std::vector<std::string>{R"(scan-progress {"done":2,"library_id":)" + std::to_string(library_id_) + "}"}));

  const std::string perf = read_file(data_path() / "diagnostics" / "perf.jsonl");
  const json line = json::parse(perf.substr(0, perf.find('\n')));
  std::vector<std::string> keys;
  for (const auto& [k, v] : line.items()) keys.push_back(k);
  // These 11 characters are checked as raw text because they show which key was written first.
  EXPECT_EQ(perf.substr(0, 11), R"({"added":2,)");
  EXPECT_EQ(line["kind"], "scan");
  EXPECT_EQ(line["mode"], "full");
  EXPECT_EQ(line["library_id"], library_id_);
  EXPECT_EQ(line["total"], 2);
  EXPECT_TRUE(line["elapsed_ms"].is_number());
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE entity = 'library' AND op = 'scan' AND "
                  "payload_json = '{\"total\":2}' AND entity_id = '" +
                  std::to_string(library_id_) + "'"),
            1);

  // A second scan of the same library is logged as incremental, where the first was full.
  call("scan_library", {{"libraryId", library_id_}});
  const std::string perf2 = read_file(data_path() / "diagnostics" / "perf.jsonl");
  EXPECT_NE(perf2.find(R"("mode":"incremental")"), std::string::npos);

  // A failed scan logs nothing.
  EXPECT_EQ(call_error("scan_library", {{"libraryId", 77}}), "library not found: Query returned no rows");
  // The log must be the same text as before the failure, and the count of 2 stands for the two
  // scans that succeeded.
  EXPECT_EQ(read_file(data_path() / "diagnostics" / "perf.jsonl"), perf2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM op_log WHERE op = 'scan'"), 2);
}

TEST_F(ScanCommand, AddLibraryJobRegistersAndScans) {
  file("a.txt");
  file("b/c.md");
  // SetUp has already registered this folder, so the job has to find the existing library; the
  // second call must answer with the same id.
  const json first = json::parse(cli_add_library(lib_dir().string()));
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["scan"]["total"], 2);
  const json second = json::parse(cli_add_library(lib_dir().string()));
  EXPECT_EQ(second["library"]["id"], first["library"]["id"]);
  EXPECT_EQ(second["library"]["asset_count"], 2);
  EXPECT_EQ(second["scan"]["unchanged"], 2);
  // Positions in the raw report show the order of the keys: data_dir before library, and ok before
  // scan.
  const std::string report = cli_add_library(lib_dir().string());
  EXPECT_LT(report.find("\"data_dir\""), report.find("\"library\""));
  EXPECT_LT(report.find("\"ok\""), report.find("\"scan\""));

  try {
    cli_add_library((lib_dir() / "a.txt").string());
    ADD_FAILURE() << "a file was taken as a folder";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "文件夹不存在：" + (lib_dir() / "a.txt").string());
  }
}

}  // namespace
}  // namespace corvel::test
