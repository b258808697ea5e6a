"""The clipboard as another X client sees it, over ctypes on libX11.

`owner` runs a program that owns the CLIPBOARD selection and serves bytes as they stand (NUL
bytes, invalid UTF-8), at once or as a hostile or slow peer would: late, never, in increments
(INCR, as the ICCCM has it) that trickle, never end, or go on after the reader gave up, or only
as STRING. `transfers` asks the selection's owner for text the way requestors do, including
slow ones, several properties on one window and obsolete ones that name no property;
`read_clipboard` is its plain case, and `ask_for` makes a request in another window's name.

Run as a script (`xselection.py serve OPTIONS`), it serves its standard input until another
client takes the selection, printing "asked TARGET" for each request."""

import collections
import contextlib
import ctypes
import heapq
import itertools
import json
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
XGetAtomName = _sig(_x11, "XGetAtomName", _vp, _vp, _ul)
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
_ErrorHandler = ctypes.CFUNCTYPE(_int, _vp, _vp)
XSetErrorHandler = _sig(_x11, "XSetErrorHandler", _vp, _ErrorHandler)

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
        return XInternAtom(self.handle, name.encode(), 0) if name else 0

    def atom_name(self, atom):
        raw = XGetAtomName(self.handle, atom)
        name = ctypes.string_at(raw).decode()
        XFree(raw)
        return name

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


# What a requestor got: the type the owner wrote (INCR when the text came in increments) and the
# bytes.
Transfer = collections.namedtuple("Transfer", "type data")


def transfers(requests, display=None, timeout=10, pause=0.0):
    """Asks for each (target, property) of `requests` into one window, all at once, then takes
    the answers in turn: a Transfer each, None for a refused one. A property of None names no
    property, as requestors from before the ICCCM do: the owner then uses the target. `pause`
    seconds pass before each increment is taken, as a slow reader would."""
    c = _Client(display)
    try:
        asked = [(c.atom(target), c.atom(prop)) for target, prop in requests]
        for target, prop in asked:
            XConvertSelection(c.handle, c.atom("CLIPBOARD"), target, prop, c.window, CurrentTime)
        deadline = time.monotonic() + timeout
        answers = []  # (target, property), the property 0 for a refusal
        while len(answers) < len(asked):
            if c.next_event(deadline) is None:
                raise TimeoutError("the clipboard's owner did not answer")
            if ctypes.c_int.from_buffer(c.event).value == SelectionNotify:
                answer = _Selection.from_buffer(c.event)
                answers.append((answer.target, answer.property))
        return [_take(c, prop or target, timeout, pause) if (target, prop or target) in answers
                else None for target, prop in asked]
    finally:
        c.close()


def _take(c, prop, timeout, pause):
    kind, value = c.take_property(c.window, prop)
    if kind != c.atom("INCR"):
        return Transfer(c.atom_name(kind), value)
    # Each increment arrives as a new value of the property; an empty one ends the text.
    got = b""
    deadline = time.monotonic() + timeout
    while True:
        kind = c.next_event(deadline)
        if kind is None:
            raise TimeoutError("the clipboard's owner stopped sending increments")
        change = _Property.from_buffer(c.event)
        if kind != PropertyNotify or change.atom != prop or change.state != PropertyNewValue:
            continue
        time.sleep(pause)
        _, piece = c.take_property(c.window, prop)
        if not piece:
            return Transfer("INCR", got)
        got += piece
        deadline = time.monotonic() + timeout


def read_clipboard(display=None, target="UTF8_STRING", timeout=10):
    """The bytes the clipboard's owner gives for `target`, or None when it gives none."""
    got = transfers([(target, "XSELECTION_TEST")], display, timeout)[0]
    return got and got.data


def ask_for(requestor, target="UTF8_STRING", prop="XSELECTION_TEST", display=None):
    """Asks the clipboard's owner for `target`, naming another client's window `requestor` as
    the one to write it into; returns at once."""
    c = _Client(display)
    try:
        XConvertSelection(c.handle, c.atom("CLIPBOARD"), c.atom(target), c.atom(prop), requestor,
                          CurrentTime)
        XSync(c.handle, 0)
    finally:
        c.close()


def targets(display=None):
    """The names of the targets the clipboard's owner offers."""
    c = _Client(display)
    try:
        got = transfers([("TARGETS", "XSELECTION_TEST")], display)[0]
        atoms = (_long * (len(got.data) // ctypes.sizeof(_long))).from_buffer_copy(got.data)
        return [c.atom_name(a) for a in atoms]
    finally:
        c.close()


def clipboard_owner(display=None):
    """The window that owns the clipboard (0 for none)."""
    c = _Client(display)
    try:
        return XGetSelectionOwner(c.handle, c.atom("CLIPBOARD"))
    finally:
        c.close()


class _Owner:
    """Owns the clipboard and serves `data` for the targets in `targets` (TARGETS too, unless
    `lists_targets` is false), written with type `type` (the target asked for when None); in increments of `increment` bytes when it
    is longer, or always and for ever when `endless`. Each answer waits `delay` seconds (None:
    never answers), each increment `pause` seconds. With `late`, the owner stalls `late` seconds
    after the first increment, then writes the rest 50 ms apart without waiting for the reader,
    even after it lost the selection."""

    def __init__(self, data, increment=None, delay=0.0, pause=0.0, endless=False,
                 targets=("UTF8_STRING",), lists_targets=True, type=None, late=None):
        self.c = _Client()
        self.lists_targets = lists_targets
        self.data, self.increment, self.delay, self.pause = data, increment, delay, pause
        self.endless, self.late = endless, late
        self.targets = [self.c.atom(t) for t in targets]
        self.type = self.c.atom(type)
        self.timers = []  # (when, order, action)
        self.order = itertools.count()
        self.sending = {}  # (requestor, property) -> (type, the pieces still to send)
        self.late_writes = 0  # late pieces still to write

    def at(self, delay, action):
        heapq.heappush(self.timers, (time.monotonic() + delay, next(self.order), action))

    def run(self):
        c = self.c
        clipboard = c.atom("CLIPBOARD")
        XSetSelectionOwner(c.handle, clipboard, c.window, CurrentTime)
        if XGetSelectionOwner(c.handle, clipboard) != c.window:
            raise RuntimeError("could not take the clipboard")
        print("ready", flush=True)
        lost = False
        while not (lost and not self.late_writes):
            while self.timers and self.timers[0][0] <= time.monotonic():
                heapq.heappop(self.timers)[2]()
                XFlush(c.handle)
            kind = c.next_event(self.timers[0][0] if self.timers else None)
            if kind == SelectionClear:
                lost = True
            elif kind == SelectionRequest:
                request = _SelectionRequest.from_buffer_copy(c.event)
                print("asked", c.atom_name(request.target), flush=True)
                if self.delay is not None:
                    self.at(self.delay, lambda r=request: self.answer(r))
            elif kind == PropertyNotify:
                change = _Property.from_buffer(c.event)
                key = (change.window, change.atom)
                if change.state == PropertyDelete and key in self.sending:
                    self.at(self.pause, lambda k=key: self.send_piece(k))

    def answer(self, request):
        c = self.c
        event = ctypes.create_string_buffer(192)
        reply = _Selection.from_buffer(event)
        reply.type, reply.requestor, reply.selection = (SelectionNotify, request.requestor,
                                                        request.selection)
        reply.target, reply.time = request.target, request.time
        reply.property = request.property or request.target
        if request.target == c.atom("TARGETS") and self.lists_targets:
            atoms = (_long * (1 + len(self.targets)))(c.atom("TARGETS"), *self.targets)
            XChangeProperty(c.handle, request.requestor, reply.property, XA_ATOM, 32, 0, atoms,
                            len(atoms))
        elif request.target not in self.targets:
            reply.property = 0
        elif self.increment and (self.endless or len(self.data) > self.increment):
            XSelectInput(c.handle, request.requestor, PropertyChangeMask)
            size = (_long * 1)(len(self.data))
            XChangeProperty(c.handle, request.requestor, reply.property, c.atom("INCR"), 32, 0,
                            size, 1)
            n = self.increment
            chunks = [self.data[i:i + n] for i in range(0, len(self.data), n)]
            pieces = itertools.cycle(chunks) if self.endless else iter(chunks + [b""])
            self.sending[(request.requestor, reply.property)] = (self.type or request.target,
                                                                 pieces)
        else:
            XChangeProperty(c.handle, request.requestor, reply.property,
                            self.type or request.target, 8, 0, self.data, len(self.data))
        XSendEvent(c.handle, request.requestor, 0, 0, event)

    def send_piece(self, key):
        if key not in self.sending:
            return
        kind, pieces = self.sending[key]
        piece = next(pieces, b"")
        XChangeProperty(self.c.handle, key[0], key[1], kind, 8, 0, piece, len(piece))
        if not piece:
            del self.sending[key]
        elif self.late is not None:
            # From here on the reader is not waited for.
            del self.sending[key]
            rest = list(pieces)
            self.late_writes = len(rest)
            for i, piece in enumerate(rest):
                self.at(self.late + 0.05 * i, lambda p=piece: self.write_late(key, kind, p))

    def write_late(self, key, kind, piece):
        XChangeProperty(self.c.handle, key[0], key[1], kind, 8, 0, piece, len(piece))
        self.late_writes -= 1


def serve(data, **options):
    """Owns the clipboard as `_Owner` describes; prints "ready" once it owns the selection, and
    returns when another client takes it (and, for a late owner, its late writes are out)."""
    # A reader that gave up may have destroyed the window we write into: that is no failure.
    ignore = _ErrorHandler(lambda display, error: 0)
    XSetErrorHandler(ignore)
    _Owner(data, **options).run()


@contextlib.contextmanager
def owner(data, display=None, **options):
    """Another program owns the clipboard with `data` for the duration of the block, behaving as
    `_Owner`'s options say; yields its process, whose standard output names each request."""
    env = dict(os.environ)
    if display:
        env["DISPLAY"] = display
    args = [sys.executable, __file__, "serve", json.dumps(options)]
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
    serve(sys.stdin.buffer.read(), **json.loads(sys.argv[2]))
