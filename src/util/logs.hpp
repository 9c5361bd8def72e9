#pragma once
// Best-effort traces: log lines never fail the caller.
#include <filesystem>
#include <string_view>

namespace corvel {

// Appends text + "\n" with one write on an O_APPEND descriptor, creating the folders.
void append_line(const std::filesystem::path& file, std::string_view text);

// One {message, stack, ts} line in diagnostics/client-errors.log.
void append_client_error(const std::string& message, const std::string& stack);

}  // namespace corvel
