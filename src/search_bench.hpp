#pragma once
// The command-line search benchmark: scans, typical searches, colour groups, duplicates and a
// read-only cleanup preview timed on a large sample folder.
#include <string>

namespace corvel {

inline constexpr int kBenchRunsPerCase = 30;
inline constexpr uint64_t kBenchMinFiles = 2000;

// Registers `folder` as the active library of the data folder's catalogue (its own connection),
// scans it and times the cases; answers the report as pretty JSON. Throws corvel::Error with the
// failing step's text. The library, its assets and the two benchmark tags with their links stay.
std::string run_search_bench(const std::string& folder);

}  // namespace corvel
