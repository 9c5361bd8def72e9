#include "registry.hpp"
#include "shell/shell.hpp"

namespace corvel::shell {

CommandHandler app_command_handler(AppState& state) {
  CommandHandler h;
  h.invoke = [&state](const std::string& name, const std::string& args, bool bytes) {
    return bytes ? invoke_parsed(state, name, nullptr) : invoke_listed(state, name, args);
  };
  h.lane = [](const std::string& name) { return command_lane(name); };
  h.changes_libraries = [](const std::string& name) { return command_changes_libraries(name); };
  h.library_folders = [&state] { return state.locked([](Db& db) { return library_folders(db); }); };
  // The page's first long wait is its library's every-asset list: read it while the page loads.
  h.warm_up = [&state] { prefetch_asset_list(state); };
  return h;
}

}  // namespace corvel::shell
