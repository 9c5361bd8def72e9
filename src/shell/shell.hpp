#pragma once
// The window: one GTK window with a WebKitGTK web view serving the embedded page and the bridge.
#include <functional>

#include "shell/config.hpp"

namespace corvel {
class AppState;
}

namespace corvel::shell {

struct ShellOptions {
  // Runs once on the main thread as soon as the event loop has started.
  std::function<void()> setup;
  // Copies the page's console messages to standard output (for test runs).
  bool console_to_stdout = false;
};

// Opens the window and runs the event loop until the window closes or the page asks to end the
// application; answers the exit status. Throws std::runtime_error when no window can be made.
int run_app(const AppContext& context, AppState& state, const ShellOptions& options);

}  // namespace corvel::shell
