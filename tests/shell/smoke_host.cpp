// The real shell with a test page of its own: the program's command table plus a few commands
// that reach each path of the bridge, including a real drag of a file onto the window (XTest).
//   corvel_shell_smoke LIBRARY_DIR OUTSIDE_FILE DROP_FILE
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "commands.hpp"
#include "db.hpp"
#include "events.hpp"
#include "registry.hpp"
#include "shell/shell.hpp"
#include "util/json.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace corvel::shell {
extern const PageTable kSmokePages;
}

namespace {

// A small window in the screen's top-left corner offering one file as a drag source, and the
// pointer driven through the X server as a user would: press on it, move onto the web view, then
// release there (a drop) or come back and release over the source (a leave).
struct DragDriver {
  GtkWidget* source = nullptr;
  std::string uri;
  std::mutex mu;
  std::vector<std::string> received;  // URIs dropped onto the small window by another source
  std::vector<std::function<void()>> steps;
  size_t next = 0;
};

void fake_motion(int x, int y) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeMotionEvent(d, -1, x, y, 0);
  XFlush(d);
}

void fake_button(bool press) {
  Display* d = gdk_x11_display_get_xdisplay(gdk_display_get_default());
  XTestFakeButtonEvent(d, 1, press ? True : False, 0);
  XFlush(d);
}

DragDriver& driver_state() {
  static DragDriver driver;
  return driver;
}

void offer_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {driver_state().uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void take_uris(GtkWidget* widget, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time,
               gpointer) {
  if (gtk_drag_get_source_widget(ctx) != widget) {
    gchar** uris = gtk_selection_data_get_uris(data);
    std::lock_guard lk(driver_state().mu);
    for (gchar** u = uris; u && *u; ++u) driver_state().received.emplace_back(*u);
    g_strfreev(uris);
  }
  gtk_drag_finish(ctx, TRUE, FALSE, time);
}

enum class DragMode { leave, drop, out };

// leave and drop drag the file from the small window onto the web view; out carries a drag that
// the window has already started over to the small window and drops it there.
void drive_drag(const std::string& file, DragMode mode, int target_x, int target_y) {
  static DragDriver& driver = driver_state();
  gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
  driver.uri = uri ? uri : "";
  g_free(uri);
  if (driver.source == nullptr) {
    driver.source = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(driver.source), 60, 40);
    gtk_window_move(GTK_WINDOW(driver.source), 0, 0);
    gtk_drag_source_set(driver.source, GDK_BUTTON1_MASK, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_source_add_uri_targets(driver.source);
    g_signal_connect(driver.source, "drag-data-get", G_CALLBACK(offer_uri), nullptr);
    gtk_drag_dest_set(driver.source, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(driver.source);
    g_signal_connect(driver.source, "drag-data-received", G_CALLBACK(take_uris), nullptr);
    gtk_widget_show_all(driver.source);
  }
  driver.steps.clear();
  driver.next = 0;
  if (mode == DragMode::out) {
    for (int i = 0; i <= 6; ++i) {
      driver.steps.push_back(
          [=] { fake_motion(target_x - (target_x - 20) * i / 6, target_y - (target_y - 20) * i / 6); });
    }
    driver.steps.push_back([] { fake_motion(21, 20); });
    driver.steps.push_back([] { fake_button(true); });
    driver.steps.push_back([] { fake_button(false); });
  } else {
    driver.steps.push_back([] { fake_motion(20, 20); });
    driver.steps.push_back([] { fake_button(true); });
    for (int i = 1; i <= 6; ++i) {
      driver.steps.push_back([=] { fake_motion(20 + (target_x - 20) * i / 6, 20 + (target_y - 20) * i / 6); });
    }
    driver.steps.push_back([=] { fake_motion(target_x + 1, target_y); });
    driver.steps.push_back([=] { fake_motion(target_x, target_y); });
    if (mode == DragMode::leave) {
      driver.steps.push_back([] { fake_motion(200, 200); });
      driver.steps.push_back([] { fake_motion(20, 20); });
    }
    driver.steps.push_back([] { fake_button(false); });
  }
  g_timeout_add(
      120,
      [](gpointer) -> gboolean {
        if (driver.next >= driver.steps.size()) return G_SOURCE_REMOVE;
        driver.steps[driver.next++]();
        return G_SOURCE_CONTINUE;
      },
      nullptr);
}

// Answers the open picker as a user would: on `folder` with the accept button, or cancelled.
// Answers the picker's title once answered, or nothing while it is not ready yet.
std::optional<std::string> answer_picker(bool accept, const std::string& folder) {
  GList* windows = gtk_window_list_toplevels();
  std::optional<std::string> title;
  for (GList* w = windows; w != nullptr; w = w->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(w->data);
    if (accept) {
      // The chooser changes folder asynchronously; accept once it shows the folder.
      gchar* current = gtk_file_chooser_get_current_folder(chooser);
      const bool there = current != nullptr && folder == current;
      g_free(current);
      if (!there) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        break;
      }
    }
    title = gtk_window_get_title(GTK_WINDOW(w->data)) ? gtk_window_get_title(GTK_WINDOW(w->data)) : "";
    gtk_dialog_response(GTK_DIALOG(w->data), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    break;
  }
  g_list_free(windows);
  return title;
}

// Runs `fn` on the main thread and waits for its answer.
template <typename F>
auto on_main_thread(F fn) -> decltype(fn()) {
  using R = decltype(fn());
  struct Job {
    F fn;
    std::promise<R> done;
  };
  auto* job = new Job{std::move(fn), {}};
  auto answer = job->done.get_future();
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        std::unique_ptr<Job> j(static_cast<Job*>(p));
        j->done.set_value(j->fn());
        return G_SOURCE_REMOVE;
      },
      job, nullptr);
  return answer.get();
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvel;
  set_process_start();
  set_process_args(std::vector<std::string>(argv, argv + argc));
  if (argc != 4) {
    std::fprintf(stderr, "usage: corvel_shell_smoke LIBRARY_DIR OUTSIDE_FILE DROP_FILE\n");
    return 2;
  }
  const std::string library = argv[1], outside = argv[2], dropped = argv[3];
  AppState state(open_db());
  state.locked([&](Db& db) { return add_library_folder(db, library); });

  const auto main_thread = std::this_thread::get_id();
  struct {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
  } gate, update_gate;
  shell::CommandHandler handler = shell::app_command_handler(state);
  const auto program = handler.invoke;
  handler.invoke = [&](const std::string& name, const std::string& args, bool bytes) -> InvokeResult {
    const auto on_main = [&] { return dump_compact(json{{"main_thread", std::this_thread::get_id() == main_thread}}); };
    if (name == "smoke_thread" || name == "smoke_thread_catalogue") return {true, on_main()};
    if (name == "smoke_block") {  // holds the catalogue worker until smoke_release, at most a minute
      std::unique_lock lk(gate.mu);
      const bool released = gate.cv.wait_for(lk, std::chrono::minutes(1), [&] { return gate.open; });
      return {true, released ? "\"released\"" : "\"timed out\""};
    }
    if (name == "smoke_update_block") {  // holds the update worker until smoke_update_release
      std::unique_lock lk(update_gate.mu);
      const bool released = update_gate.cv.wait_for(lk, std::chrono::minutes(1), [&] { return update_gate.open; });
      return {true, released ? "\"released\"" : "\"timed out\""};
    }
    if (name == "smoke_update_release") {
      {
        std::lock_guard lk(update_gate.mu);
        update_gate.open = true;
      }
      update_gate.cv.notify_all();
      return {true, "null"};
    }
    if (name == "smoke_release") {
      {
        std::lock_guard lk(gate.mu);
        gate.open = true;
      }
      gate.cv.notify_all();
      return {true, "null"};
    }
    if (name == "smoke_emit") {
      std::thread([] { emit_json_event("smoke-event", json{{"from", "worker"}}); }).join();
      return {true, "null"};
    }
    if (name == "smoke_long") {  // {object}: a list of 200,000 texts with commas, brackets and quotes, longer
                                 // than an answer goes whole; as it is or as the first member of an object
      const bool object = json::parse(args).value("object", false);
      std::string list = "[";
      for (int i = 0; i < 200000; ++i) {
        if (i > 0) list.push_back(',');
        list += dump_compact(json{{"i", i}, {"s", "a,b]\"}{[\\中" + std::to_string(i)}});
      }
      list.push_back(']');
      return {true, object ? "{\"assets\":" + list + ",\"total\":200000,\"tail\":\"]\"}" : list};
    }
    if (name == "smoke_paths") {
      return {true,
              dump_compact(json{
                  {"library", library}, {"outside", outside}, {"dropped", dropped}, {"data", data_dir().string()}})};
    }
    if (name == "smoke_pick") {  // {accept, folder}
      const json a = json::parse(args);
      const bool accept = a.at("accept").get<bool>();
      const std::string folder = a.at("folder").get<std::string>();
      // As long as a busy machine may take to show the picker.
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < end) {
        if (auto title = on_main_thread([&] { return answer_picker(accept, folder); })) {
          return {true, dump_compact(json(*title))};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return {false, "no picker showed up"};
    }
    if (name == "smoke_received") {
      std::lock_guard lk(driver_state().mu);
      return {true, dump_compact(json(driver_state().received))};
    }
    if (name == "smoke_drag") {  // {mode: "leave" | "drop" | "out", x, y}: x and y in the screen's pixels
      const json a = json::parse(args);
      const std::string m = a.at("mode").get<std::string>();
      const DragMode mode = m == "out" ? DragMode::out : m == "drop" ? DragMode::drop : DragMode::leave;
      const int x = a.at("x").get<int>(), y = a.at("y").get<int>();
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()>*>(p));
            (*job)();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>([=] { drive_drag(dropped, mode, x, y); }), nullptr);
      return {true, "null"};
    }
    return program(name, args, bytes);
  };
  const auto program_lane = handler.lane;
  handler.lane = [program_lane](const std::string& name) {
    if (name == "smoke_block" || name == "smoke_thread_catalogue") return Lane::catalogue;
    if (name == "smoke_update_block") return Lane::network;
    return program_lane(name);
  };

  shell::ShellOptions options;
  options.data_dir = data_dir();
  options.console_to_stdout = true;
  options.setup = [] { std::printf("SMOKE_SETUP_RAN\n"); };
  const int status = shell::run_app(shell::build_app_context(shell::kSmokePages, nullptr), handler, options);
  std::fflush(stdout);
  _exit(status);
}
