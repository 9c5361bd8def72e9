// The window's shell: the page's requests, the page scheme, pickers, drag in and out.
//
// Commands never run on the GTK main thread. Each table row names a lane (command_lane.hpp) and
// each lane has its own queue of workers, indexed by the lane:
// - catalogue: one worker, the only lane whose bodies hold the catalogue lock throughout; after a
//   command that changes the library folders it reads them again for the file scope;
// - quick: one worker for commands that never touch the catalogue (information, traces, starting
//   or cancelling the update's download), so they answer while a scan runs;
// - network: one worker for the slow update check and install, so a stalled connection holds up
//   nothing else; they never touch the catalogue either;
// - pictures: a few workers; each looks its asset up under the lock and decodes outside it.
// Within a lane of one worker, commands run and answer in the order the page sent them; across
// lanes there is no order.
//
// Answers and events both go back through post_to_main, which queues them on the main loop at
// one priority. A command's events are queued while it runs, before its answer, so the page has
// handled them by the time the answer settles its promise.
//
// A long list answer (every asset of a library) comes from its command as records, packed under
// the lock from one state of the catalogue; the main loop writes each band from them as the page
// asks for it, with no lock held, so the lanes go on while the page takes it.
//
// The Shell is made once and never freed: a worker may still be inside a command when the window
// closes, and its answer is posted to the Shell afterwards. The program therefore ends with _exit
// rather than unwinding static state under the running workers.

#include "shell/shell.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "events.hpp"
#include "platform/os.hpp"
#include "shell/bridge.hpp"
#include "shell/command_queue.hpp"
#include "shell/media_server.hpp"
#include "shell/page_table.hpp"
#include "util/json.hpp"

namespace corvel::shell {

namespace {

// Bounded ranges are read into memory; larger ones are cut to this size (the page asks again).
constexpr uint64_t kMaxBoundedRange = 8ull << 20;

// One page request waiting for its answer.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
};

struct Shell {
  const AppContext& context;
  CommandHandler handler;
  ShellOptions options;
  std::string key = make_request_key();
  std::string page_origin;  // origin + "/", or the development server
  std::string entry_url;    // the page's entry document, the one thing the view may show
  FileScope scope;
  MediaServer media{scope};
  std::string page_csp;  // the configured policy, with the media route's origin once it listens
  // One queue of workers per lane, indexed by Lane.
  std::array<CommandQueue, kLaneCount> queues;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  int exit_status = 0;

  // Files dragged onto the window.
  bool drag_entered = false;
  bool drag_enter_sent = false;
  bool drop_pending = false;
  guint leave_source = 0;
  PhysicalPoint drag_pos;

  // Files dragged out of the window.
  std::vector<std::string> drag_out_uris;

  // When the page's process ends without being asked to (a crash in the graphics stack has been
  // seen under a virtual display), the page starts again: a few times a minute at most, so a page
  // that cannot start never loops.
  std::vector<gint64> page_restarts;

  // Long answers waiting for the page to take their bands, by token; main thread only. Each is
  // the answer's text, or for a list answer its records (a snapshot, read with no lock held).
  struct Banded {
    std::string body;
    std::shared_ptr<const ListAnswer> list;
    AnswerBands bands;
    gint64 asked_at = 0;  // monotonic time of the announce or the last band taken
    // A list's next band, written on a thread of its own while this one hands the last to the page.
    std::shared_ptr<std::future<std::string>> ahead = nullptr;  // shared: a Banded is copied when posted
    size_t ahead_index = 0;
  };
  std::map<uint64_t, Banded> banded;
  uint64_t next_band_token = 1;
  guint banded_sweep = 0;

  Shell(const AppContext& c, const CommandHandler& h, const ShellOptions& o) : context(c), handler(h), options(o) {}
};

// ---------------------------------------------------------------- answers and events

// Replies with `text` as it is: its first character says how the page reads the rest.
void reply_text(PendingReply* p, std::string text) {
  // The reply text is handed over as bytes the JavaScript string is made from directly: building
  // it from a C string measures and converts it through UTF-16 first, which for a long answer took
  // several times as long.
  auto* held = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      held->data(), held->size(), [](gpointer d) { delete static_cast<std::string*>(d); }, held);
  JSCValue* value = jsc_value_new_string_from_bytes(p->js, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  delete p;
}

void answer(PendingReply* p, bool ok, const std::string& body) {
  std::string text;
  text.reserve(body.size() + 1);
  text.push_back(ok ? '1' : '0');
  if (is_valid_utf8(body))
    text.append(body);
  else
    text.append(sanitize_utf8(body));
  reply_text(p, std::move(text));
}

// Answers that long go in bands: the page never holds the whole text, nor does this process
// hold it more than once, and a list answer's whole text not at all.
constexpr size_t kBandBytes = 8u << 20;
// Answers whose bands the page never took (a page that went away or was reloaded) are dropped
// past this many, and once no band of theirs was asked for this long.
constexpr size_t kMaxBanded = 2;
constexpr gint64 kBandedIdleUs = 60 * G_USEC_PER_SEC;

gboolean sweep_banded(gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  const gint64 now = g_get_monotonic_time();
  for (auto it = sh->banded.begin(); it != sh->banded.end();) {
    it = now - it->second.asked_at >= kBandedIdleUs ? sh->banded.erase(it) : std::next(it);
  }
  if (!sh->banded.empty()) return G_SOURCE_CONTINUE;
  sh->banded_sweep = 0;
  return G_SOURCE_REMOVE;
}

// Starts writing band `index` of a held list, when it has one: handing a band's text to the page
// takes this thread as long again as writing it.
void write_band_ahead(Shell::Banded& held, size_t index) {
  if (!held.list || index >= held.bands.bands.size()) return;
  held.ahead_index = index;
  held.ahead = std::make_shared<std::future<std::string>>(
      std::async(std::launch::async,
                 [list = held.list, bands = held.bands, index] { return list_band_reply(*list, bands, index); }));
}

void answer_in_bands(Shell* sh, PendingReply* p, Shell::Banded held) {
  while (sh->banded.size() >= kMaxBanded) sh->banded.erase(sh->banded.begin());
  const uint64_t token = sh->next_band_token++;
  std::string announce = bands_reply(held.bands, token);
  held.asked_at = g_get_monotonic_time();
  write_band_ahead(held, 0);
  sh->banded.emplace(token, std::move(held));
  if (sh->banded_sweep == 0) sh->banded_sweep = g_timeout_add_seconds(10, sweep_banded, sh);
  reply_text(p, std::move(announce));
}

void answer_band(Shell* sh, const BridgeRequest& req, PendingReply* pending) {
  const json args = json::parse(req.args_text, nullptr, false);
  const json* token = args.is_object() && args.contains("token") ? &args["token"] : nullptr;
  const json* index = args.is_object() && args.contains("index") ? &args["index"] : nullptr;
  if (token == nullptr || index == nullptr || !token->is_number_unsigned() || !index->is_number_unsigned()) {
    answer(pending, false, "a band needs a token and an index");
    return;
  }
  auto it = sh->banded.find(token->get<uint64_t>());
  const auto at = index->get<uint64_t>();
  if (it == sh->banded.end() || at >= it->second.bands.bands.size()) {
    answer(pending, false, "no such band");
    return;
  }
  Shell::Banded& held = it->second;
  std::string text;
  if (held.ahead && held.ahead_index == at) {
    text = held.ahead->get();
    held.ahead.reset();
  } else {
    text = held.list ? list_band_reply(*held.list, held.bands, static_cast<size_t>(at))
                     : band_reply(held.body, held.bands, static_cast<size_t>(at));
  }
  held.asked_at = g_get_monotonic_time();
  if (!held.ahead) write_band_ahead(held, static_cast<size_t>(at) + 1);
  reply_text(pending, std::move(text));
  if (at + 1 == held.bands.bands.size()) {
    const bool records = held.list != nullptr;
    sh->banded.erase(it);
    if (records) platform::return_free_memory();
  }
}

void emit_to_page(Shell* sh, const std::string& name, const std::string& payload_json) {
  if (sh->view == nullptr) return;
  const std::string script = event_script(sh->key, name, payload_json);
  webkit_web_view_evaluate_javascript(sh->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void quit(Shell* sh, int status) {
  sh->exit_status = status;
  gtk_main_quit();
}

// ---------------------------------------------------------------- commands

void refresh_libraries(Shell* sh) {
  if (!sh->handler.library_folders) return;
  try {
    sh->scope.set_libraries(sh->handler.library_folders());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[corvel] library folders unavailable: %s\n", e.what());
  }
}

CommandQueue& lane_queue(Shell* sh, Lane lane) {
  return sh->queues[static_cast<size_t>(lane)];
}

void queue_command(Shell* sh, BridgeRequest req, PendingReply* pending) {
  const Lane lane = sh->handler.lane ? sh->handler.lane(req.cmd) : Lane::quick;
  const bool changes_libraries = sh->handler.changes_libraries && sh->handler.changes_libraries(req.cmd);
  auto job = [sh, req = std::move(req), pending, changes_libraries] {
    InvokeResult r;
    try {
      r = sh->handler.invoke(req.cmd, req.args_text, req.bytes);
    } catch (const std::exception& e) {
      r = {false, e.what()};
    }
    if (changes_libraries && r.ok) refresh_libraries(sh);
    if (r.list) {
      // A long list goes in bands written from its records as the page asks for them.
      if (auto bands = list_bands(*r.list, kBandBytes)) {
        post_to_main([sh, pending, held = Shell::Banded{{}, std::move(r.list), std::move(*bands)}]() mutable {
          answer_in_bands(sh, pending, std::move(held));
        });
        return;
      }
      r.body = r.list->text();
      r.list.reset();
    }
    if (r.ok && r.body.size() > kBandBytes) {
      if (!is_valid_utf8(r.body)) r.body = sanitize_utf8(r.body);
      if (auto bands = answer_bands(r.body, kBandBytes)) {
        post_to_main([sh, pending, held = Shell::Banded{std::move(r.body), nullptr, std::move(*bands)}]() mutable {
          answer_in_bands(sh, pending, std::move(held));
        });
        return;
      }
    }
    post_to_main([pending, r = std::move(r)] { answer(pending, r.ok, r.body); });
  };
  lane_queue(sh, lane).post(std::move(job));
}

// ---------------------------------------------------------------- shell operations

// A picture from encoded bytes (PNG and what else GdkPixbuf reads), or null; the caller owns it.
GdkPixbuf* pixbuf_from_bytes(const guchar* data, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, data, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

// The picture that follows the pointer in a drag-out: a base64 data URL, or null for GTK's own.
GdkPixbuf* drag_out_image(const json& args) {
  auto it = args.find("image");
  if (it == args.end() || !it->is_string()) return nullptr;
  const std::string& url = it->get_ref<const std::string&>();
  const std::string_view marker = ";base64,";
  const size_t at = url.find(marker);
  if (url.rfind("data:", 0) != 0 || at == std::string::npos) return nullptr;
  gsize size = 0;
  guchar* bytes = g_base64_decode(url.c_str() + at + marker.size(), &size);
  GdkPixbuf* pixbuf = size > 0 ? pixbuf_from_bytes(bytes, size) : nullptr;
  g_free(bytes);
  return pixbuf;
}

void open_picker(Shell* sh, const json& args, PendingReply* pending) {
  const json* opts = args.contains("options") && args["options"].is_object() ? &args["options"] : &args;
  auto flag = [&](const char* k) { return opts->contains(k) && (*opts)[k].is_boolean() && (*opts)[k].get<bool>(); };
  const bool directory = flag("directory"), multiple = flag("multiple");
  std::string title =
      opts->contains("title") && (*opts)["title"].is_string() ? (*opts)["title"].get<std::string>() : "";
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), GTK_WINDOW(sh->window),
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, "选择", "取消");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  struct Pick {
    PendingReply* pending;
    bool multiple;
  };
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* pick = static_cast<Pick*>(data);
        json result = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          json paths = json::array();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* f = files; f != nullptr; f = f->next) {
            paths.push_back(std::string(static_cast<char*>(f->data)));
            g_free(f->data);
          }
          g_slist_free(files);
          if (pick->multiple) {
            result = paths;
          } else if (!paths.empty()) {
            result = paths[0];
          }
        }
        answer(pick->pending, true, dump_compact(result));
        pick->pending = nullptr;
        g_object_unref(d);
      }),
      new Pick{pending, multiple}, [](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

void start_drag_out(Shell* sh, const json& args, PendingReply* pending) {
  const json* item = args.contains("item") ? &args["item"] : nullptr;
  if (item == nullptr || !item->is_array() || item->empty()) {
    answer(pending, false, "drag-out needs a list of paths");
    return;
  }
  std::vector<std::string> uris;
  for (const auto& p : *item) {
    if (!p.is_string() || !sh->scope.allows(fs::path(p.get<std::string>()))) {
      answer(pending, false,
             "drag-out refused: " + (p.is_string() ? p.get<std::string>() : dump_compact(p)) +
                 " is not inside a library, the data folder or a dropped path");
      return;
    }
    gchar* uri = g_filename_to_uri(p.get_ref<const std::string&>().c_str(), nullptr, nullptr);
    if (uri == nullptr) {
      answer(pending, false, "drag-out refused: not a local path");
      return;
    }
    uris.emplace_back(uri);
    g_free(uri);
  }
  sh->drag_out_uris = std::move(uris);
  GtkTargetList* targets = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_uri_targets(targets, 0);
  GdkEvent* event = gtk_get_current_event();
  GdkDragContext* drag = gtk_drag_begin_with_coordinates(sh->window, targets, GDK_ACTION_COPY, 1, event, -1, -1);
  if (event != nullptr) gdk_event_free(event);
  gtk_target_list_unref(targets);
  if (drag == nullptr) {
    answer(pending, false, "drag-out could not start");
    return;
  }
  if (GdkPixbuf* image = drag_out_image(args)) {
    gtk_drag_set_icon_pixbuf(drag, image, 0, 0);
    g_object_unref(image);
  }
  answer(pending, true, "null");
}

void shell_operation(Shell* sh, const BridgeRequest& req, PendingReply* pending) {
  const auto& allowed = sh->context.config.permissions;
  if (std::find(allowed.begin(), allowed.end(), req.cmd) == allowed.end()) {
    answer(pending, false, req.cmd + " not allowed");
    return;
  }
  if (sh->window == nullptr) {
    answer(pending, false, "the window is closed");
    return;
  }
  const json args = json::parse(req.args_text, nullptr, false);
  if (req.bytes || args.is_discarded() || !args.is_object()) {
    answer(pending, false, "invalid args for " + req.cmd + ": expected an object");
    return;
  }
  if (req.cmd == "plugin:dialog|open") {
    open_picker(sh, args, pending);
  } else if (req.cmd == "plugin:drag|start_drag") {
    start_drag_out(sh, args, pending);
  } else if (req.cmd == "plugin:process|exit") {
    const int code = args.contains("code") && args["code"].is_number_integer() ? args["code"].get<int>() : 0;
    answer(pending, true, "null");
    quit(sh, code);
  } else {
    // Listening is kept in the page: the shell only delivers events to it.
    answer(pending, true, "null");
  }
}

// GTK's own widgets (the option menus below, the folder picker) take the page's theme.
void follow_page_theme(const BridgeRequest& req) {
  const json args = json::parse(req.args_text, nullptr, false);
  const bool dark = !args.is_object() || !args.contains("dark") || args["dark"] != false;
  g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  auto* pending =
      new PendingReply{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  BridgeRequest req;
  try {
    if (!jsc_value_is_string(value)) throw Error("request refused: missing or wrong request key");
    gchar* text = jsc_value_to_string(value);
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    req = parse_request(message, sh->key);
  } catch (const std::exception& e) {
    answer(pending, false, e.what());
    return TRUE;
  }
  if (req.cmd == kThemeMessage) {
    follow_page_theme(req);
    answer(pending, true, "null");
  } else if (req.cmd == kBandOperation) {
    answer_band(sh, req, pending);
  } else if (req.cmd.rfind("plugin:", 0) == 0) {
    shell_operation(sh, req, pending);
  } else {
    queue_command(sh, std::move(req), pending);
  }
  return TRUE;
}

// ---------------------------------------------------------------- the page scheme

void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, guint status,
            std::string_view content_type, const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Headers set here replace the ones the response would carry, the content type included.
  soup_message_headers_append(h, "Content-Type", std::string(content_type).c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_bytes(WebKitURISchemeRequest* request, std::string body, guint status, std::string_view content_type,
                  const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto size = static_cast<gint64>(body.size());
  auto* owned = new std::string(std::move(body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  finish(request, stream, size, status, content_type, headers);
  g_object_unref(stream);
}

void refuse(WebKitURISchemeRequest* request, guint status, const std::string& text) {
  finish_bytes(request, text, status, "text/plain; charset=utf-8", {{"Content-Security-Policy", "sandbox"}});
}

void serve_page(Shell* sh, WebKitURISchemeRequest* request, std::string_view path) {
  const std::string key = path.empty() || path == "/" ? sh->context.config.window.page : std::string(path);
  const EmbeddedFile* file = find_page(sh->context.pages, key);
  if (file == nullptr) return refuse(request, 404, "Not Found");
  auto body = brotli_decode(file->data, file->size);
  if (!body) return refuse(request, 500, "damaged page file");
  finish_bytes(request, std::move(*body), 200, content_type_for(key),
               {{"Content-Security-Policy", sh->page_csp},
                {"X-Content-Type-Options", "nosniff"},
                {"Cache-Control", "no-cache"}});
}

void serve_file(Shell* sh, WebKitURISchemeRequest* request, std::string_view url_path) {
  const auto requested = file_source_path(url_path);
  if (!requested) return refuse(request, 400, "Bad Request");
  const auto file = sh->scope.regular_file(*requested);
  if (!file) return refuse(request, 403, "Forbidden");
  std::error_code ec;
  const uint64_t size = fs::file_size(*file, ec);
  if (ec) return refuse(request, 404, "Not Found");
  const std::string type(local_file_content_type(file->string()));
  // A library file is shown, never run as part of the page.
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Accept-Ranges", "bytes"}, {"Content-Security-Policy", "sandbox"}, {"X-Content-Type-Options", "nosniff"}};

  const char* range_header = nullptr;
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    range_header = soup_message_headers_get_one(h, "Range");
  }
  const RangeAnswer range = range_header ? parse_range(range_header, size) : RangeAnswer{};
  if (range.kind == RangeAnswer::kUnsatisfiable) {
    headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return finish_bytes(request, "", 416, type, headers);
  }

  GFile* gfile = g_file_new_for_path(file->c_str());
  GFileInputStream* stream = g_file_read(gfile, nullptr, nullptr);
  g_object_unref(gfile);
  if (stream == nullptr) return refuse(request, 403, "Forbidden");
  if (range.kind == RangeAnswer::kWhole) {
    finish(request, G_INPUT_STREAM(stream), static_cast<gint64>(size), 200, type, headers);
    g_object_unref(stream);
    return;
  }
  uint64_t end = range.end;
  const uint64_t length = end - range.start + 1;
  const bool in_memory = !range.open_ended || length <= kMaxBoundedRange;
  if (in_memory && length > kMaxBoundedRange) end = range.start + kMaxBoundedRange - 1;
  if (!g_seekable_seek(G_SEEKABLE(stream), static_cast<goffset>(range.start), G_SEEK_SET, nullptr, nullptr)) {
    g_object_unref(stream);
    return refuse(request, 500, "seek failed");
  }
  headers.emplace_back("Content-Range",
                       "bytes " + std::to_string(range.start) + "-" + std::to_string(end) + "/" + std::to_string(size));
  if (!in_memory) {  // runs to the end of the file: the stream can be handed over as it is
    finish(request, G_INPUT_STREAM(stream), static_cast<gint64>(length), 206, type, headers);
    g_object_unref(stream);
    return;
  }
  std::string body(end - range.start + 1, '\0');
  gsize got = 0;
  const gboolean read_ok =
      g_input_stream_read_all(G_INPUT_STREAM(stream), body.data(), body.size(), &got, nullptr, nullptr);
  g_object_unref(stream);
  if (!read_ok || got != body.size()) return refuse(request, 500, "read failed");
  finish_bytes(request, std::move(body), 206, type, headers);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string origin = std::string(kOrigin) + "/";
  if (uri.rfind(origin, 0) != 0) return refuse(request, 404, "Not Found");
  std::string path = uri.substr(origin.size() - 1);
  path = path.substr(0, path.find_first_of("?#"));
  if (path.rfind(kFilePrefix, 0) == 0) {
    serve_file(sh, request, path);
  } else {
    serve_page(sh, request, path);
  }
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // Anything else would replace the application with a document nothing brings back.
    if (uri == nullptr || !navigation_allowed(uri, sh->entry_url)) {
      std::fprintf(stderr, "[corvel] navigation refused: %s\n", uri != nullptr ? uri : "(none)");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

// ---------------------------------------------------------------- files dragged onto the window

GdkAtom uri_list_atom() {
  return gdk_atom_intern_static_string("text/uri-list");
}

bool external_file_drag(GtkWidget* widget, GdkDragContext* ctx) {
  if (gtk_drag_get_source_widget(ctx) == widget) return false;  // the page's own drag
  for (GList* t = gdk_drag_context_list_targets(ctx); t != nullptr; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

json position_json(PhysicalPoint p) {
  return json{{"x", p.x}, {"y", p.y}};
}

void emit_drag(Shell* sh, json payload) {
  emit_to_page(sh, std::string(kDragEvent), dump_compact(payload));
}

void cancel_leave(Shell* sh) {
  if (sh->leave_source != 0) g_source_remove(sh->leave_source);
  sh->leave_source = 0;
}

void reset_drag(Shell* sh) {
  cancel_leave(sh);
  sh->drag_entered = sh->drag_enter_sent = sh->drop_pending = false;
}

gboolean on_drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (!external_file_drag(widget, ctx)) return FALSE;
  cancel_leave(sh);
  sh->drag_pos = to_physical(x, y, gtk_widget_get_scale_factor(widget));
  if (!sh->drag_entered) {
    sh->drag_entered = true;
    gtk_drag_get_data(widget, ctx, uri_list_atom(), time);  // "enter" goes out with the paths
  } else if (sh->drag_enter_sent) {
    emit_drag(sh, json{{"type", "over"}, {"position", position_json(sh->drag_pos)}});
  }
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  return TRUE;
}

void on_drag_leave(GtkWidget* widget, GdkDragContext* ctx, guint, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (!sh->drag_entered || !external_file_drag(widget, ctx)) return;
  g_signal_stop_emission_by_name(widget, "drag-leave");
  // GTK sends a leave just before a drop; only a leave not followed by a drop reaches the page.
  cancel_leave(sh);
  sh->leave_source = g_idle_add(
      [](gpointer d) -> gboolean {
        auto* s = static_cast<Shell*>(d);
        s->leave_source = 0;
        const bool sent = s->drag_enter_sent;
        reset_drag(s);
        if (sent) emit_drag(s, json{{"type", "leave"}});
        return G_SOURCE_REMOVE;
      },
      sh);
}

gboolean on_drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint x, gint y, guint time, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (!external_file_drag(widget, ctx)) return FALSE;
  cancel_leave(sh);
  sh->drop_pending = true;
  sh->drag_pos = to_physical(x, y, gtk_widget_get_scale_factor(widget));
  gtk_drag_get_data(widget, ctx, uri_list_atom(), time);
  return TRUE;
}

void on_drag_data_received(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* selection, guint,
                           guint time, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (!external_file_drag(widget, ctx) || !sh->drag_entered) return;
  g_signal_stop_emission_by_name(widget, "drag-data-received");
  std::vector<std::string> paths;
  const guchar* raw = gtk_selection_data_get_data(selection);
  const gint len = gtk_selection_data_get_length(selection);
  if (raw != nullptr && len > 0) {
    paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(raw), static_cast<size_t>(len)));
  }
  if (sh->drop_pending) {
    for (const auto& p : paths) sh->scope.add_dropped(p);
    emit_drag(sh, json{{"type", "drop"}, {"paths", paths}, {"position", position_json(sh->drag_pos)}});
    gtk_drag_finish(ctx, TRUE, FALSE, time);
    reset_drag(sh);
  } else if (!sh->drag_enter_sent) {
    sh->drag_enter_sent = true;
    emit_drag(sh, json{{"type", "enter"}, {"paths", paths}, {"position", position_json(sh->drag_pos)}});
  }
}

// ---------------------------------------------------------------- the window

void on_drag_out_data(GtkWidget*, GdkDragContext*, GtkSelectionData* selection, guint, guint, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  std::vector<gchar*> uris;
  for (auto& u : sh->drag_out_uris) uris.push_back(u.data());
  uris.push_back(nullptr);
  gtk_selection_data_set_uris(selection, uris.data());
}

void set_icon(Shell* sh) {
  const EmbeddedFile* icon = sh->context.icon_png;
  if (icon == nullptr) return;
  if (GdkPixbuf* pixbuf = pixbuf_from_bytes(icon->data, icon->size)) {
    gtk_window_set_icon(GTK_WINDOW(sh->window), pixbuf);
    g_object_unref(pixbuf);
  }
}

// Every libav demuxer of the installed GStreamer libav plugin, ranked out of autoplugging.
constexpr const char* kNoLibavDemuxers =
    "avdemux_4xm:NONE,avdemux_aiff:NONE,avdemux_ape:NONE,avdemux_avs:NONE,avdemux_bfstm:NONE,"
    "avdemux_brstm:NONE,avdemux_daud:NONE,avdemux_dsf:NONE,avdemux_ea:NONE,avdemux_film_cpk:NONE,"
    "avdemux_gif:NONE,avdemux_gxf:NONE,avdemux_idcin:NONE,avdemux_iff:NONE,avdemux_ipmovie:NONE,"
    "avdemux_ivf:NONE,avdemux_mm:NONE,avdemux_mmf:NONE,avdemux_mpc:NONE,avdemux_mpc8:NONE,avdemux_mxf:NONE,"
    "avdemux_nsv:NONE,avdemux_nut:NONE,avdemux_nuv:NONE,avdemux_psxstr:NONE,avdemux_pva:NONE,avdemux_smk:NONE,"
    "avdemux_sol:NONE,avdemux_tta:NONE,avdemux_vmd:NONE,avdemux_voc:NONE,avdemux_wc3movie:NONE,"
    "avdemux_wsaud:NONE,avdemux_wsvqa:NONE,avdemux_xwma:NONE,avdemux_yuv4mpegpipe:NONE";

WebKitWebContext* make_web_context(Shell* sh) {
  // The page's process paints on the CPU unless the user chose otherwise: where GL is software
  // (virtual displays, machines without a GPU driver) painting through it took a third more
  // memory and longer frames, and its painting threads are where that GL has crashed.
  g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  // The page plays mp4, m4v, mov and the common audio containers, which GStreamer's own demuxers
  // read. Its player must never pick one of the libav demuxers for a file that typefinding
  // guesses wrongly: the libav demuxer's task can spin in its read callback holding the pipeline's
  // lock, which hangs the page's process for good.
  g_setenv("GST_PLUGIN_FEATURE_RANK", kNoLibavDemuxers, FALSE);
  const fs::path site = sh->options.data_dir / "webview";
  const std::string data_dir = (site / "data").string(), cache_dir = (site / "cache").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, std::string(kScheme).c_str(), on_scheme_request, sh, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  return web;
}

WebKitUserContentManager* make_content_manager(Shell* sh) {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(sh->key, sh->media.origin().empty() ? "" : sh->media.base_url());
  const std::string allow = sh->page_origin + "*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content, "script-message-with-reply-received::corvel", G_CALLBACK(on_script_message), sh);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "corvel", nullptr);
  return content;
}

// ---------------------------------------------------------------- option menus

// A select element's list, opened below the element (above it when the window has no room there)
// with every option in reach; the default list is laid around the chosen option and runs off the
// window's top for the later options of a select near the top.
struct OptionMenu {
  WebKitOptionMenu* options;
  GtkWidget* menu;
};

void end_option_menu(OptionMenu* om) {
  // After the item's activation, which GTK delivers once the menu has been deactivated.
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* m = static_cast<OptionMenu*>(data);
        g_signal_handlers_disconnect_by_data(m->options, m);
        webkit_option_menu_close(m->options);
        g_object_unref(m->options);
        gtk_widget_destroy(m->menu);
        delete m;
        return G_SOURCE_REMOVE;
      },
      om);
}

gboolean on_show_option_menu(WebKitWebView* view, WebKitOptionMenu* options, GdkEvent* event, GdkRectangle* rect,
                             gpointer) {
  auto* om = new OptionMenu{WEBKIT_OPTION_MENU(g_object_ref(options)), gtk_menu_new()};
  const guint n = webkit_option_menu_get_n_items(options);
  for (guint i = 0; i < n; ++i) {
    WebKitOptionMenuItem* item = webkit_option_menu_get_item(options, i);
    const gchar* label = webkit_option_menu_item_get_label(item);
    GtkWidget* entry = gtk_check_menu_item_new_with_label(label != nullptr ? label : "");
    gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(entry), TRUE);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(entry), webkit_option_menu_item_is_selected(item));
    const bool group = webkit_option_menu_item_is_group_label(item);
    gtk_widget_set_sensitive(entry, !group && webkit_option_menu_item_is_enabled(item));
    g_object_set_data(G_OBJECT(entry), "corvel-index", GUINT_TO_POINTER(i));
    g_signal_connect(entry, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                       auto* m = static_cast<OptionMenu*>(data);
                       webkit_option_menu_activate_item(
                           m->options, GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(it), "corvel-index")));
                     }),
                     om);
    gtk_menu_shell_append(GTK_MENU_SHELL(om->menu), entry);
  }
  gtk_widget_show_all(om->menu);
  gtk_widget_set_size_request(om->menu, rect->width, -1);
  gtk_menu_attach_to_widget(GTK_MENU(om->menu), GTK_WIDGET(view), nullptr);
  g_signal_connect(om->menu, "deactivate",
                   G_CALLBACK(+[](GtkMenuShell*, gpointer data) { end_option_menu(static_cast<OptionMenu*>(data)); }),
                   om);
  // The page closes the list itself (the select went away, the page reloaded).
  g_signal_connect(options, "close", G_CALLBACK(+[](WebKitOptionMenu*, gpointer data) {
                     gtk_menu_shell_deactivate(GTK_MENU_SHELL(static_cast<OptionMenu*>(data)->menu));
                   }),
                   om);
  gtk_menu_popup_at_rect(GTK_MENU(om->menu), gtk_widget_get_window(GTK_WIDGET(view)), rect, GDK_GRAVITY_SOUTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, event);
  return TRUE;
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* sh = static_cast<Shell*>(data);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  std::fprintf(stderr, "[corvel] the page's process ended (%s)\n",
               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "over its memory limit");
  const gint64 now = g_get_monotonic_time();
  auto& times = sh->page_restarts;
  std::erase_if(times, [now](gint64 t) { return now - t > 60 * G_USEC_PER_SEC; });
  if (times.size() >= 3) return;
  times.push_back(now);
  webkit_web_view_reload(view);
}

void build_window(Shell* sh) {
  const WindowConfig& wc = sh->context.config.window;
  sh->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(sh->window);
  gtk_window_set_title(win, wc.title.c_str());
  gtk_window_set_default_size(win, wc.width, wc.height);
  GdkGeometry geometry{};
  geometry.min_width = wc.min_width;
  geometry.min_height = wc.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &geometry, GDK_HINT_MIN_SIZE);
  if (wc.centered) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  set_icon(sh);
  // Answers and events still queued for this loop iteration must not reach the destroyed view.
  g_signal_connect(sh->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* s = static_cast<Shell*>(data);
                     s->view = nullptr;
                     s->window = nullptr;
                     gtk_main_quit();
                   }),
                   sh);
  g_signal_connect(sh->window, "drag-data-get", G_CALLBACK(on_drag_out_data), sh);

  WebKitWebContext* web = make_web_context(sh);
  WebKitUserContentManager* content = make_content_manager(sh);
  sh->view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web);

  WebKitSettings* settings = webkit_web_view_get_settings(sh->view);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, sh->options.console_to_stdout);
  // Composited layers drawn by the processor keep copies of what they show: on a long scrolling
  // grid their tiles took a third of the web process's memory. Painting straight to the window
  // costs some frame time instead.
  if (platform::software_gl_only()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  g_signal_connect(sh->view, "decide-policy", G_CALLBACK(on_decide_policy), sh);
  g_signal_connect(sh->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), sh);
  g_signal_connect(sh->view, "show-option-menu", G_CALLBACK(on_show_option_menu), sh);
  g_signal_connect(sh->view, "drag-motion", G_CALLBACK(on_drag_motion), sh);
  g_signal_connect(sh->view, "drag-leave", G_CALLBACK(on_drag_leave), sh);
  g_signal_connect(sh->view, "drag-drop", G_CALLBACK(on_drag_drop), sh);
  g_signal_connect(sh->view, "drag-data-received", G_CALLBACK(on_drag_data_received), sh);

  gtk_container_add(GTK_CONTAINER(sh->window), GTK_WIDGET(sh->view));
  sh->entry_url = sh->context.config.use_dev_url ? sh->context.config.dev_url : std::string(kOrigin) + wc.page;
  webkit_web_view_load_uri(sh->view, sh->entry_url.c_str());
  gtk_widget_show_all(sh->window);
}

}  // namespace

int run_app(const AppContext& context, const CommandHandler& handler, const ShellOptions& options) {
  // Arguments stay ours: GTK would take the page's own switches out of them.
  // Without argv GTK has no program name; the desktop matches the window to the program by it.
  g_set_prgname(context.config.product.package_name.c_str());
  g_set_application_name(context.config.product.name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open a display for the window");
  auto* sh = new Shell(context, handler, options);  // lives until the process ends
  sh->page_origin = context.config.use_dev_url ? context.config.dev_url : std::string(kOrigin) + "/";
  sh->scope.set_data_dir(options.data_dir);
  sh->page_csp = context.config.security.content_security_policy;
  try {
    sh->media.start();
    sh->page_csp = csp_with_media_origin(sh->page_csp, sh->media.origin());
  } catch (const std::exception& e) {
    // Pictures and documents still show; audio and video fall back to file-source URLs.
    std::fprintf(stderr, "[corvel] %s\n", e.what());
  }
  for (size_t lane = 0; lane < kLaneCount; ++lane) {
    const bool pictures = static_cast<Lane>(lane) == Lane::pictures;
    sh->queues[lane].start(pictures ? picture_worker_count() : 1u);
  }
  lane_queue(sh, Lane::catalogue).post([sh] { refresh_libraries(sh); });
  if (handler.warm_up) lane_queue(sh, Lane::catalogue).post(handler.warm_up);

  set_event_sink([sh](const std::string& name, const std::string& payload) {
    post_to_main([sh, name, payload] { emit_to_page(sh, name, payload); });
  });
  set_exit_handler([sh](int status) { post_to_main([sh, status] { quit(sh, status); }); });

  build_window(sh);
  if (options.setup) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          static_cast<Shell*>(d)->options.setup();
          return G_SOURCE_REMOVE;
        },
        sh, nullptr);
  }
  gtk_main();
  set_event_sink(nullptr);
  return sh->exit_status;
}

}  // namespace corvel::shell
