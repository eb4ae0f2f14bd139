#!/usr/bin/python3
"""Answers a file dialog of a running application through the accessibility interface (AT-SPI), as a person
with a screen reader would: waits for a window of that title, then either types a file's path into its file
name field and presses "Open", or presses "Cancel". Exits 0 once answered, 1 when no such window came within
TIMEOUT seconds or it had no such field or button.

usage: answer_file_dialog.py TITLE TIMEOUT [PATH]
"""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_DEPTH = 40
WINDOW_ROLES = (Atspi.Role.DIALOG, Atspi.Role.FRAME, Atspi.Role.WINDOW, Atspi.Role.FILE_CHOOSER)


def find(node, matches, depth=0):
    """The first node under `node` (itself included) for which `matches` holds."""
    if node is None or depth > MAX_DEPTH:
        return None
    if matches(node):
        return node
    for index in range(node.get_child_count()):
        found = find(node.get_child_at_index(index), matches, depth + 1)
        if found is not None:
            return found
    return None


def is_window(title):
    return lambda node: node.get_role() in WINDOW_ROLES and node.get_name() == title


def is_button(name):
    return lambda node: node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name


def is_file_name_field(node):
    return (node.get_role() in (Atspi.Role.TEXT, Atspi.Role.ENTRY) and node.get_editable_text_iface() is not None
            and node.get_state_set().contains(Atspi.StateType.EDITABLE))


def answer(window, path):
    if path is not None:
        field = find(window, is_file_name_field)
        if field is None:
            return False
        field.get_editable_text_iface().set_text_contents(path)
    button = find(window, is_button("Open" if path is not None else "Cancel"))
    return button is not None and button.do_action(0)


def main():
    title, timeout = sys.argv[1], float(sys.argv[2])
    path = sys.argv[3] if len(sys.argv) > 3 else None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            desktop = Atspi.get_desktop(0)
            for index in range(desktop.get_child_count()):
                window = find(desktop.get_child_at_index(index), is_window(title))
                if window is not None and answer(window, path):
                    print("answered", flush=True)
                    return 0
        except GLib.Error:
            pass  # the tree changed while it was walked (the dialog is still being built): look again
        time.sleep(0.2)
    print(f"no window titled {title!r} answered within {timeout} s", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
