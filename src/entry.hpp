#pragma once
// The command line: which job a run performs, and running it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

enum class EntryJob {
  crash_probe,
  portable_info,
  export_diagnostics,
  search_bench,
  add_library,
  selftest,
  version,
  update_check,
  update_download,
  update_install,
  window,
};

// The update-install record built from the command line.
struct InstallRequest {
  std::string path;
  std::string sha256;
  uint64_t size = 0;
  std::string version;
  std::string format;
};

struct EntryPlan {
  EntryJob job = EntryJob::window;
  std::string value;                      // the argument after the flag, or empty
  std::optional<InstallRequest> install;  // for update_install
};

// The first flag of the fixed order present anywhere wins; whole-argument matches only.
EntryPlan plan_entry(const std::vector<std::string>& args, bool relaunched);

// The record of `--update-install PATH DIGEST`.
InstallRequest install_request(const std::string& path, const std::string& digest);

// CORVEL_UPDATE_CANCEL_MS: ASCII digits with one optional leading "+", fitting 64 bits.
std::optional<uint64_t> parse_cancel_ms(std::string_view text);

// Runs a job, printing its output, and answers the process status.
int run_job(const EntryPlan& plan);

}  // namespace corvel
