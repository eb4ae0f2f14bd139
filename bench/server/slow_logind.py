'''python3-dbusmock's logind whose every call takes a while to answer (default 0.2 s), as a busy or stalled
logind does; the Mock interface that sets the scene answers at once.'''

import time

import dbus.lowlevel

from dbusmock.templates import logind as _logind
from dbusmock.templates.logind import *  # noqa: F401,F403  the template's names, methods and load()

SLOW_DELAY = 0.2


def load(mock, parameters):
    _logind.load(mock, parameters)
    delay = float(parameters.get('delay', SLOW_DELAY))

    def slow(_connection, message):
        if message.get_type() == 1 and message.get_interface() != 'org.freedesktop.DBus.Mock':
            time.sleep(delay)
        return dbus.lowlevel.HANDLER_RESULT_NOT_YET_HANDLED  # the call goes on to its handler

    mock.connection.add_message_filter(slow)
