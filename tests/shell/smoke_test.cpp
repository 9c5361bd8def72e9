// The real shell under Xvfb with its own test page (page/smoke.js), which reports each bridge
// path it checked through ui_selftest_report; that command must then end the process with 0.
#include <gtest/gtest.h>

#include "../test_support.hpp"

namespace corvel::test {
namespace {

TEST(ShellSmoke, EveryBridgePathUnderXvfb) {
  TempDir root;
  const fs::path library = root / "lib", outside = root / "outside", data = root / "data";
  std::string clip;
  for (int i = 0; i < 1000; ++i) clip += static_cast<char>(i % 251);
  write_file(library / "clip.bin", clip);
  write_file(library / "图 片 #1.txt", "hello");
  write_file(outside / "secret.txt", "secret");
  write_file(library / "evil.js", "window.__evil = 'script';\n");
  write_file(library / "evil.mjs", "window.__evil = 'module';\nexport const ran = true;\n");
  write_file(root / "dropped" / "drop me.txt", "dropped");
  fs::create_symlink(outside / "secret.txt", library / "link.txt");

  const auto r =
      run_program("xvfb-run",
                  {"-a", "-s", "-screen 0 1600x1000x24", "timeout", "240", CORVEL_SHELL_SMOKE_EXE, library.string(),
                   (outside / "secret.txt").string(), (root / "dropped" / "drop me.txt").string()},
                  {{"CORVEL_DATA_DIR", data.string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("SMOKE_SETUP_RAN\n"), std::string::npos) << r.out;

  const std::string prefix = "UI_SELFTEST_RESULT ";
  const size_t at = r.out.find("\n" + prefix);
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  const size_t begin = at + 1 + prefix.size();
  const std::string line = r.out.substr(begin, r.out.find('\n', begin) - begin);
  const json result = json::parse(line);
  ASSERT_TRUE(result.contains("checks")) << line;
  for (const auto& [name, outcome] : result["checks"].items()) EXPECT_EQ(outcome, true) << name << ": " << outcome;
  EXPECT_GE(result["checks"].size(), 25u) << line;
  EXPECT_EQ(result["ok"], true) << line;

  EXPECT_EQ(read_file(data / "diagnostics" / "ui-selftest.jsonl"), line + "\n");
  // The page's navigations away from its entry document, each refused by the shell.
  for (const char* refused : {"corvel://localhost/nope\n", "corvel://localhost/__file/%2F", "about:blank\n"}) {
    EXPECT_NE(r.err.find(std::string("[corvel] navigation refused: ") + refused), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file(data / "ui-trace.log"), "smoke done\n");
}

}  // namespace
}  // namespace corvel::test
