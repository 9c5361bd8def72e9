/*
 * Runs real programs through run_command and checks output, exit status, time limit and the search
 * through PATH. `started` tells a program that could not be launched from one that ran and failed.
 */
#include "platform/run_command.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

TEST(RunCommand, CapturesOutputWithoutAShell) {
  // Arguments reach the program as they are: no shell expands them.
  const auto r = platform::run_command("printf", {"%s|%s", "$HOME", "a b;c"}, 10s);
  ASSERT_TRUE(r.started);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "$HOME|a b;c");

  const auto failing = platform::run_command("false", {}, 10s);
  EXPECT_TRUE(failing.started);
  // A non-zero exit is still a program that started.
  EXPECT_EQ(failing.exit_status, 1);

  EXPECT_FALSE(platform::run_command("no-such-program-corvel", {}, 10s).started);
}

TEST(RunCommand, KillsAProgramAtTheTimeLimit) {
  // The sleep lasts far longer than the 200 ms limit, so it cannot end by itself first.
  const auto r = platform::run_command("sleep", {"30"}, 200ms);
  EXPECT_TRUE(r.started);
  EXPECT_TRUE(r.timed_out);
}

TEST(RunCommand, FindsProgramsOnlyInAbsolutePathFolders) {
  TempDir tmp;
  write_file(tmp / "bin" / "tool", "#!/bin/sh\necho hi\n");
  fs::permissions(tmp / "bin" / "tool", fs::perms::owner_all);
  write_file(tmp / "bin" / "plain", "not executable");
  // Without the execute bit the file must be passed over, although it lies in a PATH folder.
  fs::permissions(tmp / "bin" / "plain", fs::perms::owner_read);
  EnvGuard env;
  env.set("PATH", (tmp / "bin").string());
  EXPECT_EQ(platform::find_program("tool"), tmp / "bin" / "tool");
  EXPECT_EQ(platform::find_program("plain"), std::nullopt);
  EXPECT_EQ(platform::run_command("tool", {}, 10s).out, "hi\n");
  // A relative entry would find whatever lies in the current folder.
  env.set("PATH", fs::relative(tmp / "bin", fs::current_path()).string() + "::.");
  EXPECT_EQ(platform::find_program("tool"), std::nullopt);
}

}  // namespace
}  // namespace corvel::test
