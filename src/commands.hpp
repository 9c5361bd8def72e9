#pragma once
// AppState, the command table and its argument decoding, the library registry.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.hpp"
#include "error.hpp"
#include "records.hpp"
#include "util/json.hpp"

namespace corvel {

// The shared back-end state: one catalogue connection behind one mutex.
class AppState {
 public:
  explicit AppState(std::unique_ptr<Db> db) : db_(std::move(db)) {}
  // A state without a catalogue: the commands that use it answer `unavailable`, the others work.
  explicit AppState(std::string unavailable) : unavailable_(std::move(unavailable)) {}

  // Runs `body(Db&)` under the catalogue lock. An exception other than corvel::Error escaping
  // the body poisons the lock: later calls fail with the poisoned-lock text.
  template <typename F>
  auto locked(F&& body) -> decltype(body(std::declval<Db&>())) {
    std::unique_lock lk(mu_);
    if (poisoned_) throw Error("poisoned lock: another task failed inside");
    if (!db_) throw Error(unavailable_);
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

 private:
  std::mutex mu_;
  std::unique_ptr<Db> db_;
  std::string unavailable_;
  bool poisoned_ = false;
};

// The state over the data folder's catalogue. When the data folder or the catalogue file cannot be
// written, the state holds a text naming the place and the cause, and the commands that need no
// catalogue still work; any other failure to open the catalogue is thrown.
std::unique_ptr<AppState> open_app_state();

// Decodes one command's arguments by key; a failure throws the "invalid args" text.
class Args {
 public:
  // `payload` null means the call carried raw bytes instead of JSON. `raw` is the argument text
  // the payload was parsed from, when known (for decoders that must see duplicate keys).
  Args(std::string_view command, const json* payload, std::string_view raw = {})
      : command_(command), payload_(payload), raw_(raw) {}

  int64_t integer(const char* key) const;
  std::optional<uint64_t> opt_unsigned(const char* key) const;
  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  std::vector<std::string> texts(const char* key) const;
  std::optional<std::vector<std::string>> opt_texts(const char* key) const;
  bool boolean(const char* key) const;
  std::optional<bool> opt_boolean(const char* key) const;
  std::optional<json> opt_json(const char* key) const;
  json any_json(const char* key) const;

  // The member of a required key (throws the missing-key text), for custom decoders.
  const json& required(const char* key) const;
  // The member of an optional key, or null when missing or null.
  const json* optional(const char* key) const;
  [[noreturn]] void fail(const char* key, const std::string& message) const;
  const std::string& command() const { return command_; }
  std::string_view raw_text() const { return raw_; }

 private:
  std::string command_;
  const json* payload_;
  std::string_view raw_;
};

// The JSON reader's description of a mismatch: "invalid type: string \"3\", expected i64".
std::string type_mismatch(const json& found, const char* expected);

// A wrapper decodes, locks when it uses the catalogue, runs the body and answers JSON text.
using Wrapper = std::string (*)(AppState&, const Args&);

struct InvokeResult {
  bool ok = false;
  std::string body;  // JSON text when ok, else the error text
};

// Runs one command by exact name. `args_json` is the argument object's JSON text.
InvokeResult invoke(AppState& state, std::string_view name, std::string_view args_json);
// Same with an already parsed payload; null means a raw-bytes payload. `raw` is its text, when known.
InvokeResult invoke_parsed(AppState& state, std::string_view name, const json* payload, std::string_view raw = {});
bool has_command(std::string_view name);
// True for a command of the table that holds the catalogue lock for its body.
bool command_uses_catalogue(std::string_view name);
std::vector<std::string> command_names();

// ---- library registry
std::vector<LibraryRecord> list_library_rows(Db& db);
LibraryRecord add_library_folder(Db& db, const std::string& path);
void set_active_library(Db& db, int64_t library_id);
// The registered library folders on disk (stored "@pkg/" paths resolved).
std::vector<std::filesystem::path> library_folders(Db& db);

// ---- application information
json portable_info_json();
ordered_json app_info_json();

}  // namespace corvel
