#pragma once
// Process-wide facts recorded once by the entry.
#include <chrono>
#include <string>
#include <vector>

namespace corvel {

void set_process_start();
std::chrono::steady_clock::time_point process_start();

void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

}  // namespace corvel
