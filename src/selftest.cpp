#include "selftest.hpp"

#include <filesystem>

#include "crash.hpp"
#include "error.hpp"
#include "registry.hpp"
#include "scan.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"

namespace corvel {

void crash_probe() {
  install_crash_hook();
  fatal_failure("CORVEL 崩溃探针：故意触发的 panic（验证崩溃日志本地落盘）");
}

std::string cli_add_library(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) throw Error("文件夹不存在：" + folder);
  std::unique_ptr<Db> db;
  try {
    db = open_db();
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
  const LibraryRecord library = add_library_folder(*db, folder);
  const ScanSummary summary = scan_library_folder(*db, library.id, [](uint64_t) {});
  json report;
  report["data_dir"] = display_text(data_dir());
  report["library"] = json::parse(to_json_text(library));
  report["ok"] = true;
  report["scan"] = json::parse(scan_summary_json(summary));  // keys in byte order here
  return dump_pretty(report);
}

}  // namespace corvel
