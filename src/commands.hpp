#pragma once
// AppState, the command table and the dispatcher that runs one command by name.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "args.hpp"
#include "command_lane.hpp"
#include "db.hpp"
#include "error.hpp"
#include "records.hpp"

namespace corvel {

// The shared back-end state: one catalogue connection behind one mutex.
class AppState {
 public:
  explicit AppState(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  // A state without a catalogue: the commands that use it answer `unavailable`, the others work.
  explicit AppState(std::string unavailable) : unavailable_(std::move(unavailable)) {}

  // Runs `body(Db&)` under the catalogue lock. An exception other than corvel::Error escaping
  // the body poisons the lock: later calls fail with the poisoned-lock text. The pages of the
  // catalogue's map the body read are let go afterwards, so an idle catalogue (between a
  // library's count and its every-asset list, say) holds none of them.
  template <typename F>
  auto locked(F&& body) -> decltype(body(std::declval<Db&>())) {
    std::unique_lock lk(mu_);
    if (poisoned_) throw Error("poisoned lock: another task failed inside");
    if (!db_) throw Error(unavailable_);
    struct Release {
      Db& db;
      ~Release() { db.release_map(); }
    } release{*db_};
    try {
      return body(*db_);
    } catch (const Error&) {
      throw;
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  bool poisoned() {
    std::lock_guard lk(mu_);
    return poisoned_;
  }

  // Where the catalogue stands: rows written through this connection, and the commits of others.
  using CatalogueMark = std::pair<int64_t, int64_t>;

  // A list read before it was asked for, its videos measured first, with the library it lists and
  // the state of the catalogue it was read from (see prefetch_asset_list). Touched only inside
  // `locked`.
  struct ListAhead {
    int64_t library_id = 0;
    CatalogueMark mark{-1, -1};
    std::unique_ptr<ListAnswer> list;
    bool videos_measured = false;  // right before the read, with nothing written between
  };
  ListAhead& list_ahead() { return ahead_; }

  // The library list's text as last read, with the state of the catalogue then: each count walks
  // its library's rows. Touched only inside `locked`.
  struct LibraryList {
    CatalogueMark mark{-1, -1};
    std::string text;
  };
  LibraryList& library_list() { return libraries_; }

 private:
  std::mutex mu_;
  std::unique_ptr<Db> db_;
  std::string unavailable_;
  bool poisoned_ = false;
  ListAhead ahead_;
  LibraryList libraries_;
};

// The state over the data folder's catalogue. When the data folder or the catalogue file cannot be
// written, the state holds a text naming the place and the cause, and the commands that need no
// catalogue still work; any other failure to open the catalogue is thrown.
std::unique_ptr<AppState> open_app_state();

// A wrapper decodes, locks when it uses the catalogue, runs the body and answers JSON text.
using Wrapper = std::string (*)(AppState&, const Args&);

// A wrapper whose answer is a list held as records, written out as the caller reads it.
using ListWrapper = std::unique_ptr<ListAnswer> (*)(AppState&, const Args&);

struct InvokeResult {
  InvokeResult() = default;
  InvokeResult(bool is_ok, std::string text) : ok(is_ok), body(std::move(text)) {}
  explicit InvokeResult(std::shared_ptr<const ListAnswer> held) : ok(true), list(std::move(held)) {}

  bool ok = false;
  std::string body;  // JSON text when ok, else the error text
  // Instead of `body`, the answer's list, for a caller that asked for one and a command that has it.
  std::shared_ptr<const ListAnswer> list;
};

// Runs one command by exact name. `args_json` is the argument object's JSON text.
InvokeResult invoke(AppState& state, std::string_view name, std::string_view args_json);
// Same with an already parsed payload; null means a raw-bytes payload. `raw` is its text, when known.
InvokeResult invoke_parsed(AppState& state, std::string_view name, const json* payload, std::string_view raw = {});
// As invoke, but a command whose answer is a long list answers it as `list` rather than as text.
InvokeResult invoke_listed(AppState& state, std::string_view name, std::string_view args_json);
// Measures the active library's videos, reads its every asset and reads the library list while the
// window's page is still loading: the page's first asks. Its ask for that list (no rules) takes the
// list, and its ask to measure is answered at once, when nothing in the catalogue has changed since;
// any other list is read as ever. Errors are left for the page's own asks to meet.
void prefetch_asset_list(AppState& state);
bool has_command(std::string_view name);
// The lane the command's row names; Lane::quick for a name not in the table, whose answer is
// "Command … not found".
Lane command_lane(std::string_view name);
// True for a command that may change the set of registered library folders.
bool command_changes_libraries(std::string_view name);
std::vector<std::string> command_names();

}  // namespace corvel
