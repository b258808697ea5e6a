"""The clipboard as another X client sees it, over ctypes on libX11: `owner` runs a program that
owns the CLIPBOARD selection and serves bytes as they stand (NUL bytes, invalid UTF-8), and
`read_clipboard` asks the selection's owner for its bytes. Both take text in increments (INCR)
as the ICCCM has it, so large texts travel too.

Run as a script (`xselection.py serve [increment]`), it serves its standard input until another
client takes the selection."""

import contextlib
import ctypes
import os
import select
import subprocess
import sys
import time

from xserver import (XCloseDisplay, XConnectionNumber, XFlush, XNextEvent, XOpenDisplay,
                     XPending, XSync, _sig, _x11)

_vp, _ul, _long, _int, _uint = (ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long, ctypes.c_int,
                                 ctypes.c_uint)

XDefaultRootWindow = _sig(_x11, "XDefaultRootWindow", _ul, _vp)
XCreateSimpleWindow = _sig(_x11, "XCreateSimpleWindow", _ul, _vp, _ul, _int, _int, _uint, _uint,
                           _uint, _ul, _ul)
XSelectInput = _sig(_x11, "XSelectInput", _int, _vp, _ul, _long)
XInternAtom = _sig(_x11, "XInternAtom", _ul, _vp, ctypes.c_char_p, _int)
XSetSelectionOwner = _sig(_x11, "XSetSelectionOwner", _int, _vp, _ul, _ul, _ul)
XGetSelectionOwner = _sig(_x11, "XGetSelectionOwner", _ul, _vp, _ul)
XConvertSelection = _sig(_x11, "XConvertSelection", _int, _vp, _ul, _ul, _ul, _ul, _ul)
XChangeProperty = _sig(_x11, "XChangeProperty", _int, _vp, _ul, _ul, _ul, _int, _int, _vp, _int)
XDeleteProperty = _sig(_x11, "XDeleteProperty", _int, _vp, _ul, _ul)
XGetWindowProperty = _sig(_x11, "XGetWindowProperty", _int, _vp, _ul, _ul, _long, _long, _int,
                          _ul, ctypes.POINTER(_ul), ctypes.POINTER(_int), ctypes.POINTER(_ul),
                          ctypes.POINTER(_ul), ctypes.POINTER(_vp))
XSendEvent = _sig(_x11, "XSendEvent", _int, _vp, _ul, _int, _long, _vp)
XFree = _sig(_x11, "XFree", _int, _vp)

PropertyNotify, SelectionClear, SelectionRequest, SelectionNotify = 28, 29, 30, 31
PropertyNewValue, PropertyDelete = 0, 1
PropertyChangeMask = 1 << 22
AnyPropertyType = 0
CurrentTime = 0
XA_ATOM = 4


class _SelectionRequest(ctypes.Structure):
    _fields_ = [("type", _int), ("serial", _ul), ("send_event", _int), ("display", _vp),
                ("owner", _ul), ("requestor", _ul), ("selection", _ul), ("target", _ul),
                ("property", _ul), ("time", _ul)]


class _Selection(ctypes.Structure):
    _fields_ = [("type", _int), ("serial", _ul), ("send_event", _int), ("display", _vp),
                ("requestor", _ul), ("selection", _ul), ("target", _ul), ("property", _ul),
                ("time", _ul)]


class _Property(ctypes.Structure):
    _fields_ = [("type", _int), ("serial", _ul), ("send_event", _int), ("display", _vp),
                ("window", _ul), ("atom", _ul), ("time", _ul), ("state", _int)]


class _Client:
    """A connection with a window of its own, never mapped, that hears its property changes."""

    def __init__(self, display=None):
        self.handle = XOpenDisplay(display.encode() if display else None)
        if not self.handle:
            raise RuntimeError(f"cannot open display {display or os.environ.get('DISPLAY')}")
        self.window = XCreateSimpleWindow(self.handle, XDefaultRootWindow(self.handle), 0, 0, 1,
                                          1, 0, 0, 0)
        XSelectInput(self.handle, self.window, PropertyChangeMask)
        self.event = ctypes.create_string_buffer(192)  # sizeof(XEvent)

    def atom(self, name):
        return XInternAtom(self.handle, name.encode(), 0)

    def next_event(self, deadline=None):
        """The next event's type, with the event in `self.event`; None once `deadline` passed."""
        while not XPending(self.handle):
            left = None if deadline is None else deadline - time.monotonic()
            if left is not None and left <= 0:
                return None
            select.select([XConnectionNumber(self.handle)], [], [], left)
        XNextEvent(self.handle, self.event)
        return ctypes.c_int.from_buffer(self.event).value

    def take_property(self, window, prop):
        """The property's type and bytes, deleting it."""
        kind, fmt, count, after, data = _ul(), _int(), _ul(), _ul(), _vp()
        XGetWindowProperty(self.handle, window, prop, 0, 1 << 28, 1, AnyPropertyType,
                           ctypes.byref(kind), ctypes.byref(fmt), ctypes.byref(count),
                           ctypes.byref(after), ctypes.byref(data))
        size = {8: 1, 16: ctypes.sizeof(ctypes.c_short), 32: ctypes.sizeof(_long)}.get(fmt.value, 0)
        value = ctypes.string_at(data, count.value * size) if data else b""
        if data:
            XFree(data)
        return kind.value, value

    def close(self):
        XCloseDisplay(self.handle)


def read_clipboard(display=None, target="UTF8_STRING", timeout=10):
    """The bytes the clipboard's owner gives for `target`, or None when it gives none."""
    c = _Client(display)
    try:
        prop = c.atom("XSELECTION_TEST")
        XConvertSelection(c.handle, c.atom("CLIPBOARD"), c.atom(target), prop, c.window,
                          CurrentTime)
        deadline = time.monotonic() + timeout
        while c.next_event(deadline) != SelectionNotify:
            if time.monotonic() >= deadline:
                raise TimeoutError("the clipboard's owner did not answer")
        if _Selection.from_buffer(c.event).property == 0:
            return None
        kind, value = c.take_property(c.window, prop)
        if kind != c.atom("INCR"):
            return value
        # Each increment arrives as a new value of the property; an empty one ends the text.
        got = b""
        while True:
            kind = c.next_event(deadline)
            if kind is None:
                raise TimeoutError("the clipboard's owner stopped sending increments")
            change = _Property.from_buffer(c.event)
            if kind != PropertyNotify or change.atom != prop or change.state != PropertyNewValue:
                continue
            _, piece = c.take_property(c.window, prop)
            if not piece:
                return got
            got += piece
            deadline = time.monotonic() + timeout
    finally:
        c.close()


def serve(data, increment=None):
    """Owns the clipboard and serves `data` for UTF8_STRING (TARGETS too), in increments of
    `increment` bytes when it is longer; prints "ready" once it owns the selection, and returns
    when another client takes it."""
    c = _Client()
    clipboard, utf8, targets, incr = (c.atom(n) for n in ("CLIPBOARD", "UTF8_STRING", "TARGETS",
                                                          "INCR"))
    XSetSelectionOwner(c.handle, clipboard, c.window, CurrentTime)
    if XGetSelectionOwner(c.handle, clipboard) != c.window:
        raise RuntimeError("could not take the clipboard")
    print("ready", flush=True)
    sending = {}  # (requestor, property) -> the bytes still to send
    while True:
        kind = c.next_event()
        if kind == SelectionClear:
            return
        if kind == PropertyNotify:
            change = _Property.from_buffer(c.event)
            key = (change.window, change.atom)
            if change.state == PropertyDelete and key in sending:
                piece, sending[key] = sending[key][:increment], sending[key][increment:]
                XChangeProperty(c.handle, change.window, change.atom, utf8, 8, 0, piece,
                                len(piece))
                if not piece:
                    del sending[key]
                XFlush(c.handle)
            continue
        if kind != SelectionRequest:
            continue
        request = _SelectionRequest.from_buffer_copy(c.event)
        event = ctypes.create_string_buffer(192)
        reply = _Selection.from_buffer(event)
        reply.type, reply.requestor, reply.selection = (SelectionNotify, request.requestor,
                                                        request.selection)
        reply.target, reply.property, reply.time = request.target, request.property, request.time
        if request.target == targets:
            atoms = (_long * 2)(targets, utf8)
            XChangeProperty(c.handle, request.requestor, request.property, XA_ATOM, 32, 0, atoms,
                            2)
        elif request.target == utf8 and increment and len(data) > increment:
            XSelectInput(c.handle, request.requestor, PropertyChangeMask)
            size = (_long * 1)(len(data))
            XChangeProperty(c.handle, request.requestor, request.property, incr, 32, 0, size, 1)
            sending[(request.requestor, request.property)] = data
        elif request.target == utf8:
            XChangeProperty(c.handle, request.requestor, request.property, utf8, 8, 0, data,
                            len(data))
        else:
            reply.property = 0
        XSendEvent(c.handle, request.requestor, 0, 0, event)
        XFlush(c.handle)


@contextlib.contextmanager
def owner(data, display=None, increment=None):
    """Another program owns the clipboard with `data` for the duration of the block."""
    env = dict(os.environ)
    if display:
        env["DISPLAY"] = display
    args = [sys.executable, __file__, "serve"] + ([str(increment)] if increment else [])
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
    try:
        proc.stdin.write(data)
        proc.stdin.close()
        if proc.stdout.readline() != b"ready\n":
            raise RuntimeError(f"the clipboard owner failed ({proc.wait()})")
        yield proc
    finally:
        proc.kill()
        proc.wait()


if __name__ == "__main__" and sys.argv[1] == "serve":
    serve(sys.stdin.buffer.read(), int(sys.argv[2]) if len(sys.argv) > 2 else None)
