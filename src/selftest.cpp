#include "selftest.hpp"

#include <filesystem>

#include "commands.hpp"
#include "crash.hpp"
#include "error.hpp"

namespace corvel {

void crash_probe() {
  install_crash_hook();
  fatal_failure("CORVEL 崩溃探针：故意触发的 panic（验证崩溃日志本地落盘）");
}

std::string cli_add_library(const std::string& folder) {
  std::error_code ec;
  if (folder.empty() || !std::filesystem::is_directory(folder, ec)) throw Error("文件夹不存在：" + folder);
  throw Error("not available in this build");
}

}  // namespace corvel
