#pragma once
// Process-wide facts recorded once by the entry.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

void set_process_start();
std::chrono::steady_clock::time_point process_start();

void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

// The status a process ends with at a simulated stop.
inline constexpr int kSimulatedStopStatus = 86;
// Ends the process on the spot, as a kill there would, when CORVEL_CLEANUP_SIMULATE is
// "stop:{point}": lets tests stop a file operation between any two of its steps.
void simulated_stop(std::string_view point);

}  // namespace corvel
