#pragma once
// Developer modes of the command line.
#include <string>

#include "db.hpp"

namespace corvel {

// Installs the crash handler and fails on purpose, to show a crash log reaches the disk.
[[noreturn]] void crash_probe();

// Registers a folder as a library, scans it and answers the report as pretty JSON; throws corvel::Error.
std::string cli_add_library(const std::string& folder);

}  // namespace corvel
