/*
 * Turns the command line into a plan and carries that plan out, answering the process exit status.
 * Planning does not run the job: plan_entry picks one job from the flag tables, and run_job then
 * dispatches on it. Results go to standard output and failures to standard error with a prefix per
 * kind, so a calling script can tell them apart.
 */
#include "entry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

#include "db.hpp"
#include "diagnostics.hpp"
#include "platform/os.hpp"
#include "registry.hpp"
#include "search_bench.hpp"
#include "selftest.hpp"
#include "updater.hpp"
#include "util/json.hpp"
#include "util/text.hpp"

namespace corvel {

namespace {

struct FlagRow {
  const char* flag;
  EntryJob job;
  bool takes_value;
};

// Row order is priority, whatever the order on the command line: "--version --crash-probe" plans
// the crash probe.
constexpr FlagRow kFlags[] = {
    {"--crash-probe", EntryJob::crash_probe, false},
    {"--portable-info", EntryJob::portable_info, false},
    {"--export-diagnostics", EntryJob::export_diagnostics, true},
    {"--search-bench", EntryJob::search_bench, true},
    {"--add-library", EntryJob::add_library, true},
    {"--selftest", EntryJob::selftest, true},
    {"--version", EntryJob::version, false},
};

// Kept apart from the table above because a relaunched process skips these rows.
constexpr FlagRow kUpdateFlags[] = {
    {"--update-check", EntryJob::update_check, false},
    {"--update-download", EntryJob::update_download, false},
    {"--update-install", EntryJob::update_install, true},
};

// A flag in last place yields an empty string, so the job itself has to deal with an absent value.
std::string arg_after(const std::vector<std::string>& args, size_t index) {
  return index + 1 < args.size() ? args[index + 1] : std::string();
}

// Matches a whole argument, so "--selftest=x" is not found. The value is the next argument as it
// stands, even when it looks like a flag: "--add-library --version" plans add_library with the
// value "--version".
std::optional<EntryPlan> find_flag(const std::vector<std::string>& args, const FlagRow& row) {
  auto it = std::find(args.begin(), args.end(), row.flag);
  if (it == args.end()) return std::nullopt;
  const auto index = static_cast<size_t>(it - args.begin());
  EntryPlan plan;
  plan.job = row.job;
  if (row.takes_value) plan.value = arg_after(args, index);
  // Installing takes two arguments, path and then digest; a digest left out becomes an empty
  // string.
  if (row.job == EntryJob::update_install) {
    plan.install = install_request(arg_after(args, index), index + 2 < args.size() ? args[index + 2] : "");
  }
  return plan;
}

// Hands the status back so that a caller can report and return in one statement.
int fail(const char* prefix, const std::string& message, int status) {
  std::fprintf(stderr, "%s%s\n", prefix, message.c_str());
  return status;
}

void print_line(const std::string& text) {
  std::cout << text << "\n";
  std::cout.flush();
}

// Status 1 means that there is no package to fetch, 2 that the download did not produce a pending
// update, 0 that its JSON was printed.
int run_update_download() {
  if (const auto v = platform::env("CORVEL_UPDATE_CANCEL_MS")) {
    if (const auto ms = parse_cancel_ms(*v)) {
      // The delay is captured by value because the detached thread outlives this block. It starts
      // before the update check, so the time spent checking counts towards the delay.
      std::thread([ms = *ms] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        DOWNLOAD_CANCEL = true;
      }).detach();
    }
  }
  const CheckResult result = check_for_update(true);
  const auto member = result.find("asset");
  // A result without the member and one whose member yields no asset end in the same message.
  const auto asset = member == result.end() ? std::nullopt : asset_from_json(*member);
  if (!asset) return fail("UPDATE ERROR: ", "当前系统暂无可用更新包", 1);
  // A value that is not a string, such as null, leaves the version empty instead of throwing.
  const std::string version = result["latest"].is_string() ? result["latest"].get<std::string>() : "";
  uint64_t last_reported = 0;
  const DownloadOutcome outcome = download_update_cli(*asset, version, last_reported);
  if (!outcome.pending) return fail("UPDATE DOWNLOAD ERROR: ", outcome.error, 2);
  print_line(pending_update_json(*outcome.pending));
  return 0;
}

}  // namespace

InstallRequest install_request(const std::string& path, const std::string& digest) {
  InstallRequest r;
  r.path = path;
  r.sha256 = digest;
  // The parameter is unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold.
  std::transform(r.sha256.begin(), r.sha256.end(), r.sha256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The length test guards the subtraction: with a shorter path it would wrap round and compare
  // would throw. "setup.exe" gives exe; "a.zip" and an empty path give zip.
  r.format = path.size() >= 4 && path.compare(path.size() - 4, 4, ".exe") == 0 ? "exe" : "zip";
  return r;
}

// Ordinary flags are tried before update flags, so they win when both are present. Without a match
// the answer is a default plan.
EntryPlan plan_entry(const std::vector<std::string>& args, bool relaunched) {
  for (const auto& row : kFlags) {
    if (auto plan = find_flag(args, row)) return *plan;
  }
  if (!relaunched) {
    for (const auto& row : kUpdateFlags) {
      if (auto plan = find_flag(args, row)) return *plan;
    }
  }
  return EntryPlan{};
}

std::optional<uint64_t> parse_cancel_ms(std::string_view text) {
  return parse_plus_decimal(text);
}

int run_job(const EntryPlan& plan) {
  switch (plan.job) {
    case EntryJob::crash_probe:
      crash_probe();
    case EntryJob::portable_info:
      print_line(dump_pretty(portable_info_json()));
      return 0;
    case EntryJob::export_diagnostics: {
      std::unique_ptr<Db> db;
      try {
        db = open_db();
      } catch (const std::exception& e) {
        return fail("DB ERROR: ", e.what(), 1);
      }
      // A second try block keeps a failed export apart from a database that did not open; both end
      // with status 1.
      try {
        print_line(dump_pretty(export_diagnostics_package(plan.value, *db)));
        return 0;
      } catch (const std::exception& e) {
        return fail("EXPORT ERROR: ", e.what(), 1);
      }
    }
    case EntryJob::search_bench:
      try {
        print_line(run_search_bench(plan.value));
        return 0;
      } catch (const std::exception& e) {
        return fail("SEARCH BENCH ERROR: ", e.what(), 1);
      }
    case EntryJob::add_library: {
      try {
        print_line(cli_add_library(plan.value));
        return 0;
      } catch (const std::exception& e) {
        return fail("ADD LIBRARY ERROR: ", e.what(), 1);
      }
    }
    case EntryJob::selftest:
      try {
        print_line(run_selftest(plan.value));
        return 0;
      } catch (const std::exception& e) {
        return fail("SELFTEST ERROR: ", e.what(), 1);
      }
    case EntryJob::version:
      print_line(std::string("Corvel " CORVEL_VERSION " (") + platform::kPlatformOs + "-" + platform::kPlatformArch +
                 ")");
      return 0;
    case EntryJob::update_check:
      print_line(dump_pretty(check_for_update(true)));
      return 0;
    case EntryJob::update_download:
      return run_update_download();
    case EntryJob::update_install: {
      // Requires a plan whose install member is set, as find_flag does for this job; dereferencing
      // an empty one is undefined.
      const InstallRequest& r = *plan.install;
      const std::string message = install_pending_update({r.path, r.sha256, r.size, r.version, r.format});
      // Whatever text the call returns is reported as an error with status 3; this case has no
      // path to status 0.
      return fail("UPDATE INSTALL ERROR: ", message, 3);
    }
    // Nothing is run for this job here, and the answer is 0.
    case EntryJob::window:
      break;
  }
  return 0;
}

}  // namespace corvel
