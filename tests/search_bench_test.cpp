// The command-line search benchmark on its generated sample folder.
#include "search_bench.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.hpp"

namespace corvel::test {
namespace {

// The sample folder is made by a Python script in a child process, while the benchmark runs either
// in this process or through the executable. env() gives the executable the fixture's own data
// folder, so rows it leaves behind can be read here with call() afterwards.
class SearchBenchTest : public AppFixture {
 protected:
  // The sample folder from bench/'s generator.
  fs::path generate(int files) {
    // The file count is part of the name, so folders of two sizes can stand side by side under one
    // temporary folder.
    const fs::path folder = tmp_.path() / ("sample-" + std::to_string(files));
    // Two steps up from the fixtures folder, then down into bench: a/b/c becomes
    // a/bench/make_search_bench_folder.py.
    const fs::path generator =
        fs::path(CORVEL_FIXTURES).parent_path().parent_path() / "bench" / "make_search_bench_folder.py";
    const RunResult r =
        run_program("python3", {generator.string(), folder.string(), "--files", std::to_string(files)}, {});
    // An ASSERT cannot be used in a function that returns a value, so a failed generator is
    // recorded with its error output and the test carries on.
    EXPECT_EQ(r.status, 0) << r.err;
    return folder;
  }
  std::map<std::string, std::string> env() const { return {{"CORVEL_DATA_DIR", data_path().string()}}; }
};

TEST_F(SearchBenchTest, TimesEveryCaseOnTheGeneratedFolder) {
  const fs::path folder = generate(2000);
  const std::string text = run_search_bench(folder.string());
  const json r = json::parse(text);
  EXPECT_EQ(r["asset_count"], 2000);
  EXPECT_EQ(r["dataset"], folder.string());
  EXPECT_EQ(r["runs_per_case"], 30);
  EXPECT_EQ(r["scan"]["added"], 2000);
  EXPECT_EQ(r["rescan"]["unchanged"], 2000);
  EXPECT_EQ(r["rescan2"]["unchanged"], 2000);
  // Keys in byte order, the scan summaries in their declared order.
  EXPECT_EQ(text.rfind("{\n  \"asset_count\": 2000,\n  \"cleanup_preview\": {", 0), 0u);
  // Order is checked on the raw text, because the value comparisons above say nothing about it.
  EXPECT_NE(text.find("\"scan\": {\n    \"total\": 2000,\n    \"added\": 2000,"), std::string::npos);

  // The order matters: the loop pairs label i with query i, and the checks below pick cases 3, 6
  // and 7 by position.
  const std::vector<std::string> labels = {"文件名关键词：海报（仅图片）",
                                           "文件名+类型+标签：设计 + image + 基准精选",
                                           "标签关键词：基准精选（仅文档）",
                                           "类型+标签：image/video + 基准视觉",
                                           "仅类型：doc",
                                           "纯关键词：会议",
                                           "无结果：绝对不存在的关键词XYZ",
                                           "全部素材（空条件）"};
  // Stops here on a mismatch, since r is const and indexing past the end of its array would be
  // undefined.
  ASSERT_EQ(r["queries"].size(), labels.size());
  double worst_avg = 0, worst_p95 = 0;
  for (size_t i = 0; i < labels.size(); ++i) {
    const json& q = r["queries"][i];
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(q["case"], labels[i]);
    EXPECT_EQ(q["runs"], 30);
    EXPECT_LE(q["min_ms"].get<double>(), q["median_ms"].get<double>());
    EXPECT_LE(q["median_ms"].get<double>(), q["p95_ms"].get<double>());
    EXPECT_LE(q["p95_ms"].get<double>(), q["max_ms"].get<double>());
    // The maxima are rebuilt from the listed figures and later compared exactly, so the summary
    // must come from the same values as the rows, with no different rounding.
    worst_avg = std::max(worst_avg, q["avg_ms"].get<double>());
    worst_p95 = std::max(worst_p95, q["p95_ms"].get<double>());
  }
  EXPECT_EQ(r["queries"][6]["results"], 0);
  EXPECT_EQ(r["queries"][7]["results"], 2000);
  EXPECT_EQ(r["queries"][3]["kinds"], json::parse(R"(["image","video"])"));
  EXPECT_EQ(r["queries"][3]["tag_ids"], json::parse(R"(["bench_visual"])"));
  EXPECT_EQ(r["search_summary"]["cases"], 8);
  EXPECT_EQ(r["search_summary"]["runs_per_case"], 30);
  EXPECT_EQ(r["search_summary"]["worst_avg_ms"], worst_avg);
  EXPECT_EQ(r["search_summary"]["worst_p95_ms"], worst_p95);

  EXPECT_EQ(r["tags"][0]["id"], "bench_pick");
  EXPECT_EQ(r["tags"][0]["attached"], 1000);
  // Every third asset, newest first, that is an image, a video or a PDF.
  const int64_t visual = count(
      "SELECT COUNT(*) FROM (SELECT kind, ROW_NUMBER() OVER (ORDER BY mtime DESC) - 1 AS i FROM asset) "
      "WHERE i % 3 = 0 AND kind IN ('image', 'video', 'pdf')");
  // A count of zero would let the next two comparisons pass without showing anything.
  EXPECT_GT(visual, 0);
  EXPECT_EQ(r["tags"][1]["attached"], visual);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag WHERE tag_id = 'bench_visual'"), visual);
  // The generator's 40 copies.
  EXPECT_EQ(r["duplicates"]["group_count"], 40);
  // Each of the 40 groups holds an original and one copy, which makes 80 files; keeping one per
  // group leaves 40 to remove.
  EXPECT_EQ(r["duplicates"]["duplicate_files"], 80);
  EXPECT_EQ(r["cleanup_preview"]["policy"], "keep_shortest");
  EXPECT_EQ(r["cleanup_preview"]["remove_count"], 40);
  EXPECT_EQ(r["cleanup_preview"]["precheck_ok"], true);
  // The preview moves nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset WHERE missing = 1"), 0);
  // The family counts must add up to the number of images, so an image left out or counted twice
  // changes the sum.
  int64_t families = 0;
  for (const auto& f : r["color_families"]) families += f["count"].get<int64_t>();
  EXPECT_EQ(families, count("SELECT COUNT(*) FROM asset WHERE kind = 'image'"));

  // A second run reuses the library and the tags.
  const json again = json::parse(run_search_bench(folder.string()));
  // Nothing on disk has changed since the first run, so all 2000 files must again be recognised.
  EXPECT_EQ(again["rescan"]["unchanged"], 2000);
  EXPECT_EQ(count("SELECT COUNT(*) FROM library"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM tag"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM asset_tag WHERE tag_id = 'bench_pick'"), 1000);
}

TEST_F(SearchBenchTest, CommandLineJobRefusesTooSmallAFolderAndAMissingOne) {
  // One file below the minimum of 2000, so this pins the exact boundary as well as both numbers in
  // the message.
  const fs::path folder = generate(1999);
  const RunResult small = run_program(CORVEL_EXE, {"--search-bench", folder.string()}, env());
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(small.out, "");
  EXPECT_EQ(small.err, "SEARCH BENCH ERROR: 大库不足 2000 条（当前 1999 条），请用生成的大库测试素材目录\n");
  // The library stays registered.
  EXPECT_EQ(call("list_libraries").size(), 1u);

  // The flag without a folder is a failed run too, not a request for a default folder.
  const RunResult missing = run_program(CORVEL_EXE, {"--search-bench"}, env());
  EXPECT_EQ(missing.status, 1);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(missing.err.rfind("SEARCH BENCH ERROR: 无法访问该文件夹: ", 0), 0u) << missing.err;
}

}  // namespace
}  // namespace corvel::test
