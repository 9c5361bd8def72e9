#pragma once
// Diagnostics: what the page reports about itself (boot report, UI trace, UI self-test result).
#include <cstdint>
#include <string>

#include "db.hpp"
#include "util/json.hpp"

namespace corvel {

// Whole milliseconds since the entry recorded the process start.
uint64_t startup_ms();

// Appends one {startup_ms, ts, version} line to diagnostics/startup.jsonl; answers {startup_ms}.
json boot_report();

// Appends the message and a line feed to ui-trace.log in the data folder; never fails.
void ui_trace(const std::string& msg);

// Prints "UI_SELFTEST_RESULT " + compact result on standard output (flushed), logs the same text
// to diagnostics/ui-selftest.jsonl and asks the application to end with status 0.
void ui_selftest_report(const json& result);

}  // namespace corvel
