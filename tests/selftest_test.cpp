#include "selftest.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "db.hpp"
#include "registry.hpp"
#include "sample_files.hpp"
#include "scan.hpp"
#include "test_support.hpp"
#include "util/sha256.hpp"

namespace corvel::test {
namespace {

const std::string kEmptyDigest = sha256_hex("");

void set_mtime(const fs::path& p, int64_t seconds) {
  fs::last_write_time(p, fs::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(seconds))));
}

// Everything a change to a source file could touch: size, modification time and content.
std::map<std::string, std::string> file_states(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    struct stat st {};
    lstat(e.path().c_str(), &st);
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
  for (const fs::path& p : {tmp / "empty", tmp / "missing", fs::path()}) {
    const json s = snapshot_dir(p.string());
    EXPECT_EQ(s, (json{{"digest", kEmptyDigest}, {"file_count", 0}, {"size_sum", 0}})) << p;
  }
}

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
  fs::create_symlink(tmp / "r/a.txt", tmp / "r/link-to-file");
  fs::create_directory_symlink(tmp / "r/a", tmp / "r/link-to-folder");
  // Byte order: "." (0x2E) sorts before "/" (0x2F), so a.txt comes before a/b.txt.
  const std::string lines =
      ".hidden|1|1600000000000\n"
      "a.txt|2|1700000001000\n"
      "a/b.txt|5|1700000000000\n"
      "old.txt|1|0\n";
  EXPECT_EQ(snapshot_dir((tmp / "r").string()),
            (json{{"digest", sha256_hex(lines)}, {"file_count", 4}, {"size_sum", 9}}));
}

TEST(Snapshot, CreationOrderDoesNotMatterButATouchDoes) {
  TempDir tmp;
  const std::vector<std::string> names = {"z.bin", "m/n.bin", "a.bin"};
  for (size_t i = 0; i < names.size(); ++i) {
    write_file(tmp / "one" / names[i], names[i]);
    write_file(tmp / "two" / names[names.size() - 1 - i], names[names.size() - 1 - i]);
  }
  for (const auto& n : names) {
    set_mtime(tmp / "one" / n, 1700000000);
    set_mtime(tmp / "two" / n, 1700000000);
  }
  const json one = snapshot_dir((tmp / "one").string());
  EXPECT_EQ(one, snapshot_dir((tmp / "two").string()));

  set_mtime(tmp / "two/a.bin", 1700000005);
  const json touched = snapshot_dir((tmp / "two").string());
  EXPECT_NE(touched["digest"], one["digest"]);
  EXPECT_EQ(touched["file_count"], one["file_count"]);
  EXPECT_EQ(touched["size_sum"], one["size_sum"]);
}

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
  void SetUp() override {
    env_.set("CORVEL_DATA_DIR", data().string());
    env_.set("HOME", (tmp_ / "home").string());
    for (const char* name : {"CORVEL_PORTABLE", "CORVEL_TRASH_DIR", "CORVEL_CLEANUP_SIMULATE"}) env_.set(name, {});
  }
  fs::path data() const { return tmp_ / "data"; }
  fs::path samples() const { return tmp_ / "samples"; }
  json run_on(const fs::path& folder) {
    text_ = run_selftest(folder.string());
    return json::parse(text_);
  }
  json run_on_samples() {
    samples::write_sample_library(samples());
    return run_on(samples());
  }
  template <typename F>
  auto with_db(F&& f) {
    auto db = open_db();
    return f(*db);
  }

  TempDir tmp_;
  EnvGuard env_;
  std::string text_;
};

const char* const kImages[] = {"红色.jpg", "蓝色.png", "绿色.webp", "黄色.gif",    "紫色.tiff",
                               "橙色.bmp", "矢量.svg", "手机.heic", "新格式.avif", "图标.ico"};
constexpr size_t kImageCount = std::size(kImages);
constexpr size_t kVideoCount = 7;

TEST_F(SelftestRun, FreshDataFolderRecordsEveryCheck) {
  const json r = run_on_samples();
  const uint64_t total = r["scan"]["total"];
  EXPECT_EQ(r["assets_total"], total);
  EXPECT_EQ(r["scan"]["added"], total);
  EXPECT_EQ(r["scan"]["by_kind"]["image"], kImageCount);

  const std::vector<std::pair<const char*, json>> expected = {
      {"/tag_filter_count", kImageCount},
      {"/tag_filter_ok", true},
      {"/favorite_filter_count", 1},
      {"/smart_folder_count", kImageCount + kVideoCount},
      {"/smart_folder_ok", true},
      {"/recent_7d_count", total},
      {"/untagged_count", total - kImageCount},
      {"/canvas_position_saved", {123.5, 45.25}},
      {"/previews", {{"image_thumb", true}, {"pdf_preview", false}, {"pdf_thumb", false}, {"video_poster", false}}},
      {"/video_duration_ok", {{"fallback", 5}, {"ok", false}, {"probed", 2}}},
      {"/search_combination/query", "红色"},
      {"/search_combination/count", 1},
      {"/search_combination/kinds", {"image"}},
      {"/search_combination/tag", "自检标签"},
      {"/search_combination_ok", true},
      {"/search_empty_count", 0},
      {"/tag_rename",
       {{"count", kImageCount}, {"filter_after_rename", kImageCount}, {"name", "自检标签-已改名"}, {"ok", true}}},
      {"/smart_folder_enabled_toggle_ok", true},
      // svg, heic, avif and ico are catalogued as images whose colour cannot be read.
      {"/color_extract/images", kImageCount},
      {"/color_extract/colored", 6},
      {"/color_extract/families/unknown", 4},
      {"/color_extract/ok", false},
      {"/color_filter", {{"count", 1}, {"family", "red"}, {"ok", true}}},
      {"/video_samples/videos", 3},
      {"/video_samples/scanned", 3},
      {"/video_samples/with_duration", 0},
      {"/video_samples/valid_copy_duration_ms", nullptr},
      {"/video_samples/ok", false},
  };
  for (const auto& [pointer, want] : expected) {
    const json::json_pointer p(pointer);
    ASSERT_TRUE(r.contains(p)) << pointer;
    if (want.is_object() && want.empty()) continue;
    EXPECT_EQ(r[p], want) << pointer;
  }

  // Document texts: the first four documents, characters (not bytes) counted and cut.
  const json& docs = r["doc_texts"];
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0]["name"], "说明.txt");
  EXPECT_EQ(docs[0]["chars"], 200);
  const std::string excerpt = docs[0]["excerpt"];
  EXPECT_EQ(excerpt, samples::long_chinese_text().substr(0, 80 * 3));
  for (const auto& d : docs) EXPECT_TRUE(d.contains("chars")) << d;

  // Durations are never measured.
  ASSERT_EQ(r["video_durations"].size(), kVideoCount);
  for (const auto& v : r["video_durations"]) EXPECT_TRUE(v["duration_ms"].is_null()) << v;

  // The printed text keeps keys in byte order.
  EXPECT_LT(text_.find("\"assets_total\""), text_.find("\"canvas_position_saved\""));
  EXPECT_LT(text_.find("\"canvas_position_saved\""), text_.find("\"color_extract\""));
}

TEST_F(SelftestRun, ScanningChangesNoSourceFile) {
  samples::write_sample_library(samples());
  const auto before = file_states(samples());
  const json r = run_on(samples());
  EXPECT_EQ(file_states(samples()), before);
  EXPECT_TRUE(r["readonly_ok"]);
  EXPECT_EQ(r["readonly_before"], r["readonly_after"]);
  EXPECT_EQ(r["readonly_before"]["file_count"], before.size()) << "hidden files are counted too";
}

TEST_F(SelftestRun, SecondRunOnTheSameCatalogueStopsAtTheSmartFolder) {
  run_on_samples();
  try {
    run_selftest(samples().string());
    FAIL() << "a second run must stop";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("UNIQUE constraint failed: smart_folder"), std::string::npos) << e.what();
  }
}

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
  };
  for (const auto& [pointer, want] : expected) EXPECT_EQ(r.value(json::json_pointer(pointer), json()), want) << pointer;
  EXPECT_FALSE(fs::exists(data() / "selftest-extra-media"));
}

TEST_F(SelftestRun, MissingSampleFolderFailsAtRegistration) {
  try {
    run_selftest("");
    FAIL() << "an empty folder path must stop the run";
  } catch (const Error& e) {
    EXPECT_FALSE(std::string(e.what()).empty());
  }
  EXPECT_FALSE(fs::exists(data() / "selftest-extra-media"));
}

}  // namespace
}  // namespace corvel::test
