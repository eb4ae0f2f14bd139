#!/usr/bin/python3
"""Presses a push button of a running application through the accessibility interface (AT-SPI), as a
screen reader would: walks the desktop's applications for a push button of that accessible name and runs
its default action. Waits for the button at most TIMEOUT seconds; exits 0 once pressed, 1 otherwise.

usage: press_button.py NAME TIMEOUT
"""

import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402

MAX_DEPTH = 40


def find_button(node, name, depth=0):
    if node is None or depth > MAX_DEPTH:
        return None
    try:
        if node.get_role() == Atspi.Role.PUSH_BUTTON and node.get_name() == name:
            return node
        for index in range(node.get_child_count()):
            found = find_button(node.get_child_at_index(index), name, depth + 1)
            if found is not None:
                return found
    except GLib.Error:
        # The tree changes while it is walked (a window appears); the next round sees it whole.
        return None
    return None


def main():
    name, timeout = sys.argv[1], float(sys.argv[2])
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        desktop = Atspi.get_desktop(0)
        for index in range(desktop.get_child_count()):
            button = find_button(desktop.get_child_at_index(index), name)
            try:
                if button is not None and button.do_action(0):
                    print("pressed", flush=True)
                    return 0
            except GLib.Error:
                pass  # the button was replaced while it was found: look again
        time.sleep(0.2)
    print(f"no push button named {name!r} within {timeout} s", flush=True)
    return 1


if __name__ == "__main__":
    sys.exit(main())
