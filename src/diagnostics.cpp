#include "diagnostics.hpp"

#include <chrono>
#include <cstdio>

#include "events.hpp"
#include "util/logs.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/time.hpp"

namespace corvel {

uint64_t startup_ms() {
  const auto elapsed = std::chrono::steady_clock::now() - process_start();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

json boot_report() {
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

void ui_trace(const std::string& msg) { append_line(data_dir() / "ui-trace.log", msg); }

void ui_selftest_report(const json& result) {
  const std::string text = dump_compact(result);
  const std::string line = "UI_SELFTEST_RESULT " + text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  append_line(diagnostics_dir() / "ui-selftest.jsonl", text);
  request_exit(0);
}

}  // namespace corvel
