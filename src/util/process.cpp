/*
 * Keeps the process's start time and arguments in globals, and can end the process at a named
 * point when the environment asks for it.
 */
#include "util/process.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace corvel {

namespace {
std::once_flag g_start_once;
// Has a value from static initialisation on; set_process_start replaces it on its first call and
// does nothing later.
std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
std::vector<std::string> g_args;
}  // namespace

void set_process_start() {
  std::call_once(g_start_once, [] { g_start = std::chrono::steady_clock::now(); });
}
std::chrono::steady_clock::time_point process_start() {
  return g_start;
}

void set_process_args(std::vector<std::string> args) {
  g_args = std::move(args);
}
const std::vector<std::string>& process_args() {
  return g_args;
}

void simulated_stop(std::string_view point) {
  const char* mode = std::getenv("CORVEL_CLEANUP_SIMULATE");
  if (mode == nullptr) return;
  const std::string_view m(mode);
  // The length test runs first, so substr(5) stays in range. _exit skips destructors, exit
  // handlers and stdio flushing.
  if (m.size() == point.size() + 5 && m.substr(0, 5) == "stop:" && m.substr(5) == point) _exit(kSimulatedStopStatus);
}

}  // namespace corvel
