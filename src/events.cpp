/*
 * Keeps one process-wide event sink and one exit handler, each copied out under a shared mutex and
 * called after its release.
 */
#include "events.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "error.hpp"

namespace corvel {

namespace {
std::mutex g_mu;
EventSink g_sink;
ExitHandler g_exit;
}  // namespace

void set_event_sink(EventSink sink) {
  std::lock_guard lk(g_mu);
  g_sink = std::move(sink);
}

void set_exit_handler(ExitHandler handler) {
  std::lock_guard lk(g_mu);
  g_exit = std::move(handler);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    // Explicit ranges keep the locale out of it: "scan:done" passes, "scan.done" does not.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void emit_json_event(std::string_view name, const json& payload) {
  if (!is_valid_event_name(name)) throw Error("invalid event name: " + std::string(name));
  EventSink sink;
  {
    // Calling a copy unlocked lets the sink emit or replace sinks without deadlock; a sink just
    // replaced may still get this event.
    std::lock_guard lk(g_mu);
    sink = g_sink;
  }
  if (sink) sink(std::string(name), dump_compact(payload));
}

void request_exit(int status) {
  ExitHandler handler;
  {
    std::lock_guard lk(g_mu);
    handler = g_exit;
  }
  // An installed handler need not reach std::exit, which would flush by itself.
  std::fflush(stdout);
  if (handler) {
    handler(status);
  } else {
    std::exit(status);
  }
}

}  // namespace corvel
