#!/usr/bin/python3
# Another program's window offering files as a drag: a small undecorated window in the screen's
# top-left corner (0,0 to 80,60) that hands the given paths out as text/uri-list, as a file
# manager does. The pointer is driven from outside through XTest.
#   tests/page/drag_source.py FILE...
import sys

import gi

gi.require_version("Gdk", "3.0")
gi.require_version("Gtk", "3.0")
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

uris = [GLib.filename_to_uri(p, None) for p in sys.argv[1:]]
window = Gtk.Window(title="drag-source")
window.set_decorated(False)
window.set_default_size(80, 60)
window.move(0, 0)
box = Gtk.EventBox()
box.add(Gtk.Label(label="DRAG"))
window.add(box)
box.drag_source_set(Gdk.ModifierType.BUTTON1_MASK, [], Gdk.DragAction.COPY)
box.drag_source_add_uri_targets()
box.connect("drag-data-get", lambda _w, _ctx, data, _info, _time: data.set_uris(uris))
window.connect("destroy", Gtk.main_quit)
window.show_all()
print("ready", flush=True)
Gtk.main()
