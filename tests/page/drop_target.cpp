// Another X client for drag-out tests: a window at X,Y of W by H that accepts dropped files and
// prints each URI it receives on a line of its own, then ends after the first drop.
//   corvel_drop_target X Y W H
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

namespace {

void received(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  for (gchar** u = uris; u && *u; ++u) std::printf("%s\n", *u);
  std::fflush(stdout);
  g_strfreev(uris);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  gtk_main_quit();
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 5) {
    std::fprintf(stderr, "usage: corvel_drop_target X Y W H\n");
    return 2;
  }
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "drop target");
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(win), std::atoi(argv[3]), std::atoi(argv[4]));
  gtk_window_move(GTK_WINDOW(win), std::atoi(argv[1]), std::atoi(argv[2]));
  gtk_drag_dest_set(win, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
  gtk_drag_dest_add_uri_targets(win);
  g_signal_connect(win, "drag-data-received", G_CALLBACK(received), nullptr);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
