// The package download: streamed to a ".part" file with its digest, checked, then renamed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "error.hpp"
#include "events.hpp"
#include "platform/files.hpp"
#include "update_http.hpp"
#include "updater.hpp"
#include "util/paths.hpp"
#include "util/sha256.hpp"
#include "util/text.hpp"

namespace corvel {

namespace {

using Clock = std::chrono::steady_clock;

// Spaces out the reports in the middle of a transfer: at most about eight a second (1000 / 120).
constexpr auto kProgressEvery = std::chrono::milliseconds(120);
constexpr uint64_t kCliProgressStep = 2u << 20;
// Without a length from the server or the manifest, a body may not grow beyond this.
constexpr uint64_t kMaxUnsizedDownload = 2ull << 30;
// Doubles as a marker: download_update and idle_failure recognise a cancelled download by
// comparing the error text with it.
constexpr const char* kCancelled = "CANCELLED";

// Guards g_pending, which the download worker writes and pending_update copies out for other
// threads.
std::mutex g_pending_mu;
std::optional<PendingUpdate> g_pending;

std::string trimmed_lower(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return ascii_lower(s);
}

using ProgressReport = std::function<void(uint64_t downloaded, uint64_t total)>;

// Streams the body into the temporary file; the first failure is kept as the message.
class PackageReceiver : public HttpReceiver {
 public:
  // Keeps a reference to the asset, so the asset must outlive the receiver. The file is opened in
  // on_head, not here.
  PackageReceiver(const Asset& asset, fs::path part, ProgressReport report)
      : asset_(asset), part_(std::move(part)), report_(std::move(report)) {}
  // Closes the descriptor but leaves the file; removing it is the job of `discard` in
  // download_package.
  ~PackageReceiver() override { close_file(); }

  bool on_head(const HttpHead& head) override {
    if (head.status >= 400) {
      error_ = "下载失败：更新源返回 HTTP " + std::to_string(head.status);
      return false;
    }
    const auto length = head.content_length ? parse_plus_decimal(*head.content_length) : std::nullopt;
    // The server's length wins over the manifest's; 0 means that neither is known, and the
    // percentage then stays at 0.
    total_ = length.value_or(asset_.size);
    // With an announced length the HTTP client itself ends the body there, so no limit is needed.
    // Otherwise the manifest's size is the limit, or the fixed cap when that is 0 as well.
    limit_ = length ? UINT64_MAX : (asset_.size > 0 ? asset_.size : kMaxUnsizedDownload);
    // O_NOFOLLOW makes the open fail if a symbolic link stands at the name, instead of writing
    // through it.
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = "无法写入临时文件：" + platform::os_error_text(errno);
      return false;
    }
    // The opening report leaves the clock 200 ms back, so that the first block is reported too.
    last_report_ = Clock::now() - std::chrono::milliseconds(200);
    report_(0, total_);
    return !cancelled();
  }

  bool on_body(const char* data, size_t n) override {
    // Tested before writing, so a block that crosses the limit leaves no bytes in the file: with a
    // limit of 1000 and 960 received, a block of 64 makes 1024 and stops the transfer.
    if (downloaded_ + n > limit_) {
      error_ = "更新包大小超出预期（超过 " + std::to_string(limit_) + " 字节），已丢弃，请重试";
      return false;
    }
    if (!platform::write_fully(fd_, data, n)) {
      error_ = "写入临时文件失败：" + platform::os_error_text(errno);
      return false;
    }
    // Hashed after the write succeeded, so digest, count and file cover the same bytes.
    digest_.update(data, n);
    downloaded_ += n;
    report(false);
    return !cancelled();
  }

  // Lets a cancel take effect while the server sends nothing and on_body is not called.
  bool keep_going() override { return !cancelled(); }

  bool cancelled() {
    if (!DOWNLOAD_CANCEL.load()) return false;
    // An earlier failure keeps its message; a cancel fills in the text only when there is none.
    if (error_.empty()) error_ = kCancelled;
    return true;
  }

  // The end of the body: the last report, then the file is flushed and closed.
  bool finish() {
    report(true);
    ::fsync(fd_);
    return close_file();
  }

  // Can be called repeatedly: fd_ becomes -1 after the first close, so `finish`, `discard` and the
  // destructor do not close a descriptor twice.
  bool close_file() {
    if (fd_ < 0) return true;
    const bool ok = ::close(fd_) == 0;
    fd_ = -1;
    return ok;
  }
  uint64_t downloaded() const { return downloaded_; }
  uint64_t total() const { return total_; }
  std::string hex_digest() { return digest_.hex_digest(); }
  const std::string& error() const { return error_; }

 private:
  void report(bool always) {
    const auto now = Clock::now();
    // Reaching the total bypasses the spacing. `finish` then reports once more, so a listener may
    // see the full count twice.
    if (always || now - last_report_ >= kProgressEvery || (total_ > 0 && downloaded_ >= total_)) {
      report_(downloaded_, total_);
      last_report_ = now;
    }
  }

  const Asset& asset_;
  fs::path part_;
  ProgressReport report_;
  int fd_ = -1;
  Sha256 digest_;
  uint64_t downloaded_ = 0;
  uint64_t total_ = 0;
  uint64_t limit_ = UINT64_MAX;
  Clock::time_point last_report_;
  std::string error_;
};

DownloadOutcome fail(std::string message) {
  return DownloadOutcome{std::nullopt, std::move(message)};
}

// Works in a fixed order: clear the old ".part", stream into a new one, judge the transfer,
// compare the digest, then rename. The final name therefore appears only for a package whose
// digest matched.
DownloadOutcome download_package(const Asset& asset, const std::string& version, const ProgressReport& report) {
  const fs::path dir = download_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail("无法创建下载目录：" + platform::os_error_text(ec.value()));
  const std::string name = download_file_name(asset, version);
  const fs::path final_path = dir / name;
  const fs::path part = dir / (name + ".part");
  fs::remove(part, ec);

  PackageReceiver receiver(asset, part, report);
  // A cancel that came before the request ends here without any network traffic.
  if (DOWNLOAD_CANCEL.load()) return fail(kCancelled);
  const HttpOutcome out = http_get(make_update_agent(6, 30), asset.url, {}, receiver);
  auto discard = [&](std::string message) {
    receiver.close_file();
    std::error_code e;
    fs::remove(part, e);
    return fail(std::move(message));
  };
  // Tested first because a callback that stops the transfer also makes `out` a failure, with only
  // the client's general text; the receiver knows the real reason.
  if (!receiver.error().empty()) {
    // A refused status stops before the temporary file exists; everything later removes it.
    return discard(receiver.error());
  }
  if (!out.head_seen) return discard("下载失败：" + truncate_error_detail(out.error));
  // Must precede the `ok` test, since a partial transfer is not ok either and would get the wrong
  // message.
  if (out.partial) {
    return discard("下载不完整（" + std::to_string(receiver.downloaded()) + "/" + std::to_string(receiver.total()) +
                   " 字节），已丢弃，请重试");
  }
  if (!out.ok) return discard("下载中断：" + truncate_error_detail(out.error) + "（当前版本不受影响）");
  receiver.finish();

  const uint64_t downloaded = receiver.downloaded();
  const uint64_t total = receiver.total();
  // Either size may match: with 1000 in the manifest and 1200 announced, a body of 1200 passes
  // here and the digest decides. If one of the sizes is unknown, the digest decides alone.
  if (total > 0 && asset.size > 0 && downloaded != total && downloaded != asset.size) {
    return discard("下载不完整（" + std::to_string(downloaded) + "/" + std::to_string(total) +
                   " 字节），已丢弃，请重试");
  }
  const std::string hex = receiver.hex_digest();
  // Trimmed and lower-cased because the comparison below is by plain text; a manifest may write
  // the digest in capitals.
  const std::string expected = trimmed_lower(asset.sha256);
  // A manifest without a digest is refused, not accepted unchecked.
  if (expected.empty() || expected != hex) {
    return discard("安装包校验失败（SHA-256 不一致），未安装，当前版本不受影响");
  }
  fs::remove(final_path, ec);
  fs::rename(part, final_path, ec);
  if (ec) return fail("保存下载文件失败：" + platform::os_error_text(ec.value()));
  // Records the computed digest, not the manifest's spelling, since install_pending_update
  // compares it again as plain text.
  return DownloadOutcome{PendingUpdate{display_text(final_path), hex, downloaded, version, asset.format}, {}};
}

json progress_payload(uint64_t downloaded, uint64_t total) {
  return {{"downloaded", downloaded},
          {"percent", download_percent(downloaded, total)},
          {"phase", "download"},
          {"total", total}};
}

// A failure to deliver an event must not change the outcome of the download.
void emit_quietly(const char* name, const json& payload) {
  try {
    emit_json_event(name, payload);
  } catch (const std::exception&) {
  }
}

// The failures that leave nothing to fix but trying again later.
bool idle_failure(const std::string& message) {
  // Matches the opening words of messages built in download_package and the receiver, so rewording
  // those changes the phase sent to the page.
  return message == kCancelled || message.rfind("下载失败：", 0) == 0 || message.rfind("下载中断：", 0) == 0;
}

}  // namespace

// Keeps ASCII letters, digits and "+-._" and replaces the rest: "a b%20.zip" becomes "a_b_20.zip".
std::string sanitize_download_name(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.' || c == '_';
    out += keep ? static_cast<char>(c) : '_';
    // One "_" per character: a multi-byte UTF-8 sequence counts once.
    size_t len = 1;
    if (c >= 0xC0) {
      while (i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80 && len < 4) ++len;
    }
    i += len;
  }
  return out;
}

std::string download_file_name(const Asset& asset, const std::string& version) {
  const auto slash = asset.url.rfind('/');
  // A query string stays part of the name and is sanitised with it: "x.zip?a=1" gives "x.zip_a_1".
  // An address ending in "/" gives an empty name and so the fallback.
  const std::string last = slash == std::string::npos ? asset.url : asset.url.substr(slash + 1);
  // ".", ".." and hidden names would not name a plain file of the download folder.
  auto usable = [](const std::string& n) { return !n.empty() && n.front() != '.'; };
  std::string name = last.empty() ? std::string() : sanitize_download_name(last);
  if (usable(name)) return name;
  name = sanitize_download_name("Corvel-" + version + ".zip");
  return name;
}

int64_t download_percent(uint64_t downloaded, uint64_t total) {
  if (total == 0) return 0;
  // Rounded to the nearest whole: 2 of 3 gives 67. Clamping holds the result at 100 when more
  // arrives than was announced.
  const double p = std::round(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total));
  return static_cast<int64_t>(std::clamp(p, 0.0, 100.0));
}

DownloadOutcome download_update_cli(const Asset& asset, const std::string& version, uint64_t& last_reported) {
  bool first = true;
  return download_package(asset, version, [&](uint64_t downloaded, uint64_t total) {
    // Besides the start and the end, a line is written once more than 2097152 bytes have come
    // since the last one. The opening report of 0 also resets a value left in last_reported by the
    // caller.
    const bool write = first || downloaded == 0 || downloaded == total || downloaded > last_reported + kCliProgressStep;
    first = false;
    if (!write) return;
    std::fprintf(stderr, "progress %llu/%llu\n", static_cast<unsigned long long>(downloaded),
                 static_cast<unsigned long long>(total));
    std::fflush(stderr);
    last_reported = downloaded;
  });
}

// Runs on the worker started by start_update_download, which has already set DOWNLOADING; the
// outcome leaves through g_pending and events.
void download_update() {
  DownloadOutcome outcome;
  const CheckResult result = check_for_update(false);
  const auto member = result.find("asset");
  const auto asset = member == result.end() ? std::nullopt : asset_from_json(*member);
  if (!asset) {
    outcome = fail("当前系统暂无可用更新包");
  } else {
    const std::string version = result["latest"].is_string() ? result["latest"].get<std::string>() : "";
    outcome = download_package(*asset, version, [](uint64_t downloaded, uint64_t total) {
      emit_quietly("update-progress", progress_payload(downloaded, total));
    });
  }
  // Cleared before the events go out, so a page that answers `update-done` by starting again is
  // not refused.
  DOWNLOADING = false;
  if (outcome.pending) {
    const PendingUpdate& p = *outcome.pending;
    // Stored before the page hears of it, so an install asked for on `update-done` finds it.
    {
      std::lock_guard lk(g_pending_mu);
      g_pending = p;
    }
    emit_quietly("update-done",
                 {{"ok", true}, {"path", p.path}, {"sha256", p.sha256}, {"size", p.size}, {"version", p.version}});
    return;
  }
  const bool cancelled = outcome.error == kCancelled;
  // A failure sends two events: the first returns the progress display to its idle or error phase,
  // the second ends the request.
  emit_quietly("update-progress",
               {{"error", outcome.error}, {"phase", idle_failure(outcome.error) ? "idle" : "error"}});
  emit_quietly("update-done",
               {{"cancelled", cancelled}, {"error", cancelled ? "已取消下载" : outcome.error}, {"ok", false}});
}

void start_update_download() {
  // Test and set in one step: of two simultaneous calls one goes on and the other is refused.
  if (DOWNLOADING.exchange(true)) throw Error("正在下载中");
  // Reset only after the flag is won, so a refused second call cannot erase a cancel meant for the
  // running download.
  DOWNLOAD_CANCEL = false;
  try {
    start_update_worker(download_update);
  } catch (const std::system_error& e) {
    // Without a worker nobody else would clear the flag, and later downloads would be refused.
    DOWNLOADING = false;
    throw Error(std::string("无法启动下载：") + e.what());
  } catch (...) {
    DOWNLOADING = false;
    throw;
  }
}

// Answers a copy made under the lock, so the caller can use it while a new download replaces the
// record.
std::optional<PendingUpdate> pending_update() {
  std::lock_guard lk(g_pending_mu);
  return g_pending;
}

ordered_json pending_update_ordered(const PendingUpdate& p) {
  ordered_json o;
  o["path"] = p.path;
  o["sha256"] = p.sha256;
  o["size"] = p.size;
  o["version"] = p.version;
  o["format"] = p.format;
  return o;
}

std::string pending_update_json(const PendingUpdate& p) {
  return dump_pretty(pending_update_ordered(p));
}

json pending_update_object(const PendingUpdate& p) {
  return {{"format", p.format}, {"path", p.path}, {"sha256", p.sha256}, {"size", p.size}, {"version", p.version}};
}

}  // namespace corvel
