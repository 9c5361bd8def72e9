/*
 * Runs the log writer on real files in temporary folders and reads them back: plain appends,
 * appends from eight threads, and the JSON line for a client error. An append that cannot succeed
 * must not throw.
 */
#include "util/logs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "test_support.hpp"

namespace corvel::test {
namespace {

TEST(LogFiles, AppendCreatesFoldersAndNeverFails) {
  TempDir tmp;
  const auto file = tmp / "a/b/log.jsonl";
  append_line(file, "one");
  append_line(file, "two");
  EXPECT_EQ(read_file(file), "one\ntwo\n");
  write_file(tmp / "plain", "x");
  EXPECT_NO_THROW(append_line(tmp / "plain/child.log", "x"));
  // Root ignores permission bits, so the append would succeed and the last check fail.
  if (geteuid() != 0) {
    fs::create_directory(tmp / "ro");
    chmod((tmp / "ro").c_str(), 0500);
    EXPECT_NO_THROW(append_line(tmp / "ro/x.log", "x"));
    EXPECT_FALSE(fs::exists(tmp / "ro/x.log"));
  }
}

TEST(LogFiles, ConcurrentLinesNeverInterleave) {
  TempDir tmp;
  const auto file = tmp / "c.log";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // One letter per thread: bytes from two threads in one line show up as a second letter.
      const std::string line(3000, static_cast<char>('a' + t));
      for (int i = 0; i < 50; ++i) append_line(file, line);
    });
  }
  for (auto& th : threads) th.join();
  std::ifstream in(file);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    // Stops the test on a short or merged line, which also keeps line[0] below from reading an
    // empty one.
    ASSERT_EQ(line.size(), 3000u);
    EXPECT_EQ(line.find_first_not_of(line[0]), std::string::npos);
  }
  EXPECT_EQ(count, 400);
}

TEST(LogFiles, ClientErrorLine) {
  TempDir tmp;
  EnvGuard env({{"CORVEL_DATA_DIR", tmp.path().string()}});
  append_client_error("boom", "");
  auto line = json::parse(read_file(tmp / "diagnostics/client-errors.log"));
  EXPECT_EQ(line["message"], "boom");
  EXPECT_EQ(line["stack"], "");
  EXPECT_TRUE(line["ts"].is_number_integer());
  EXPECT_EQ(read_file(tmp / "diagnostics/client-errors.log").rfind("{\"message\":\"boom\",\"stack\":\"\",\"ts\":", 0),
            0u);

  // Each field is capped on a character boundary; the line stays one line of valid JSON.
  fs::remove(tmp / "diagnostics/client-errors.log");
  std::string long_message;
  while (long_message.size() < 20000) long_message += "é";
  append_client_error(long_message, "at a\nat b");
  const std::string text = read_file(tmp / "diagnostics/client-errors.log");
  // The newline inside the stack must be escaped, leaving only the one that ends the line.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  line = json::parse(text);
  const std::string message = line["message"];
  // The number is the size before the cut in bytes: 10000 two-byte characters.
  EXPECT_EQ(message, long_message.substr(0, kMaxLogText) + "…[cut, 20000 bytes]");
  EXPECT_EQ(line["stack"], "at a\nat b");
}

}  // namespace
}  // namespace corvel::test
