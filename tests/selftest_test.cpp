/*
 * Checks the self-test from four sides: the digest it takes of a source folder, the report built
 * in this process, the same report printed by the executable, and the cleanup functions under
 * simulated failures. SelftestRun sets the environment to a new temporary data folder before
 * anything opens the catalogue, runs the self-test and parses its text; tests then compare values
 * by JSON pointer, look at the files left on disk and reopen the catalogue to compare rows. The
 * command-line tests pass the same kind of settings to a child process. The cleanup fixture reuses
 * that environment but does its own scan, plan, execute and restore.
 */
#include "selftest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>

#include "cleanup_plan.hpp"
#include "db.hpp"
#include "registry.hpp"
#include "safe_trash.hpp"
#include "sample_files.hpp"
#include "scan.hpp"
#include "test_support.hpp"
#include "util/sha256.hpp"

namespace corvel::test {
namespace {

const std::string kEmptyDigest = sha256_hex("");

// Converts from Unix time, because the epoch of the file clock is up to the implementation.
// Negative values work: -86400 is one day before 1970.
void set_mtime(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// Everything a change to a source file could touch: size, modification time and content.
std::map<std::string, std::string> file_states(const fs::path& root) {
  // Keys are paths relative to root, so two maps are equal only if the same files exist with the
  // same states; an added or deleted file shows up as well as a changed one.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Folders get no entry, so a changed folder time is not seen here.
    if (!e.is_regular_file()) continue;
    struct stat st {};
    lstat(e.path().c_str(), &st);
    // The nanoseconds are kept beside the seconds, so a rewrite within the same second can still
    // show. The hash catches a change that keeps both size and time.
    out[e.path().lexically_relative(root).string()] =
        std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
        std::to_string(st.st_mtim.tv_nsec) + "|" + sha256_file(e.path()).value_or("unreadable");
  }
  return out;
}

// ---------------------------------------------------------------- snapshot

TEST(Snapshot, EmptyAndMissingFoldersGiveTheDigestOfNothing) {
  TempDir tmp;
  fs::create_directories(tmp / "empty");
  // An existing folder without files, a path that does not exist and an empty path must all give
  // the same result, and none of them may throw.
  for (const fs::path& p : {tmp / "empty", tmp / "missing", fs::path()}) {
    const json s = snapshot_dir(p.string());
    EXPECT_EQ(s, (json{{"digest", kEmptyDigest}, {"file_count", 0}, {"size_sum", 0}})) << p;
  }
}

// One record per regular file, holding path, size and modification time in milliseconds separated
// by bars and ended by a newline. For example a.txt, two bytes at second 1700000001, gives
// "a.txt|2|1700000001000".
TEST(Snapshot, DigestsSortedRecordsOfPathSizeAndTime) {
  TempDir tmp;
  write_file(tmp / "r/a/b.txt", "12345");
  write_file(tmp / "r/a.txt", "xy");
  write_file(tmp / "r/.hidden", "h");
  write_file(tmp / "r/old.txt", "o");
  set_mtime(tmp / "r/a/b.txt", 1700000000);
  set_mtime(tmp / "r/a.txt", 1700000001);
  set_mtime(tmp / "r/.hidden", 1600000000);
  set_mtime(tmp / "r/old.txt", -86400);  // before 1970 counts as 0
  // Neither link may appear in the records. Following them would count a.txt a second time and add
  // b.txt again under link-to-folder.
  fs::create_symlink(tmp / "r/a.txt", tmp / "r/link-to-file");
  fs::create_directory_symlink(tmp / "r/a", tmp / "r/link-to-folder");
  // Byte order: "." (0x2E) sorts before "/" (0x2F), so a.txt comes before a/b.txt.
  const std::string lines =
      ".hidden|1|1600000000000\n"
      "a.txt|2|1700000001000\n"
      "a/b.txt|5|1700000000000\n"
      "old.txt|1|0\n";
  // The size sum is 1 + 2 + 5 + 1 = 9 over the four files, the hidden one included.
  EXPECT_EQ(snapshot_dir((tmp / "r").string()),
            (json{{"digest", sha256_hex(lines)}, {"file_count", 4}, {"size_sum", 9}}));
}

TEST(Snapshot, CreationOrderDoesNotMatterButATouchDoes) {
  TempDir tmp;
  const std::vector<std::string> names = {"z.bin", "m/n.bin", "a.bin"};
  // Folder one is filled from z.bin to a.bin and folder two in the opposite order. Each file holds
  // its own name, so both folders end with equal contents.
  for (size_t i = 0; i < names.size(); ++i) {
    write_file(tmp / "one" / names[i], names[i]);
    write_file(tmp / "two" / names[names.size() - 1 - i], names[names.size() - 1 - i]);
  }
  // The times go into the digest and the files were written at different moments, so they must be
  // levelled before the folders can compare equal.
  for (const auto& n : names) {
    set_mtime(tmp / "one" / n, 1700000000);
    set_mtime(tmp / "two" / n, 1700000000);
  }
  const json one = snapshot_dir((tmp / "one").string());
  EXPECT_EQ(one, snapshot_dir((tmp / "two").string()));

  // Moves one file five seconds on and leaves its bytes alone. Count and size sum cannot show
  // this; only the digest can.
  set_mtime(tmp / "two/a.bin", 1700000005);
  const json touched = snapshot_dir((tmp / "two").string());
  EXPECT_NE(touched["digest"], one["digest"]);
  EXPECT_EQ(touched["file_count"], one["file_count"]);
  EXPECT_EQ(touched["size_sum"], one["size_sum"]);
}

// The library's own == compares numbers by value, so an unsigned 3 equals a signed 3 there.
// json_values_equal must tell them apart, also inside objects, while the order of object keys must
// not matter.
TEST(Snapshot, JsonEqualityKeepsNumberRepresentationsApart) {
  struct Case {
    json a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {json(3u), json(3u), true},
      {json(3u), json(int64_t{3}), false},
      {json(3.0), json(3u), false},
      {json(-2), json(-2), true},
      {json(nullptr), json(nullptr), true},
      {json("a"), json("a"), true},
      {json("a"), json("b"), false},
      {json::array({1u, "x"}), json::array({1u, "x"}), true},
      {json::array({1u}), json::array({1u, 2u}), false},
      {json{{"a", 1u}, {"b", true}}, json{{"b", true}, {"a", 1u}}, true},
      {json{{"a", 1u}}, json{{"a", int64_t{1}}}, false},
      {json{{"a", 1u}}, json{{"b", 1u}}, false},
      {json(false), json(nullptr), false},
  };
  for (const auto& c : cases) EXPECT_EQ(json_values_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;
}

// ---------------------------------------------------------------- the run

class SelftestRun : public ::testing::Test {
 protected:
  // Runs use a data folder and a home below the temporary folder. The three other variables are
  // cleared so that settings from the shell that started the tests cannot steer a run.
  void SetUp() override {
    env_.set("CORVEL_DATA_DIR", data().string());
    env_.set("HOME", (tmp_ / "home").string());
    for (const char* name : {"CORVEL_PORTABLE", "CORVEL_TRASH_DIR", "CORVEL_CLEANUP_SIMULATE"}) env_.set(name, {});
  }
  fs::path data() const { return tmp_ / "data"; }
  fs::path samples() const { return tmp_ / "samples"; }
  // Keeps the raw text beside the parsed value, because the order of keys can be checked only on
  // the text.
  json run_on(const fs::path& folder) {
    text_ = run_selftest(folder.string());
    return json::parse(text_);
  }
  json run_on_samples() {
    samples::write_sample_library(samples());
    return run_on(samples());
  }
  // Opens the catalogue for one call and closes it on return. The result is returned by value, so
  // the callback should hand back plain data and nothing that still needs the connection.
  template <typename F>
  auto with_db(F&& f) {
    auto db = open_db();
    return f(*db);
  }

  // Members are destroyed in reverse order, so the environment guard goes before the temporary
  // folder its values point into.
  TempDir tmp_;
  EnvGuard env_;
  std::string text_;
};

// Only the length of this list is used, as the number of images expected in the sample library. A
// new image sample therefore needs an entry here.
const char* const kImages[] = {"红色.jpg", "蓝色.png", "绿色.webp", "黄色.gif",    "紫色.tiff",
                               "橙色.bmp", "矢量.svg", "手机.heic", "新格式.avif", "图标.ico"};
constexpr size_t kImageCount = std::size(kImages);
// Splits into the two clips whose length is measured and the five that fall back, which the
// expected table states as probed 2 and fallback 5.
constexpr size_t kVideoCount = 7;

TEST_F(SelftestRun, FreshDataFolderRecordsEveryCheck) {
  const json r = run_on_samples();
  // The total is taken from the report, so the sample library can grow without changing the rows
  // below that are computed from it.
  const uint64_t total = r["scan"]["total"];
  EXPECT_EQ(r["assets_total"], total);
  EXPECT_EQ(r["scan"]["added"], total);
  EXPECT_EQ(r["scan"]["by_kind"]["image"], kImageCount);

  // Keys are JSON pointers into the report. Some numbers follow from the samples: the smart folder
  // holds 10 images and 7 videos, 17 in all, and the untagged count is the total less the 10
  // tagged images. The cleanup frees two copies of 1632 bytes and one of 656, which gives 3920.
  const std::vector<std::pair<const char*, json>> expected = {
      {"/tag_filter_count", kImageCount},
      {"/tag_filter_ok", true},
      {"/favorite_filter_count", 1},
      {"/smart_folder_count", kImageCount + kVideoCount},
      {"/smart_folder_ok", true},
      {"/recent_7d_count", total},
      {"/untagged_count", total - kImageCount},
      {"/canvas_position_saved", {123.5, 45.25}},
      {"/previews", {{"image_thumb", true}, {"pdf_preview", true}, {"pdf_thumb", true}, {"video_poster", true}}},
      {"/video_duration_ok", {{"fallback", 5}, {"ok", true}, {"probed", 2}}},
      {"/search_combination/query", "红色"},
      {"/search_combination/count", 1},
      {"/search_combination/kinds", {"image"}},
      {"/search_combination/tag", "自检标签"},
      {"/search_combination_ok", true},
      {"/search_empty_count", 0},
      {"/tag_rename",
       {{"count", kImageCount}, {"filter_after_rename", kImageCount}, {"name", "自检标签-已改名"}, {"ok", true}}},
      {"/smart_folder_enabled_toggle_ok", true},
      // svg, heic, avif and ico get their colours too.
      {"/color_extract/images", kImageCount},
      {"/color_extract/colored", kImageCount},
      {"/color_extract/ok", true},
      {"/color_filter", {{"count", 1}, {"family", "red"}, {"ok", true}}},
      {"/video_samples/videos", 3},
      {"/video_samples/scanned", 3},
      {"/video_samples/with_duration", 1},
      {"/video_samples/valid_copy_duration_ms", 2000},
      {"/video_samples/ok", true},
      {"/duplicates/candidate_files", 2},
      {"/duplicates/duplicate_files_before", 2},
      {"/duplicates/groups_before", 1},
      {"/duplicates/groups_after_trash", 0},
      {"/duplicates/in_trash_dir", 1},
      {"/duplicates/item_marked_missing", true},
      {"/duplicates/moved", 1},
      {"/duplicates/wasted_before", 2176},
      {"/duplicates/ok", true},
      {"/cleanup/groups_before", 2},
      {"/cleanup/plan/kept_shortest", "组A-短.bin"},
      {"/cleanup/plan/kept_oldest", "组A-短.bin"},
      {"/cleanup/plan/kept_newest", "组A-副本3-更长名字的副本.bin"},
      {"/cleanup/plan/freed_bytes", 3920},
      {"/cleanup/safety",
       {{"fail_second_rolled_back", true}, {"manifest_fail_blocked", true}, {"space_low_blocked", true}}},
      {"/cleanup/execute/moved", 3},
      {"/cleanup/execute/trash_files", 3},
      {"/cleanup/execute/missing_after", 3},
      {"/cleanup/restore/restored", 3},
      {"/cleanup/restore/verified", 3},
      {"/cleanup/restore/groups_after_restore", 2},
      {"/cleanup/ok", true},
      {"/diagnostics_export/ok", true},
      {"/folders_sync/initial_folders", {"项目A", "项目A/子层", "项目B"}},
      {"/folders_sync/move/asset_rel", "项目B/子层改名/素材1.bin"},
      {"/folders_sync/rename/canvas_state_migrated", {12.5, 34.5}},
      {"/folders_sync/reverse/local_renamed_asset", "项目B-本地改名/子层改名/素材1.bin"},
      {"/folders_sync/ok", true},
      {"/formats/classify/ok", true},
      {"/dragdrop/move_assets/canvas_kept", {7.5, 8.5}},
      {"/dragdrop/move_assets/new_rel", "收件箱/素材-一.txt"},
      {"/dragdrop/rename_asset/rel_path", "收件箱/素材-一-改名.txt"},
      {"/dragdrop/delete_folder/asset_rows_left", 0},
      {"/dragdrop/delete_folder/tag_rows_left", 0},
      {"/dragdrop/delete_folder/canvas_rows_left", 0},
      {"/dragdrop/ok", true},
  };
  for (const auto& [pointer, want] : expected) {
    const json::json_pointer p(pointer);
    // The report is const, so a missing key must be caught before it is indexed. Stopping here
    // also names the pointer that is absent.
    ASSERT_TRUE(r.contains(p)) << pointer;
    EXPECT_EQ(r[p], want) << pointer;
  }

  // Document texts: the first four documents, characters (not bytes) counted and cut.
  const json& docs = r["doc_texts"];
  // The rows below index the list directly, so a wrong length must stop the test first.
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0]["name"], "说明.txt");
  EXPECT_EQ(docs[0]["chars"], 200);
  const std::string excerpt = docs[0]["excerpt"];
  // Each of these characters takes three bytes in UTF-8, so an excerpt of 80 characters is the
  // first 240 bytes. A cut by bytes would give a shorter text.
  EXPECT_EQ(excerpt, samples::long_chinese_text().substr(0, 80 * 3));
  for (const auto& d : docs) EXPECT_TRUE(d.contains("chars")) << d;

  // The damaged-video samples: a whole copy of the newest mp4, its first 512 bytes, and a text.
  const std::string video = read_file(samples() / "视频/片段.mp4");
  // Unless the clip is longer than 512 bytes, the truncated copy would equal the whole one and the
  // comparison below would show nothing.
  ASSERT_GT(video.size(), 512u);
  EXPECT_EQ(read_file(data() / "selftest-extra-media/正常-副本.mp4"), video);
  EXPECT_EQ(read_file(data() / "selftest-extra-media/损坏-截断.mp4"), video.substr(0, 512));
  EXPECT_EQ(read_file(data() / "selftest-extra-media/无时长-文本伪装.mp4"), "this is not a video file");

  // The two-second mp4 and mov clips are measured; the other containers are not.
  ASSERT_EQ(r["video_durations"].size(), kVideoCount);
  for (const auto& v : r["video_durations"]) {
    const std::string name = v["name"];
    // An unmeasured clip must report null rather than 0, so that an unknown length cannot be taken
    // for an empty video.
    EXPECT_EQ(v["duration_ms"], name == "片段.mp4" || name == "片段.mov" ? json(2000) : json(nullptr)) << v;
  }

  // What no core of the back end reads stays null in the format rows; the playable media carry
  // their codec and rates.
  std::set<std::string> exts;
  for (const auto& row : r["formats"]["rows"]) {
    exts.insert(row["ext"].get<std::string>());
    // The key may be absent from a row, but where it is present it must hold null.
    if (row.contains("meta")) {
      EXPECT_TRUE(row["meta"].is_null()) << row;
    }
    if (row["kind"] == "font") {
      EXPECT_EQ(row["font_info"], json({{"family", "Corvel Sample"}, {"style", "Regular"}})) << row;
    }
    // Covers the two measured video containers and all audio rows. For a video row it decides
    // whether a codec or null is expected.
    const bool playable = row["ext"] == "mp4" || row["ext"] == "mov" || row["kind"] == "audio";
    if (row["kind"] == "video") {
      EXPECT_EQ(row["codec"], playable ? json("h264") : json(nullptr)) << row;
    }
    if (row["kind"] == "audio") {
      EXPECT_EQ(row["sample_rate"], 44100) << row;
      EXPECT_GT(row["bitrate_kbps"].get<int64_t>(), 0) << row;
      // Among the audio samples only the m4a file carries a cover picture, so the other audio rows
      // must say false.
      EXPECT_EQ(row["cover"], row["ext"] == "m4a") << row;
    }
    if (row["kind"] == "archive") {
      EXPECT_GT(row["archive"]["total"].get<uint64_t>(), 0u) << row;
    }
  }
  // A set is counted, so an extension that appears in several rows counts once.
  EXPECT_EQ(exts.size(), 47u) << "every listed format has a sample";

  // The printed text keeps keys in byte order.
  EXPECT_LT(text_.find("\"assets_total\""), text_.find("\"canvas_position_saved\""));
  EXPECT_LT(text_.find("\"canvas_position_saved\""), text_.find("\"cleanup\""));
}

TEST_F(SelftestRun, ScanningChangesNoSourceFile) {
  samples::write_sample_library(samples());
  // The samples are written first and their states taken before the run. run_on_samples() would
  // write them and start the run in one step, leaving no moment for this.
  const auto before = file_states(samples());
  const json r = run_on(samples());
  // Compares what this test read itself, so the result does not depend on the digests the report
  // takes of its own work below.
  EXPECT_EQ(file_states(samples()), before);
  EXPECT_TRUE(r["readonly_ok"]);
  EXPECT_EQ(r["readonly_before"], r["readonly_after"]);
  EXPECT_EQ(r["readonly_before"]["file_count"], before.size()) << "hidden files are counted too";
}

TEST_F(SelftestRun, TearDownKeepsTheSampleFoldersAndAnExistingActiveLibrary) {
  const json r = run_on_samples();
  // Of the folders a run creates under the data folder, the two drag folders must be gone
  // afterwards; those in the list below stay.
  EXPECT_FALSE(fs::exists(data() / "selftest-drag"));
  EXPECT_FALSE(fs::exists(data() / "selftest-drag-trash"));
  for (const char* kept : {"selftest-extra-media", "selftest-dup-media", "selftest-trash", "selftest-cleanup-media",
                           "selftest-export-target", "selftest-folders"}) {
    EXPECT_TRUE(fs::is_directory(data() / kept)) << kept;
  }
  // The self-test ran inside this process, so a variable it left set would still act on the tests
  // that follow.
  EXPECT_EQ(std::getenv("CORVEL_TRASH_DIR"), nullptr);
  EXPECT_EQ(std::getenv("CORVEL_CLEANUP_SIMULATE"), nullptr);
  with_db([&](Db& db) {
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM library WHERE path LIKE '%selftest-drag%'"), 0);
    // Removing a library must take its asset rows along; a row whose library no longer exists
    // would be counted here.
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM asset WHERE library_id NOT IN (SELECT id FROM library)"), 0);
    // The stored id is text. It must be a number, or the conversion throws, and it must name a
    // library that still exists.
    const std::string active = meta_value(db, "active_library_id");
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM library WHERE id = ?1", static_cast<int64_t>(std::stoll(active))), 1);
    // The run switches this smart folder off and on again, so it must end enabled.
    EXPECT_EQ(db.query_int("SELECT enabled FROM smart_folder WHERE id = 'sf_selftest'"), 1);
    EXPECT_EQ(db.query_int("SELECT COUNT(*) FROM tag WHERE name = '自检标签-已改名'"), 1);
    return 0;
  });
  // The log is counted again after the run has ended. Equality means that nothing was logged after
  // the report took its own count.
  EXPECT_EQ(r["op_log_rows"], with_db([](Db& db) { return db.query_int("SELECT COUNT(*) FROM op_log"); }));

  // The cleanup section's restore brought every copy back byte for byte.
  const fs::path cleanup = data() / "selftest-cleanup-media";
  // The line is 34 bytes long with its newline, and 48 of them make 1632 bytes, the size behind
  // the freed bytes in the report.
  const std::string a = [] {
    std::string s;
    for (int i = 0; i < 48; ++i) s += "Corvel cleanup selftest payload A\n";
    return s;
  }();
  for (const char* name : {"组A-短.bin", "组A-副本2-较长名字.bin", "组A-副本3-更长名字的副本.bin"}) {
    EXPECT_EQ(read_file(cleanup / name), a) << name;
  }
}

// The first run leaves its smart folder in the catalogue under the fixed id sf_selftest, so
// inserting it again breaks the unique constraint. A new run therefore needs a new data folder.
TEST_F(SelftestRun, SecondRunOnTheSameCatalogueStopsAtTheSmartFolder) {
  run_on_samples();
  try {
    run_selftest(samples().string());
    FAIL() << "a second run must stop";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: smart_folder"), std::string::npos) << e.what();
  }
}

// Without samples, checks that need an image or a video report false or zero, yet the run must
// finish. The duplicate, cleanup and drag sections still pass, as they do not depend on the sample
// folder having content.
TEST_F(SelftestRun, EmptySampleFolderStillReports) {
  fs::create_directories(samples());
  const json r = run_on(samples());
  const std::vector<std::pair<const char*, json>> expected = {
      {"/assets_total", 0},
      {"/readonly_ok", true},
      {"/tag_filter_count", 0},
      {"/tag_filter_ok", false},
      {"/favorite_filter_count", 0},
      {"/smart_folder_ok", true},
      {"/canvas_position_saved", {123.5, 45.25}},
      {"/previews", {{"image_thumb", false}, {"pdf_preview", false}, {"pdf_thumb", false}, {"video_poster", false}}},
      {"/doc_texts", json::array()},
      {"/video_durations", json::array()},
      {"/video_duration_ok", {{"fallback", 0}, {"ok", false}, {"probed", 0}}},
      {"/search_combination/query", ""},
      {"/search_combination_ok", false},
      {"/tag_rename/ok", true},
      {"/color_extract/ok", false},
      {"/color_filter", {{"count", 0}, {"family", nullptr}, {"ok", false}}},
      {"/video_samples", {{"ok", true}, {"reason", "no source video"}}},
      {"/formats/rows", json::array()},
      {"/formats/fails", json::array()},
      {"/formats/ok", true},
      {"/duplicates/ok", true},
      {"/cleanup/ok", true},
      {"/dragdrop/ok", true},
  };
  // A pointer absent from the report reads as null here instead of throwing, so it shows up as an
  // ordinary mismatch against the wanted value.
  for (const auto& [pointer, want] : expected) EXPECT_EQ(r.value(json::json_pointer(pointer), json()), want) << pointer;
  EXPECT_FALSE(r["formats"].contains("cover_art"));
  // With no source video there is nothing to copy or truncate, so the folder for the damaged clips
  // must not be created.
  EXPECT_FALSE(fs::exists(data() / "selftest-extra-media"));
}

TEST_F(SelftestRun, MissingSampleFolderFailsAtRegistration) {
  try {
    run_selftest("");
    FAIL() << "an empty folder path must stop the run";
  } catch (const Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  // The run must stop before it reaches the video samples, so their folder does not exist.
  EXPECT_FALSE(fs::exists(data() / "selftest-extra-media"));
}

// ---------------------------------------------------------------- the command line, against a table

// Every yes/no observation of the report outside lists, true where the back end does the work and
// false, with the reason, where it does not. A check that changes either way fails here, so the
// table stays true. Observations of the machine rather than of the back end are left out.
struct ExpectedCheck {
  const char* pointer;
  // The comparison works in both directions: a check listed as false fails the test once it starts
  // to pass.
  bool value;
  const char* reason;  // why a check stays false
};

// Each row is true at present, so the reasons are empty. A row set to false should carry its
// reason, since that text is printed when the check unexpectedly passes.
const ExpectedCheck kExpectedChecks[] = {
    {"/readonly_ok", true, ""},
    {"/tag_filter_ok", true, ""},
    {"/smart_folder_ok", true, ""},
    {"/search_combination_ok", true, ""},
    {"/smart_folder_enabled_toggle_ok", true, ""},
    {"/tag_rename/ok", true, ""},
    {"/previews/image_thumb", true, ""},
    {"/previews/video_poster", true, ""},
    {"/previews/pdf_thumb", true, ""},
    {"/previews/pdf_preview", true, ""},
    {"/video_duration_ok/ok", true, ""},
    {"/color_extract/ok", true, ""},
    {"/color_filter/ok", true, ""},
    {"/video_samples/ok", true, ""},
    {"/duplicates/item_marked_missing", true, ""},
    {"/duplicates/ok", true, ""},
    {"/cleanup/plan/precheck_ok", true, ""},
    {"/cleanup/plan/same_volume", true, ""},
    {"/cleanup/safety/space_low_blocked", true, ""},
    {"/cleanup/safety/manifest_fail_blocked", true, ""},
    {"/cleanup/safety/fail_second_rolled_back", true, ""},
    {"/cleanup/execute/ok", true, ""},
    {"/cleanup/execute/batch_listed", true, ""},
    {"/cleanup/execute/manifest_written", true, ""},
    {"/cleanup/restore/ok", true, ""},
    {"/cleanup/restore/hashes_ok", true, ""},
    {"/cleanup/restore/batch_restored_flag", true, ""},
    {"/cleanup/ok", true, ""},
    {"/diagnostics_export/version_json_ok", true, ""},
    {"/diagnostics_export/manifest_sha256_ok", true, ""},
    {"/diagnostics_export/client_errors_copied", true, ""},
    {"/diagnostics_export/ok", true, ""},
    {"/folders_sync/create/on_disk", true, ""},
    {"/folders_sync/create/listed", true, ""},
    {"/folders_sync/create/sub_on_disk", true, ""},
    {"/folders_sync/rename/disk_ok", true, ""},
    {"/folders_sync/rename/tag_kept", true, ""},
    {"/folders_sync/move/disk_ok", true, ""},
    {"/folders_sync/move/tag_kept", true, ""},
    {"/folders_sync/reverse/tag_kept", true, ""},
    {"/folders_sync/reverse/local_new_folder_visible", true, ""},
    {"/folders_sync/ok", true, ""},
    {"/formats/classify/ok", true, ""},
    {"/formats/cover_art/cover_ok", true, ""},
    {"/formats/ok", true, ""},
    {"/dragdrop/import_copy/bytes_equal", true, ""},
    {"/dragdrop/import_copy/source_kept", true, ""},
    {"/dragdrop/import_copy/tree_with_empty_dir", true, ""},
    {"/dragdrop/import_move/source_gone", true, ""},
    {"/dragdrop/import_move/bytes_equal", true, ""},
    {"/dragdrop/conflict/both_old_kept", true, ""},
    {"/dragdrop/conflict/both_new_as_2", true, ""},
    {"/dragdrop/conflict/replace_content_new", true, ""},
    {"/dragdrop/conflict/cancel_old_kept", true, ""},
    {"/dragdrop/conflict/cancel_source_kept", true, ""},
    {"/dragdrop/move_assets/old_path_gone", true, ""},
    {"/dragdrop/move_assets/tag_kept", true, ""},
    {"/dragdrop/move_assets/second_asset_moved", true, ""},
    {"/dragdrop/move_assets/same_dir_skipped", true, ""},
    {"/dragdrop/move_assets/clash_kept_both", true, ""},
    {"/dragdrop/rename_asset/old_gone", true, ""},
    {"/dragdrop/rename_asset/new_on_disk", true, ""},
    {"/dragdrop/rename_asset/tag_kept", true, ""},
    {"/dragdrop/create_file/on_disk", true, ""},
    {"/dragdrop/create_file/in_db", true, ""},
    {"/dragdrop/delete_folder/removed_from_disk", true, ""},
    {"/dragdrop/delete_folder/in_trash", true, ""},
    {"/dragdrop/delete_folder/restored", true, ""},
    {"/dragdrop/ok", true, ""},
};

// Booleans that describe the installation or copy a core's answer rather than check anything.
const char* const kNotChecks[] = {"/portable/portable", "/dragdrop/conflict/cancel_result"};

// Walks nested objects and records each boolean under its full pointer, for example
// /cleanup/plan/precheck_ok. Other scalars are skipped.
void collect_booleans(const json& value, const std::string& pointer, std::map<std::string, bool>& out) {
  if (value.is_boolean()) out[pointer] = value.get<bool>();
  if (!value.is_object()) return;  // lists hold per-item details, pinned by the format labels
  for (auto it = value.begin(); it != value.end(); ++it) collect_booleans(*it, pointer + "/" + it.key(), out);
}

TEST(SelftestCli, ReportMatchesTheExpectedTable) {
  TempDir tmp;
  samples::write_sample_library(tmp / "samples");
  const RunResult run = run_program(
      CORVEL_EXE, {"--selftest", (tmp / "samples").string()},
      {{"CORVEL_DATA_DIR", (tmp / "data").string()}, {"HOME", (tmp / "home").string()}, {"CORVEL_PORTABLE", ""}});
  // A failed run prints its error on the error stream and leaves the output empty, so parsing must
  // wait until the status is known to be 0.
  ASSERT_EQ(run.status, 0) << run.err;
  const json report = json::parse(run.out);

  std::map<std::string, bool> seen;
  collect_booleans(report, "", seen);
  // Removed before the comparison, otherwise these values would be reported as missing from the
  // table.
  for (const char* skipped : kNotChecks) seen.erase(skipped);
  std::map<std::string, bool> want;
  for (const auto& c : kExpectedChecks) want[c.pointer] = c.value;
  // First direction: a listed check must be in the report with the listed value. A missing one
  // gets its own message, so a renamed key is not mistaken for a failed check.
  for (const auto& c : kExpectedChecks) {
    const auto it = seen.find(c.pointer);
    if (it == seen.end()) {
      ADD_FAILURE() << c.pointer << " is missing from the report";
    } else {
      EXPECT_EQ(it->second, c.value) << c.pointer << (c.value ? "" : std::string(" should stay false: ") + c.reason);
    }
  }
  // Second direction: a boolean that is in the report but not in the table fails too. A new one
  // has to be added either to the table or to the list of values that are not checks.
  for (const auto& [pointer, value] : seen) {
    EXPECT_TRUE(want.count(pointer)) << pointer << " = " << value << " is not in the expected table";
  }

  // Every format label passes.
  EXPECT_EQ(report["formats"]["fails"], json::array());
}

TEST(SelftestCli, AMissingFolderEndsWithTheErrorAndStatusOne) {
  TempDir tmp;
  const RunResult run =
      run_program(CORVEL_EXE, {"--selftest"}, {{"CORVEL_DATA_DIR", (tmp / "data").string()}, {"HOME", tmp.path()}});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err.rfind("SELFTEST ERROR: ", 0), 0u) << run.err;
}

// ---------------------------------------------------------------- the cleanup the self-test drives

// Two duplicate groups and a unique file, as the cleanup section lays them out.
class CleanupUnderSimulation : public SelftestRun {
 protected:
  // The base part must run first, because it sets the data folder that the catalogue is opened in.
  void SetUp() override {
    SelftestRun::SetUp();
    // The sizes match the self-test's own cleanup files, so the three removable copies again come
    // to 2 * 1632 + 656 = 3920 bytes.
    const std::string a = std::string(1632, 'A'), b = std::string(656, 'B');
    files_ = {{"组A-短.bin", a}, {"组A-副本2-较长名字.bin", a}, {"组A-副本3-更长名字的副本.bin", a},
              {"组B-1.bin", b},  {"组B-2-副本.bin", b},         {"唯一文件.bin", "unique content"}};
    for (const auto& [name, bytes] : files_) write_file(samples() / name, bytes);
    db_ = open_db();
    lib_ = add_library_folder(*db_, samples().string()).id;
    scan_library_folder(*db_, lib_, [](uint64_t) {});
    // Under keep_shortest the shortest name of each group stays, here 组A-短.bin and 组B-1.bin. That
    // leaves two copies from group A and one from group B in the plan, and the unique file is not
    // part of it.
    const json plan = build_cleanup_plan(*db_, lib_, "keep_shortest", std::nullopt);
    for (const auto& item : plan["items"]) {
      remove_ids_.push_back(item["asset_id"].get<std::string>());
    }
  }
  // Looks at both sides: the bytes on disk and the catalogue, where no asset of this library may
  // be marked missing. A file put back without its row being reset would fail the second check.
  void expect_every_file_in_place(const std::string& when) {
    for (const auto& [name, bytes] : files_) EXPECT_EQ(read_file(samples() / name), bytes) << when << ": " << name;
    EXPECT_EQ(db_->query_int("SELECT COUNT(*) FROM asset WHERE library_id = ?1 AND missing = 1", lib_), 0) << when;
  }
  size_t batch_folders() const {
    std::error_code ec;
    size_t n = 0;
    // A folder that does not exist sets the error code and gives a count of 0, which is the
    // expected state before a first cleanup. Using the error code also keeps the iteration from
    // throwing.
    for (fs::directory_iterator it(data() / "safe-trash", ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  json execute() { return execute_cleanup(*db_, lib_, "keep_shortest", remove_ids_); }

  std::vector<std::pair<std::string, std::string>> files_;
  // Belongs to the derived class, so the connection is closed before the base class drops the
  // environment and the temporary folder.
  std::unique_ptr<Db> db_;
  int64_t lib_ = 0;
  std::vector<std::string> remove_ids_;
};

TEST_F(CleanupUnderSimulation, EachSimulatedFailureLeavesEveryFileInPlace) {
  // The last mode fails at the second file, so the plan must hold more than one item for it to
  // mean anything.
  ASSERT_EQ(remove_ids_.size(), 3u);
  const std::pair<const char*, const char*> cases[] = {
      {"space_low", "precheck"}, {"manifest_fail", "manifest"}, {"fail_second", "move"}};
  // All modes share one catalogue and one set of ids, so each pass also relies on the one before
  // having left everything as it was.
  for (const auto& [mode, stage] : cases) {
    env_.set("CORVEL_CLEANUP_SIMULATE", mode);
    const json result = execute();
    // Cleared straight after the call, so the setting covers that single execution.
    env_.set("CORVEL_CLEANUP_SIMULATE", {});
    EXPECT_EQ(result["ok"], false) << mode;
    EXPECT_EQ(result["stage"], stage) << mode;
    // For fail_second the error comes in the move stage, when a file may already have left its
    // place. Finding all of them here means such a move was undone.
    expect_every_file_in_place(mode);
    EXPECT_EQ(batch_folders(), 0u) << mode;
  }
}

TEST_F(CleanupUnderSimulation, RestoreGivesBackEveryByte) {
  const json done = execute();
  // Without a finished cleanup there is no batch to restore, so the test stops and prints the
  // result.
  ASSERT_EQ(done["ok"], true) << done;
  // Confirms that a copy really left its place; otherwise the restore would have nothing to prove.
  EXPECT_FALSE(fs::exists(samples() / "组A-副本2-较长名字.bin"));
  const json restored = restore_batch(*db_, done["batch_id"]);
  EXPECT_EQ(restored["ok"], true) << restored;
  // One verified file for each of the three that were moved out.
  EXPECT_EQ(restored["verified"], 3);
  expect_every_file_in_place("after the restore");
  EXPECT_EQ(batch_folders(), 1u) << "a restored batch folder stays";
}

}  // namespace
}  // namespace corvel::test
