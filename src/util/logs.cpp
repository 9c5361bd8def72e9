#include "util/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace corvel {

void append_line(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // One write call so concurrent appenders never interleave within a line.
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

void append_client_error(const std::string& message, const std::string& stack) {
  ordered_json line;
  line["message"] = message;
  line["stack"] = stack;
  line["ts"] = now_ms();
  append_line(diagnostics_dir() / "client-errors.log", dump_compact(line));
}

}  // namespace corvel
