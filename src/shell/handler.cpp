#include "registry.hpp"
#include "shell/shell.hpp"

namespace corvel::shell {

CommandHandler app_command_handler(AppState& state) {
  CommandHandler h;
  h.invoke = [&state](const std::string& name, const std::string& args, bool bytes) {
    return bytes ? invoke_parsed(state, name, nullptr) : invoke(state, name, args);
  };
  h.uses_catalogue = [](const std::string& name) { return command_uses_catalogue(name); };
  h.uses_update_worker = [](const std::string& name) { return command_runs_apart(name); };
  h.uses_picture_workers = [](const std::string& name) { return command_runs_on_picture_workers(name); };
  h.library_folders = [&state] { return state.locked([](Db& db) { return library_folders(db); }); };
  return h;
}

}  // namespace corvel::shell
