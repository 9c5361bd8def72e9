#pragma once
// Events from the back end to the page, and the page's request to end the application.
// The shell installs the sinks; without a shell events go nowhere and exit ends the process.
#include <functional>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace corvel {

using EventSink = std::function<void(const std::string& name, const std::string& payload_json)>;
using ExitHandler = std::function<void(int status)>;

void set_event_sink(EventSink sink);
void set_exit_handler(ExitHandler handler);

// Valid names: non-empty, ASCII letters, digits, '-', '/', ':' and '_'.
bool is_valid_event_name(std::string_view name);

// Delivers `payload` as compact JSON to the page and in-process listeners; callable from any thread.
// Throws corvel::Error when the name is refused.
void emit_json_event(std::string_view name, const json& payload);

// Asks the application to end with `status` (the shell ends its loop; headless: exit).
void request_exit(int status);

}  // namespace corvel
