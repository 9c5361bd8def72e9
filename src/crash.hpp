#pragma once
// The crash handler: a local crash log, an index line and one standard-error line per fatal failure.
#include <source_location>
#include <string>

namespace corvel {

// Makes the crash log the process-wide handler of uncaught exceptions and fatal signals.
void install_crash_hook();

// Gives the calling thread a spare stack for the fatal-signal handler, so a stack overflow there is still logged.
// The installing thread has one; every long-lived thread calls this first.
void install_thread_signal_stack();

// Writes the crash log for one failure; `location` is "file:line:column" or empty. Answers the log's path.
std::string crash_log_hook(const std::string& message, const std::string& location);

// Ends the process as a fatal failure raised here, logged with its file:line:column.
[[noreturn]] void fatal_failure(const std::string& message,
                                std::source_location where = std::source_location::current());

}  // namespace corvel
