#pragma once
// The window: one GTK window with a WebKitGTK web view serving the embedded page and the bridge.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "command_lane.hpp"
#include "commands.hpp"
#include "shell/config.hpp"

namespace corvel::shell {

// What the shell calls for the page's command requests. Each call runs on a worker of the lane
// that `lane` names (command_lane.hpp).
struct CommandHandler {
  // `bytes` is true when the page sent raw bytes instead of an argument object.
  std::function<InvokeResult(const std::string& name, const std::string& args_text, bool bytes)> invoke;
  std::function<Lane(const std::string& name)> lane;
  // True for a command after which the registered library folders may differ.
  std::function<bool(const std::string& name)> changes_libraries;
  // The registered library folders, read on the catalogue worker at start and after each command
  // that changes them, for the file-source scope.
  std::function<std::vector<std::filesystem::path>()> library_folders;
  // Work for the catalogue worker while the page loads, before the page's first command.
  std::function<void()> warm_up;
};

// The program's own commands, run against `state`.
CommandHandler app_command_handler(AppState& state);

struct ShellOptions {
  // Runs once on the main thread as soon as the event loop has started.
  std::function<void()> setup;
  // The data folder: readable through file-source URLs, and home of the web view's own data.
  std::filesystem::path data_dir;
  // Copies the page's console messages to standard output (for test runs).
  bool console_to_stdout = false;
};

// Opens the window and runs the event loop until the window closes or the application is asked
// to end; answers the exit status. Throws std::runtime_error when no window can be made. The
// shell's state lives until the process ends, since a command may still be running.
int run_app(const AppContext& context, const CommandHandler& handler, const ShellOptions& options);

}  // namespace corvel::shell
