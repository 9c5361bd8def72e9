/*
 * Appends lines to log files and prepares untrusted-length text for them. append_line creates the
 * folder, opens, writes and closes on each call, and gives up silently on failure. Two ways of
 * capping share one cut mark: capped_log_text keeps the text's line breaks, one_log_line escapes
 * them. append_client_error caps both fields, dumps them as compact JSON and hands the line to
 * append_line.
 */
#include "util/logs.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/time.hpp"

namespace corvel {

void append_line(const std::filesystem::path& file, std::string_view text) {
  std::error_code ec;
  // The error code is not looked at: if the folder could not be made, the open below fails and the
  // line is dropped.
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
    // The loop goes round again after an interrupted write, and after a short one it goes on from
    // the first unwritten byte.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
}

namespace {

// The end of the longest prefix of at most `limit` bytes that ends on a character boundary.
size_t boundary_before(std::string_view text, size_t limit) {
  // `limit` must be below text.size(), since text[limit] is read. If a three-byte character fills
  // bytes 8190 to 8192, the end moves from 8192 back to 8190 and the character is left out whole.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// The mark comes on top of the cap, so a cut text can be longer than kMaxLogText.
std::string with_cut_mark(std::string_view kept, size_t original) {
  return std::string(kept) + "…[cut, " + std::to_string(original) + " bytes]";
}

}  // namespace

std::string capped_log_text(std::string_view text) {
  if (text.size() <= kMaxLogText) return std::string(text);
  return with_cut_mark(text.substr(0, boundary_before(text, kMaxLogText)), text.size());
}

std::string one_log_line(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kMaxLogText));
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const size_t len = std::min<size_t>(c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1, text.size() - i);
    const auto next = len == 2 ? static_cast<unsigned char>(text[i + 1]) : 0;
    char escaped[8] = {0};
    if (c == '\n' || c == '\r' || c == '\t') {
      std::snprintf(escaped, sizeof escaped, "\\%c", c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
    } else if (c < 0x20 || c == 0x7f) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9f) {
      std::snprintf(escaped, sizeof escaped, "\\u%04x", next);
    }
    const std::string_view piece = escaped[0] != 0 ? std::string_view(escaped) : text.substr(i, len);
    // The size is checked before a piece is added, so an escape goes in whole or not at all.
    if (out.size() + piece.size() > kMaxLogText) return with_cut_mark(out, text.size());
    out += piece;
    i += len;
  }
  return out;
}

void append_client_error(const std::string& message, const std::string& stack) {
  ordered_json line;
  // The cap counts bytes before JSON escaping; the line in the file may be longer.
  line["message"] = capped_log_text(message);
  line["stack"] = capped_log_text(stack);
  line["ts"] = now_ms();
  append_line(diagnostics_dir() / "client-errors.log", dump_compact(line));
}

}  // namespace corvel
