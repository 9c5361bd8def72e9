/*
 * Tests the updater, from its pure rules up to a program that replaces itself on disk. The first
 * tests call functions directly, the middle ones run commands against a local HTTPS server fed
 * with files, and the last ones start the built programs and judge them by exit status, output and
 * files left behind. Settings travel in environment variables, which the fixtures set for a test
 * and restore afterwards. Downloads and install scripts go on after the call that started them, so
 * tests wait for an event or poll for a file before they assert.
 */
#include "updater.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <zip.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "events.hpp"
#include "platform/run_command.hpp"
#include "test_support.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"

namespace corvel::test {
namespace {

using namespace std::chrono_literals;

// ================================================================ pure rules

TEST(UpdateRules, VersionComparison) {
  // The rows fix the ordering rules: missing parts count as zero (1.0 equals 1.0.0), surrounding
  // spaces and leading v's of either case are dropped, and a part that is text or empty ranks
  // below a number, so 1.2.x and 1..2 come before 1.2.0 and 1.0.2.
  const std::vector<std::tuple<std::string, std::string, int>> cases = {
      {"1.10", "1.9", 1},
      {"V2", "0.2.1", 1},
      {"1.2.0-beta", "1.2.0", -1},
      {"1.0", "1.0.0", 0},
      {"1.2.x", "1.2.0", -1},
      {" v0.2.1 ", "0.2.1", 0},
      {"1..2", "1.0.2", -1},
      {"", "0", -1},
      {"0.2.2", "0.2.1", 1},
      {"1.0+build", "1.0_build", 0},
      {"a", "ab", -1},
      {"vv1", "1", 0},
      {"99999999999999999999", "1", -1},  // too long for 64 bits: not numeric, below any number
  };
  // Each pair is compared both ways, so the order must be symmetric; for equal versions both
  // answers are 0.
  for (const auto& [a, b, expected] : cases) {
    EXPECT_EQ(compare_versions(a, b), expected) << a << " vs " << b;
    EXPECT_EQ(compare_versions(b, a), -expected) << b << " vs " << a;
  }
  // The empty piece between two dots is kept, which is what lets 1..2 differ from 1.2.
  EXPECT_EQ(split_version("1..2"), (std::vector<std::string>{"1", "", "2"}));
}

TEST(UpdateRules, PlatformChoice) {
  // The rows differ in the url alone, so the url tells which entry was chosen.
  auto asset = [](const std::string& url) { return Asset{url, "x", 0, "zip"}; };
  struct Case {
    std::map<std::string, Asset> platforms;
    std::optional<std::string> url;
  };
  // An exact key beats the bare system name. Failing both, another entry of the same system is
  // taken, even for a different processor, and the first in key order wins: the map sorts linux-a
  // before linux-b although the row lists them the other way. Another system's package is not
  // chosen.
  const std::vector<Case> cases = {
      {{{"linux-arm64", asset("arm")}}, "arm"},
      {{{"linux", asset("plain")}, {"linux-x86_64", asset("exact")}}, "exact"},
      {{{"windows-x86_64", asset("win")}}, std::nullopt},
      {{{"linux-b", asset("b")}, {"linux-a", asset("a")}}, "a"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto chosen = choose_asset(c.platforms, "linux-x86_64");
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->url) : std::nullopt, c.url);
  }
}

TEST(UpdateRules, DownloadNames) {
  // The name is the last part of the address, query included, with other characters turned into
  // underscores; 包 is three bytes but gives one underscore. A name that is empty or starts with a
  // dot falls back to Corvel-VERSION.zip, and the version is cleaned as well, so "../../x" cannot
  // add folders to the path.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"https://h/dl/", "0.3.0", "Corvel-0.3.0.zip"},  {"https://h/dl/Corvel Setup.exe", "1", "Corvel_Setup.exe"},
      {"https://h/pkg.zip?x=1", "1", "pkg.zip_x_1"},   {"https://h/包.zip", "1", "_.zip"},
      {"https://h/..", "1", "Corvel-1.zip"},           {"https://h/.hidden", "1", "Corvel-1.zip"},
      {"https://h/", "../../x", "Corvel-.._.._x.zip"}, {"noslash", "1", "noslash"},
  };
  for (const auto& [url, version, expected] : cases) {
    EXPECT_EQ(download_file_name(Asset{url, "x", 0, "zip"}, version), expected) << url;
  }
  // A total of 0 answers 0 instead of dividing by it. More bytes than announced stay capped: 300
  // of 200 would be 150 percent and is shown as 100.
  EXPECT_EQ(download_percent(0, 0), 0);
  EXPECT_EQ(download_percent(1, 200), 1);  // 0.5 rounds away from zero
  EXPECT_EQ(download_percent(300, 200), 100);
}

TEST(UpdateRules, ErrorDetailIsOneShortLine) {
  // The limit is sixty characters, not bytes: exactly sixty pass unchanged, one more is cut and
  // marked with an ellipsis. The wide text below has 61 characters of three bytes each and is cut
  // after 180 bytes, so no character is split.
  const std::string sixty(60, 'x');
  EXPECT_EQ(truncate_error_detail(sixty), sixty);
  EXPECT_EQ(truncate_error_detail(sixty + "y"), sixty + "…");
  // Line feeds turn into spaces while a carriage return is left as it is.
  EXPECT_EQ(truncate_error_detail("a\nb\r\nc"), "a b\r c");
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "字";
  EXPECT_EQ(truncate_error_detail(wide), wide.substr(0, 60 * 3) + "…");
}

TEST(UpdateRules, StrictManifest) {
  // Spliced into the rows below as a complete package entry; size and format are left out because
  // they are optional.
  const std::string asset = R"({"url":"https://h/p.zip","sha256":"ab"})";
  // A manifest may be an object or an array whose places are version, released, notes and
  // platforms; package entries have the same two forms. Unknown keys are ignored, but a known
  // field must have its exact type: null does not count as absent, and a size must be a whole
  // number of at least zero. Repeated keys are refused at the top and among the platforms.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"version":"1.0"})", true},
      {R"({"version":"1.0","extra":[1,2]})", true},
      {R"(["1.0","today",["n"],{"linux-x86_64":["https://h/p","ab",5]}])", true},
      {R"({"version":"1.0","platforms":{"linux-x86_64":)" + asset + "}}", true},
      {R"({"version":"1.0","version":"2.0"})", false},
      {R"({"version":"1.0","platforms":{"a":)" + asset + R"(,"a":)" + asset + "}}", false},
      {R"({"version":"1.0","released":null})", false},
      {R"({"version":"1.0","notes":["a",1]})", false},
      {R"({"version":"1.0","platforms":{"a":{"url":"u","sha256":"s","size":1.5}}})", false},
      {R"({"version":"1.0","platforms":{"a":{"url":"u","sha256":"s","size":-1}}})", false},
      {R"({"version":"1.0","platforms":{"a":{"url":"u"}}})", false},
      {R"({"version":"1.0"} x)", false},
      {R"({"released":"x"})", false},
      {R"(["1.0","r",[],{},"too many"])", false},
      {"null", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(parse_manifest(text).has_value(), valid) << text;
  // A package array may stop after the digest; size then reads 0 and format "zip".
  const auto m = parse_manifest(R"(["1.0","r",["n"],{"linux-x86_64":["https://h/p","ab"]}])");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->platforms.at("linux-x86_64").format, "zip");
  EXPECT_EQ(m->platforms.at("linux-x86_64").size, 0u);
}

TEST(UpdateRules, ZipEntryPaths) {
  // The path is resolved first and judged afterwards: a/../b becomes b and stays inside, while
  // a/../../b climbs out and is refused. Drive letters, backslashes and line breaks are refused on
  // this platform too, and names that resolve to nothing give no path.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"a/b.txt", "a/b.txt"},    {"a/./b.txt", "a/b.txt"}, {"a/../b", "b"},     {"dir/", "dir"}, {"../evil.txt", {}},
      {"a/../../b", {}},         {"/abs.txt", {}},         {"C:/evil.txt", {}}, {"c:evil", {}},  {"a\\b.txt", {}},
      {"\\\\srv\\share\\x", {}}, {"line\nbreak", {}},      {"./", {}},          {"", {}},
  };
  for (const auto& [name, expected] : cases) {
    const auto p = safe_entry_path(name);
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt, expected) << name;
  }
}

// Separate from the server tests so that this needs no HTTPS endpoint, just the data folder and
// open state of AppFixture.
class UpdateCommands : public AppFixture {};

// Defined first: later tests of this process leave a downloaded package behind.
TEST_F(UpdateCommands, BeforeAnyCheckOrDownload) {
  // A JSON null means that no package is ready.
  EXPECT_EQ(call("update_downloaded"), nullptr);
  EXPECT_EQ(call_error("update_install"), "还没有下载好的更新包");
  // The last check comes from the cache, without the failure it records.
  CacheFile cache;
  // The failure at 9 is later than the success at 7, so the answer below shows that the error is
  // held back even when it is the newest entry.
  cache.checked_at = 7;
  cache.error_at = 9;
  cache.last_error = "连接不上更新源，请检查网络后再试（x）";
  // 9.0 is above the running version, so has_update must be true. The short array form leaves size
  // and format to their defaults, which the last check of this test expects.
  cache.manifest = parse_manifest(R"({"version":"9.0","platforms":{"linux-x86_64":["u","s"]}})");
  write_check_cache(cache);
  const json last = call("update_last_check");
  EXPECT_EQ(last["error"], nullptr);
  EXPECT_EQ(last["from_cache"], true);
  EXPECT_EQ(last["checked_at"], 7);
  EXPECT_EQ(last["has_update"], true);
  EXPECT_EQ(last["asset"], json({{"format", "zip"}, {"sha256", "s"}, {"size", 0}, {"url", "u"}}));
}

// ================================================================ cache and start-up

class UpdaterData : public ::testing::Test {
 protected:
  // Sets the environment without opening a catalogue, since the functions tested here find their
  // folders through it. CORVEL_PORTABLE is cleared so that a value in the caller's shell cannot
  // interfere.
  void SetUp() override {
    env_.set("CORVEL_DATA_DIR", (tmp_ / "data").string());
    env_.set("CORVEL_PORTABLE", std::nullopt);
  }
  fs::path upd() const { return tmp_.path() / "data" / "update"; }
  // Declared before env_, so it is destroyed after it: the environment is restored first and then
  // the folder is removed.
  TempDir tmp_;
  EnvGuard env_;
};

TEST_F(UpdaterData, CacheRoundTripAndBrokenFiles) {
  CacheFile c;
  c.etag = "\"e1\"";
  c.checked_at = 5;
  c.last_error = "boom";
  c.manifest = parse_manifest(R"({"version":"1.0","notes":["n"],"platforms":{"linux":["u","s",3,"exe"]}})");
  write_check_cache(c);
  const std::string text = read_file(check_cache_path());
  // The layout of the file is fixed, not just its values: two-space indent and etag before
  // checked_at. The expected text is 39 characters long and ends with the digit 5.
  EXPECT_EQ(text.substr(0, 39), "{\n  \"etag\": \"\\\"e1\\\"\",\n  \"checked_at\": 5");
  // The package's keys keep this order, which is not alphabetical, so a writer that sorts keys
  // would fail here.
  EXPECT_NE(text.find("\"url\": \"u\",\n        \"sha256\": \"s\",\n        \"size\": 3,\n        \"format\": \"exe\""),
            std::string::npos)
      << text;
  const CacheFile back = read_check_cache();
  EXPECT_EQ(back.etag, c.etag);
  EXPECT_EQ(back.checked_at, 5);
  EXPECT_EQ(back.last_error, "boom");
  ASSERT_TRUE(back.manifest);
  EXPECT_EQ(back.manifest->platforms.at("linux").format, "exe");

  // Cut-off JSON, a null or fractional time, a wrong top-level type and an invalid manifest all
  // read as an empty cache instead of raising an error.
  for (const std::string broken :
       {"{", R"({"checked_at":null})", R"({"checked_at":1.5})", "[]", R"({"manifest":{"released":"x"}})"}) {
    write_file(check_cache_path(), broken);
    const CacheFile empty = read_check_cache();
    EXPECT_FALSE(empty.manifest) << broken;
    EXPECT_EQ(empty.checked_at, 0) << broken;
  }
  // The cache is replaced whole: no temporary file stays beside it.
  write_check_cache(c);
  // The one entry counted is the cache file itself.
  EXPECT_EQ(std::distance(fs::directory_iterator(upd()), fs::directory_iterator()), 1);
}

TEST_F(UpdaterData, StartUpCleaningAndSchedule) {
  // File times use their own clock, which may have another epoch than now_ms, so the ages below
  // are computed from this value.
  const auto now = fs::file_time_type::clock::now();
  write_file(download_dir() / "old.zip", "o");
  write_file(download_dir() / "old.zip.part", "o");
  write_file(download_dir() / "new.zip", "n");
  fs::create_directories(download_dir() / "folder");
  write_file(stage_dir() / "s1" / "x", "x");
  // The ages lie on both sides of the limit: files of eight days go and one of six days stays. The
  // folder is eight days old as well but survives, so age removes plain files alone. The stage
  // folder goes whatever its age; its content was written a moment ago.
  fs::last_write_time(download_dir() / "old.zip", now - 8 * 24h);
  fs::last_write_time(download_dir() / "old.zip.part", now - 8 * 24h);
  fs::last_write_time(download_dir() / "folder", now - 8 * 24h);
  fs::last_write_time(download_dir() / "new.zip", now - 6 * 24h);
  clean_update_folders(now_ms());
  EXPECT_FALSE(fs::exists(download_dir() / "old.zip"));
  EXPECT_FALSE(fs::exists(download_dir() / "old.zip.part"));
  EXPECT_TRUE(fs::exists(download_dir() / "new.zip"));
  EXPECT_TRUE(fs::exists(download_dir() / "folder"));
  EXPECT_FALSE(fs::exists(stage_dir()));

  // A fixed time handed to startup_check_due, which keeps the rows independent of the real clock.
  const int64_t t = 1'800'000'000'000;
  const int64_t hour = 3'600'000;
  const auto manifest = parse_manifest(R"({"version":"1"})");
  struct Case {
    int64_t checked_at, error_at;
    bool has_manifest, due;
  };
  // The rows surround each limit: 2 and 25 hours after a success, 5 and 7 hours after a failure.
  // With a check 48 hours old, a failure 5 hours ago still delays the next one, and a failure 7
  // hours ago no longer does.
  const std::vector<Case> cases = {
      {0, 0, false, true},
      {t - 2 * hour, 0, true, false},
      {t - 2 * hour, 0, false, true},  // a success without a manifest is no reason to wait
      {t - 25 * hour, 0, true, true},
      {t - 48 * hour, t - 5 * hour, true, false},  // a failed check holds off for six hours
      {t - 48 * hour, t - 7 * hour, true, true},
      {t + hour, 0, true, false},  // a clock set back counts as recent
  };
  for (const auto& c : cases) {
    CacheFile cache;
    cache.checked_at = c.checked_at;
    cache.error_at = c.error_at;
    if (c.has_manifest) cache.manifest = manifest;
    EXPECT_EQ(startup_check_due(cache, t), c.due) << c.checked_at << " " << c.error_at;
  }
}

// ================================================================ the local HTTPS endpoint

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
  // A steady clock, so that a change of the system time cannot shorten or stretch the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the limit counts a condition that came true during the final sleep.
  return done();
}

// A certificate authority and a server certificate for 127.0.0.1, made by openssl, and the
// scenario server of fixtures/update_server.py behind them.
class Endpoint {
 public:
  // The steps depend on each other: the authority signs the server's certificate, and the server
  // needs that certificate, its key and the root folder before it starts.
  Endpoint() {
    const auto d = dir_.path();
    // The client connects by address, so the address itself has to be listed in the certificate's
    // alternative names.
    write_file(d / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
    // With -nodes the key is written without a passphrase, so neither openssl nor the server stops
    // to ask for one.
    run({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (d / "ca.key").string(), "-out", ca().string(), "-days", "2", "-subj", "/CN=Corvel Test CA"});
    run({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
         (d / "srv.key").string(), "-out", (d / "srv.csr").string(), "-subj", "/CN=127.0.0.1"});
    run({"x509", "-req", "-in", (d / "srv.csr").string(), "-CA", ca().string(), "-CAkey", (d / "ca.key").string(),
         "-CAcreateserial", "-out", (d / "srv.pem").string(), "-days", "2", "-extfile", (d / "ext.cnf").string()});
    fs::create_directories(root());
    // The server prints its port as its first line. Reading it from this pipe also makes the
    // constructor wait until the server has got that far.
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      const std::string script = std::string(CORVEL_FIXTURES) + "/update_server.py";
      execlp("python3", "python3", script.c_str(), "--root", root().c_str(), "--cert", (d / "srv.pem").c_str(), "--key",
             (d / "srv.key").c_str(), "--log", log().c_str(), nullptr);
      // Reached when python3 could not be started. _exit skips the exit handlers and buffered
      // output the child inherited from the test process.
      _exit(127);
    }
    // The parent's copy of the write end has to go: while it is open, a server that dies early
    // would leave the read below waiting forever instead of reporting the end.
    close(out[1]);
    // Read byte by byte up to the line break. If the server ends without printing a line, the text
    // stays empty and std::stoi throws, which reports the failed start.
    std::string line;
    char c = 0;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    port_ = std::stoi(line);
  }
  ~Endpoint() {
    // The server is stopped and reaped here, before the member dir_ removes the folder it serves
    // from.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  fs::path ca() const { return dir_.path() / "ca.pem"; }
  fs::path root() const { return dir_.path() / "root"; }
  fs::path log() const { return dir_.path() / "requests.log"; }
  std::string requests() const { return read_file(log()); }

 private:
  // Throws on failure because the following steps read the files that openssl writes.
  static void run(const std::vector<std::string>& args) {
    const auto r = platform::run_command("openssl", args, 60s);
    if (r.exit_status != 0) throw std::runtime_error("openssl failed");
  }
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Collects the events the back end emits.
class EventLog {
 public:
  // The sink captures this, so the object must stay in place while it is registered, and the
  // destructor unregisters it before the members go. Events can arrive from the download's thread,
  // hence the mutex around the list.
  EventLog() {
    set_event_sink([this](const std::string& name, const std::string& payload) {
      std::lock_guard lk(mu_);
      events_.emplace_back(name, json::parse(payload));
      cv_.notify_all();
    });
  }
  ~EventLog() { set_event_sink(nullptr); }
  // Waits for the next `update-done`; its payload.
  json wait_done() {
    // Waits until there are more `update-done` events than earlier calls have handed out, so one
    // that arrived before this call is not missed. With one already taken, the loop passes over
    // the first and returns the second. After 60 seconds without a new one the answer is a JSON
    // null, which fails the caller's comparison instead of hanging the test.
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 60s, [&] { return done_count() > seen_done_; });
    ++seen_done_;
    size_t n = 0;
    for (const auto& [name, payload] : events_) {
      if (name == "update-done" && ++n == seen_done_) return payload;
    }
    return json();
  }
  // Returns copies made under the lock, because a running download may still be adding events.
  std::vector<json> named(const std::string& wanted) {
    std::lock_guard lk(mu_);
    std::vector<json> out;
    for (const auto& [name, payload] : events_) {
      if (name == wanted) out.push_back(payload);
    }
    return out;
  }
  void clear() {
    std::lock_guard lk(mu_);
    events_.clear();
    // The counter is a position within events_, so it has to restart with the list; otherwise the
    // next wait_done would expect one event too many.
    seen_done_ = 0;
  }

 private:
  // Needs mu_ held by the caller; the wait predicate, its one user, runs with the lock.
  size_t done_count() const {
    size_t n = 0;
    for (const auto& e : events_) n += e.first == "update-done" ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, json>> events_;
  size_t seen_done_ = 0;
};

class UpdateServer : public AppFixture {
 protected:
  // One endpoint serves the whole suite, so files under its root and its request log carry over
  // from test to test, while the data folder is new for each test.
  static void SetUpTestSuite() { endpoint_ = new Endpoint(); }
  static void TearDownTestSuite() {
    delete endpoint_;
    endpoint_ = nullptr;
  }
  // The base class goes first, since it prepares the folders and the open state. After that the
  // updater is told to accept the test authority, and a cancel delay from outside is cleared.
  void SetUp() override {
    AppFixture::SetUp();
    env_.set("CORVEL_UPDATE_CA_FILE", endpoint_->ca().string());
    env_.set("CORVEL_UPDATE_CANCEL_MS", std::nullopt);
    // The bytes vary with their position and are the same on each run, so a lost or shifted block
    // changes the digest.
    package_ = std::string(300000, '\0');
    for (size_t i = 0; i < package_.size(); ++i) package_[i] = static_cast<char>((i * 7919) >> 3);
    write_file(endpoint_->root() / "pkg.zip", package_);
  }

  // A manifest offering `version` with the package at `path`, served as /files/NAME.
  std::string serve_manifest(const std::string& name, const std::string& version, const std::string& path,
                             const std::string& digest = "", const std::string& platform = "linux-x86_64",
                             std::optional<uint64_t> size = std::nullopt) {
    // An empty digest or an absent size means the package's true value, so a caller passes just
    // the part it wants to be wrong. A file served earlier under the same name is overwritten.
    json asset = {{"url", endpoint_->url(path)},
                  {"sha256", digest.empty() ? sha256_hex(package_) : digest},
                  {"size", size.value_or(package_.size())}};
    json m = {
        {"version", version}, {"released", "2026-12-01"}, {"notes", {"faster"}}, {"platforms", {{platform, asset}}}};
    write_file(endpoint_->root() / name, m.dump());
    return use_manifest("/files/" + name);
  }
  // Changes the address while the AppState is already open; the next command has to pick it up.
  std::string use_manifest(const std::string& path) {
    env_.set("CORVEL_UPDATE_URL", endpoint_->url(path));
    return path;
  }
  std::map<std::string, std::string> job_env() const {
    std::map<std::string, std::string> e = {{"CORVEL_DATA_DIR", data_path().string()}};
    // Variables that are not set are left out instead of being passed on as empty text.
    for (const char* k : {"CORVEL_UPDATE_URL", "CORVEL_UPDATE_CA_FILE", "CORVEL_UPDATE_CANCEL_MS"}) {
      if (const char* v = std::getenv(k)) e[k] = v;
    }
    return e;
  }
  // A missing folder ends the loop through ec and gives an empty list, so it compares equal to a
  // folder without files. The names are sorted because directory order is unspecified.
  std::vector<std::string> download_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(data_path() / "update" / "download", ec), end; !ec && it != end; ++it) {
      out.push_back(it->path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static Endpoint* endpoint_;
  std::string package_;
};

Endpoint* UpdateServer::endpoint_ = nullptr;

TEST_F(UpdateServer, CheckFetchesThenRevalidatesWithTheEntityTag) {
  serve_manifest("m.json", "0.3.0", "/files/pkg.zip");
  json r = call("update_check");
  EXPECT_EQ(r["error"], nullptr);
  EXPECT_EQ(r["latest"], "0.3.0");
  EXPECT_EQ(r["has_update"], true);
  EXPECT_EQ(r["from_cache"], false);
  EXPECT_EQ(r["notes"], json({"faster"}));
  EXPECT_EQ(r["asset"]["url"], endpoint_->url("/files/pkg.zip"));
  // Kept to show that the 304 answer below does not move the time of the check backwards.
  const int64_t first_checked = r["checked_at"];

  // Forced again: the entity tag comes back as 304 and the cached manifest answers.
  r = call("update_check", {{"force", nullptr}});
  EXPECT_EQ(r["from_cache"], true);
  EXPECT_EQ(r["latest"], "0.3.0");
  EXPECT_GE(r["checked_at"].get<int64_t>(), first_checked);
  const std::string log = endpoint_->requests();
  // A log line holds the path, a tab and then the entity tag sent, so a quote right after the tab
  // proves that the second request carried one.
  EXPECT_NE(log.find("/files/m.json\t\""), std::string::npos) << log;

  // Unforced within a day: nothing is fetched.
  const auto before = endpoint_->requests().size();
  r = call("update_check", {{"force", false}});
  EXPECT_EQ(r["from_cache"], true);
  EXPECT_EQ(endpoint_->requests().size(), before);
  // Both commands must describe the cached check in exactly the same way.
  EXPECT_EQ(call("update_last_check"), r);
  EXPECT_NE(call_error("update_check", {{"force", "yes"}}).find("invalid args `force`"), std::string::npos);
}

TEST_F(UpdateServer, FailedChecksKeepTheCachedManifest) {
  serve_manifest("good.json", "0.3.0", "/files/pkg.zip");
  // Fills the cache with 0.3.0, which the failing checks below have to leave in place.
  call("update_check");
  // Two ways to be an invalid manifest: a repeated key, which is refused rather than settled by
  // the last value, and a version of nothing but spaces.
  write_file(endpoint_->root() / "dup.json", R"({"version":"0.4.0","version":"0.5.0"})");
  write_file(endpoint_->root() / "blank.json", R"({"version":"   "})");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/noetag/dup.json", "更新清单格式无效，已忽略"},
      {"/noetag/blank.json", "更新清单格式无效，已忽略"},
      {"/status/500", "更新源返回 HTTP 500，稍后再试"},
      {"/noetag/missing.json", "更新源返回 HTTP 404，稍后再试"},
  };
  for (const auto& [path, message] : cases) {
    use_manifest(path);
    const json r = call("update_check");
    EXPECT_EQ(r["error"], message) << path;
    EXPECT_EQ(r["latest"], "0.3.0") << path;
    EXPECT_EQ(r["from_cache"], true) << path;
    // The failure is stored next to the manifest, not instead of it, and the rows run one after
    // another, so the manifest must survive several failures in a row.
    const CacheFile cache = read_check_cache();
    EXPECT_EQ(cache.last_error, message);
    EXPECT_GT(cache.error_at, 0);
    ASSERT_TRUE(cache.manifest);
    EXPECT_EQ(cache.manifest->version, "0.3.0");
  }
}

TEST_F(UpdateServer, OnlyVerifiedHttpsIsSpoken) {
  // A plain listener that must never see a connection.
  const int plain = socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which lets the system pick a free one; getsockname then reads which one it
  // was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(plain, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(plain, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string http_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/latest.json";

  // First an HTTPS address that redirects to plain HTTP, then a plain HTTP address given directly.
  // Both have to end in the connection error; rfind with position 0 tests that the message starts
  // with the given text.
  use_manifest("/redirect?to=" + http_url);
  json r = call("update_check");
  EXPECT_EQ(r["error"].get<std::string>().rfind("连接不上更新源，请检查网络后再试（", 0), 0u) << r;
  env_.set("CORVEL_UPDATE_URL", http_url);
  r = call("update_check");
  EXPECT_EQ(r["error"].get<std::string>().rfind("连接不上更新源", 0), 0u) << r;
  // A connection would wait in the listen queue even without accept and make the socket readable,
  // so a poll result of 0 shows that none was attempted.
  pollfd p{plain, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing reached the plain listener
  close(plain);

  // Without the extra authority the server's certificate is refused.
  serve_manifest("m.json", "0.3.0", "/files/pkg.zip");
  env_.set("CORVEL_UPDATE_CA_FILE", std::nullopt);
  r = call("update_check");
  EXPECT_NE(r["error"].get<std::string>().find("连接不上更新源"), std::string::npos) << r;
  // No check has succeeded in this test's data folder, so there is no cached manifest to fall back
  // on.
  EXPECT_EQ(r["latest"], nullptr);
}

TEST_F(UpdateServer, CommandLineDownloads) {
  // A row changes one thing about an otherwise good download and names the last error line it must
  // produce. The empty digest stands for the right one, as in serve_manifest.
  struct Case {
    std::string manifest_path;  // package path inside the manifest
    std::string digest;
    std::optional<std::string> cancel_ms;
    int status;
    std::string err_line;  // the last line on standard error
    std::optional<uint64_t> size = std::nullopt;
  };
  const std::string wrong(64, '0');
  const std::string n = std::to_string(300000);
  const std::vector<Case> cases = {
      {"/files/pkg.zip",
       wrong,
       {},
       2,
       "UPDATE DOWNLOAD ERROR: 安装包校验失败（SHA-256 不一致），未安装，当前版本不受影响"},
      {"/short/pkg.zip", "", {}, 2, "UPDATE DOWNLOAD ERROR: 下载不完整（299999/" + n + " 字节），已丢弃，请重试"},
      {"/status/403", "", {}, 2, "UPDATE DOWNLOAD ERROR: 下载失败：更新源返回 HTTP 403"},
      {"/files/pkg.zip", "", "0", 2, "UPDATE DOWNLOAD ERROR: CANCELLED"},
      // Without a length from the server the manifest's size bounds the body.
      {"/nolength/pkg.zip",
       "",
       {},
       2,
       "UPDATE DOWNLOAD ERROR: 更新包大小超出预期（超过 1000 字节），已丢弃，请重试",
       1000},
  };
  // No package for this platform: status 1 before any file is made.
  serve_manifest("m.json", "0.3.0", "/files/pkg.zip", "", "windows-x86_64");
  // run_program starts the real executable, so the exit status and both output streams are those a
  // calling script would see.
  auto none = run_program(CORVEL_EXE, {"--update-download"}, job_env());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "UPDATE ERROR: 当前系统暂无可用更新包\n");
  EXPECT_FALSE(fs::exists(data_path() / "update" / "download"));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest_path + " " + c.err_line);
    serve_manifest("m.json", "0.3.0", c.manifest_path, c.digest, "linux-x86_64", c.size);
    // Set on each row, also when the value is absent, so that the cancelling row does not affect
    // the one after it.
    env_.set("CORVEL_UPDATE_CANCEL_MS", c.cancel_ms);
    const auto r = run_program(CORVEL_EXE, {"--update-download"}, job_env());
    EXPECT_EQ(r.status, c.status);
    // Takes the last line. The text ends with a line break, so the search starts one character
    // before it. In "progress 0/9\nERR\n" it starts at 15, finds the break at 12 and cuts from 13.
    // With a single line rfind answers npos, and npos + 1 wraps to 0, which keeps the whole text.
    EXPECT_EQ(r.err.substr(r.err.rfind('\n', r.err.size() - 2) + 1), c.err_line + "\n") << r.err;
    EXPECT_EQ(r.out, "");
    // Neither the package nor its partial file may remain after a failure.
    EXPECT_EQ(download_files(), std::vector<std::string>{});
  }
  env_.set("CORVEL_UPDATE_CANCEL_MS", std::nullopt);

  // A body without a length, and a digest in upper case with spaces around it.
  std::string upper = sha256_hex(package_);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  serve_manifest("m.json", "0.3.0", "/nolength/pkg.zip", "  " + upper + " ");
  auto r = run_program(CORVEL_EXE, {"--update-download"}, job_env());
  ASSERT_EQ(r.status, 0) << r.err;
  // The 18 characters are "progress 0/300000" and its line break. The server gives no length here,
  // so the total comes from the size in the manifest.
  EXPECT_EQ(r.err.substr(0, 18), "progress 0/" + n + "\n");
  EXPECT_NE(r.err.find("progress " + n + "/" + n + "\n"), std::string::npos) << r.err;
  const auto pending = json::parse(r.out);
  const fs::path file = data_path() / "update" / "download" / "pkg.zip";
  // Standard output carries this record alone, in a fixed key order, while progress goes to
  // standard error. The path passes through the JSON writer because it may hold characters that
  // need escaping.
  EXPECT_EQ(r.out, "{\n  \"path\": " + json(file.string()).dump() + ",\n  \"sha256\": \"" + sha256_hex(package_) +
                       "\",\n  \"size\": " + n + ",\n  \"version\": \"0.3.0\",\n  \"format\": \"zip\"\n}\n");
  EXPECT_EQ(read_file(file), package_);
  EXPECT_EQ(download_files(), std::vector<std::string>{"pkg.zip"});  // no ".part" stays

  // The check job prints its result whatever happened.
  use_manifest("/status/500");
  r = run_program(CORVEL_EXE, {"--update-check"}, job_env());
  // A failed check is reported inside the JSON and not through the exit status.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(json::parse(r.out)["error"], "更新源返回 HTTP 500，稍后再试");
}

TEST_F(UpdateServer, WindowDownloadReportsThroughEvents) {
  EventLog events;
  serve_manifest("m.json", "0.3.0", "/files/pkg.zip");
  EXPECT_EQ(call("update_cancel"), json({{"cancelled", true}}));  // a cancel while idle is forgotten
  // No check comes first, and the cache is empty in this new data folder, so the download has to
  // fetch the manifest itself.
  EXPECT_EQ(call("update_download"), json({{"started", true}}));
  json done = events.wait_done();
  const fs::path file = data_path() / "update" / "download" / "pkg.zip";
  EXPECT_EQ(done, json({{"ok", true},
                        {"path", file.string()},
                        {"sha256", sha256_hex(package_)},
                        {"size", package_.size()},
                        {"version", "0.3.0"}}));
  const auto progress = events.named("update-progress");
  ASSERT_GE(progress.size(), 2u);
  // The first event is sent at zero bytes and the last one at 100 percent, so a progress bar gets
  // both ends.
  EXPECT_EQ(progress.front(), json({{"downloaded", 0}, {"percent", 0}, {"phase", "download"}, {"total", 300000}}));
  EXPECT_EQ(progress.back()["percent"], 100);
  const json downloaded = call("update_downloaded");
  EXPECT_EQ(downloaded["path"], file.string());
  EXPECT_EQ(downloaded["format"], "zip");

  // A slow transfer: a second start is refused, a cancel stops it and the earlier package stays.
  events.clear();
  serve_manifest("slow.json", "0.4.0", "/slow/pkg.zip");
  call("update_check");
  call("update_download");
  // The slow transfer is still running, so the second start must be refused and must not queue up.
  EXPECT_EQ(call_error("update_download"), "正在下载中");
  // Waiting for the first bytes makes the cancel hit a transfer in progress. Events without a byte
  // count read as 0 and are passed over.
  ASSERT_TRUE(eventually([&] {
    for (const auto& p : events.named("update-progress")) {
      if (p.value("downloaded", 0) > 0) return true;
    }
    return false;
  }));
  call("update_cancel");
  done = events.wait_done();
  EXPECT_EQ(done, json({{"cancelled", true}, {"error", "已取消下载"}, {"ok", false}}));
  // A cancel returns the phase to "idle", whereas a real failure, as in the next round, leaves it
  // at "error".
  EXPECT_EQ(events.named("update-progress").back(), json({{"error", "CANCELLED"}, {"phase", "idle"}}));
  // The record of the 0.3.0 package is still the same, and its file is still there.
  EXPECT_EQ(call("update_downloaded"), downloaded);
  EXPECT_EQ(download_files(), std::vector<std::string>{"pkg.zip"});

  // A failure that is not the network's.
  events.clear();
  // The digest has the right length but belongs to other content, so the transfer itself completes
  // and the comparison fails.
  serve_manifest("bad.json", "0.4.0", "/files/pkg.zip", std::string(64, 'f'));
  call("update_check");
  call("update_download");
  done = events.wait_done();
  EXPECT_EQ(done["error"], "安装包校验失败（SHA-256 不一致），未安装，当前版本不受影响");
  EXPECT_EQ(events.named("update-progress").back()["phase"], "error");

  serve_manifest("none.json", "0.4.0", "/files/pkg.zip", "", "windows-x86_64");
  call("update_check");
  call("update_download");
  // The missing package is reported through the closing event, just like a failure during the
  // transfer.
  EXPECT_EQ(events.wait_done()["error"], "当前系统暂无可用更新包");
}

// ================================================================ the process's end

// A download started just before the process ends: the worker must be stopped and joined before
// the exit handlers tear down what it uses (the HTTPS client's state among it).
TEST(UpdateExit, ADownloadStartedAtTheEndNeverCrashesNorHoldsTheExit) {
  TempDir tmp;
  // Runs the command in separate processes, since it is their exit that matters, and returns the
  // failures so that a batch can run on its own thread. A crash shows as 128 plus the signal, for
  // example 139 for signal 11.
  auto runs = [&](const std::string& url, int count, const fs::path& data) {
    std::vector<std::string> failures;
    for (int i = 0; i < count; ++i) {
      const auto r = run_program(CORVEL_INVOKE_EXE, {"update_download", "{}"},
                                 {{"CORVEL_DATA_DIR", data.string()}, {"CORVEL_UPDATE_URL", url}});
      if (r.status != 0 || r.out != "{\"started\":true}\n") failures.push_back(std::to_string(r.status) + " " + r.err);
    }
    return failures;
  };
  // Several at once, as a busy machine would run them: the race is a narrow one.
  std::vector<std::future<std::vector<std::string>>> batches;
  // Four batches of 75 give 300 runs. Each batch has its own data folder, so they do not meet in
  // one cache. The .invalid domain is reserved and does not resolve, so no outside server is
  // contacted.
  for (int b = 0; b < 4; ++b) {
    batches.push_back(std::async(std::launch::async, runs, "https://updates.invalid/corvel/updates/latest.json", 75,
                                 tmp / ("data" + std::to_string(b))));
  }
  for (auto& batch : batches) EXPECT_EQ(batch.get(), std::vector<std::string>{});

  // A server that takes the connection and never answers: the exit stops the check, which
  // records no failure for it.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The system completes connections to a listening socket by itself, up to the queue's length.
  // Nothing here accepts them, so the client connects and then waits for an answer that does not
  // come.
  ASSERT_EQ(listen(listener, 8), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string stalled =
      "https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/corvel/updates/latest.json";
  EXPECT_EQ(runs(stalled, 3, tmp / "stalled"), std::vector<std::string>{});
  close(listener);
  // A recorded failure would hold off the next start-up check for hours, so a check cut short by
  // the exit must leave no cache file.
  EXPECT_FALSE(fs::exists(tmp / "stalled" / "update" / "check-cache.json"));
}

// ================================================================ installation

struct ZipItem {
  std::string name;
  std::string data;
  // Unix file type and permissions together: 0100000 marks a regular file and 0644 its
  // permissions.
  uint32_t mode = 0100644;
};

// Returns void because the ASSERT macros need that. A failure ends this function and marks the
// test as failed, but the caller goes on.
void make_zip(const fs::path& path, const std::vector<ZipItem>& items) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(za, nullptr);
  for (const auto& item : items) {
    // A name that ends in a slash becomes a folder entry. The name must not be empty, since back()
    // needs a character.
    const bool dir = item.name.back() == '/';
    zip_int64_t idx = 0;
    if (dir) {
      idx = zip_dir_add(za, item.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip reads the buffer when the archive is closed, and the last argument 0 leaves its
      // ownership here, so the items must stay alive until zip_close.
      zip_source_t* src = zip_source_buffer(za, item.data.data(), item.data.size(), 0);
      idx = zip_file_add(za, item.name.c_str(), src, ZIP_FL_ENC_UTF_8);
      // Stored without compression, so a test can find an entry's bytes in the archive and damage
      // them.
      zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    }
    ASSERT_GE(idx, 0) << item.name;
    // For Unix entries the mode sits in the upper 16 bits of the external attributes.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, item.mode << 16);
  }
  ASSERT_EQ(zip_close(za), 0);
}

// Carries the file's true digest, so an install gets past the checks and reaches unpacking. The
// file must exist, because the optional digest is dereferenced without a test.
PendingUpdate record_for(const fs::path& p) {
  return PendingUpdate{p.string(), *sha256_file(p), 0, "", "zip"};
}

TEST_F(UpdaterData, InstallRefusalsChangeNothingOfTheProgram) {
  write_file(tmp_ / "elsewhere" / "pkg.zip", "not a zip");
  write_file(download_dir() / "pkg.zip", "not a zip");
  const std::string wrong(64, 'a');
  struct Case {
    PendingUpdate record;
    std::string message;
    // A package in the download folder is the updater's own and is discarded on a wrong digest;
    // the same failure for a file elsewhere leaves it alone.
    bool file_kept;
  };
  // The rows follow the checks: a missing file, an empty digest, then a wrong digest outside and
  // inside the download folder.
  const std::vector<Case> cases = {
      {{(tmp_ / "missing.zip").string(), wrong, 0, "", "zip"}, "更新包已不存在，请重新下载", false},
      {{(tmp_ / "elsewhere" / "pkg.zip").string(), "", 0, "", "zip"}, "缺少更新包的 SHA-256 校验值，拒绝安装", true},
      {{(tmp_ / "elsewhere" / "pkg.zip").string(), wrong, 0, "", "zip"},
       "安装前校验失败（SHA-256 不一致），安装包未改动，当前版本不受影响",
       true},
      {{(download_dir() / "pkg.zip").string(), wrong, 0, "", "zip"},
       "安装前校验失败，已丢弃安装包，当前版本不受影响",
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(install_pending_update(c.record), c.message);
    EXPECT_EQ(fs::exists(c.record.path), c.file_kept) << c.message;
  }
  // The package is verified before a work folder is made.
  EXPECT_FALSE(fs::exists(stage_dir()));

  // Unpack failures leave no work folder.
  write_file(tmp_ / "bad.zip", "PK not really");
  EXPECT_EQ(install_pending_update(record_for(tmp_ / "bad.zip")).rfind("安装包格式无效：", 0), 0u);
  // Neither entry qualifies as the program: Setup is executable but has another name, and
  // corvel-notes.txt has the name but not the permission.
  make_zip(tmp_ / "setup-only.zip", {{"Setup", "x", 0100755}, {"corvel-notes.txt", "x", 0100644}});
  EXPECT_EQ(install_pending_update(record_for(tmp_ / "setup-only.zip")), "安装包内未找到 Corvel.exe");
  const std::string payload = "payload-bytes-that-will-be-damaged";
  make_zip(tmp_ / "crc.zip", {{"corvel", payload, 0100755}});
  std::string bytes = read_file(tmp_ / "crc.zip");
  // Flipping one bit of the stored bytes keeps the archive's structure and lengths valid, so the
  // entry's checksum is what catches it.
  bytes[bytes.find(payload)] ^= 1;
  write_file(tmp_ / "crc.zip", bytes);
  // The digest is taken after the damage, so the SHA-256 check passes and the failure comes from
  // unpacking.
  const std::string crc = install_pending_update(record_for(tmp_ / "crc.zip"));
  EXPECT_EQ(crc.rfind("解压失败：", 0), 0u) << crc;
  EXPECT_NE(crc.find("CRC"), std::string::npos) << crc;
  // The stage folder itself may stay, but the failed installs have to remove their work folders in
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(stage_dir()), fs::directory_iterator()), 0);
}

TEST_F(UpdaterData, UnpackKeepsEveryEntryInsideTheWorkFolder) {
  // Two levels below the temporary folder, so that the climbing names would still land inside it:
  // ../evil.txt in stage and ../../evil2.txt beside it, where the checks below look.
  const fs::path work = tmp_ / "stage" / "work";
  make_zip(tmp_ / "p.zip", {{"../evil.txt", "e"},
                            {"../../evil2.txt", "e"},
                            {"/" + (tmp_ / "abs.txt").string(), "e"},
                            {"C:/evil.txt", "e"},
                            {"a\\b.txt", "e"},
                            {"app/", ""},
                            {"app/./corvel", "bin", 0104777},
                            {"app/link", "corvel", 0120777},
                            {"app/sub/x.txt", "x", 0100600}});
  // An empty optional means success: entries that would leave the work folder are skipped and do
  // not fail the package.
  ASSERT_EQ(unpack_package(tmp_ / "p.zip", work), std::nullopt);
  EXPECT_FALSE(fs::exists(tmp_ / "stage" / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "evil2.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "abs.txt"));
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(work)) made.push_back(e.path().lexically_relative(work));
  std::sort(made.begin(), made.end());
  // The full list shows that the drive and backslash names made nothing, the symbolic link was
  // skipped and app/./corvel was resolved to app/corvel.
  EXPECT_EQ(made, (std::vector<std::string>{"app", "app/corvel", "app/sub", "app/sub/x.txt"}));
  // Mode 04777 also loses the write permission for group and others, while the narrower 0600 below
  // is kept as it is.
  EXPECT_EQ(fs::status(work / "app" / "corvel").permissions(), static_cast<fs::perms>(0755));  // no setuid
  EXPECT_EQ(fs::status(work / "app" / "sub" / "x.txt").permissions(), static_cast<fs::perms>(0600));
  EXPECT_EQ(find_product_exe(work), work / "app" / "corvel");

  // Files of a folder come before its subfolders; only executables named corvel... count.
  TempDir t;
  write_file(t / "a" / "Corvel-portable", "x");
  write_file(t / "CorvelSetup", "x");
  write_file(t / "corvel.txt", "x");
  fs::permissions(t / "a" / "Corvel-portable", static_cast<fs::perms>(0755));
  // CorvelSetup lies higher up but is not executable yet, so the search goes on into the
  // subfolder. Once it gets the permission below, it wins. The match ignores case.
  EXPECT_EQ(find_product_exe(t.path()), t / "a" / "Corvel-portable");
  fs::permissions(t / "CorvelSetup", static_cast<fs::perms>(0755));
  EXPECT_EQ(find_product_exe(t.path()), t / "CorvelSetup");
}

// ---------------------------------------------------------------- install and restart, end to end

// A program folder holding a copy of the built program, which installs a package over itself.
class InstallRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp makes the folder accessible to its owner alone; the unprivileged user of some cases
    // must be able to enter it.
    fs::permissions(tmp_.path(), static_cast<fs::perms>(0755));
    fs::create_directories(prog());
    // A copy, because the install overwrites the program it runs from. Of the two text files,
    // data.txt has a newer version in the package and keep.txt has none, so it must survive.
    fs::copy_file(CORVEL_EXE, prog() / "corvel");
    write_file(prog() / "lib" / "data.txt", "old data");
    write_file(prog() / "keep.txt", "kept");
    fs::create_directories(data());
  }
  // Folders a case made read-only must be removable again.
  void TearDown() override {
    // The top folder comes first, since the walk cannot enter a folder without permission. TempDir
    // restores access to its own top folder only, so its removal depends on this step. Errors go
    // to ec so that cleaning up does not throw.
    std::error_code ec;
    fs::permissions(prog(), fs::perms::owner_all, fs::perm_options::add, ec);
    for (fs::recursive_directory_iterator it(prog(), ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory(ec)) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::path prog() const { return tmp_.path() / "prog"; }
  fs::path data() const { return tmp_.path() / "data"; }
  fs::path upd() const { return data() / "update"; }
  fs::path log() const { return upd() / "update-install.log"; }

  // Permission bits do not stop root: then the run drops to the unprivileged user.
  bool as_unprivileged() {
    if (geteuid() != 0) return true;
    // Answers false when there is no way to drop root, and the caller then skips its test.
    if (!platform::find_program("setpriv")) return false;
    // The unprivileged user becomes the owner, so that what stops the install is the permission a
    // test takes away. lchown changes a link itself instead of its target.
    for (const auto& p : {prog(), data()}) {
      chown(p.c_str(), 65534, 65534);
      for (const auto& e : fs::recursive_directory_iterator(p)) lchown(e.path().c_str(), 65534, 65534);
    }
    // Nothing changes for the test process; from here on install() starts the program through
    // setpriv.
    drop_ = true;
    return true;
  }
  RunResult install(const fs::path& package) {
    std::vector<std::string> args = {(prog() / "corvel").string(), "--update-install", package.string(),
                                     *sha256_file(package)};
    // The old program started again after a failure finds no display and ends at once.
    const std::map<std::string, std::string> env = {
        {"CORVEL_DATA_DIR", data().string()}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
    if (!drop_) return run_program(args[0], {args.begin() + 1, args.end()}, env);
    // setpriv takes its own options first and then the command to run, which is already at the
    // front of args.
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups"});
    return run_program("setpriv", args, env);
  }
  // The install script removes itself at its end, so tests wait for this list to become empty to
  // know that it has finished.
  std::vector<std::string> scripts() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(upd())) {
      if (e.path().filename().string().rfind("corvel-update-", 0) == 0) out.push_back(e.path().filename());
    }
    return out;
  }
  // The old program ran again: its start opens the catalogue, which the install job never does.
  bool old_program_restarted() const { return fs::exists(data() / "corvel.sqlite"); }
  // New files are first written beside the old ones with this suffix; one that remains means an
  // unfinished or badly cleaned-up replacement.
  bool no_copies_left() const {
    for (const auto& e : fs::recursive_directory_iterator(prog())) {
      if (e.path().extension() == ".corvel-new") return false;
    }
    return true;
  }
  fs::path new_package(const std::vector<ZipItem>& extra = {}) {
    // The new program is a small shell script that writes a marker into its own folder, so the
    // marker proves that it was started and not merely copied.
    std::vector<ZipItem> items = {
        {"corvel", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo restarted >marker\n", 0100755},
        {"lib/data.txt", "new data"},
    };
    items.insert(items.end(), extra.begin(), extra.end());
    make_zip(tmp_ / "pkg.zip", items);
    return tmp_ / "pkg.zip";
  }

  TempDir tmp_;
  bool drop_ = false;
};

TEST_F(InstallRun, ReplacesTheProgramAndStartsItAgain) {
  const auto abs_name = "/" + (tmp_ / "abs.txt").string();
  const auto r = install(new_package({{"../evil.txt", "e"}, {abs_name, "e"}, {"docs/./readme.txt", "r"}}));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // install() returns when the old program ends, but the script works on after that, so the
  // results are polled for.
  ASSERT_TRUE(eventually([&] { return fs::exists(prog() / "marker") && !fs::exists(upd() / "stage"); }));
  ASSERT_TRUE(eventually([&] { return scripts().empty(); }));
  EXPECT_EQ(read_file(prog() / "marker"), "restarted\n");
  EXPECT_EQ(read_file(prog() / "lib" / "data.txt"), "new data");
  // The package's docs folder did not exist before and had to be created.
  EXPECT_EQ(read_file(prog() / "docs" / "readme.txt"), "r");
  EXPECT_EQ(read_file(prog() / "keep.txt"), "kept");
  EXPECT_FALSE(fs::exists(tmp_ / "evil.txt"));
  EXPECT_FALSE(fs::exists(prog().parent_path() / "evil.txt"));
  EXPECT_FALSE(fs::exists(tmp_ / "abs.txt"));
  EXPECT_TRUE(no_copies_left());
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(InstallRun, AFolderWhereAFileGoesKeepsTheOldProgramStartsItAndTellsWhy) {
  // Puts a folder at the very path where the package has a file, which the script must not
  // replace.
  fs::remove(prog() / "lib" / "data.txt");
  write_file(prog() / "lib" / "data.txt" / "inside.txt", "a folder's file");
  write_file(upd() / "corvel-update-stale.sh", "left by a cut-short run");
  const auto r = install(new_package());
  // The old program still ends with 0: it has handed over to the script, and the obstacle is met
  // there. The failure therefore has to be told through files.
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually(
      [&] { return old_program_restarted() && scripts() == std::vector<std::string>{"corvel-update-stale.sh"}; }));
  const std::string reason = "a folder stands where " + (prog() / "lib" / "data.txt").string() + " goes";
  EXPECT_NE(read_file(log()).find(reason), std::string::npos) << read_file(log());
  // This file holds the bare reason for the program to show, while the log may hold more around
  // it.
  EXPECT_EQ(read_file(upd() / "install-failed.txt"), reason + "\n");
  EXPECT_EQ(read_file(prog() / "lib" / "data.txt" / "inside.txt"), "a folder's file");
  // Nothing is replaced halfway: corvel itself had no obstacle, yet it is still the old one, byte
  // for byte.
  EXPECT_EQ(read_file(prog() / "corvel"), read_file(CORVEL_EXE));
  EXPECT_TRUE(no_copies_left());
  EXPECT_FALSE(fs::exists(prog() / "marker"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(upd() / "stage"); }));

  // The page's first question after the start gets the reason, once; the start-up clean-up
  // removes a script a cut-short run left behind.
  const std::map<std::string, std::string> env = {{"CORVEL_DATA_DIR", data().string()}};
  const auto first = run_program(CORVEL_INVOKE_EXE, {"update_last_check", "{}"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(json::parse(first.out)["install_error"], reason);
  const auto second = run_program(CORVEL_INVOKE_EXE, {"update_last_check", "{}"}, env);
  EXPECT_FALSE(json::parse(second.out).contains("install_error")) << second.out;
  // The cleaning runs in this process and finds the data folder through the environment, which
  // this fixture does not set.
  EnvGuard guard({{"CORVEL_DATA_DIR", data().string()}});
  clean_update_folders(now_ms());
  EXPECT_TRUE(scripts().empty());
}

TEST_F(InstallRun, AFailedCopyKeepsTheOldProgramAndStartsItAgain) {
  if (!as_unprivileged()) GTEST_SKIP() << "needs setpriv to drop root";
  // Files in lib can be read but no new one can be created there, so copying fails after the
  // script has started.
  fs::permissions(prog() / "lib", static_cast<fs::perms>(0555));
  const auto r = install(new_package());
  ASSERT_EQ(r.status, 0) << r.err;
  // The script must both start the old program again and remove itself.
  ASSERT_TRUE(eventually([&] { return old_program_restarted() && scripts().empty(); }));
  EXPECT_NE(read_file(log()).find("cannot copy"), std::string::npos) << read_file(log());
  EXPECT_EQ(read_file(prog() / "lib" / "data.txt"), "old data");
  EXPECT_TRUE(no_copies_left());
  EXPECT_FALSE(fs::exists(prog() / "marker"));
  // Shows that the old program still runs, not merely that its file is present.
  const auto version = run_program((prog() / "corvel").string(), {"--version"}, {});
  EXPECT_EQ(version.out, "Corvel 0.2.1 (linux-x86_64)\n");
}

TEST_F(InstallRun, AReadOnlyProgramFolderIsRefusedBeforeEnding) {
  if (!as_unprivileged()) GTEST_SKIP() << "needs setpriv to drop root";
  // The program folder itself is closed this time, which the running program can find out before
  // it ends. It answers with status 3 and a message, where a closed subfolder was left for the
  // script to discover.
  fs::permissions(prog(), static_cast<fs::perms>(0555));
  const auto r = install(new_package());
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "UPDATE INSTALL ERROR: 程序目录不可写，无法安装更新：Permission denied (os error 13)\n");
  // The work folder is already removed, and no script has been written.
  EXPECT_EQ(std::distance(fs::directory_iterator(upd() / "stage"), fs::directory_iterator()), 0);
  EXPECT_TRUE(scripts().empty());
  EXPECT_EQ(read_file(prog() / "lib" / "data.txt"), "old data");
}

TEST_F(InstallRun, AnInstallerIsStartedWithItsSilentSwitch) {
  const fs::path installer = tmp_ / "Corvel-setup.exe";
  write_file(installer, "#!/bin/sh\nprintf '%s' \"$*\" >\"$(dirname \"$0\")/installer-ran\"\n");
  const auto r = install(installer);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(eventually([&] { return fs::exists(tmp_ / "installer-ran"); }));
  EXPECT_EQ(read_file(tmp_ / "installer-ran"), "/S");
  // write_file gives no execute permission, so the updater must have set this mode before starting
  // the file.
  EXPECT_EQ(fs::status(installer).permissions(), static_cast<fs::perms>(0700));
}

TEST_F(InstallRun, TheScriptWaitsForTheOldProgramToEnd) {
  // The script is run directly, without the program, so that the test can play the part of the old
  // program and choose when it ends.
  const fs::path stage = upd() / "stage", src = stage / "s1", script = upd() / "script.sh";
  write_file(src / "corvel", "#!/bin/sh\ncd \"$(dirname \"$0\")\" && echo restarted >marker\n");
  fs::permissions(src / "corvel", static_cast<fs::perms>(0755));
  write_file(src / "lib" / "data.txt", "new data");
  write_file(script, update_script_text());
  // The read end becomes descriptor 3 of the script, and the write end held by the test stands for
  // the living old program.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[0], 3);
    // The child has to drop its copy of the write end, or the script would keep its own pipe open
    // and wait forever.
    close(fds[1]);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0), dup2(null, 1), dup2(null, 2);
    // The arguments are, in order, the unpacked files, the program folder, the program to start,
    // the log and the stage folder to remove.
    execl("/bin/sh", "sh", script.c_str(), src.c_str(), prog().c_str(), (prog() / "corvel").c_str(), log().c_str(),
          stage.c_str(), nullptr);
    _exit(127);
  }
  close(fds[0]);
  // Asleep on the pipe, which is its first wait: nothing is listed or copied yet.
  auto state = [&] {
    // In /proc's stat line the state letter follows the program name in parentheses. The name may
    // itself contain a bracket, so the last one is searched, and the letter stands two characters
    // after it. A process that is gone gives '?'.
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    return stat.empty() ? '?' : stat[stat.rfind(')') + 2];
  };
  ASSERT_TRUE(eventually([&] { return state() == 'S'; }));
  EXPECT_FALSE(fs::exists(stage / "files.list"));
  EXPECT_TRUE(no_copies_left());
  EXPECT_EQ(read_file(prog() / "lib" / "data.txt"), "old data");
  // Closing the last write end gives the script the end of input it sleeps on.
  close(fds[1]);  // the old program has ended
  int status = 0;
  waitpid(pid, &status, 0);
  // The raw wait status is 0 only for a normal exit with code 0, so this excludes a signal as
  // well.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_file(prog() / "lib" / "data.txt"), "new data");
  // The new program runs on its own after the script has ended, so its marker is polled for. Stage
  // and script are the script's own work and must be gone already.
  ASSERT_TRUE(eventually([&] { return fs::exists(prog() / "marker"); }));
  EXPECT_FALSE(fs::exists(stage));
  EXPECT_FALSE(fs::exists(script));
}

}  // namespace
}  // namespace corvel::test
