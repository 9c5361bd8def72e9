// The page's self-reports: boot report, UI trace and the UI self-test result line.
#include <sys/wait.h>

#include <cstdio>

#include "events.hpp"
#include "test_support.hpp"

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
  const json line = json::parse(log.substr(0, log.find('\n')));
  EXPECT_EQ(line["startup_ms"], answer["startup_ms"]);
  EXPECT_EQ(line["version"], "0.2.1");
  EXPECT_TRUE(line["ts"].is_number_unsigned());
  // keys in byte order, compact
  EXPECT_EQ(log.rfind("{\"startup_ms\":", 0), 0u);
}

TEST_F(DiagnosticsTest, UiTraceWritesIntoTheDataFolderLineByLine) {
  EXPECT_TRUE(call("ui_trace", {{"msg", ""}}).is_null());
  call("ui_trace", {{"msg", "a\nb"}});
  EXPECT_EQ(read_file(data_path() / "ui-trace.log"), "\na\nb\n");
  EXPECT_FALSE(fs::exists(data_path() / "diagnostics"));
  EXPECT_EQ(call_error("ui_trace", {{"msg", 3}}),
            "invalid args `msg` for command `ui_trace`: invalid type: integer `3`, expected a string");
}

TEST_F(DiagnosticsTest, UiSelftestReportPrintsLogsAndEndsWithStatusZero) {
  const std::string cmd = std::string(CORVEL_INVOKE_EXE) + " ui_selftest_report '{\"result\":{\"ok\": true}}'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(out, "UI_SELFTEST_RESULT {\"ok\":true}\n");
  EXPECT_EQ(read_file(data_path() / "diagnostics" / "ui-selftest.jsonl"), "{\"ok\":true}\n");
}

TEST_F(DiagnosticsTest, UiSelftestReportAsksTheShellToEnd) {
  int asked = -1;
  set_exit_handler([&](int status) { asked = status; });
  testing::internal::CaptureStdout();
  EXPECT_TRUE(call("ui_selftest_report", {{"result", json::array({1, "x"})}}).is_null());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "UI_SELFTEST_RESULT [1,\"x\"]\n");
  set_exit_handler(nullptr);
  EXPECT_EQ(asked, 0);
  EXPECT_NE(call_error("ui_selftest_report").find("missing required key result"), std::string::npos);
}

}  // namespace
}  // namespace corvel::test
