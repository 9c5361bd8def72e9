#pragma once
// The parts of the page bridge that need no window: requests, file-source URLs, drag data, ranges.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records.hpp"
#include "util/json.hpp"

namespace corvel::shell {

namespace fs = std::filesystem;

// The origin the embedded page is served from, and the path prefix of file-source URLs under it.
inline constexpr std::string_view kScheme = "corvel";
inline constexpr std::string_view kOrigin = "corvel://localhost";
inline constexpr std::string_view kFilePrefix = "/__file/";
// The bridge's own message telling the shell the page's theme ({dark}); not a command.
inline constexpr std::string_view kThemeMessage = "shell:theme";
// The event name under which files dragged onto the window reach the page.
inline constexpr std::string_view kDragEvent = "corvel://drag";

// A random key made once per run; only the injected script knows it.
std::string make_request_key();

// Queues `fn` for the main loop of the default context, from any thread. It never runs on the
// caller's thread, not even when no loop runs: before the loop starts and after it has ended the
// window may be half made or gone.
void post_to_main(std::function<void()> fn);

// One call from the page: a command of the program or an operation of the shell ("plugin:...").
struct BridgeRequest {
  std::string cmd;
  std::string args_text;  // the argument object's JSON text exactly as the page sent it
  bool bytes = false;     // the page sent raw bytes instead of an object
};

// Parses the page's message text. Throws corvel::Error with the refusal text when the message
// is malformed or does not carry `key`.
BridgeRequest parse_request(std::string_view text, std::string_view key);

// A long answer handed to the page in bands: the elements of its one list, cut between elements
// into runs of about `band_bytes`, each sent as a list of its own and joined again by the page.
// The list is the whole answer, or the first member of an object answer, named `member`; `rest` is
// then the answer with that member's list left empty.
struct AnswerBands {
  std::string member;
  std::string rest;
  // [begin, end) of each run of elements: its bytes in the answer's text, or for a held list
  // (list_bands) its rows.
  std::vector<std::pair<size_t, size_t>> bands;
};
// The bands of an answer longer than `band_bytes`, or nothing for a shorter answer or one of
// another shape (which then goes whole).
std::optional<AnswerBands> answer_bands(const std::string& body, size_t band_bytes);
// The reply that announces bands under `token`, and the reply text of one band.
std::string bands_reply(const AnswerBands& bands, uint64_t token);
std::string band_reply(const std::string& body, const AnswerBands& bands, size_t index);
// The bands of a held list whose text would be longer than `band_bytes`: runs of rows of about
// that length, judged by rows taken across the list, the first three shorter; nothing for a
// shorter list, which goes whole.
std::optional<AnswerBands> list_bands(const ListAnswer& list, size_t band_bytes);
// The reply text of one band of a held list, written from its rows, as valid UTF-8.
std::string list_band_reply(const ListAnswer& list, const AnswerBands& bands, size_t index);
// The shell operation by which the page asks for one band ({"token", "index"}).
inline constexpr std::string_view kBandOperation = "plugin:answer|band";

// The script injected at document start into the top frame: the page side of the bridge.
// `media_base` is the media route's URL prefix; without one, media use file-source URLs too.
std::string bridge_script(std::string_view key, std::string_view media_base = "");

// The JavaScript that hands one event to the page's listeners.
std::string event_script(std::string_view key, std::string_view name, std::string_view payload_json);

// The absolute path a percent-encoded URL piece names, or nothing when it is malformed or relative.
std::optional<fs::path> absolute_path_from_url(std::string_view encoded);

// Whether the web view may show `uri`: only the page's entry document `entry` (also named by its
// origin's root), with any query or fragment, which covers its reload.
bool navigation_allowed(std::string_view uri, std::string_view entry);

// The local path named by a file-source URL path ("/__file/" + percent-encoded absolute path).
std::optional<fs::path> file_source_path(std::string_view url_path);

// Absolute, canonical paths of the local files named in a text/uri-list; other entries are skipped.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list);

// A point in the web view's logical pixels as physical pixels of the display.
struct PhysicalPoint {
  int64_t x = 0;
  int64_t y = 0;
};
PhysicalPoint to_physical(double x, double y, int scale_factor);

// The answer to a "Range" header for a file of `size` bytes.
struct RangeAnswer {
  enum Kind { kWhole, kPartial, kUnsatisfiable } kind = kWhole;
  uint64_t start = 0;
  uint64_t end = 0;  // inclusive
  bool open_ended = false;
};
RangeAnswer parse_range(std::string_view header, uint64_t size);

// The folders whose files the page may read through file-source URLs or drag out: registered
// library folders, the data folder, and paths dropped onto the window in this run. Safe from any
// thread: the catalogue worker sets the libraries, the main loop and the media server read it.
class FileScope {
 public:
  void set_libraries(const std::vector<fs::path>& folders);
  void set_data_dir(const fs::path& folder);
  void add_dropped(const fs::path& path);

  // The canonical regular file behind `requested` when it lies in scope.
  std::optional<fs::path> regular_file(const fs::path& requested) const;
  // The same for the media route, which reaches only library files and dropped paths: nothing
  // inside the data folder (the catalogue, logs), even where a library holds it.
  std::optional<fs::path> media_file(const fs::path& requested) const;
  // True when `requested` exists and its canonical form lies in scope (files and folders).
  bool allows(const fs::path& requested) const;

 private:
  std::optional<fs::path> canonical_in_scope(const fs::path& requested, bool media) const;
  std::optional<fs::path> regular_in_scope(const fs::path& requested, bool media) const;
  mutable std::mutex mu_;
  std::vector<fs::path> libraries_;
  std::vector<fs::path> data_;
  std::vector<fs::path> dropped_;
};

}  // namespace corvel::shell
