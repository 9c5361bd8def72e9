#include "lib.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "crash.hpp"
#include "db.hpp"
#include "folders.hpp"
#include "shell/config.hpp"
#include "shell/shell.hpp"
#include "updater.hpp"
#include "util/paths.hpp"

namespace corvel {

namespace shell {
extern const PageTable kPageFiles;
extern const EmbeddedFile kWindowIcon;
}  // namespace shell

namespace {

constexpr size_t kContextStack = 8u << 20;  // 8 MiB

}  // namespace

void setup_hook() {
  try {
    // Old downloads, the timed check and "update-available"; nothing waits for it.
    start_update_worker(startup_update_check);
  } catch (const std::system_error& e) {
    fatal_failure(std::string("failed to spawn thread: ") + e.what());
  } catch (const std::exception&) {
    // the program is already ending
  }
}

void run() {
  install_crash_hook();
  // A data folder that cannot be written still starts the window: the page can tell the user why.
  std::unique_ptr<AppState> state;
  try {
    state = open_app_state();
  } catch (const std::exception& e) {
    fatal_failure(std::string("failed to open local sqlite: ") + e.what());
  }
  finish_interrupted_folder_deletes();

  std::optional<shell::AppContext> context;
  bool built = false;
  try {
    built = shell::run_on_thread_with_stack(
        kContextStack, [&] { context = shell::build_app_context(shell::kPageFiles, &shell::kWindowIcon); });
  } catch (const std::exception& e) {
    std::fprintf(stderr, "generated context failed during creation: %s\n", e.what());
    std::fflush(stderr);
    _exit(101);
  }
  if (!built) fatal_failure("unable to create thread with 8MiB stack");

  shell::ShellOptions options;
  options.setup = setup_hook;
  options.data_dir = data_dir();
  int status = 0;
  try {
    status = shell::run_app(*context, shell::app_command_handler(*state), options);
  } catch (const std::exception& e) {
    fatal_failure(std::string("error while running corvel application: ") + e.what());
  }
  // The updater's threads touch process-wide state (the HTTPS client's among it): they stop first.
  stop_update_workers();
  // Workers may still be inside a command; the process ends without unwinding under them.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace corvel
