/*
 * Checks the command line from parsing to process exit, and the crash log a failing process leaves
 * behind. Parsing is tested in-process through `plan_entry` and `parse_cancel_ms`, while whole
 * runs start the built program with its own data directory and compare status, stdout and stderr.
 * Crash cases run in a separate process, since they end by a signal, and the test then reads the
 * `diagnostics` folder that process wrote. Every such run gets its data directory through
 * `CORVEL_DATA_DIR`, which must be set before the process starts.
 */
#include "entry.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <array>
#include <csignal>
#include <thread>

#include "crash.hpp"
#include "test_support.hpp"
#include "util/process.hpp"

namespace corvel::test {
namespace {

// Runs the built program with `args`, the environment extended by `env`.
RunResult run_corvel(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return run_program(CORVEL_EXE, args, env);
}

TEST(Entry, FlagOrderAndValues) {
  struct Case {
    std::vector<std::string> args;
    bool relaunched;
    EntryJob job;
    std::string value;
  };
  // When several job flags are given, a fixed precedence picks one, not their order: `--selftest`
  // wins although `--version` stands first. The word after a flag is its value even if it looks
  // like a flag itself, and a missing value gives "". Names match exactly, so other letter case or
  // an `=value` suffix falls through to the window. A relaunched start ignores `--update-check`.
  const std::vector<Case> cases = {
      {{"corvel"}, false, EntryJob::window, ""},
      {{"corvel", "--version", "--selftest", "/d"}, false, EntryJob::selftest, "/d"},
      {{"corvel", "--add-library", "--version"}, false, EntryJob::add_library, "--version"},
      {{"corvel", "--export-diagnostics"}, false, EntryJob::export_diagnostics, ""},
      {{"corvel", "--search-bench", "a", "--crash-probe"}, false, EntryJob::crash_probe, ""},
      {{"corvel", "--VERSION"}, false, EntryJob::window, ""},
      {{"corvel", "--version=1"}, false, EntryJob::window, ""},
      {{"corvel", "--add-library=/x"}, false, EntryJob::window, ""},
      {{"corvel", "--selftest"}, false, EntryJob::selftest, ""},
      {{"corvel", "--ui-selftest"}, false, EntryJob::window, ""},
      {{"corvel", "--update-check"}, false, EntryJob::update_check, ""},
      {{"corvel", "--update-check"}, true, EntryJob::window, ""},
      {{"corvel", "--update-check", "--version"}, true, EntryJob::version, ""},
      {{"corvel", "--update-install", "p", "--update-download"}, false, EntryJob::update_download, ""},
      {{"--portable-info"}, false, EntryJob::portable_info, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    const auto plan = plan_entry(c.args, c.relaunched);
    EXPECT_EQ(plan.job, c.job);
    EXPECT_EQ(plan.value, c.value);
  }
  // The digest is lowered to `abcdef`. The suffix `.EXE` in capitals gives format "zip", while
  // `.exe` below gives "exe"; a missing digest stays empty and the size is zero.
  auto install = plan_entry({"corvel", "--update-install", "C:/x/Pkg.EXE", "ABCDEF"}, false).install;
  ASSERT_TRUE(install);
  EXPECT_EQ(install->format, "zip");
  EXPECT_EQ(install->sha256, "abcdef");
  install = plan_entry({"corvel", "--update-install", "pkg.exe"}, false).install;
  EXPECT_EQ(install->format, "exe");
  EXPECT_EQ(install->sha256, "");
  EXPECT_EQ(install->size, 0u);
}

// The text must be plain digits after at most one plus sign. The largest 64-bit value is accepted,
// and one more is rejected rather than wrapped to 0.
TEST(Entry, CancelTimerParse) {
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"500", 500},
      {"+500", 500},
      {"0", 0},
      {" 500", std::nullopt},
      {"-5", std::nullopt},
      {"5e2", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"++1", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_cancel_ms(text), expected) << "'" << text << "'";
}

TEST(Entry, JobsOutputAndStatus) {
  TempDir data;
  const std::map<std::string, std::string> env = {{"CORVEL_DATA_DIR", data.path().string()}};
  auto r = run_corvel({"--version"}, env);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Corvel 0.2.1 (linux-x86_64)\n");
  // The variable is present but empty, and the output is what the table above expects of a
  // relaunched start with these two flags.
  r = run_corvel({"--update-check", "--version"}, {{"CORVEL_RELAUNCHED", ""}});
  EXPECT_EQ(r.out, "Corvel 0.2.1 (linux-x86_64)\n");

  r = run_corvel({"--portable-info"}, env);
  EXPECT_EQ(r.status, 0);
  const auto info = json::parse(r.out);
  EXPECT_EQ(info["data_dir"], data.path().string());
  // Sixteen characters cover the opening brace, the two-space indent and the first key, which pins
  // both the layout and the key order.
  EXPECT_EQ(r.out.substr(0, 16), "{\n  \"app_root\": ");
  EXPECT_FALSE(fs::exists(data / "corvel.sqlite"));  // the catalogue is not opened

  // `--version` is consumed as the folder to add, so the job fails on a folder of that name and
  // prints no version.
  r = run_corvel({"--add-library", "--version"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ADD LIBRARY ERROR: 文件夹不存在：--version\n");
  EXPECT_EQ(r.out, "");

  r = run_corvel({"--update-install", "/tmp/pkg.exe"}, env);
  // A failed install has its own exit status, 3, where the other failing jobs here give 1.
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err.rfind("UPDATE INSTALL ERROR: ", 0), 0u);
  // Plain http is refused before anything is sent: the check fails and no package is named.
  r = run_corvel({"--update-download"},
                 {{"CORVEL_DATA_DIR", data.path().string()}, {"CORVEL_UPDATE_URL", "http://127.0.0.1:9/latest.json"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "UPDATE ERROR: 当前系统暂无可用更新包\n");

  // 4096 bytes of `x` lack the SQLite header, so the catalogue exists but cannot be opened as a
  // database.
  write_file(data / "bad" / "corvel.sqlite", std::string(4096, 'x'));
  r = run_corvel({"--export-diagnostics", "/tmp/x"}, {{"CORVEL_DATA_DIR", (data / "bad").string()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "DB ERROR: file is not a database\n");
}

// Returns the `crash-*.log` files, or nothing when the folder is absent. The suffix test matters
// because `crash-index.jsonl` lies in the same folder and starts with the same prefix.
std::vector<fs::path> crash_logs(const fs::path& diag) {
  std::vector<fs::path> out;
  if (!fs::exists(diag)) return out;
  for (const auto& e : fs::directory_iterator(diag)) {
    const auto name = e.path().filename().string();
    if (name.rfind("crash-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log") {
      out.push_back(e.path());
    }
  }
  return out;
}

TEST(Crash, ProbeLeavesLogAndIndexLine) {
  TempDir data;
  const auto r = run_corvel({"--crash-probe"}, {{"CORVEL_DATA_DIR", data.path().string()}});
  // A death by signal is reported as 128 plus the signal number, as shells do.
  EXPECT_EQ(r.status, 128 + SIGABRT);
  EXPECT_EQ(r.out, "");
  const auto logs = crash_logs(data / "diagnostics");
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(r.err, "[corvel] panic captured -> " + logs[0].string() + "\n");
  const auto text = read_file(logs[0]);
  EXPECT_EQ(text.rfind("time_ms: ", 0), 0u);
  EXPECT_NE(
      text.find("\nversion: 0.2.1\nthread: main\nmessage: CORVEL 崩溃探针：故意触发的 panic（验证崩溃日志本地落盘）\n"
                "location: src/selftest/frame.cpp:"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("\nargs: [\"" CORVEL_EXE "\", \"--crash-probe\"]\n\nbacktrace:\n"), std::string::npos) << text;
  // Parsing the whole file as one document also proves that the index holds a single line, since a
  // second object would be a parse error.
  const auto index = json::parse(read_file(data / "diagnostics/crash-index.jsonl"));
  EXPECT_EQ(index["file"], logs[0].string());
  EXPECT_EQ(index["message"], "CORVEL 崩溃探针：故意触发的 panic（验证崩溃日志本地落盘）");
  EXPECT_EQ(index["location"].get<std::string>().rfind("src/selftest/frame.cpp:", 0), 0u);
  EXPECT_EQ(read_file(data / "diagnostics/crash-index.jsonl").rfind("{\"file\":", 0), 0u);
}

TEST(Crash, WindowStartFailuresLeaveACrashLog) {
  // No display, so a start that gets as far as the window fails there instead.
  struct Case {
    bool damaged_catalogue;
    const char* message;
  };
  // The damaged catalogue is reported even though no display exists either, so the catalogue is
  // opened before the window.
  for (const auto& c : {Case{true, "failed to open local sqlite: file is not a database"},
                        Case{false, "error while running corvel application: cannot open a display for the window"}}) {
    TempDir data;
    if (c.damaged_catalogue) write_file(data / "corvel.sqlite", std::string(4096, 'x'));
    const auto r =
        run_corvel({}, {{"CORVEL_DATA_DIR", data.path().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(r.status, 128 + SIGABRT) << c.message;
    ASSERT_EQ(crash_logs(data / "diagnostics").size(), 1u) << r.err;
    const auto index = json::parse(read_file(data / "diagnostics/crash-index.jsonl"));
    EXPECT_EQ(index["message"], c.message);
  }
}

// Each death case runs in a child; the parent then reads what the child left behind.
class CrashInChild : public ::testing::Test {
 protected:
  // Set in the test process so that the forked child inherits it and writes where the parent can
  // look afterwards.
  void SetUp() override { env_.set("CORVEL_DATA_DIR", data_.path().string()); }
  std::string only_log() {
    auto logs = crash_logs(data_ / "diagnostics");
    EXPECT_EQ(logs.size(), 1u);
    // An empty string lets the caller's text search fail normally instead of indexing an empty
    // list.
    return logs.empty() ? "" : read_file(logs[0]);
  }
  TempDir data_;
  EnvGuard env_;
};

TEST_F(CrashInChild, UncaughtExceptionOnNamedThread) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::thread t([] {
          pthread_setname_np(pthread_self(), "scanner");
          // An exception leaving a thread function ends in `std::terminate` on that same thread,
          // which is why the log can name it. It carries no source position, so `location` is
          // empty.
          throw std::runtime_error("worker failed");
        });
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT), "panic captured");
  const auto text = only_log();
  EXPECT_NE(text.find("thread: scanner\nmessage: worker failed\nlocation: \n"), std::string::npos) << text;
}

// An `int` has no `what()` to take a message from, so the log falls back to a fixed text.
TEST_F(CrashInChild, NonTextFailureOnUnnamedThread) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::thread t([] { throw 42; });
        t.join();
      },
      ::testing::KilledBySignal(SIGABRT), "panic captured");
  EXPECT_NE(only_log().find("thread: unnamed\nmessage: unknown panic\n"), std::string::npos);
}

// The child must still die of SIGSEGV, not SIGABRT: the hook writes its log and the original
// signal remains the cause of death.
TEST_F(CrashInChild, FatalSignal) {
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::raise(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "panic captured");
  EXPECT_NE(only_log().find("message: fatal signal 11 (SIGSEGV)\n"), std::string::npos);
}

// Uses up the stack with at least 4096 bytes a call, so 8 MiB lasts for fewer than 2048 calls. The
// volatile array keeps the frame real, and adding to it after the call rules out turning the
// recursion into a loop.
int deeper(int n) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(n);
  if (n < 0) return 0;  // never: the thread's stack runs out first
  return deeper(n + 1) + frame[0];
}

TEST_F(CrashInChild, StackOverflowOnAWorkerThreadIsLogged) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer takes stack overflows for itself";
#endif
  EXPECT_EXIT(
      {
        install_crash_hook();
        std::thread t([] {
          // A signal handler cannot run on a stack that is already full. The alternate stack
          // belongs to one thread, so this thread must install it before it recurses.
          install_thread_signal_stack();
          deeper(0);
        });
        t.join();
      },
      ::testing::KilledBySignal(SIGSEGV), "panic captured");
  EXPECT_NE(only_log().find("message: fatal signal 11 (SIGSEGV)\n"), std::string::npos);
}

TEST_F(CrashInChild, TwoCrashesInOneMillisecondKeepBothLogs) {
  // The hook is called directly, without a crash, so two logs can be written back to back, usually
  // within one millisecond. Their names must differ or the second would replace the first.
  const auto first = crash_log_hook("a", "");
  const auto second = crash_log_hook("b", "");
  EXPECT_NE(first, second);
  EXPECT_EQ(crash_logs(data_ / "diagnostics").size(), 2u);
}

}  // namespace
}  // namespace corvel::test
