#include "entry.hpp"

#include <algorithm>
#include <cstdio>
#include <iostream>

#include "db.hpp"
#include "diagnostics.hpp"
#include "platform/os.hpp"
#include "registry.hpp"
#include "search_bench.hpp"
#include "selftest.hpp"
#include "util/json.hpp"

namespace corvel {

namespace {

constexpr const char* kNotAvailable = "not available in this build";

struct FlagRow {
  const char* flag;
  EntryJob job;
  bool takes_value;
};

constexpr FlagRow kFlags[] = {
    {"--crash-probe", EntryJob::crash_probe, false},
    {"--portable-info", EntryJob::portable_info, false},
    {"--export-diagnostics", EntryJob::export_diagnostics, true},
    {"--search-bench", EntryJob::search_bench, true},
    {"--add-library", EntryJob::add_library, true},
    {"--selftest", EntryJob::selftest, true},
    {"--version", EntryJob::version, false},
};

constexpr FlagRow kUpdateFlags[] = {
    {"--update-check", EntryJob::update_check, false},
    {"--update-download", EntryJob::update_download, false},
    {"--update-install", EntryJob::update_install, true},
};

std::string arg_after(const std::vector<std::string>& args, size_t index) {
  return index + 1 < args.size() ? args[index + 1] : std::string();
}

std::optional<EntryPlan> find_flag(const std::vector<std::string>& args, const FlagRow& row) {
  auto it = std::find(args.begin(), args.end(), row.flag);
  if (it == args.end()) return std::nullopt;
  const auto index = static_cast<size_t>(it - args.begin());
  EntryPlan plan;
  plan.job = row.job;
  if (row.takes_value) plan.value = arg_after(args, index);
  if (row.job == EntryJob::update_install) {
    plan.install = install_request(arg_after(args, index), index + 2 < args.size() ? args[index + 2] : "");
  }
  return plan;
}

int fail(const char* prefix, const std::string& message, int status) {
  std::fprintf(stderr, "%s%s\n", prefix, message.c_str());
  return status;
}

void print_line(const std::string& text) {
  std::cout << text << "\n";
  std::cout.flush();
}

}  // namespace

InstallRequest install_request(const std::string& path, const std::string& digest) {
  InstallRequest r;
  r.path = path;
  r.sha256 = digest;
  std::transform(r.sha256.begin(), r.sha256.end(), r.sha256.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  r.format = path.size() >= 4 && path.compare(path.size() - 4, 4, ".exe") == 0 ? "exe" : "zip";
  return r;
}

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
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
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
      return fail("UPDATE ERROR: ", kNotAvailable, 1);
    case EntryJob::update_download:
      return fail("UPDATE DOWNLOAD ERROR: ", kNotAvailable, 1);
    case EntryJob::update_install:
      // A package is never started without the digest that proves it is the one downloaded.
      if (!plan.install || plan.install->path.empty()) return fail("UPDATE INSTALL ERROR: ", "缺少更新包路径", 3);
      if (plan.install->sha256.empty())
        return fail("UPDATE INSTALL ERROR: ", "缺少更新包的 SHA-256 校验值，拒绝安装", 3);
      return fail("UPDATE INSTALL ERROR: ", kNotAvailable, 1);
    case EntryJob::window:
      break;
  }
  return 0;
}

}  // namespace corvel
