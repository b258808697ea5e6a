"""A small client of the X server for real-window tests and benchmarks, over ctypes on libX11,
libXtst and libXdamage (no Python package): it injects keys through XTest, moves and resizes
windows as a window manager would, learns when and where a window's pixels change through
XDamage, and reads a window's pixels back.

A frame is seen from outside the program: the X server reports damage when a client has drawn
into the window, whatever way it drew (a GL swap, a sub-buffer copy, a shared-memory image).
"""

import ctypes
import ctypes.util
import select
import time


def _lib(name):
    path = ctypes.util.find_library(name)
    if path is None:
        raise RuntimeError(f"lib{name} is not installed")
    return ctypes.CDLL(path)


_x11 = _lib("X11")
_xtst = _lib("Xtst")
_xdamage = _lib("Xdamage")

_vp, _ul, _int, _uint = ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_uint


def _sig(lib, name, restype, *argtypes):
    f = getattr(lib, name)
    f.restype = restype
    f.argtypes = list(argtypes)
    return f


XOpenDisplay = _sig(_x11, "XOpenDisplay", _vp, ctypes.c_char_p)
XCloseDisplay = _sig(_x11, "XCloseDisplay", _int, _vp)
XFlush = _sig(_x11, "XFlush", _int, _vp)
XSync = _sig(_x11, "XSync", _int, _vp, _int)
XPending = _sig(_x11, "XPending", _int, _vp)
XNextEvent = _sig(_x11, "XNextEvent", _int, _vp, _vp)
XConnectionNumber = _sig(_x11, "XConnectionNumber", _int, _vp)
XStringToKeysym = _sig(_x11, "XStringToKeysym", _ul, ctypes.c_char_p)
XKeysymToKeycode = _sig(_x11, "XKeysymToKeycode", ctypes.c_ubyte, _vp, _ul)
XSetInputFocus = _sig(_x11, "XSetInputFocus", _int, _vp, _ul, _int, _ul)
XMoveWindow = _sig(_x11, "XMoveWindow", _int, _vp, _ul, _int, _int)
XResizeWindow = _sig(_x11, "XResizeWindow", _int, _vp, _ul, _uint, _uint)
XNextRequest = _sig(_x11, "XNextRequest", _ul, _vp)
XGetImage = _sig(_x11, "XGetImage", _vp, _vp, _ul, _int, _int, _uint, _uint, _ul, _int)
XDestroyImage = _sig(_x11, "XDestroyImage", _int, _vp)
XGetGeometry = _sig(_x11, "XGetGeometry", _int, _vp, _ul, ctypes.POINTER(_ul),
                    ctypes.POINTER(_int), ctypes.POINTER(_int), ctypes.POINTER(_uint),
                    ctypes.POINTER(_uint), ctypes.POINTER(_uint), ctypes.POINTER(_uint))
XTestFakeKeyEvent = _sig(_xtst, "XTestFakeKeyEvent", _int, _vp, _uint, _int, _ul)
XTestFakeMotionEvent = _sig(_xtst, "XTestFakeMotionEvent", _int, _vp, _int, _int, _int, _ul)
XDamageQueryExtension = _sig(_xdamage, "XDamageQueryExtension", _int, _vp,
                             ctypes.POINTER(_int), ctypes.POINTER(_int))
XDamageCreate = _sig(_xdamage, "XDamageCreate", _ul, _vp, _ul, _int)
XDamageDestroy = _sig(_xdamage, "XDamageDestroy", None, _vp, _ul)

ZPixmap = 2
AllPlanes = 0xFFFFFFFF
RevertToParent = 2
CurrentTime = 0
XDamageReportRawRectangles = 0
XDamageNotify = 0


class _XImage(ctypes.Structure):
    _fields_ = [("width", _int), ("height", _int), ("xoffset", _int), ("format", _int),
                ("data", _vp), ("byte_order", _int), ("bitmap_unit", _int),
                ("bitmap_bit_order", _int), ("bitmap_pad", _int), ("depth", _int),
                ("bytes_per_line", _int), ("bits_per_pixel", _int)]


class _XRectangle(ctypes.Structure):
    _fields_ = [("x", ctypes.c_short), ("y", ctypes.c_short), ("width", ctypes.c_ushort),
                ("height", ctypes.c_ushort)]


class _XDamageNotifyEvent(ctypes.Structure):
    _fields_ = [("type", _int), ("serial", _ul), ("send_event", _int), ("display", _vp),
                ("drawable", _ul), ("damage", _ul), ("level", _int), ("more", _int),
                ("timestamp", _ul), ("area", _XRectangle), ("geometry", _XRectangle)]


class Display:
    """One connection to the server named `name` (":N"). Not thread-safe: one user at a time."""

    def __init__(self, name):
        self.handle = XOpenDisplay(name.encode())
        if not self.handle:
            raise RuntimeError(f"cannot open display {name}")
        event_base, error_base = _int(), _int()
        if not XDamageQueryExtension(self.handle, ctypes.byref(event_base),
                                     ctypes.byref(error_base)):
            raise RuntimeError("the X server has no DAMAGE extension")
        self.damage_event = event_base.value + XDamageNotify
        self.fd = XConnectionNumber(self.handle)
        self._event = ctypes.create_string_buffer(192)  # sizeof(XEvent)

    def close(self):
        if self.handle:
            XCloseDisplay(self.handle)
            self.handle = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def size(self, window):
        root, x, y = _ul(), _int(), _int()
        w, h, border, depth = _uint(), _uint(), _uint(), _uint()
        if not XGetGeometry(self.handle, window, ctypes.byref(root), ctypes.byref(x),
                            ctypes.byref(y), ctypes.byref(w), ctypes.byref(h),
                            ctypes.byref(border), ctypes.byref(depth)):
            raise RuntimeError(f"no window {window:#x}")
        return w.value, h.value

    def watch(self, window):
        """Reports every change of the window's pixels from now on (see `damage_times`)."""
        damage = XDamageCreate(self.handle, window, XDamageReportRawRectangles)
        XSync(self.handle, 0)  # reports start once the server has it
        return damage

    def unwatch(self, damage):
        XDamageDestroy(self.handle, damage)
        XSync(self.handle, 0)

    def focus(self, window, x, y):
        """Gives the window the keyboard and puts the pointer at (x, y) on the screen."""
        XTestFakeMotionEvent(self.handle, -1, x, y, CurrentTime)
        XSetInputFocus(self.handle, window, RevertToParent, CurrentTime)
        XSync(self.handle, 0)

    def move(self, window, x, y):
        """Moves a window; no window manager runs under the tests' Xvfb, so it moves at once."""
        XMoveWindow(self.handle, window, x, y)
        XFlush(self.handle)

    def resize(self, window, width, height):
        """Resizes a window, as a window manager does for a user's drag; returns the request's
        number (see `damage_reports`)."""
        request = XNextRequest(self.handle)
        XResizeWindow(self.handle, window, width, height)
        XFlush(self.handle)
        return request

    def sync(self):
        """Returns once the server has handled every request sent so far."""
        XSync(self.handle, 0)

    def keycode(self, name):
        code = XKeysymToKeycode(self.handle, XStringToKeysym(name.encode()))
        if not code:
            raise RuntimeError(f"no key for {name!r}")
        return code

    def key(self, code, pressed):
        XTestFakeKeyEvent(self.handle, code, 1 if pressed else 0, CurrentTime)
        XFlush(self.handle)

    def damage_reports(self, until, since=0):
        """The damage reports as (arrival time (time.perf_counter), (x, y, width, height) of the
        changed area), waiting no later than `until`; returns as soon as at least one has arrived
        and the queue is empty. With `since`, a request's number, reports of changes the server
        made before it handled that request are dropped."""
        reports = []
        while True:
            while XPending(self.handle):
                XNextEvent(self.handle, self._event)
                if ctypes.c_int.from_buffer(self._event).value == self.damage_event:
                    event = _XDamageNotifyEvent.from_buffer(self._event)
                    if event.serial < since:  # the last request handled before the change
                        continue
                    area = event.area
                    reports.append((time.perf_counter(),
                                    (area.x, area.y, area.width, area.height)))
            if reports:
                return reports
            left = until - time.perf_counter()
            if left <= 0:
                return reports
            select.select([self.fd], [], [], left)

    def damage_times(self, until):
        """As `damage_reports`, the arrival times alone."""
        return [t for t, _ in self.damage_reports(until)]

    def quiet(self, gap, limit):
        """Waits until no damage has arrived for `gap` seconds (at most `limit` seconds);
        returns whether it got quiet."""
        deadline = time.perf_counter() + limit
        while time.perf_counter() < deadline:
            if not self.damage_times(min(deadline, time.perf_counter() + gap)):
                return True
        return False

    def pixels(self, window, width, height):
        """The window's pixels as bytes (the server's own layout, rows top first)."""
        XSync(self.handle, 0)
        ptr = XGetImage(self.handle, window, 0, 0, width, height, AllPlanes, ZPixmap)
        if not ptr:
            raise RuntimeError("XGetImage failed")
        try:
            image = _XImage.from_address(ptr)
            return ctypes.string_at(image.data, image.bytes_per_line * image.height)
        finally:
            XDestroyImage(ptr)
