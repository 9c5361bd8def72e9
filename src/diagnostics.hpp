#pragma once
// Diagnostics: what the page reports about itself (boot report, UI trace, UI self-test result),
// the diagnostics package a user hands on, and the performance report read from the logs.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "db.hpp"
#include "util/json.hpp"

namespace corvel {

// Whole milliseconds since the entry recorded the process start.
uint64_t startup_ms();

// Appends one {startup_ms, ts, version} line to diagnostics/startup.jsonl; answers {startup_ms}.
json boot_report();

// Appends the message as one line (escaped, capped) to ui-trace.log in the data folder; never fails.
void ui_trace(const std::string& msg);

// Prints "UI_SELFTEST_RESULT " + compact result on standard output (flushed), logs the same text
// to diagnostics/ui-selftest.jsonl and asks the application to end with status 0.
void ui_selftest_report(const json& result);

// ---- helpers of the reports

// Milliseconds as reports write them: x × 100 rounded half away from zero, then divided by 100.
double hundredths(double ms);

// A finite number as JSON, anything else (NaN, infinities) as null.
json finite_or_null(double x);
// The member of an object, or null when it is none or has no such key.
json member_or_null(const json& object, const char* key);
// The largest numeric `key` among the objects of a list of benchmark cases, starting from 0;
// other values and NaN are skipped.
double max_case_figure(const json& cases, const char* key);

// Column 0 of the first row of a statement without parameters, read as an integer; 0 on any
// failure (a statement that does not prepare, has parameters, finds no row or no integer).
int64_t count_query(Db& db, const std::string& sql);

// The outcome of turning a value into JSON text: the text, or the serialiser's message.
struct JsonText {
  bool ok = false;
  std::string text;
};
// Runs `serialise`; never throws.
JsonText json_error_text(const std::function<std::string()>& serialise) noexcept;

// ---- diagnostics package

inline constexpr uint64_t kPackagedLogLimit = 52'428'800;

// The local time as "YYYYMMDD-HHMMSS", or now_ms in decimal when the clock cannot be read so.
std::string diagnostics_timestamp();

// Builds "Corvel-诊断包-{timestamp}" (folder and zip) in `target`: version file, read-me, the
// regular log files of the diagnostics folder up to 50 MiB, manifest with digests. Answers the
// result object; throws corvel::Error with the failing step's text. Reads the catalogue only.
json export_diagnostics_package(const std::string& target, Db& db);
// The same with the source of package timestamps given.
json export_diagnostics_package(const std::string& target, Db& db, const std::function<std::string()>& timestamp);

// ---- performance report

// Every line of a JSON-lines file that parses; empty for a missing, unreadable or non-UTF-8 file.
std::vector<json> read_jsonl(const std::filesystem::path& file);

// Start-up, scan and search figures from the logs, the last benchmark, catalogue counts and
// sizes, and safe-trash totals. Never fails.
json build_perf_report(Db& db);

}  // namespace corvel
