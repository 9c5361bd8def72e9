// The real shell with a test page of its own: the program's command table plus a few commands
// that reach each path of the bridge.   corvel_shell_smoke LIBRARY_DIR OUTSIDE_FILE
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "commands.hpp"
#include "db.hpp"
#include "events.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace corvel::shell {
extern const PageTable kSmokePages;
}

int main(int argc, char** argv) {
  using namespace corvel;
  set_process_start();
  set_process_args(std::vector<std::string>(argv, argv + argc));
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvel_shell_smoke LIBRARY_DIR OUTSIDE_FILE\n");
    return 2;
  }
  const std::string library = argv[1], outside = argv[2];
  AppState state(open_db());
  state.locked([&](Db& db) { return add_library_folder(db, library); });

  const auto main_thread = std::this_thread::get_id();
  shell::CommandHandler handler = shell::app_command_handler(state);
  const auto program = handler.invoke;
  handler.invoke = [&](const std::string& name, const std::string& args, bool bytes) -> InvokeResult {
    const auto on_main = [&] { return dump_compact(json{{"main_thread", std::this_thread::get_id() == main_thread}}); };
    if (name == "smoke_thread" || name == "smoke_thread_catalogue") return {true, on_main()};
    if (name == "smoke_sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      return {true, "\"slept\""};
    }
    if (name == "smoke_emit") {
      std::thread([] { emit_json_event("smoke-event", json{{"from", "worker"}}); }).join();
      return {true, "null"};
    }
    if (name == "smoke_paths") {
      return {true, dump_compact(json{{"library", library}, {"outside", outside}, {"data", data_dir().string()}})};
    }
    return program(name, args, bytes);
  };
  const auto program_uses_catalogue = handler.uses_catalogue;
  handler.uses_catalogue = [program_uses_catalogue](const std::string& name) {
    return name == "smoke_sleep" || name == "smoke_thread_catalogue" || program_uses_catalogue(name);
  };

  shell::ShellOptions options;
  options.data_dir = data_dir();
  options.console_to_stdout = true;
  options.setup = [] { std::printf("SMOKE_SETUP_RAN\n"); };
  const int status = shell::run_app(shell::build_app_context(shell::kSmokePages, nullptr), handler, options);
  std::fflush(stdout);
  _exit(status);
}
