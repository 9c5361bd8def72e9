#pragma once
// Runs an external program directly (never through a shell) with a time limit.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvel::platform {

struct CommandOutput {
  bool started = false;    // false when the program was not found or could not be started
  bool timed_out = false;  // killed at the time limit
  int exit_status = -1;    // exit code, or -1 when it did not exit normally
  std::string out;         // standard output, at most `max_output` bytes
};

// The program's absolute path: `name` itself when it holds a "/", else the first executable
// regular file of that name in an absolute folder of PATH (relative PATH entries are skipped).
std::optional<std::filesystem::path> find_program(const std::string& name);

// Starts `program` (looked up with find_program) with `args`, standard input and error on
// /dev/null, and captures standard output. At `limit` the program is killed and whatever it
// printed is kept.
CommandOutput run_command(const std::string& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds limit, size_t max_output = 1 << 20);

}  // namespace corvel::platform
