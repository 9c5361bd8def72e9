// The update check: manifest, check cache, version comparison and the start-up work.
#include "updater.hpp"

#include <chrono>
#include <cstdlib>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "error.hpp"
#include "events.hpp"
#include "platform/durable_io.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "update_http.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"

namespace corvel {

namespace {

constexpr const char* kDefaultManifestUrl = "https://updates.corvel.app/corvel/updates/latest.json";
// 10u << 20 is 10 × 1,048,576 = 10,485,760 bytes. The failure text in fetch_and_record names this
// limit as 10 MiB, so the two must change together.
constexpr size_t kMaxManifestBytes = 10u << 20;
constexpr int64_t kDayMs = 86'400'000;
// Six hours, 6 × 3,600 × 1,000 ms. startup_check_due applies it; check_for_update contacts the
// server regardless of a recent failure.
constexpr int64_t kFailureBackoffMs = 21'600'000;
constexpr int64_t kDownloadKeepMs = 604'800'000;
// A stalled or trickling endpoint never holds a check longer than this.
constexpr long kCheckOverallSeconds = 30;

// Guards g_last_check, which remember_last_check and last_check may reach from different threads.
// Both copy the value while holding the lock, so no reference to it gets out.
std::mutex g_last_check_mu;
std::optional<CheckResult> g_last_check;

// ---------------------------------------------------------------- strict reading

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// A signed integer is accepted when it is not negative, because a json value can hold a small
// positive number in either integer form. A number with a fraction part, even 5.0, is refused.
bool read_size(const json& v, uint64_t& out) {
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return true;
  }
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return true;
  }
  return false;
}

// On a bad item, `out` keeps the notes read before it, so the caller must discard the record when
// this returns false, as manifest_from_json does.
bool read_notes(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// A record given as an object by field name or as an array in field order: `field(i, value)`
// reads field i; `required` fields must be present.
template <typename Read>
bool read_record(const json& v, const std::vector<const char*>& names, size_t required, Read&& field) {
  // With four names and two required fields, arrays of two to four values pass. Values are matched
  // by position, so the order of `names` is part of the format and must agree with the caller's
  // switch.
  if (v.is_array()) {
    if (v.size() < required || v.size() > names.size()) return false;
    for (size_t i = 0; i < v.size(); ++i) {
      if (!field(i, v[i])) return false;
    }
    return true;
  }
  if (!v.is_object()) return false;
  // Keys that are not in `names` are ignored. A missing optional field never reaches `field`, so
  // its target keeps the default from its struct.
  for (size_t i = 0; i < names.size(); ++i) {
    auto it = v.find(names[i]);
    if (it == v.end()) {
      if (i < required) return false;
      continue;
    }
    if (!field(i, *it)) return false;
  }
  return true;
}

std::optional<UpdateManifest> manifest_from_json(const json& v) {
  UpdateManifest m;
  const bool ok = read_record(v, {"version", "released", "notes", "platforms"}, 1, [&](size_t i, const json& f) {
    switch (i) {
      case 0:
        return read_text(f, m.version);
      case 1:
        return read_text(f, m.released);
      case 2:
        return read_notes(f, m.notes);
      default:
        // Index 3, the platforms object. One malformed asset refuses the whole manifest instead of
        // dropping that platform alone.
        if (!f.is_object()) return false;
        for (const auto& [key, value] : f.items()) {
          auto asset = asset_from_json(value);
          if (!asset) return false;
          m.platforms[key] = std::move(*asset);
        }
        return true;
    }
  });
  if (!ok) return std::nullopt;
  return m;
}

ordered_json asset_ordered(const Asset& a) {
  ordered_json o;
  o["url"] = a.url;
  o["sha256"] = a.sha256;
  o["size"] = a.size;
  o["format"] = a.format;
  return o;
}

// A missing key reads as 0, which the freshness tests take as "not recorded". A wrong type, null
// included, clears `ok`; `ok` is never set back to true, so several reads can share one flag.
std::optional<int64_t> read_ms(const json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end()) return 0;
  if (!it->is_number_integer()) {
    ok = false;
    return std::nullopt;
  }
  // Above INT64_MAX the conversion to int64_t would turn the value negative, so it is refused
  // first.
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    ok = false;
    return std::nullopt;
  }
  return it->get<int64_t>();
}

// Absent and null both mean "no value" and leave `ok` alone, since write_check_cache writes null
// for an empty optional.
std::optional<std::string> read_opt_text(const json& doc, const char* key, bool& ok) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

// The cache is taken whole or not at all. If a damaged manifest were dropped but its etag kept,
// the next request could be answered 304 with no manifest left to show.
std::optional<CacheFile> cache_from_json(const json& doc) {
  if (!doc.is_object()) return std::nullopt;
  CacheFile c;
  bool ok = true;
  c.etag = read_opt_text(doc, "etag", ok);
  c.checked_at = read_ms(doc, "checked_at", ok).value_or(0);
  c.error_at = read_ms(doc, "error_at", ok).value_or(0);
  c.last_error = read_opt_text(doc, "last_error", ok);
  auto it = doc.find("manifest");
  if (it != doc.end() && !it->is_null()) {
    c.manifest = manifest_from_json(*it);
    if (!c.manifest) ok = false;
  }
  if (!ok) return std::nullopt;
  return c;
}

// ---------------------------------------------------------------- versions

bool is_numeric_piece(const std::string& p, uint64_t& value) {
  if (p.empty()) return false;
  value = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. After the prefix 1844674407370955161 a final 5 still
    // fits and gives UINT64_MAX, but a final 6 makes the bound 1844674407370955160 and is refused.
    // Such a piece then counts as text.
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return true;
}

// Two numbers compare by value, so 10 is above 9 and "007" equals "7". A number ranks above text,
// and two texts compare byte by byte, which puts "beta" before "rc".
int compare_pieces(const std::string& a, const std::string& b) {
  uint64_t va = 0;
  uint64_t vb = 0;
  const bool na = is_numeric_piece(a, va);
  const bool nb = is_numeric_piece(b, vb);
  if (na && nb) return va < vb ? -1 : (va > vb ? 1 : 0);
  if (na != nb) return na ? 1 : -1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---------------------------------------------------------------- the request

class ManifestReceiver : public HttpReceiver {
 public:
  bool on_head(const HttpHead& head) override {
    // The head is stored before the answer is refused, so fetch_and_record can still report the
    // status of a stopped transfer.
    head_ = head;
    return head.status < 400;  // a refused answer's body is not needed
  }
  bool on_body(const char* data, size_t n) override {
    // The limit is tested before appending, so the buffer never grows past it. The flag lets the
    // caller tell this stop from a network error.
    if (body_.size() + n > kMaxManifestBytes) {
      too_long_ = true;
      return false;
    }
    body_.append(data, n);
    return true;
  }
  const HttpHead& head() const { return head_; }
  const std::string& body() const { return body_; }
  bool too_long() const { return too_long_; }

 private:
  HttpHead head_;
  std::string body_;
  bool too_long_ = false;
};

// The environment variable replaces the default address. A value of nothing but white space counts
// as unset.
std::string manifest_url() {
  if (auto v = platform::env("CORVEL_UPDATE_URL")) {
    const std::string trimmed(trim_unicode_space(*v));
    if (!trimmed.empty()) return trimmed;
  }
  return kDefaultManifestUrl;
}

// The etag, manifest and checked_at of the last success are kept, so the answer can still show a
// known version beside the error, and the next request can still be conditional.
CheckResult record_check_error(CacheFile cache, int64_t now, const std::string& message) {
  cache.error_at = now;
  cache.last_error = message;
  write_check_cache(cache);
  return build_check_result(cache.manifest, cache.manifest.has_value(), message, cache.checked_at);
}

// Makes one request and turns its outcome into a result. The tests run in a fixed order: program
// ending, no answer, refused status, 304, broken body, bad manifest, success. Except when the
// program is ending, the outcome is written to the cache before returning.
CheckResult fetch_and_record(CacheFile cache, int64_t now) {
  std::vector<std::string> headers;
  // Asks the server to answer 304 without a body when the manifest still matches the cached etag.
  if (cache.etag && !cache.etag->empty()) headers.push_back("If-None-Match: " + *cache.etag);
  UpdateAgent agent = make_update_agent(5, 6);
  agent.overall_seconds = kCheckOverallSeconds;
  ManifestReceiver receiver;
  const HttpOutcome out = http_get(agent, manifest_url(), headers, receiver);
  // A check cut short by the program's end says nothing about the server: nothing is recorded.
  if (UPDATE_STOPPING.load()) {
    return build_check_result(cache.manifest, true, std::string("检查已中止"), cache.checked_at);
  }
  if (!out.head_seen) {
    return record_check_error(cache, now,
                              "连接不上更新源，请检查网络后再试（" + truncate_error_detail(out.error) + "）");
  }
  const long status = receiver.head().status;
  // Tested before out.ok, because on_head itself stops these transfers and the status says more
  // than a transfer error would.
  if (status >= 400) return record_check_error(cache, now, "更新源返回 HTTP " + std::to_string(status) + "，稍后再试");
  // The cached manifest is still current: its age restarts at `now` and an earlier failure is
  // cleared, while etag and manifest stay as they are.
  if (status == 304) {
    cache.checked_at = now;
    cache.error_at = 0;
    cache.last_error.reset();
    write_check_cache(cache);
    return build_check_result(cache.manifest, true, std::nullopt, now);
  }
  if (!out.ok) {
    const std::string detail = receiver.too_long() ? "更新清单超过 10 MiB" : out.error;
    return record_check_error(cache, now, "读取更新清单失败：" + truncate_error_detail(detail));
  }
  // Invalid UTF-8 is cleaned up before parsing. A manifest that parses but has a blank version is
  // refused too, since there would be nothing to compare.
  auto manifest = parse_manifest(sanitize_utf8(receiver.body()));
  if (!manifest || trim_unicode_space(manifest->version).empty()) {
    return record_check_error(cache, now, "更新清单格式无效，已忽略");
  }
  // Replaced together with the manifest, even when the new answer has no etag; an old etag must
  // not end up describing a newer manifest.
  cache.etag = receiver.head().etag;
  cache.checked_at = now;
  cache.error_at = 0;
  cache.last_error.reset();
  cache.manifest = std::move(manifest);
  write_check_cache(cache);
  return build_check_result(cache.manifest, false, std::nullopt, now);
}

// `done` is shared by the list entry and the thread itself. It tells start_update_worker which
// threads can be joined without waiting for their work.
struct Worker {
  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

// Threads stay listed until joined; finished ones are joined when the next one starts.
std::mutex g_workers_mu;
// Guarded by g_workers_mu. Destroying a std::thread that is still joinable terminates the program,
// so entries are joined or detached before they go.
std::list<Worker> g_workers;

// Without a manifest a recent contact does not count, as there would be nothing to answer from.
bool fresh_success(const CacheFile& cache, int64_t now) {
  return cache.manifest && cache.checked_at >= 1 && now - cache.checked_at < kDayMs;
}

}  // namespace

fs::path update_dir() {
  return data_dir() / "update";
}
fs::path check_cache_path() {
  return update_dir() / "check-cache.json";
}
fs::path download_dir() {
  return update_dir() / "download";
}
fs::path stage_dir() {
  return update_dir() / "stage";
}
fs::path install_failure_path() {
  return update_dir() / "install-failed.txt";
}

std::optional<Asset> asset_from_json(const json& value) {
  Asset a;
  // url and sha256 are required; size and format may be missing and then stay 0 and "zip".
  const bool ok = read_record(value, {"url", "sha256", "size", "format"}, 2, [&](size_t i, const json& f) {
    switch (i) {
      case 0:
        return read_text(f, a.url);
      case 1:
        return read_text(f, a.sha256);
      case 2:
        return read_size(f, a.size);
      default:
        return read_text(f, a.format);
    }
  });
  if (!ok) return std::nullopt;
  return a;
}

std::optional<UpdateManifest> parse_manifest(std::string_view text) {
  // Duplicate keys are refused here, while read_check_cache uses the ordinary parser for the
  // program's own file.
  auto doc = parse_json_no_duplicates(text);
  if (!doc) return std::nullopt;
  return manifest_from_json(*doc);
}

ordered_json manifest_json(const UpdateManifest& m) {
  ordered_json o;
  o["version"] = m.version;
  o["released"] = m.released;
  o["notes"] = m.notes;
  ordered_json platforms = ordered_json::object();
  for (const auto& [key, asset] : m.platforms) platforms[key] = asset_ordered(asset);
  o["platforms"] = std::move(platforms);
  return o;
}

CacheFile read_check_cache() {
  std::string text;
  if (platform::read_regular_file(check_cache_path(), text) != 0) return CacheFile{};
  // The last argument turns exceptions off, so bad text yields a discarded value. Every failure
  // here ends in an empty CacheFile, which makes the next check a full, unconditional request.
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded()) return CacheFile{};
  return cache_from_json(doc).value_or(CacheFile{});
}

void write_check_cache(const CacheFile& cache) {
  ordered_json o;
  // Empty optionals are written as null, which read_opt_text and cache_from_json read back as
  // empty. The two times must stay numbers, because read_ms refuses null.
  o["etag"] = cache.etag ? ordered_json(*cache.etag) : ordered_json(nullptr);
  o["checked_at"] = cache.checked_at;
  o["error_at"] = cache.error_at;
  o["last_error"] = cache.last_error ? ordered_json(*cache.last_error) : ordered_json(nullptr);
  o["manifest"] = cache.manifest ? manifest_json(*cache.manifest) : ordered_json(nullptr);
  std::error_code ec;
  fs::create_directories(update_dir(), ec);
  (void)platform::replace_file_durably(check_cache_path(), dump_pretty(o));
}

std::optional<Asset> choose_asset(const std::map<std::string, Asset>& platforms, std::string_view platform_key) {
  auto exact = platforms.find(std::string(platform_key));
  if (exact != platforms.end()) return exact->second;
  // A key without "-" is its own word, since substr with npos takes it all: "linux" therefore
  // matches "linux-x64".
  auto word = [](std::string_view key) { return key.substr(0, key.find('-')); };
  for (const auto& [key, asset] : platforms) {
    if (word(key) == word(platform_key)) return asset;
  }
  return std::nullopt;
}

CheckResult build_check_result(const std::optional<UpdateManifest>& manifest, bool from_cache,
                               const std::optional<std::string>& error, int64_t checked_at) {
  json r;
  // Every key is set before the manifest is looked at, so the answer has the same shape with or
  // without one. startup_update_check relies on this when it indexes a const result.
  r["asset"] = nullptr;
  r["checked_at"] = checked_at;
  r["current"] = kCurrentVersion;
  r["error"] = error ? json(*error) : json(nullptr);
  r["from_cache"] = from_cache;
  r["has_update"] = false;
  r["latest"] = nullptr;
  r["newer"] = false;
  r["notes"] = json::array();
  r["platform"] = platform::kPlatformKey;
  r["released"] = nullptr;
  if (!manifest) return r;
  const auto asset = choose_asset(manifest->platforms, platform::kPlatformKey);
  const bool newer = compare_versions(manifest->version, kCurrentVersion) > 0;
  if (asset) {
    r["asset"] = {{"format", asset->format}, {"sha256", asset->sha256}, {"size", asset->size}, {"url", asset->url}};
  }
  // A newer version with no package for this platform gives `newer` true but `has_update` false.
  r["has_update"] = newer && asset.has_value();
  r["latest"] = manifest->version;
  r["newer"] = newer;
  r["notes"] = manifest->notes;
  r["released"] = manifest->released;
  return r;
}

std::vector<std::string> split_version(std::string_view text) {
  text = trim_unicode_space(text);
  while (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  // Starts with one piece, so even empty text yields one empty piece. "v1.2-beta" becomes 1, 2,
  // beta, and "1..2" keeps an empty piece in the middle.
  std::vector<std::string> pieces(1);
  for (char c : text) {
    if (c == '.' || c == '-' || c == '+' || c == '_') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = split_version(a);
  const auto pb = split_version(b);
  const size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    // The shorter version is padded with "0". Thus 1.2 equals 1.2.0, 1.10 is above 1.9.3, and
    // 1.2.0-beta is below 1.2.0 because "beta" meets a padded number and text ranks lower.
    const int c = compare_pieces(i < pa.size() ? pa[i] : "0", i < pb.size() ? pb[i] : "0");
    if (c != 0) return c;
  }
  return 0;
}

std::string truncate_error_detail(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n') c = ' ';
  }
  line = sanitize_utf8(line);
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. The cut falls at the
    // first byte of the 61st character, so no character is split.
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (++chars == 61) return line.substr(0, i) + "…";
  }
  return line;
}

CheckResult check_for_update(bool force) {
  const int64_t now = now_ms();
  CacheFile cache = read_check_cache();
  // `force` skips the freshness test but not the etag, so a forced check may still end in a 304.
  CheckResult result = !force && fresh_success(cache, now)
                           ? build_check_result(cache.manifest, true, std::nullopt, cache.checked_at)
                           : fetch_and_record(std::move(cache), now);
  // Failed checks are remembered as well, so last_check can return a result with an error.
  remember_last_check(result);
  return result;
}

void remember_last_check(const CheckResult& result) {
  std::lock_guard lk(g_last_check_mu);
  g_last_check = result;
}

std::optional<CheckResult> last_check() {
  std::lock_guard lk(g_last_check_mu);
  return g_last_check;
}

CheckResult last_check_or_cached() {
  if (auto last = last_check()) return *last;
  const CacheFile cache = read_check_cache();
  // The error is left empty even if the cache holds a last_error; a stored failure is not shown as
  // one of this run.
  return build_check_result(cache.manifest, true, std::nullopt, cache.checked_at);
}

std::optional<std::string> take_install_failure() {
  std::string text;
  if (platform::read_regular_file(install_failure_path(), text) != 0) return std::nullopt;
  std::error_code ec;
  // Removed before the text is returned, so a second call finds nothing. An empty note still gives
  // an empty string, not nullopt.
  fs::remove(install_failure_path(), ec);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return sanitize_utf8(text);
}

void clean_update_folders(int64_t now) {
  std::error_code ec;
  // A missing folder sets `ec` and the loop does not run. Per-entry errors go to `e2`, so one
  // unreadable file does not end the pass.
  for (fs::directory_iterator it(download_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    // symlink_status does not follow links, so a link to a regular file is skipped along with
    // folders.
    if (!fs::is_regular_file(it->symlink_status(e2)) || e2) continue;
    const auto written = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::file_clock::to_sys(written).time_since_epoch())
                           .count();
    if (ms > 0 && now - ms > kDownloadKeepMs) fs::remove(it->path(), e2);
  }
  fs::remove_all(stage_dir(), ec);
  // A script that ran has removed itself; one still here was cut short. A running one keeps its
  // open file.
  std::error_code e3;
  for (fs::directory_iterator it(update_dir(), e3), end; !e3 && it != end; it.increment(e3)) {
    const std::string name = it->path().filename().string();
    std::error_code e4;
    // The prefix has 14 characters and ".sh" has 3, so a length above 17 requires at least one
    // character between them.
    if (name.rfind("corvel-update-", 0) == 0 && name.size() > 17 && name.ends_with(".sh") &&
        fs::is_regular_file(it->symlink_status(e4))) {
      fs::remove(it->path(), e4);
    }
  }
}

bool startup_check_due(const CacheFile& cache, int64_t now) {
  if (cache.manifest && cache.checked_at > 0 && now - cache.checked_at < kDayMs) return false;
  // A manifest checked 30 hours ago with a failure 2 hours ago is not due; with the failure 7
  // hours ago it is. An error_at of 0 means no failure is on record.
  if (cache.error_at > 0 && now - cache.error_at < kFailureBackoffMs) return false;
  return true;
}

void start_update_worker(std::function<void()> body) {
  init_http_client();
  static std::once_flag exit_hook;
  // Registered after the client's set-up, whose own exit handlers therefore run after this one.
  std::call_once(exit_hook, [] { std::atexit(stop_update_workers); });
  std::lock_guard lk(g_workers_mu);
  // Tested under the same lock that stop_update_workers holds while setting the flag, so no thread
  // can be added after the list has been taken.
  if (UPDATE_STOPPING.load()) throw Error("程序正在退出");
  for (auto it = g_workers.begin(); it != g_workers.end();) {
    if (!it->done->load()) {
      ++it;
      continue;
    }
    // `done` is the last thing the thread sets, so this join is short even though the lock is
    // held.
    it->thread.join();
    it = g_workers.erase(it);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([body = std::move(body), done] {
    // `body` must not let an exception out: one that escapes a std::thread terminates the program,
    // as startup_update_check's catch prevents.
    body();
    done->store(true);
  });
  g_workers.push_back(Worker{std::move(thread), std::move(done)});
}

void stop_update_workers() {
  std::list<Worker> workers;
  {
    std::lock_guard lk(g_workers_mu);
    UPDATE_STOPPING = true;
    DOWNLOAD_CANCEL = true;
    // The list is taken under the lock but joined outside it, so a worker that needs g_workers_mu
    // while finishing cannot deadlock with this wait. A second call finds an empty list and
    // returns.
    workers.swap(g_workers);
  }
  for (auto& w : workers) {
    // A worker that itself ends the process cannot wait for itself.
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
    } else {
      w.thread.join();
    }
  }
}

void startup_update_check() {
  // Its failures stay inside it: nothing waits for this thread.
  try {
    clean_update_folders(now_ms());
    const CacheFile cache = read_check_cache();
    if (!startup_check_due(cache, now_ms())) return;
    const CheckResult result = check_for_update(false);
    // After a failed check the result may still announce an update from the cached manifest, so
    // the error is tested as well before the event is sent.
    if (result["error"].is_null() && result["has_update"] == true) emit_json_event("update-available", result);
  } catch (const std::exception&) {
  }
}

}  // namespace corvel
