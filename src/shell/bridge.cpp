/*
 * Carries calls, answers and events between the page and the shell, and decides which addresses,
 * byte ranges and files may be served. The script from bridge_script sends requests that
 * parse_request checks against the shared key. A reply starts with "1" for JSON or "2" for a long
 * answer described by bands_reply, whose bands the page then asks for by index. Bands are cut by
 * answer_bands from finished text or by list_bands from rows, and each kind has its own reply
 * function. FileScope keeps the permitted roots behind one mutex and compares resolved paths with
 * them.
 */
#include "shell/bridge.hpp"

#include <glib.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "error.hpp"
#include "util/paths.hpp"

namespace corvel::shell {

namespace {

// The page side of the bridge. It keeps the key in its closure, so page code can call the shell
// only through the frozen object it installs.
constexpr std::string_view kBridgeScript = R"JS((function () {
  "use strict";
  var KEY = "@KEY@";
  var port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvel;
  if (!port || window.__CORVEL__) return;
  // Taken before any page script runs, so a replaced global never sees a message with the key.
  var post = port.postMessage.bind(port);
  var stringify = JSON.stringify, parse = JSON.parse;
  var listeners = new Map();
  var nextId = 1;
  // `each`, when given, makes each element of an answer that is a list, as it is read.
  function invoke(cmd, args, each) {
    var message;
    try {
      var bytes = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
      var text = bytes || args === undefined ? "{}" : stringify(args);
      if (text === undefined) text = "null";
      message = stringify({ key: KEY, cmd: String(cmd), args: text, bytes: bytes });
    } catch (e) {
      return Promise.reject(String((e && e.message) || e));
    }
    return post(message).then(function (reply) {
      var text = String(reply);
      if (text.charAt(0) === "1") return made(parse(text.slice(1)), each);
      if (text.charAt(0) === "2") return joinBands(parse(text.slice(1)), each);
      throw text.slice(1);
    }, function (e) {
      throw String((e && e.message) || e);
    });
  }
  // A long answer comes in bands, a few asked for ahead of the one being parsed, so the shell makes
  // the next while the page reads this one, and no text of the whole is ever held.
  var BANDS_AHEAD = 2;
  function made(value, each) {
    if (typeof each !== "function" || !Array.isArray(value)) return value;
    for (var i = 0; i < value.length; i++) value[i] = each(value[i]);
    return value;
  }
  function joinBands(meta, each) {
    var make = typeof each === "function" && meta.member === "" ? each : null;
    var list = [];
    var asked = [];
    var next = 0;
    function ask(index) {
      return post(stringify({ key: KEY, cmd: "@BAND@", args: stringify({ token: meta.token, index: index }),
        bytes: false }));
    }
    function take(index) {
      while (next < meta.bands && next <= index + BANDS_AHEAD) asked[next] = ask(next++);
      return asked[index].then(function (reply) {
        asked[index] = null;
        var text = String(reply);
        if (text.charAt(0) !== "1") throw text.slice(1);
        var part = parse(text.slice(1));
        text = null;
        for (var i = 0; i < part.length; i++) list.push(make ? make(part[i]) : part[i]);
        return index + 1 < meta.bands ? take(index + 1) : undefined;
      });
    }
    return take(0).then(function () {
      if (meta.member === "") return list;
      var whole = parse(meta.rest);
      whole[meta.member] = list;
      return whole;
    });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    var name = String(event);
    var id = nextId++;
    var handlers = listeners.get(name);
    if (!handlers) {
      handlers = new Map();
      listeners.set(name, handlers);
    }
    handlers.set(id, handler);
    return Promise.resolve(function unlisten() {
      var current = listeners.get(name);
      if (current) current.delete(id);
    });
  }
  function dispatch(key, event, payload) {
    if (key !== KEY) return;
    var handlers = listeners.get(event);
    if (!handlers) return;
    Array.from(handlers.entries()).forEach(function (entry) {
      try {
        entry[1]({ event: event, id: entry[0], payload: payload });
      } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }
  function convertFileSrc(path) {
    return "@ORIGIN@@PREFIX@" + encodeURIComponent(String(path));
  }
  // Audio and video go through the loopback media route, which the media player can read.
  var MEDIA = "@MEDIA@";
  function convertMediaSrc(path) {
    return MEDIA ? MEDIA + encodeURIComponent(String(path)) : convertFileSrc(path);
  }
  // The window's own menus (the lists of select elements) follow the page's theme: dark unless
  // the root element says "light".
  var lastDark = null;
  function sendTheme() {
    var root = document.documentElement;
    var dark = !root || root.getAttribute("data-theme") !== "light";
    if (dark === lastDark) return;
    lastDark = dark;
    invoke("@THEME@", { dark: dark }).catch(function () {});
  }
  var themeWatch = new MutationObserver(sendTheme);
  function watchRoot() {
    if (!document.documentElement) return false;
    themeWatch.observe(document.documentElement, { attributes: true, attributeFilter: ["data-theme"] });
    sendTheme();
    return true;
  }
  if (!watchRoot()) {
    var rootWatch = new MutationObserver(function () {
      if (watchRoot()) rootWatch.disconnect();
    });
    rootWatch.observe(document, { childList: true });
  }
  var bridge = Object.freeze({ invoke: invoke, listen: listen, convertFileSrc: convertFileSrc,
    convertMediaSrc: convertMediaSrc, dispatch: dispatch });
  Object.defineProperty(window, "__CORVEL__", { value: bridge, writable: false, configurable: false });
})();
)JS";

// The search goes on behind the inserted text, so a replacement that contains the marker is not
// expanded again. `from` must not be empty: an empty text is found at every position and the loop
// would not end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Turns "%2F" into "/" and leaves "+" as it is. A cut or non-hex escape makes the whole text
// invalid instead of being passed through.
std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: in "a%4" the sign is at 1 and 1 + 2 reaches the size
    // 3, so it is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    const char c = static_cast<char>(hi * 16 + lo);
    // A zero byte would end the path early in system calls that take C strings, so "%00" is
    // refused.
    if (c == '\0') return std::nullopt;
    out += c;
    i += 2;
  }
  return out;
}

bool parse_u64(std::string_view s, uint64_t& out) {
  // Nineteen digits cannot overflow: the largest, 9999999999999999999, is below the 64-bit limit
  // of about 1.8e19. Leading zeros count towards the nineteen.
  if (s.empty() || s.size() > 19) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Roots are stored with symbolic links resolved, because requests are resolved before they are
// compared with them. A folder that cannot be resolved, such as one that does not exist, is only
// tidied as text.
fs::path scope_root(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return ec ? folder.lexically_normal() : canonical;
}

}  // namespace

// Gives 16 random bytes as 32 lowercase hex digits, high half first, so the byte 0xa7 becomes
// "a7". Hex digits need no escaping, which bridge_script relies on when it puts the key inside a
// quoted literal.
std::string make_request_key() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for the request key");
  static const char* const kHex = "0123456789abcdef";
  std::string key;
  for (unsigned char b : raw) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

// Queues `fn` to run once on the default main context; it may be called from a worker thread and
// does not wait. The function lives on the heap until GLib drops the source, and the last callback
// then frees it.
void post_to_main(std::function<void()> fn) {
  // g_main_context_invoke would run `fn` at once on a thread that can take the context, which a
  // worker can whenever the loop is not running.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// Checks the key before anything else is looked at. Broken JSON, a missing key and a wrong key all
// give the same error, so a caller without the key cannot tell them apart. The arguments stay
// unparsed text for the command to read.
BridgeRequest parse_request(std::string_view text, std::string_view key) {
  // The last argument turns off exceptions, so bad JSON comes back as a discarded value.
  const json msg = json::parse(text.begin(), text.end(), nullptr, false);
  const auto refused = Error("request refused: missing or wrong request key");
  if (msg.is_discarded() || !msg.is_object()) throw refused;
  auto k = msg.find("key");
  if (k == msg.end() || !k->is_string()) throw refused;
  const auto& given = k->get_ref<const std::string&>();
  // The sizes must match first, as the comparison reads key.size() bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the first difference lies, so timing does not show
  // how much of a guess was right.
  if (given.size() != key.size() || CRYPTO_memcmp(given.data(), key.data(), key.size()) != 0) throw refused;
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) throw Error("request refused: no command name");
  BridgeRequest req;
  req.cmd = cmd->get<std::string>();
  auto args = msg.find("args");
  // The script sends the arguments as JSON text inside the JSON message. Leaving them out means an
  // empty object, while a plain object in their place is refused.
  if (args == msg.end()) {
    req.args_text = "{}";
  } else if (args->is_string()) {
    req.args_text = args->get<std::string>();
  } else {
    throw Error("request refused: arguments are not JSON text");
  }
  auto bytes = msg.find("bytes");
  req.bytes = bytes != msg.end() && bytes->is_boolean() && bytes->get<bool>();
  return req;
}

// The values are inserted without escaping, so the key and the media base must hold no quotes,
// backslashes or line breaks. Text put in early is searched again for the later markers and must
// not contain one. With an empty media base the script falls back to the ordinary file address for
// audio and video.
std::string bridge_script(std::string_view key, std::string_view media_base) {
  std::string s(kBridgeScript);
  replace_all(s, "@KEY@", key);
  replace_all(s, "@MEDIA@", media_base);
  replace_all(s, "@ORIGIN@", kOrigin);
  replace_all(s, "@PREFIX@", kFilePrefix);
  replace_all(s, "@THEME@", kThemeMessage);
  replace_all(s, "@BAND@", kBandOperation);
  return s;
}

namespace {

// The end of the JSON string whose opening quote is at `open`: the place of its closing quote.
size_t string_end(const std::string& text, size_t open) {
  size_t at = open;
  for (;;) {
    at = text.find('"', at + 1);
    if (at == std::string::npos) return at;
    // A quote is escaped when an odd number of backslashes stands before it: one means the string
    // goes on, two are an escaped backslash and the quote closes it. The walk back stops at the
    // opening quote at the latest.
    size_t slashes = 0;
    while (text[at - 1 - slashes] == '\\') ++slashes;
    if (slashes % 2 == 0) return at;
  }
}

}  // namespace

// Cuts a finished JSON answer between list elements without parsing it. Each band is a byte range
// of `body`, end excluded, without the comma that separates it from the next. No value means the
// answer should go whole: it is short enough, is neither a list nor an object that begins with
// exactly {"assets":[, or its list never closes.
std::optional<AnswerBands> answer_bands(const std::string& body, size_t band_bytes) {
  if (body.size() <= band_bytes || band_bytes == 0) return std::nullopt;
  AnswerBands out;
  size_t open = 0;
  constexpr std::string_view kAssets = "{\"assets\":[";
  if (body.front() == '[') {
    open = 0;
  } else if (body.compare(0, kAssets.size(), kAssets) == 0) {
    out.member = "assets";
    // `open` is the place of the list's bracket, here the last character of the prefix.
    open = kAssets.size() - 1;
  } else {
    return std::nullopt;
  }
  // Depth counts the brackets opened inside the list, so only a comma at depth 0 separates two
  // elements.
  size_t depth = 0, start = open + 1;
  for (size_t i = open + 1; i < body.size(); ++i) {
    switch (body[i]) {
      case '"':
        // Strings are skipped whole, since brackets and commas inside them are not structure.
        i = string_end(body, i);
        if (i == std::string::npos) return std::nullopt;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        // A closing bracket at depth 0 ends the list itself. The test must come before the
        // decrement, which would wrap the unsigned depth.
        if (depth == 0) {
          if (i > start) out.bands.emplace_back(start, i);
          if (out.bands.empty()) return std::nullopt;
          // The rest is the answer with its list emptied, as {"assets":[],"total":2} for
          // {"assets":[1,2],"total":2}; the page parses it and puts the joined list back.
          if (!out.member.empty()) out.rest = body.substr(0, open) + "[]" + body.substr(i + 1);
          return out;
        }
        --depth;
        break;
      case ',':
        // A band ends at the first separating comma once it is long enough, so an element is never
        // split and a band can run over the limit. With a limit of 4, [11,22,33] has commas at 3
        // and 6; only the second is far enough from the start at 1, which gives "11,22" and "33".
        if (depth == 0 && i - start >= band_bytes) {
          out.bands.emplace_back(start, i);
          start = i + 1;
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// The page returns the token with each band request. An empty member tells it that the joined list
// is the whole answer and the rest is not needed.
std::string bands_reply(const AnswerBands& bands, uint64_t token) {
  ordered_json meta;
  meta["token"] = token;
  meta["bands"] = bands.bands.size();
  meta["member"] = bands.member;
  meta["rest"] = bands.rest;
  return "2" + dump_compact(meta);
}

std::string band_reply(const std::string& body, const AnswerBands& bands, size_t index) {
  // The index comes from the page's request; at() throws when it is out of range, where plain
  // indexing would read past the end.
  const auto [begin, end] = bands.bands.at(index);
  std::string text;
  text.reserve(end - begin + 3);
  text.append("1[").append(body, begin, end - begin).push_back(']');
  return text;
}

// Plans bands for a list not yet turned into text. The ranges here are row numbers, not byte
// offsets, so they belong with list_band_reply and not with band_reply. No value means the list is
// empty or is expected to fit in one band.
std::optional<AnswerBands> list_bands(const ListAnswer& list, size_t band_bytes) {
  const size_t n = list.size();
  if (n == 0 || band_bytes == 0) return std::nullopt;
  // The rows' length is judged from a few taken evenly across the list, as the order of a list
  // (by date, by name) gathers rows of one kind together.
  constexpr size_t kProbes = 64;
  const size_t probes = std::min(n, kProbes);
  std::string text;
  for (size_t p = 0; p < probes; ++p) {
    // Spreads the probes evenly: 640 rows give rows 0, 10, 20 and so on up to 630, and a list of
    // 64 rows or fewer has each row measured once.
    const size_t row = p * n / probes;
    list.append_rows(text, row, row + 1);
    text.push_back(',');
  }
  // The comma added after each probe is counted too, so the average is at least 1 and the division
  // below cannot be by zero.
  const double per_row = static_cast<double>(text.size()) / static_cast<double>(probes);
  if (per_row * static_cast<double>(n) <= static_cast<double>(band_bytes)) return std::nullopt;
  const size_t rows = std::max<size_t>(1, static_cast<size_t>(static_cast<double>(band_bytes) / per_row));
  // The first bands are an eighth, a quarter and a half as long: the page reads each band as it
  // comes, and would otherwise wait for a whole band to be handed over before reading anything.
  AnswerBands out;
  size_t take = std::max<size_t>(1, rows / 8);
  // `from` must move on by the old size before the size doubles, or rows would be skipped. With a
  // limit of 1000000 bytes and 500 bytes a row, a full band is 2000 rows and the bands hold 250,
  // 500, 1000, 2000 and then 2000 rows each; the last takes what is left.
  for (size_t from = 0; from < n; from += take, take = std::min(rows, take * 2)) {
    out.bands.emplace_back(from, std::min(n, from + take));
  }
  return out;
}

std::string list_band_reply(const ListAnswer& list, const AnswerBands& bands, size_t index) {
  const auto [from, to] = bands.bands.at(index);
  std::string text = "1[";
  list.append_rows(text, from, to);
  text.push_back(']');
  // The text is checked first, so only a band with invalid UTF-8 pays for a second copy.
  return is_valid_utf8(text) ? text : sanitize_utf8(text);
}

// Key and name are written as JSON strings, so a quote in them cannot end the literal. The payload
// goes in as it stands and must already be valid JSON. On a page without the bridge the script
// does nothing.
std::string event_script(std::string_view key, std::string_view name, std::string_view payload_json) {
  std::string s = "window.__CORVEL__&&window.__CORVEL__.dispatch(";
  s += dump_compact(json(std::string(key)));
  s += ',';
  s += dump_compact(json(std::string(name)));
  s += ',';
  s += payload_json;
  s += ");";
  return s;
}

bool navigation_allowed(std::string_view uri, std::string_view entry) {
  const auto document = [](std::string_view u) { return u.substr(0, u.find_first_of("?#")); };
  const std::string_view target = document(uri), page = document(entry);
  if (target == page) return true;
  const size_t host = page.find("://");
  if (host == std::string_view::npos) return false;
  // The search for the slash starts behind "://", so the origin is the scheme and host without a
  // trailing slash.
  const std::string_view origin = page.substr(0, page.find('/', host + 3));
  // The length must match exactly, which keeps out longer hosts that merely begin with the same
  // text.
  return target.size() == origin.size() + 1 && target.substr(0, origin.size()) == origin && target.back() == '/';
}

std::optional<fs::path> absolute_path_from_url(std::string_view encoded) {
  auto decoded = percent_decode(encoded);
  // The slash is looked for after decoding, because the script encodes the whole path and its
  // first character arrives as "%2F".
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  // The page names files by the catalogue's text of their paths.
  return text_path(*decoded);
}

// Takes the addresses convertFileSrc builds, without their origin. This only decodes the path;
// whether it may be read is for FileScope to decide.
std::optional<fs::path> file_source_path(std::string_view url_path) {
  if (url_path.substr(0, kFilePrefix.size()) != kFilePrefix) return std::nullopt;
  return absolute_path_from_url(url_path.substr(kFilePrefix.size()));
}

// Reads dropped files from a text/uri-list, one address a line. Lines that are blank, comments,
// not local files or not resolvable are left out without an error, so the result can be shorter
// than the list or empty.
std::vector<std::string> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= uri_list.size()) {
    size_t nl = uri_list.find('\n', pos);
    if (nl == std::string_view::npos) nl = uri_list.size();
    std::string line(trim(uri_list.substr(pos, nl - pos)));
    pos = nl + 1;
    // Lines end in CR LF, and trim removes only spaces and tabs, so the CR is taken off here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line.front() == '#') continue;
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(line.c_str(), &host, nullptr);
    // g_filename_from_uri gives null for anything but a valid file address. A file address may
    // name another machine, and its path would then mean a different file here.
    const bool local = file != nullptr && (host == nullptr || std::string_view(host) == "localhost");
    std::string path = file ? file : "";
    g_free(file);
    g_free(host);
    if (!local) continue;
    std::error_code ec;
    // Resolving also proves that the file exists.
    const fs::path canonical = fs::canonical(fs::path(path), ec);
    if (ec) continue;
    out.push_back(canonical.string());
  }
  return out;
}

// A scale of zero or less counts as 1. The result is rounded, not cut: (10.4, 3.5) at scale 2
// becomes (21, 7).
PhysicalPoint to_physical(double x, double y, int scale_factor) {
  const double scale = scale_factor > 0 ? scale_factor : 1;
  return {static_cast<int64_t>(std::llround(x * scale)), static_cast<int64_t>(std::llround(y * scale))};
}

// Reads a Range header for a file of `size` bytes; start and end are both inclusive. A header that
// cannot be read gives the default answer, as if there were none, while a readable one outside the
// file is unsatisfiable. For 1000 bytes, "bytes=200-" is 200 to 999, "bytes=-300" is 700 to 999,
// "bytes=200-5000" is cut to 999, and "bytes=1000-" is unsatisfiable.
RangeAnswer parse_range(std::string_view header, uint64_t size) {
  RangeAnswer whole;
  header = trim(header);
  if (header.substr(0, 6) != "bytes=") return whole;
  std::string_view byte_range = header.substr(6);
  byte_range = trim(byte_range.substr(0, byte_range.find(',')));  // only the first range is served
  const size_t dash = byte_range.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view first = trim(byte_range.substr(0, dash)), last = trim(byte_range.substr(dash + 1));
  RangeAnswer r;
  r.kind = RangeAnswer::kPartial;
  uint64_t a = 0, b = 0;
  if (first.empty()) {  // the last n bytes
    if (!parse_u64(last, b)) return whole;
    // Beyond refusing an empty request, this keeps size - 1 below from wrapping when the file is
    // empty.
    if (b == 0 || size == 0) return {RangeAnswer::kUnsatisfiable};
    r.start = b >= size ? 0 : size - b;
    r.end = size - 1;
    r.open_ended = true;
    return r;
  }
  if (!parse_u64(first, a)) return whole;
  if (last.empty()) {
    r.open_ended = true;
    b = size == 0 ? 0 : size - 1;
  } else if (!parse_u64(last, b) || b < a) {
    return whole;
  }
  // With size 0 this holds for every start, so from here on size is at least 1 and size - 1 cannot
  // wrap.
  if (a >= size) return {RangeAnswer::kUnsatisfiable};
  r.start = a;
  r.end = b >= size ? size - 1 : b;
  // An end given as a number counts as open-ended too when it reaches the last byte.
  if (r.end == size - 1) r.open_ended = true;
  return r;
}

// Replaces the whole list of library roots. Resolving them touches the disk, so it is done before
// the lock is taken and lookups need not wait for it.
void FileScope::set_libraries(const std::vector<fs::path>& folders) {
  std::vector<fs::path> roots;
  for (const auto& f : folders) roots.push_back(scope_root(f));
  std::lock_guard lk(mu_);
  libraries_ = std::move(roots);
}

void FileScope::set_data_dir(const fs::path& folder) {
  const fs::path root = scope_root(folder);
  std::lock_guard lk(mu_);
  data_ = {root};
}

void FileScope::add_dropped(const fs::path& path) {
  const fs::path root = scope_root(path);
  std::lock_guard lk(mu_);
  // Roots are compared after resolving, so the same file dropped by two different paths is kept
  // once.
  for (const auto& d : dropped_) {
    if (d == root) return;
  }
  dropped_.push_back(root);
}

// Gives the resolved path when it lies in a permitted root. Links and ".." are resolved first, so
// a link inside a library that points outside is judged by its target. A relative path or one that
// does not exist gives no value. Callers should go on with the returned path, since it is the one
// that was checked.
std::optional<fs::path> FileScope::canonical_in_scope(const fs::path& requested, bool media) const {
  if (!requested.is_absolute()) return std::nullopt;
  std::error_code ec;
  const fs::path canonical = fs::canonical(requested, ec);
  if (ec) return std::nullopt;
  const auto within_any = [&](const std::vector<fs::path>& roots) {
    return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) { return path_within(r, canonical); });
  };
  std::lock_guard lk(mu_);
  // For media the data folder is ruled out before the other roots are tried, so it stays closed
  // even when it lies inside a library or a dropped folder.
  if (media && within_any(data_)) return std::nullopt;
  if (within_any(libraries_) || within_any(dropped_) || (!media && within_any(data_))) return canonical;
  return std::nullopt;
}

std::optional<fs::path> FileScope::regular_in_scope(const fs::path& requested, bool media) const {
  auto canonical = canonical_in_scope(requested, media);
  std::error_code ec;
  // A folder can be in scope too, so the type is tested apart; an error while testing counts as
  // not a regular file.
  if (!canonical || !fs::is_regular_file(*canonical, ec)) return std::nullopt;
  return canonical;
}

std::optional<fs::path> FileScope::regular_file(const fs::path& requested) const {
  return regular_in_scope(requested, false);
}

std::optional<fs::path> FileScope::media_file(const fs::path& requested) const {
  return regular_in_scope(requested, true);
}

// True for folders as well as files, by the rules for ordinary files, so the data folder is
// included. A path that does not exist is not allowed.
bool FileScope::allows(const fs::path& requested) const {
  return canonical_in_scope(requested, false).has_value();
}

}  // namespace corvel::shell
