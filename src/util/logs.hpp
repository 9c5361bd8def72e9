#pragma once
// Best-effort traces: log lines never fail the caller.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace corvel {

// Appends text + "\n" with one write on an O_APPEND descriptor, creating the folders.
void append_line(const std::filesystem::path& file, std::string_view text);

// What the page sends is kept to this many bytes per message or field.
inline constexpr size_t kMaxLogText = 8192;

// `text` cut to at most kMaxLogText bytes before a whole UTF-8 character, followed by a mark
// that gives the length it had; shorter text is returned as it is.
std::string capped_log_text(std::string_view text);

// `text` as one line: control characters (C0, DEL, C1) written as escapes, then capped, so no
// message can end a line early or pass for a line of its own.
std::string one_log_line(std::string_view text);

// One {message, stack, ts} line in diagnostics/client-errors.log, each field capped.
void append_client_error(const std::string& message, const std::string& stack);

}  // namespace corvel
