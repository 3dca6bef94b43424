#!/usr/bin/env python3
"""A minimal X11 system tray for the tests: owns _NET_SYSTEM_TRAY_S0, takes
dock requests and writes one line per event to stdout:

    ready
    dock <window>     a tray icon asked to be docked
    gone <window>     a docked icon's window was destroyed
"""
import sys

from Xlib import X, display
from Xlib.protocol import event

SYSTEM_TRAY_REQUEST_DOCK = 0


def main():
    d = display.Display()
    screen = d.screen()
    root = screen.root
    owner = root.create_window(0, 0, 1, 1, 0, screen.root_depth)
    selection = d.intern_atom("_NET_SYSTEM_TRAY_S%d" % d.get_default_screen())
    opcode = d.intern_atom("_NET_SYSTEM_TRAY_OPCODE")
    manager = d.intern_atom("MANAGER")
    owner.set_selection_owner(selection, X.CurrentTime)
    root.send_event(event.ClientMessage(window=root, client_type=manager,
                                        data=(32, [X.CurrentTime, selection, owner.id, 0, 0])),
                    event_mask=X.StructureNotifyMask)
    d.flush()
    print("ready", flush=True)
    while True:
        e = d.next_event()
        if e.type == X.ClientMessage and e.client_type == opcode:
            words = e.data[1]
            if words[1] == SYSTEM_TRAY_REQUEST_DOCK:
                icon = d.create_resource_object("window", words[2])
                icon.change_attributes(event_mask=X.StructureNotifyMask)
                d.flush()
                print("dock %d" % words[2], flush=True)
        elif e.type == X.DestroyNotify:
            print("gone %d" % e.window.id, flush=True)


if __name__ == "__main__":
    sys.exit(main())
