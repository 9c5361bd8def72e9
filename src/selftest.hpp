#pragma once
// Developer modes of the command line: the end-to-end self-test of the back end on sample
// folders, adding a library without the window, and the crash probe.
#include <string>

#include "db.hpp"
#include "util/json.hpp"

namespace corvel {

// Runs every check on the folder given on the command line and on sample folders it builds in
// the data folder, with a catalogue connection of its own; answers the report as pretty JSON.
// A failure that stops the run throws corvel::Error with the failing step's text.
std::string run_selftest(const std::string& sample_dir);

// {digest, file_count, size_sum} of the regular files under `root` (links neither counted nor
// followed, hidden names included), from their relative paths, sizes and modification times.
// Throws corvel::Error when a file found cannot be looked at.
json snapshot_dir(const std::string& root);

// Structural equality in which numbers are equal only in the same representation.
bool json_values_equal(const json& a, const json& b);

// Installs the crash handler and fails on purpose, to show a crash log reaches the disk.
[[noreturn]] void crash_probe();

// Registers a folder as a library, scans it and answers the report as pretty JSON; throws corvel::Error.
std::string cli_add_library(const std::string& folder);

}  // namespace corvel
