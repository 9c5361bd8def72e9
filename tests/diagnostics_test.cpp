// The page's self-reports, the diagnostics package and the performance report.
#include "diagnostics.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "events.hpp"
#include "platform/files.hpp"
#include "test_support.hpp"
#include "util/logs.hpp"
#include "util/zip.hpp"

namespace corvel::test {
namespace {

class DiagnosticsTest : public AppFixture {};

TEST_F(DiagnosticsTest, BootReportAnswersAndLogsTheSameStartupTime) {
  const json answer = call("boot_report");
  ASSERT_TRUE(answer.is_object());
  ASSERT_EQ(answer.size(), 1u);
  ASSERT_TRUE(answer["startup_ms"].is_number_unsigned());
  const std::string log = read_file(data_path() / "diagnostics" / "startup.jsonl");
  ASSERT_FALSE(log.empty());
  // Parses just the first line, because the log holds one JSON document per line and not a single
  // document.
  const json line = json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["startup_ms"], answer["startup_ms"]);
  EXPECT_EQ(line["version"], "0.2.1");
  EXPECT_TRUE(line["ts"].is_number_unsigned());
  // keys in byte order, compact
  EXPECT_EQ(log.rfind("{\"startup_ms\":", 0), 0u);
}

TEST_F(DiagnosticsTest, UiTraceWritesIntoTheDataFolderOneLinePerCall) {
  // An empty message still writes its line feed, which is the leading "\n" in the expected file
  // below.
  EXPECT_TRUE(call("ui_trace", {{"msg", ""}}).is_null());
  // A line feed followed by a time stamp cannot make a line that passes for a real one.
  call("ui_trace", {{"msg", "a\n[2026-01-01T00:00:00.000Z] boot:ok"}});
  call("ui_trace", {{"msg", "\r\t\x01\x1b[2J\x7f \xc2\x9b 界"}});
  EXPECT_EQ(read_file(data_path() / "ui-trace.log"),
            "\na\\n[2026-01-01T00:00:00.000Z] boot:ok\n\\r\\t\\x01\\x1b[2J\\x7f \\u009b 界\n");
  // Tracing goes straight into the data folder and must not create the diagnostics folder as a
  // side effect.
  EXPECT_FALSE(fs::exists(data_path() / "diagnostics"));

  // A long message is cut before a whole character, with a mark giving its length.
  fs::remove(data_path() / "ui-trace.log");
  std::string big;
  // Every seventh character from the first is a line feed, the rest take three bytes each: 14286 +
  // 85714 * 3 = 271428 bytes. The mark must give this size, taken before escaping.
  for (int i = 0; i < 100000; ++i) big += i % 7 == 0 ? "\n" : "界";
  const std::string exact(kMaxLogText, 'x');
  call("ui_trace", {{"msg", big}});
  call("ui_trace", {{"msg", exact}});
  std::istringstream lines(read_file(data_path() / "ui-trace.log"));
  std::string cut, whole, extra;
  ASSERT_TRUE(std::getline(lines, cut));
  ASSERT_TRUE(std::getline(lines, whole));
  // Two calls must give exactly two lines, although the first message holds thousands of line
  // feeds.
  EXPECT_FALSE(std::getline(lines, extra));
  const std::string mark = "…[cut, " + std::to_string(big.size()) + " bytes]";
  ASSERT_GT(cut.size(), mark.size());
  EXPECT_EQ(cut.substr(cut.size() - mark.size()), mark);
  const std::string kept = cut.substr(0, cut.size() - mark.size());
  EXPECT_LE(kept.size(), kMaxLogText);
  // The character that no longer fits takes at most three bytes, so no more than two bytes below
  // the limit may stay unused. As the kept text is already escaped, the limit counts escaped
  // bytes.
  EXPECT_GT(kept.size(), kMaxLogText - 3);
  EXPECT_TRUE(is_valid_utf8(kept));
  EXPECT_EQ(kept.rfind("\\n界界", 0), 0u);
  // A message of exactly the limit is written whole and without a mark, so the limit is inclusive.
  EXPECT_EQ(whole, exact);
  EXPECT_EQ(call_error("ui_trace", {{"msg", 3}}),
            "invalid args `msg` for command `ui_trace`: invalid type: integer `3`, expected a string");
}

TEST_F(DiagnosticsTest, UiSelftestReportPrintsLogsAndEndsWithStatusZero) {
  // Runs in a child process because the command ends the process that calls it when no exit
  // handler is set. The single quotes keep the JSON one argument for the shell that popen starts.
  const std::string cmd = std::string(CORVEL_INVOKE_EXE) + " ui_selftest_report '{\"result\":{\"ok\": true}}'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  // fread returns 0 at the end of the output, which stops the loop. Reading to the end before
  // pclose keeps the child from blocking on a full pipe or losing its reader.
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The argument had a space after the colon and the output has none, so the result is parsed and
  // written again in compact form, both here and in the log.
  EXPECT_EQ(out, "UI_SELFTEST_RESULT {\"ok\":true}\n");
  EXPECT_EQ(read_file(data_path() / "diagnostics" / "ui-selftest.jsonl"), "{\"ok\":true}\n");
}

TEST_F(DiagnosticsTest, UiSelftestReportAsksTheShellToEnd) {
  // Starts at -1 so that a handler that is never called cannot pass for one called with status 0.
  int asked = -1;
  set_exit_handler([&](int status) { asked = status; });
  testing::internal::CaptureStdout();
  EXPECT_TRUE(call("ui_selftest_report", {{"result", json::array({1, "x"})}}).is_null());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UI_SELFTEST_RESULT [1,\"x\"]\n");
  // The handler refers to a local variable of this test, so it has to be removed before the test
  // returns.
  set_exit_handler(nullptr);
  EXPECT_EQ(asked, 0);
  EXPECT_NE(call_error("ui_selftest_report").find("missing required key result"), std::string::npos);
}

// ---------------------------------------------------------------- diagnostics package

class PackageTest : public AppFixture {
 protected:
  fs::path logs() const { return data_path() / "diagnostics"; }
  // The folder is not created by the fixture; a successful export has to make it.
  fs::path target() const { return tmp_.path() / "out"; }
  // The export with its package timestamps fixed, so two runs can share a second on purpose.
  json export_at(const std::string& stamp, const std::string& target_text) {
    // The stamp is handed over as a callback, which replaces the clock in the package name.
    // with_db supplies the catalogue connection.
    return with_db([&](Db& db) { return export_diagnostics_package(target_text, db, [&] { return stamp; }); });
  }
  // Returns the text of the expected error. If the export succeeds, a failure is recorded and an
  // empty string is returned; exceptions of other types pass through to the test runner.
  std::string export_error(const std::string& stamp, const std::string& target_text) {
    try {
      export_at(stamp, target_text);
    } catch (const Error& e) {
      return e.what();
    }
    ADD_FAILURE() << "export succeeded";
    return {};
  }
  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // A final line feed does not add an empty last line, while blank lines inside the text are
    // kept, so sizes and indexes match the lines as written.
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

TEST_F(PackageTest, ZipReadsBackWithItsEntriesModesAndManifestDigests) {
  write_file(logs() / "startup.jsonl", "{\"startup_ms\":5}\n");
  write_file(logs() / "crash-1.log", "boom");
  write_file(logs() / "diagnostics-export.jsonl", "{\"earlier\":1}\n");
  // Neither the dot file nor the subfolder below may appear in the package, and they are not
  // reported as skipped either.
  write_file(logs() / ".hidden", "x");
  write_file(logs() / "sub" / "inner.log", "not a log of the folder");
  // The blanks around the path must be trimmed, as the folder and zip paths expected below have
  // none.
  const json r = call("export_diagnostics", {{"targetDir", "  " + target().string() + "\t"}});
  const std::string package = r["package"];
  ASSERT_EQ(package.rfind("Corvel-诊断包-", 0), 0u);
  const fs::path folder = target() / package;
  EXPECT_EQ(r["folder"], folder.string());
  EXPECT_EQ(r["zip"], (target() / (package + ".zip")).string());
  // Three logs plus README.txt, manifest.json and version.json.
  EXPECT_EQ(r["files_count"], 6);
  EXPECT_EQ(r["diagnostics_skipped"], json::array());
  EXPECT_EQ(r["diagnostics_files"],
            json::parse(R"([{"name":"crash-1.log","size":4},{"name":"diagnostics-export.jsonl","size":14},)"
                        R"({"name":"startup.jsonl","size":17}])"));
  // The running export's own line is not in the package yet.
  EXPECT_EQ(read_file(folder / "diagnostics" / "diagnostics-export.jsonl"), "{\"earlier\":1}\n");

  const RunResult info = run_program("zipinfo", {r["zip"].get<std::string>()}, {});
  ASSERT_EQ(info.status, 0) << info.err;
  std::vector<std::string> members;
  for (const auto& line : lines_of(info.out)) {
    // Member lines start with their mode; the heading and totals printed by zipinfo do not and are
    // passed over.
    if (line.rfind("-rw", 0) != 0) continue;
    EXPECT_EQ(line.substr(0, 10), "-rw-r--r--") << line;
    EXPECT_NE(line.find(" unx "), std::string::npos) << line;
    // zipinfo prints defN for a member compressed with normal deflate, so stored members would
    // fail here.
    EXPECT_NE(line.find(" defN "), std::string::npos) << line;
    // Takes the text after the last space as the name, which holds as long as member names contain
    // no spaces.
    members.push_back(line.substr(line.rfind(' ') + 1));
  }
  const std::vector<std::string> expected = {"README.txt",
                                             "diagnostics/crash-1.log",
                                             "diagnostics/diagnostics-export.jsonl",
                                             "diagnostics/startup.jsonl",
                                             "manifest.json",
                                             "version.json"};
  // Must stop the test on a mismatch, because the loop below indexes both lists by the expected
  // length.
  ASSERT_EQ(members.size(), expected.size()) << info.out;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(members[i], package + "/" + expected[i]);
    const RunResult body = run_program("unzip", {"-p", r["zip"].get<std::string>(), members[i]}, {});
    // Compares the unpacked bytes with the folder copy, so the zip and the folder are held to the
    // same content.
    EXPECT_EQ(body.out, read_file(folder / expected[i])) << expected[i];
  }

  const json manifest = json::parse(read_file(folder / "manifest.json"));
  EXPECT_EQ(manifest["package"], package);
  EXPECT_EQ(manifest["diagnostics_included"],
            json::parse(R"(["crash-1.log","diagnostics-export.jsonl","startup.jsonl"])"));
  uint64_t total = 0;
  std::vector<std::string> listed;
  for (const auto& f : manifest["files"]) {
    const std::string rel = f["path"];
    listed.push_back(rel);
    const RunResult sum = run_program("sha256sum", {(folder / rel).string()}, {});
    // sha256sum prints 64 hexadecimal digits before the file name, and these are compared with the
    // digest in the manifest.
    EXPECT_EQ(f["sha256"], sum.out.substr(0, 64)) << rel;
    EXPECT_EQ(f["size"], fs::file_size(folder / rel));
    total += f["size"].get<uint64_t>();
  }
  // The manifest leaves itself out, since it cannot hold its own digest. So five files are listed
  // although files_count is 6, and total_bytes is the sum of those five.
  EXPECT_EQ(listed,
            (std::vector<std::string>{"README.txt", "diagnostics/crash-1.log", "diagnostics/diagnostics-export.jsonl",
                                      "diagnostics/startup.jsonl", "version.json"}));
  EXPECT_EQ(r["total_bytes"], total);
  EXPECT_EQ(r["zip_bytes"], fs::file_size(r["zip"].get<std::string>()));

  const json version = json::parse(read_file(folder / "version.json"));
  EXPECT_EQ(version["app"], "Corvel");
  EXPECT_EQ(version["schema_version"], "1");
  // Both files must carry one and the same time reading; two separate clock reads could differ by
  // a millisecond.
  EXPECT_EQ(version["exported_at_ms"], manifest["generated_at_ms"]);
  EXPECT_EQ(version["stats"], json::parse(R"({"assets":0,"assets_missing":0,"libraries":0,"op_log_rows":0,)"
                                          R"("smart_folders":0,"tags":0})"));
  const auto readme = lines_of(read_file(folder / "README.txt"));
  ASSERT_EQ(readme.size(), 12u);
  EXPECT_EQ(readme[1], std::string(32, '='));
  EXPECT_EQ(readme[11], "本包不含素材文件内容。");

  const auto exports = lines_of(read_file(logs() / "diagnostics-export.jsonl"));
  // The earlier line stays first and this export's line is appended after it, which is why index 1
  // is read.
  ASSERT_EQ(exports.size(), 2u);
  const json line = json::parse(exports[1]);
  EXPECT_EQ(line["files"], 6);
  EXPECT_EQ(line["zip"], r["zip"]);
}

TEST_F(PackageTest, LogsAreCopiedUpToFiftyMebibytesAndOnlyWhenRegular) {
  fs::create_directories(logs());
  // Growing an empty file sets its size without writing the content, so the two large logs cost
  // little disk space on file systems with sparse files.
  const auto sparse = [&](const char* name, uintmax_t size) {
    write_file(logs() / name, "");
    fs::resize_file(logs() / name, size);
  };
  sparse("at-limit.log", kPackagedLogLimit);
  // The limit is inclusive: 52428800 bytes are packaged, and one byte more is skipped.
  sparse("over-limit.log", kPackagedLogLimit + 1);
  write_file(tmp_.path() / "secret.txt", "not a log");
  fs::create_symlink(tmp_.path() / "secret.txt", logs() / "linked.log");
  // Opening a pipe for reading blocks while it has no writer, so the export must look at the type
  // of an entry before it opens it, or this test would hang.
  ASSERT_EQ(mkfifo((logs() / "pipe.log").c_str(), 0644), 0);
  const json r = export_at("t1", target().string());
  const std::string not_regular = "不是普通文件（链接或特殊文件），未打包";
  EXPECT_EQ(r["diagnostics_files"], json::parse(R"([{"name":"at-limit.log","size":52428800}])"));
  // Skipped entries are listed in name order. The oversized log carries its size, while the link
  // and the pipe carry a reason alone.
  EXPECT_EQ(r["diagnostics_skipped"], json::parse(R"([{"name":"linked.log","reason":")" + not_regular +
                                                  R"("},{"name":"over-limit.log","reason":"超过 50MB 未打包",)"
                                                  R"("size":52428801},{"name":"pipe.log","reason":")" +
                                                  not_regular + R"("}])"));
  const fs::path copied = target() / "Corvel-诊断包-t1" / "diagnostics";
  EXPECT_EQ(fs::file_size(copied / "at-limit.log"), kPackagedLogLimit);
  EXPECT_FALSE(platform::entry_exists(copied / "linked.log"));
  EXPECT_FALSE(platform::entry_exists(copied / "over-limit.log"));
  const json manifest = json::parse(read_file(target() / "Corvel-诊断包-t1" / "manifest.json"));
  EXPECT_EQ(manifest["skipped"], r["diagnostics_skipped"]);
}

TEST_F(PackageTest, AnExportInTheSameSecondIsRefusedAndNoZipIsReplaced) {
  const json first = export_at("20260101-101010", target().string());
  const fs::path folder = target() / "Corvel-诊断包-20260101-101010";
  // Keeps the bytes of the first zip, so a refused export that rewrote the file would be noticed
  // even if the name stayed the same.
  const std::string zip_before = read_file(first["zip"].get<std::string>());
  EXPECT_EQ(export_error("20260101-101010", target().string()), "目标目录已存在同名诊断包: " + folder.string());
  EXPECT_EQ(read_file(first["zip"].get<std::string>()), zip_before);

  // A zip left by someone else under the next name is kept, not truncated.
  write_file(target() / "Corvel-诊断包-later.zip", "mine");
  // No folder of this name exists yet, so the export passes the folder check and fails later, when
  // it creates the zip. Error 17 shows that the zip is opened for creation only if it does not
  // exist.
  EXPECT_EQ(export_error("later", target().string()), "创建 zip 失败: File exists (os error 17)");
  EXPECT_EQ(read_file(target() / "Corvel-诊断包-later.zip"), "mine");
  // The failed export took its own package folder away again.
  EXPECT_FALSE(platform::entry_exists(target() / "Corvel-诊断包-later"));
}

TEST_F(PackageTest, ALogWhoseNameIsNotTextIsPackagedUnderItsCatalogueName) {
  write_file(logs() / "x\xff.log", "raw");
  write_file(logs() / "a.log", "a");
  const json r = export_at("raw", target().string());
  // The three bytes EE BF BF are U+EFFF in UTF-8, so the mapped name is valid text and can stand
  // in the JSON results.
  const std::string mapped = "x\xEE\xBF\xBF.log";  // 0xFF stands as U+EFFF
  EXPECT_EQ(r["diagnostics_files"],
            json::parse(R"([{"name":"a.log","size":1},{"name":")" + mapped + R"(","size":3}])"));
  const fs::path folder = target() / "Corvel-诊断包-raw";
  // The folder copy, the zip member and the manifest path must all use the mapped name, while the
  // content is copied unchanged.
  EXPECT_EQ(read_file(folder / "diagnostics" / mapped), "raw");
  const RunResult body =
      run_program("unzip", {"-p", r["zip"].get<std::string>(), "Corvel-诊断包-raw/diagnostics/" + mapped}, {});
  EXPECT_EQ(body.out, "raw");
  const json manifest = json::parse(read_file(folder / "manifest.json"));
  // Index 2 follows from the path order: README.txt, diagnostics/a.log, then the mapped name.
  EXPECT_EQ(manifest["files"][2]["path"], "diagnostics/" + mapped);
  EXPECT_EQ(manifest["files"][2]["sha256"].get<std::string>().size(), 64u);
}

TEST(ZipWriterTest, AFailedArchiveLeavesNoFile) {
  TempDir tmp;
  const fs::path zip = tmp.path() / "out.zip";
  // The source file of the member does not exist, so the writer fails part way and has to remove
  // whatever it had created.
  EXPECT_THROW(write_new_zip(zip, {{"gone", tmp.path() / "missing.txt"}}), ZipWriteError);
  EXPECT_FALSE(platform::entry_exists(zip));
}

TEST_F(PackageTest, TargetsThatCannotHoldAPackageAreRefused) {
  write_file(tmp_.path() / "plain-file", "x");
  const struct {
    std::string target;
    std::string error;
  } cases[] = {
      {"", "导出目录为空：请指定一个文件夹"},
      {" \t\u3000", "导出目录为空：请指定一个文件夹"},
      {(tmp_.path() / "plain-file").string(), "无法创建目标文件夹: File exists (os error 17)"},
      {(tmp_.path() / "plain-file" / "below").string(), "无法创建目标文件夹: Not a directory (os error 20)"},
  };
  // Covers two kinds of refusal: a target that is blank after trimming, where U+3000 counts as
  // blank too, and a path the system cannot turn into a folder because a plain file is in the way.
  for (const auto& c : cases)
    EXPECT_EQ(call_error("export_diagnostics", {{"targetDir", c.target}}), c.error) << c.target;
  EXPECT_NE(call_error("export_diagnostics").find("missing required key targetDir"), std::string::npos);
  // The lock was released after each refusal.
  EXPECT_TRUE(call("list_libraries").is_array());
}

TEST_F(PackageTest, WithoutALogFolderThePackageHoldsThreeFiles) {
  // Neither new nor deeper exists, so missing parent folders of the target have to be created as
  // well.
  const json r = export_at("empty", (target() / "new" / "deeper").string());
  EXPECT_EQ(r["files_count"], 3);
  EXPECT_EQ(r["diagnostics_files"], json::array());
  const fs::path folder = target() / "new" / "deeper" / "Corvel-诊断包-empty";
  EXPECT_TRUE(fs::is_directory(folder / "diagnostics"));
  // An iterator over an empty folder equals the end iterator. The diagnostics folder is present
  // but empty, and the zip listing below has no entry for it.
  EXPECT_EQ(fs::directory_iterator(folder / "diagnostics"), fs::directory_iterator());
  const RunResult list = run_program("unzip", {"-Z1", r["zip"].get<std::string>()}, {});
  EXPECT_EQ(list.out,
            "Corvel-诊断包-empty/README.txt\nCorvel-诊断包-empty/manifest.json\nCorvel-诊断包-empty/version.json\n");
}

TEST_F(PackageTest, CommandLineJobPrintsTheResultOrTheExportError) {
  const std::map<std::string, std::string> env = {{"CORVEL_DATA_DIR", data_path().string()}};
  const RunResult ok = run_program(CORVEL_EXE, {"--export-diagnostics", target().string()}, env);
  ASSERT_EQ(ok.status, 0) << ok.err;
  const json r = json::parse(ok.out);
  EXPECT_TRUE(r["ok"].get<bool>());
  // Writing the parsed result again must give the exact output, so stdout may hold nothing but the
  // formatted JSON and one line feed.
  EXPECT_EQ(ok.out, dump_pretty(r) + "\n");
  // A flag without its folder is treated like an empty target: the message goes to stderr and
  // stdout stays empty, so a reader of stdout never gets partial JSON.
  const RunResult missing = run_program(CORVEL_EXE, {"--export-diagnostics"}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "EXPORT ERROR: 导出目录为空：请指定一个文件夹\n");
}

TEST(CountQueryTest, AnswersTheFirstIntegerOrZero) {
  TempDir tmp;
  auto db = open_db_at((tmp / "c.sqlite").string());
  // Two rows make the first case answer 2, which sets it apart from the 0 given by the others.
  db->exec("INSERT INTO tag(id, name, created_at) VALUES('a', 'x', 1), ('b', 'y', 2)");
  const struct {
    const char* sql;
    int64_t count;
  } cases[] = {
      {"SELECT COUNT(*) FROM tag", 2},
      {"SELECT COUNT(*) FROM tag WHERE id = ?1", 0},
      {"SELECT COUNT(*) FROM no_such_table", 0},
      {"SELECT name FROM tag", 0},
      {"SELECT 7 WHERE 0", 0},
      {"not sql", 0},
  };
  // In the second query ?1 is left unbound and reads as NULL, so id = NULL matches no row. A
  // missing table, a text value, an empty result and invalid SQL must all give 0 without throwing.
  for (const auto& c : cases) EXPECT_EQ(count_query(*db, c.sql), c.count) << c.sql;
}

TEST(JsonErrorTextTest, MarksTheTextOrTheFailure) {
  const JsonText good = json_error_text([] { return std::string("{}"); });
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.text, "{}");
  // Writing a JSON string with an invalid byte throws inside the callback. The error must come
  // back as text with ok set to false and not reach the caller as an exception.
  const JsonText bad = json_error_text([]() -> std::string { return json("\xff").dump(); });
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.text.find("invalid UTF-8"), std::string::npos) << bad.text;
}

// ---------------------------------------------------------------- performance report

class PerfReportTest : public AppFixture {
 protected:
  static std::string lines(const std::vector<std::string>& list) {
    std::string out;
    for (const auto& l : list) out += l + "\n";
    return out;
  }
  static std::string startups(std::initializer_list<double> values) {
    std::vector<std::string> out;
    // The values are doubles, so 7 is written as 7.0 in the log line.
    for (double v : values) out.push_back(json{{"startup_ms", v}, {"ts", 1}}.dump());
    return lines(out);
  }
  static std::vector<std::string> searches(std::initializer_list<double> values) {
    std::vector<std::string> out;
    for (double v : values) out.push_back(json{{"elapsed_ms", v}, {"kind", "search"}}.dump());
    return out;
  }
};

TEST_F(PerfReportTest, FiguresFollowTheLogs) {
  std::vector<std::string> many;
  // The last 200 of these run from 51 to 250. Their mean is 150.5, the 100th in order is 150 and
  // the 190th is 240, which are the p50 and p95 expected in the last case.
  for (int i = 1; i <= 250; ++i) many.push_back(json{{"elapsed_ms", i}, {"kind", "search"}}.dump());
  for (int i = 1; i <= 15; ++i) many.push_back(json{{"kind", "scan"}, {"total", i}}.dump());
  // None of these may count as a sample or take a place among the last 200: null or text times,
  // lines that do not parse, blank lines and another kind.
  many.insert(many.end(), {R"({"elapsed_ms":null,"kind":"search"})", R"({"elapsed_ms":"9","kind":"search"})",
                           "not json", "", "   ", R"({"elapsed_ms":1000,"kind":"other"})"});
  std::string twelve;
  // All twelve count as samples, but the median is taken from the last ten, 3 to 12, whose upper
  // middle is 8. Over all twelve it would be 7.
  for (int i = 1; i <= 12; ++i) twelve += json{{"startup_ms", i}}.dump() + "\n";
  const struct {
    const char* name;
    std::string startup;
    std::string perf;
    const char* startup_figures;
    const char* search_figures;
    size_t scans;
  } cases[] = {
      {"no logs", "", "", R"({"median_ms":null,"recent_ms":[],"samples":0})",
       R"({"avg_ms":null,"max_ms":null,"p50_ms":null,"p95_ms":null,"samples":0})", 0},
      {"one sample, half rounded away from zero", startups({7}), lines(searches({0.125})),
       R"({"median_ms":7.0,"recent_ms":[7.0],"samples":1})",
       R"({"avg_ms":0.13,"max_ms":0.13,"p50_ms":0.13,"p95_ms":0.13,"samples":1})", 0},
      {"even count, upper middle", twelve, lines(searches({40, 10, 30, 20})),
       R"({"median_ms":8.0,"recent_ms":[3.0,4.0,5.0,6.0,7.0,8.0,9.0,10.0,11.0,12.0],"samples":12})",
       R"({"avg_ms":25.0,"max_ms":40.0,"p50_ms":20.0,"p95_ms":40.0,"samples":4})", 0},
      {"odd count", startups({5, 1, 3.333}), lines(searches({30, 10, 20})),
       R"({"median_ms":3.33,"recent_ms":[5.0,1.0,3.333],"samples":3})",
       R"({"avg_ms":20.0,"max_ms":30.0,"p50_ms":20.0,"p95_ms":30.0,"samples":3})", 0},
      {"the last 200 searches and ten scans", "", lines(many), R"({"median_ms":null,"recent_ms":[],"samples":0})",
       R"({"avg_ms":150.5,"max_ms":250.0,"p50_ms":150.0,"p95_ms":240.0,"samples":200})", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(data_path() / "diagnostics" / "startup.jsonl", c.startup);
    write_file(data_path() / "diagnostics" / "perf.jsonl", c.perf);
    // Rounding to two places applies to the computed figures, not to recent_ms: 3.333 stays there
    // as logged, in file order, while the median is 3.33. For 0.125 the result is 0.13, where
    // rounding half to even would give 0.12.
    const json r = call("perf_report");
    EXPECT_EQ(dump_compact(r["startup"]), c.startup_figures);
    EXPECT_EQ(dump_compact(r["search"]), c.search_figures);
    ASSERT_EQ(r["scans"].size(), c.scans);
    if (c.scans > 0) {
      // Of the fifteen scans the last ten are kept, oldest first, so totals run from 6 to 15.
      EXPECT_EQ(r["scans"].front(), json::parse(R"({"kind":"scan","total":6})"));
      EXPECT_EQ(r["scans"].back(), json::parse(R"({"kind":"scan","total":15})"));
    }
  }
}

TEST_F(PerfReportTest, BenchFiguresComeFromBenchJsonWhenItParses) {
  const fs::path bench = data_path() / "diagnostics" / "bench.json";
  const struct {
    const char* name;
    // No value means the file is absent, which is a different case from a file that does not
    // parse.
    std::optional<std::string> content;
    const char* figures;
  } cases[] = {
      {"missing", std::nullopt, "null"},
      {"broken", "{\"asset_count\": 3", "null"},
      {"not an object", "[]",
       R"({"asset_count":null,"cleanup_preview_ms":null,"dataset":null,"dup_ms":null,"rescan2_ms":null,)"
       R"("rescan_ms":null,"scan_ms":null,"worst_avg_ms":0.0,"worst_p95_ms":0.0})"},
      {"a report",
       R"({"asset_count":2000,"scan_ms":812.5,"rescan_ms":40.25,"rescan2_ms":39.0,"dataset":"/d",)"
       R"("duplicates":{"elapsed_ms":12.5},"cleanup_preview":{"elapsed_ms":30.0},)"
       R"("queries":[{"avg_ms":1.5,"p95_ms":2.125},{"avg_ms":"x","p95_ms":null},{"avg_ms":3.0,"p95_ms":1.0},7]})",
       R"({"asset_count":2000,"cleanup_preview_ms":30.0,"dataset":"/d","dup_ms":12.5,"rescan2_ms":39.0,)"
       R"("rescan_ms":40.25,"scan_ms":812.5,"worst_avg_ms":3.0,"worst_p95_ms":2.13})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Removes the file of the previous case, so a case without content really runs without one.
    fs::remove(bench, ec);
    if (c.content) write_file(bench, *c.content);
    // An absent or broken file gives null as a whole, while valid JSON of the wrong shape gives an
    // object with null fields and worst figures of 0.0. The worst figures are separate maxima over
    // the queries: 3.0 from the third, and 2.125 from the first, rounded to 2.13. Entries that are
    // not numbers or objects are passed over.
    EXPECT_EQ(dump_compact(call("perf_report")["bench"]), c.figures);
  }
}

TEST_F(PerfReportTest, CatalogueFiguresCountRowsAndBothDatabaseFiles) {
  exec(
      "INSERT INTO library(path, name, added_at) VALUES('/x', 'x', 1);"
      "INSERT INTO tag(id, name, created_at) VALUES('t', 't', 1)");
  const json r = call("perf_report");
  const fs::path db = data_path() / "corvel.sqlite";
  std::error_code ec;
  // The sizes are read after the report, so nothing may write to the catalogue in between or the
  // sum would differ. The write-ahead log must exist here, or the assertion below ends the test.
  const auto wal = fs::file_size(db.string() + "-wal", ec);
  ASSERT_FALSE(ec);
  EXPECT_EQ(r["db"]["db_size_bytes"], fs::file_size(db) + wal);
  EXPECT_EQ(r["db"]["libraries"], 1);
  EXPECT_EQ(r["db"]["tags"], 1);
  EXPECT_EQ(r["db"]["db_path"], db.string());
  // A data folder in which nothing was trashed reports zeros and not null.
  EXPECT_EQ(r["safe_trash"], json::parse(R"({"batches":0,"total_bytes":0})"));
  EXPECT_EQ(r["app_version"], "0.2.1");
  EXPECT_TRUE(r["generated_at"].is_number_integer());
}

}  // namespace
}  // namespace corvel::test
