/*
 * Appends small records of startups, interface traces and self-tests to log files, and turns the
 * logs and the catalogue into a diagnostics package and a performance report. The package is built
 * in a fresh folder in a fixed order: version data, copied logs, readme, manifest, then a zip of
 * them all. A log that cannot be packaged is listed as skipped, while a failed build step throws
 * and the new folder is removed. The report reads the logs back through read_jsonl and puts null,
 * 0 or an empty list where a source is absent or unreadable, so one bad source does not stop the
 * rest.
 */
#include "diagnostics.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

#include "events.hpp"
#include "platform/durable_io.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "safe_trash.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/sha256.hpp"
#include "util/time.hpp"
#include "util/unicode.hpp"
#include "util/zip.hpp"

namespace corvel {

namespace fs = std::filesystem;
using platform::os_error_text;

// Measured on the steady clock, so a change of the system time does not distort it. The value
// grows with every call and means startup time only when asked as startup ends. Anything below
// zero is cut to 0 before the unsigned cast, which would otherwise make it huge.
uint64_t startup_ms() {
  const auto elapsed = std::chrono::steady_clock::now() - process_start();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

json boot_report() {
  // Read once, so the logged line and the answer carry the same number. startup_figures finds the
  // logged one by the key "startup_ms".
  const uint64_t ms = startup_ms();
  json line;
  line["startup_ms"] = ms;
  line["ts"] = static_cast<uint64_t>(now_ms());
  line["version"] = CORVEL_VERSION;
  append_line(diagnostics_dir() / "startup.jsonl", dump_compact(line));
  json answer;
  answer["startup_ms"] = ms;
  return answer;
}

void ui_trace(const std::string& msg) {
  append_line(data_dir() / "ui-trace.log", one_log_line(msg));
}

// The line is flushed and the file written before the exit is requested, so the result is out
// first. The exit code is 0 whatever the result says: a caller has to read the line to learn the
// outcome.
void ui_selftest_report(const json& result) {
  const std::string text = dump_compact(result);
  const std::string line = "UI_SELFTEST_RESULT " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  append_line(diagnostics_dir() / "ui-selftest.jsonl", text);
  request_exit(0);
}

// ================================================================ helpers of the reports

double hundredths(double ms) {
  // 12.345678 becomes 1234.5678, then 1235, then 12.35. NaN and infinity pass through, which is
  // why callers wrap this in finite_or_null.
  return std::round(ms * 100.0) / 100.0;
}

// JSON has no form for NaN or infinity.
json finite_or_null(double x) {
  return std::isfinite(x) ? json(x) : json(nullptr);
}

// A value that is not an object, an absent key and a stored null all answer null, so calls can be
// nested, as bench_figures does for "duplicates" and "elapsed_ms".
json member_or_null(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? json(nullptr) : *it;
}

// Starts from 0, so a value that is not an array, an empty array or cases without the figure give
// 0, not null. Cases with 80, "x" and 120.5 give 120.5.
double max_case_figure(const json& cases, const char* key) {
  double best = 0;
  if (!cases.is_array()) return best;
  for (const auto& c : cases) {
    const json v = member_or_null(c, key);
    if (v.is_number() && !std::isnan(v.get<double>())) best = std::max(best, v.get<double>());
  }
  return best;
}

// 0 stands for an empty table and for a failed query alike, so an unreadable table costs one
// figure and not the whole report. SQL with parameters is refused, as nothing here binds them.
int64_t count_query(Db& db, const std::string& sql) {
  try {
    Stmt s = db.prepare(sql);
    if (s.raw() == nullptr || sqlite3_bind_parameter_count(s.raw()) != 0) return 0;
    if (!s.step() || s.column_type(0) != SQLITE_INTEGER) return 0;
    return s.get_int(0);
  } catch (const std::exception&) {
    return 0;
  }
}

// The text is the serialised JSON when ok is true and the error message when it is false, so test
// ok before using it.
JsonText json_error_text(const std::function<std::string()>& serialise) noexcept {
  try {
    return {true, serialise()};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown error"};
  }
}

namespace {

// Turns a failure of any exception type into Error, so the export reports it like its other
// failures.
std::string serialised_or_throw(const std::function<std::string()>& serialise) {
  JsonText out = json_error_text(serialise);
  if (!out.ok) throw Error(out.text);
  return std::move(out.text);
}

// The whole content of a regular file, links followed; none when it cannot be read. A FIFO
// standing at the path is refused rather than waited on.
std::optional<std::string> read_whole_file(const fs::path& p) {
  auto in = platform::InputFile::open(p);
  if (!in) return std::nullopt;
  std::string out;
  std::vector<char> buf(1 << 16);
  while (true) {
    // A read may return fewer bytes than asked for, so only 0 means the end. An error midway drops
    // what was read, so a part is never taken for the whole file.
    const ssize_t n = in->read(buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf.data(), static_cast<size_t>(n));
  }
}

// An absent file counts as 0, so a catalogue without a "-wal" file simply adds nothing.
uint64_t file_length(const fs::path& p) {
  std::error_code ec;
  const auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

}  // namespace

// ================================================================ diagnostics package

std::string diagnostics_timestamp() {
  // The text is fifteen characters, accurate to the second. If the clock, the conversion or the
  // formatting fails, the time in milliseconds takes its place, so the package name still has a
  // suffix.
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char buf[32];
  if (now != static_cast<std::time_t>(-1) && localtime_r(&now, &local) != nullptr &&
      std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local) > 0) {
    return buf;
  }
  return decimal_text(now_ms());
}

namespace {

constexpr const char* kTooLarge = "超过 50MB 未打包";
constexpr const char* kNotRegular = "不是普通文件（链接或特殊文件），未打包";

json catalogue_stats(Db& db) {
  json s;
  s["assets"] = count_query(db, "SELECT COUNT(*) FROM asset WHERE missing = 0");
  s["assets_missing"] = count_query(db, "SELECT COUNT(*) FROM asset WHERE missing = 1");
  s["libraries"] = count_query(db, "SELECT COUNT(*) FROM library");
  s["op_log_rows"] = count_query(db, "SELECT COUNT(*) FROM op_log");
  s["smart_folders"] = count_query(db, "SELECT COUNT(*) FROM smart_folder");
  s["tags"] = count_query(db, "SELECT COUNT(*) FROM tag");
  return s;
}

json version_info(Db& db, const std::string& exported_at, int64_t exported_at_ms) {
  std::string schema;
  // Stays empty when meta_value throws, so a catalogue without a readable schema version can still
  // be packaged.
  try {
    schema = meta_value(db, "schema_version");
  } catch (const std::exception&) {
  }
  json v;
  v["app"] = "Corvel";
  v["arch"] = platform::kPlatformArch;
  v["data_dir"] = display_text(data_dir());
  v["db_path"] = display_text(catalog_db_path());
  v["diagnostics_dir"] = display_text(diagnostics_dir());
  v["exported_at"] = exported_at;
  v["exported_at_ms"] = exported_at_ms;
  v["family"] = platform::kPlatformOs;
  v["note"] = "本地诊断包：崩溃日志 + 版本信息；不含素材文件内容";
  v["os"] = platform::kPlatformOs;
  v["schema_version"] = schema;
  v["stats"] = catalogue_stats(db);
  v["version"] = CORVEL_VERSION;
  return v;
}

// Takes two times, one for the heading and one for the body. build_package asks for each
// separately, so they can differ by a second.
std::string readme_text(const std::string& first, const std::string& second) {
  return "Corvel 诊断包（" + first +
         "）\n"
         "================================\n"
         "本包由 Corvel v" CORVEL_VERSION " 于 " +
         second +
         " 生成（本地生成，未上传任何服务器）。\n"
         "\n"
         "包含内容：\n"
         "- version.json：应用版本、平台、数据目录、索引统计\n"
         "- diagnostics/：崩溃日志 crash-*.log、crash-index.jsonl、前端错误 client-errors.log、\n"
         "启动耗时 startup.jsonl、性能记录 perf.jsonl、清理日志 cleanup-log.jsonl 等（如有）\n"
         "- manifest.json：每个文件的大小与 SHA-256（校验完整性）\n"
         "\n"
         "排查崩溃：打开 diagnostics/crash-*.log 查看 time_ms / version / message / location / backtrace。\n"
         "本包不含素材文件内容。\n";
}

// write_new_file answers an errno value, 0 for success; its text is put after the prefix that
// names the failed step.
void write_package_file(const fs::path& p, const std::string& text, const char* failure_prefix) {
  if (const int err = platform::write_new_file(p, text); err != 0) throw Error(failure_prefix + os_error_text(err));
}

json skipped(const std::string& name, const std::string& reason) {
  json s;
  s["name"] = name;
  s["reason"] = reason;
  return s;
}

// Each candidate log ends up in exactly one of the two lists: copied with name and size, or
// skipped with name and reason, plus the size when it was too large.
struct CopiedLogs {
  json copied = json::array();
  json skipped = json::array();
};

// The entries of the diagnostics folder to package, in name order: sub-folders (and links to
// folders) are not logs and hidden names are left out; everything else is a candidate.
std::vector<fs::path> log_candidates(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  // An unreadable folder gives an empty list, and an error midway ends the list early; neither
  // stops the export.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path p = it->path();
    if (p.filename().native().starts_with(".")) continue;
    std::error_code type_ec;
    // status() follows links, so a link to a folder is dropped here, while a link to a file or to
    // nothing stays a candidate and copy_logs reports it as skipped.
    if (fs::is_directory(it->status(type_ec))) continue;
    out.push_back(p);
  }
  // Directory iteration has no fixed order.
  std::sort(out.begin(), out.end());
  return out;
}

// Only regular files are copied, so a log replaced by a link cannot pull another file in.
CopiedLogs copy_logs(const fs::path& into) {
  CopiedLogs logs;
  for (const fs::path& src : log_candidates(diagnostics_dir())) {
    // A name that is not UTF-8 is packaged under its catalogue text, which names it one to one
    // and which the manifest and the zip can hold.
    const std::string name = path_text(src.filename());
    struct stat st {};
    // lstat describes the link itself, so a link fails the regular-file test even when its target
    // would pass. An entry that vanished after the listing is reported with the same reason.
    if (::lstat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      logs.skipped.push_back(skipped(name, kNotRegular));
      continue;
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    // A log of exactly the limit is still copied.
    if (size > kPackagedLogLimit) {
      json s = skipped(name, kTooLarge);
      s["size"] = size;
      logs.skipped.push_back(std::move(s));
      continue;
    }
    const platform::CopyOutcome copy = platform::copy_to_new_file(src, into / name);
    if (copy.err != 0) {
      logs.skipped.push_back(skipped(name, os_error_text(copy.err)));
      continue;
    }
    json c;
    // The size lstat saw before the copy. The manifest measures the copy itself, so the two can
    // differ for a log that grows meanwhile.
    c["name"] = name;
    c["size"] = size;
    logs.copied.push_back(std::move(c));
  }
  return logs;
}

// Relative paths ("/" between parts) of the regular files below `dir`, in path order; hidden
// files are left out, hidden folders walked. Links are not followed.
void collect_files(const fs::path& root, const fs::path& dir, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A folder that cannot be opened stops the export, since the manifest would otherwise leave its
  // files out without a word.
  if (ec) throw Error(os_error_text(ec.value()));
  std::vector<fs::directory_entry> entries;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& e : entries) {
    std::error_code type_ec;
    // symlink_status does not follow links, so a link to a folder is not entered and the walk
    // cannot run in circles.
    const auto type = e.symlink_status(type_ec).type();
    if (type == fs::file_type::directory) {
      collect_files(root, e.path(), out);
    } else if (type == fs::file_type::regular && !e.path().filename().native().starts_with(".")) {
      // Relative to `root`, not to `dir`, so a nested log reads "diagnostics/perf.jsonl".
      // build_package joins this text to the folder again to open the file, so it has to name the
      // file exactly.
      out.push_back(display_text(e.path().lexically_relative(root)));
    }
  }
}

json names_of(const json& list) {
  json names = json::array();
  for (const auto& o : list) names.push_back(o.is_object() && o.contains("name") ? o["name"] : json(nullptr));
  return names;
}

uint64_t write_package_zip(const std::string& package, const fs::path& folder, const fs::path& zip_path,
                           const std::vector<std::string>& entries) {
  std::vector<ZipSource> sources;
  sources.reserve(entries.size());
  // The package name leads every entry, so unpacking the zip yields one folder instead of loose
  // files.
  for (const auto& rel : entries) sources.push_back({package + "/" + rel, folder / rel});
  try {
    return write_new_zip(zip_path, sources);
  } catch (const ZipWriteError& e) {
    using Step = ZipWriteError::Step;
    // The step picks the message prefix. A failure to open a source file passes its text on
    // unchanged, and kFinish leaves the switch for the throw below it.
    switch (e.step()) {
      case Step::kCreate:
        throw Error(std::string("创建 zip 失败: ") + e.what());
      case Step::kAddEntry:
        throw Error(std::string("zip 写入失败: ") + e.what());
      case Step::kOpenFile:
        throw Error(e.what());
      case Step::kCopy:
        throw Error(std::string("zip 拷贝失败: ") + e.what());
      case Step::kFinish:
        break;
    }
    throw Error(std::string("zip 收尾失败: ") + e.what());
  }
}

// Fills the freshly made package folder and writes the zip beside it.
json build_package(const fs::path& folder, const std::string& package, const fs::path& target, Db& db,
                   const std::function<std::string()>& timestamp, int64_t started_ms) {
  // copy_logs writes into this folder, so it has to exist first.
  if (const int err = platform::create_new_folder(folder / "diagnostics"); err != 0) {
    throw Error("无法创建诊断包目录: " + os_error_text(err));
  }

  const json info = version_info(db, timestamp(), started_ms);
  write_package_file(folder / "version.json", serialised_or_throw([&] { return dump_pretty(info); }),
                     "写 version.json 失败: ");
  const CopiedLogs logs = copy_logs(folder / "diagnostics");
  const std::string first = timestamp();
  write_package_file(folder / "README.txt", readme_text(first, timestamp()), "写 README 失败: ");

  std::vector<std::string> rels;
  // Taken after the readme and before the manifest is written: the manifest cannot hold its own
  // hash, so it must not be in this list. Sizes and hashes describe the copies in the package, not
  // the live logs, which may go on growing.
  collect_files(folder, folder, rels);
  json files = json::array();
  uint64_t total_bytes = 0;
  for (const auto& rel : rels) {
    const fs::path p = folder / rel;
    const uint64_t size = file_length(p);
    json f;
    f["path"] = rel;
    // A copy that cannot be hashed is listed with an empty hash instead of stopping the export.
    f["sha256"] = sha256_file(p).value_or("");
    f["size"] = size;
    files.push_back(std::move(f));
    total_bytes += size;
  }

  json manifest;
  manifest["app"] = "Corvel";
  manifest["diagnostics_included"] = names_of(logs.copied);
  manifest["files"] = std::move(files);
  manifest["generated_at_ms"] = started_ms;
  manifest["note"] = "manifest 自身不在 files 列表内；SHA-256 用于完整性校验";
  manifest["package"] = package;
  manifest["skipped"] = logs.skipped;
  manifest["version"] = CORVEL_VERSION;
  const fs::path manifest_path = folder / "manifest.json";
  write_package_file(manifest_path, serialised_or_throw([&] { return dump_pretty(manifest); }),
                     "写 manifest.json 失败: ");

  std::vector<std::string> entries = rels;
  // The manifest is in the zip but not in its own list. With version.json, README.txt and three
  // logs, "files" holds 5 entries and files_count is 6; total_bytes leaves the manifest out as
  // well.
  entries.push_back("manifest.json");
  std::sort(entries.begin(), entries.end());
  const fs::path zip_path = target / (package + ".zip");
  const uint64_t zip_bytes = write_package_zip(package, folder, zip_path, entries);

  json line;
  line["files"] = entries.size();
  line["folder"] = display_text(folder);
  line["ts"] = started_ms;
  line["zip"] = display_text(zip_path);
  // Written only after the zip is complete, so the log names finished exports. It goes to the live
  // diagnostics folder, not the package, so this export's line first appears in the next package.
  append_line(diagnostics_dir() / "diagnostics-export.jsonl", dump_compact(line));

  json result;
  result["diagnostics_files"] = logs.copied;
  result["diagnostics_skipped"] = logs.skipped;
  result["files_count"] = entries.size();
  result["folder"] = display_text(folder);
  result["manifest"] = display_text(manifest_path);
  result["ok"] = true;
  result["package"] = package;
  result["total_bytes"] = total_bytes;
  result["version"] = CORVEL_VERSION;
  result["zip"] = display_text(zip_path);
  result["zip_bytes"] = zip_bytes;
  return result;
}

}  // namespace

// Supplies the clock's text; the other overload lets the caller choose the stamp in the package
// name, version.json and the readme.
json export_diagnostics_package(const std::string& target_text, Db& db) {
  return export_diagnostics_package(target_text, db, diagnostics_timestamp);
}

json export_diagnostics_package(const std::string& target_text, Db& db, const std::function<std::string()>& timestamp) {
  const std::string trimmed(trim_unicode_space(target_text));
  // Text made only of spaces is empty after trimming and is refused here, before any folder is
  // created.
  if (trimmed.empty()) throw Error("导出目录为空：请指定一个文件夹");
  const fs::path target(trimmed);
  std::error_code ec;
  fs::create_directories(target, ec);
  if (ec) {
    // mkdir's own answer for a file standing there, not the library's later "Not a directory".
    const int err = platform::entry_exists(target) && !fs::is_directory(target) ? EEXIST : ec.value();
    throw Error("无法创建目标文件夹: " + os_error_text(err));
  }
  if (!fs::is_directory(target, ec)) throw Error("导出目标不是文件夹");

  // Taken once and used in version.json, the manifest and the export log, so all three carry the
  // same moment.
  const int64_t started_ms = now_ms();
  const std::string package = "Corvel-诊断包-" + timestamp();
  const fs::path folder = target / package;
  // Created exclusively: two exports in one second never share a folder.
  if (const int err = platform::create_new_folder(folder); err != 0) {
    if (err == EEXIST) throw Error("目标目录已存在同名诊断包: " + display_text(folder));
    throw Error("无法创建诊断包目录: " + os_error_text(err));
  }
  // Starts only after the folder has been created by this call. An older package of the same name
  // was refused above, outside the try, so the cleanup below cannot remove it.
  try {
    return build_package(folder, package, target, db, timestamp, started_ms);
  } catch (...) {
    // A failed export leaves nothing of its own in the target (the zip writer removes its own file).
    (void)platform::remove_entry(folder);
    throw;
  }
}

// ================================================================ performance report

std::vector<json> read_jsonl(const fs::path& file) {
  std::vector<json> out;
  const auto content = read_whole_file(file);
  // One invalid byte rejects the whole file, not just its line. An absent file and a rejected one
  // both answer an empty list.
  if (!content || !is_valid_utf8(*content)) return out;
  const std::string& text = *content;
  size_t pos = 0;
  // The end position is included so that a last line without a newline is read. For "a\nb" the
  // lines start at 0 and 2, the second ends at the size 3, and pos becomes 4 and ends the loop. A
  // final newline only adds an empty line, which is skipped.
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string_view line = trim_unicode_space(std::string_view(text).substr(pos, nl - pos));
    pos = nl + 1;
    if (line.empty()) continue;
    // The last argument turns parse exceptions off, so a half-written line is dropped alone and
    // the lines around it are kept.
    json value = json::parse(line.begin(), line.end(), nullptr, false);
    if (!value.is_discarded()) out.push_back(std::move(value));
  }
  return out;
}

namespace {

// These limits take entries from the end of a list read in file order; as the logs are appended
// to, those are the newest.
constexpr size_t kRecentStartups = 10;
constexpr size_t kRecentScans = 10;
constexpr size_t kSearchSamples = 200;

// A line that is not an object, or whose "kind" is absent or not text, matches no kind.
bool is_kind(const json& line, const char* kind) {
  if (!line.is_object()) return false;
  auto it = line.find("kind");
  return it != line.end() && it->is_string() && it->get_ref<const std::string&>() == kind;
}

// The sorted sample at the percentile's index, clamped to the last one; n > 0.
double percentile(const std::vector<double>& sorted, double fraction) {
  const size_t n = sorted.size();
  // Nearest rank, counted from 1: of 10 samples, 0.95 gives 9.5, rounded up to rank 10 and index
  // 9, while 0.5 gives rank 5 and index 4. The answer is a measured sample, never a value between
  // two.
  const auto rank = static_cast<size_t>(std::ceil(fraction * static_cast<double>(n)));
  return sorted[std::min(std::max<size_t>(rank, 1) - 1, n - 1)];
}

json startup_figures() {
  std::vector<double> samples;
  for (const auto& line : read_jsonl(diagnostics_dir() / "startup.jsonl")) {
    if (!line.is_object()) continue;
    auto it = line.find("startup_ms");
    if (it != line.end() && it->is_number()) samples.push_back(it->get<double>());
  }
  // The min keeps the unsigned subtraction from wrapping: 4 samples start at 0, 25 start at 15.
  const size_t first = samples.size() - std::min(samples.size(), kRecentStartups);
  const std::vector<double> recent(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end());
  // Sorted in a copy, because recent_ms is reported in the order of the log.
  std::vector<double> sorted = recent;
  std::stable_sort(sorted.begin(), sorted.end());
  json s;
  s["recent_ms"] = json::array();
  for (double v : recent) s["recent_ms"].push_back(v);
  // Upper middle for an even count.
  s["median_ms"] = sorted.empty() ? json(nullptr) : finite_or_null(hundredths(sorted[sorted.size() / 2]));
  // Counts every startup in the log, not just the recent ones behind the median.
  s["samples"] = samples.size();
  return s;
}

json scan_entries(const std::vector<json>& perf) {
  // Points into `perf`, so only the chosen scans are copied; `perf` must not change while these
  // are in use.
  std::vector<const json*> scans;
  for (const auto& line : perf) {
    if (is_kind(line, "scan")) scans.push_back(&line);
  }
  const size_t first = scans.size() - std::min(scans.size(), kRecentScans);
  json out = json::array();
  for (size_t i = first; i < scans.size(); ++i) out.push_back(*scans[i]);
  return out;
}

json search_figures(const std::vector<json>& perf) {
  std::vector<double> samples;
  for (const auto& line : perf) {
    if (!is_kind(line, "search")) continue;
    auto it = line.find("elapsed_ms");
    if (it != line.end() && it->is_number()) samples.push_back(it->get<double>());
  }
  // Cut before sorting, while position still tells age; afterwards this would drop the fastest
  // searches, not the oldest. "samples" is counted after the cut, so it is at most 200.
  if (samples.size() > kSearchSamples) samples.erase(samples.begin(), samples.end() - kSearchSamples);
  std::stable_sort(samples.begin(), samples.end());
  json s;
  s["samples"] = samples.size();
  if (samples.empty()) {
    // The keys stay present with null, so the section has the same shape with or without samples.
    s["avg_ms"] = s["p50_ms"] = s["p95_ms"] = s["max_ms"] = nullptr;
    return s;
  }
  // Adding to -0.0 leaves every value as it is, even -0.0, which a start of 0.0 would turn into
  // 0.0.
  double sum = -0.0;
  for (double v : samples) sum += v;
  s["avg_ms"] = finite_or_null(hundredths(sum / static_cast<double>(samples.size())));
  s["p50_ms"] = finite_or_null(hundredths(percentile(samples, 0.5)));
  s["p95_ms"] = finite_or_null(hundredths(percentile(samples, 0.95)));
  s["max_ms"] = finite_or_null(hundredths(samples.back()));
  return s;
}

json bench_figures() {
  const auto text = read_whole_file(diagnostics_dir() / "bench.json");
  // Without a readable, parseable bench.json the whole section is null. Once it parses, absent
  // members are null one by one, but the two worst figures fall back to 0, as max_case_figure
  // starts there.
  if (!text) return nullptr;
  const json b = json::parse(*text, nullptr, false);
  if (b.is_discarded()) return nullptr;
  json o;
  for (const char* key : {"asset_count", "scan_ms", "rescan_ms", "rescan2_ms", "dataset"})
    o[key] = member_or_null(b, key);
  o["dup_ms"] = member_or_null(member_or_null(b, "duplicates"), "elapsed_ms");
  o["cleanup_preview_ms"] = member_or_null(member_or_null(b, "cleanup_preview"), "elapsed_ms");
  const json queries = member_or_null(b, "queries");
  o["worst_p95_ms"] = finite_or_null(hundredths(max_case_figure(queries, "p95_ms")));
  o["worst_avg_ms"] = finite_or_null(hundredths(max_case_figure(queries, "avg_ms")));
  return o;
}

json catalogue_figures(Db& db) {
  // The size is that of the file at this path, while the counts come from `db`; they belong
  // together only when `db` is open on that file.
  const fs::path db_path = catalog_db_path();
  json d;
  // The write-ahead log holds committed pages not yet folded into the main file.
  d["db_size_bytes"] = file_length(db_path) + file_length(fs::path(db_path.native() + "-wal"));
  d["libraries"] = count_query(db, "SELECT COUNT(*) FROM library");
  d["assets"] = count_query(db, "SELECT COUNT(*) FROM asset WHERE missing = 0");
  d["missing"] = count_query(db, "SELECT COUNT(*) FROM asset WHERE missing = 1");
  d["tags"] = count_query(db, "SELECT COUNT(*) FROM tag");
  d["smart_folders"] = count_query(db, "SELECT COUNT(*) FROM smart_folder");
  d["db_path"] = display_text(db_path);
  return d;
}

json safe_trash_figures() {
  json listing;
  try {
    listing = collect_cleanup_batches();
  } catch (const std::exception&) {
    // A failed listing is reported as no batches and 0 bytes.
    listing = json{{"batches", json::array()}};
  }
  const json batches = member_or_null(listing, "batches");
  json t;
  t["batches"] = batches.is_array() ? batches.size() : 0;
  int64_t total = 0;
  if (batches.is_array()) {
    for (const auto& b : batches) {
      const json v = member_or_null(b, "total_bytes");
      int64_t bytes = 0;
      // Tested first because an unsigned number also passes is_number_integer. One too large for
      // int64_t counts as 0 instead of turning negative.
      if (v.is_number_unsigned()) {
        bytes = v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? v.get<int64_t>() : 0;
      } else if (v.is_number_integer()) {
        bytes = v.get<int64_t>();
      }
      // On overflow the total stops at the limit. Two numbers overflow only when they have the
      // same sign, so the sign of `bytes` tells which limit was crossed.
      if (__builtin_add_overflow(total, bytes, &total))
        total = bytes > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
  }
  t["total_bytes"] = total;
  return t;
}

}  // namespace

json build_perf_report(Db& db) {
  json r;
  r["startup"] = startup_figures();
  // Read once for both the scan and the search figures, so they describe the same state of the
  // log.
  const std::vector<json> perf = read_jsonl(diagnostics_dir() / "perf.jsonl");
  r["scans"] = scan_entries(perf);
  r["search"] = search_figures(perf);
  r["bench"] = bench_figures();
  r["db"] = catalogue_figures(db);
  r["safe_trash"] = safe_trash_figures();
  r["diagnostics_dir"] = display_text(diagnostics_dir());
  r["app_version"] = CORVEL_VERSION;
  r["generated_at"] = now_ms();
  return r;
}

}  // namespace corvel
