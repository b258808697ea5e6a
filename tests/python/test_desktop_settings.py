"""The desktop's settings: `dark` and `color_scheme` from the desktop portal on a private session
bus (a fake portal) or the XSETTINGS theme name, and the title-bar double-click action from
GSettings in a key file."""

import contextlib
import ctypes
import os
import shutil
import struct
import subprocess
import sys
import textwrap

import pytest

import harness
from driven_run import run

needs_bus = pytest.mark.skipif(
    shutil.which("Xvfb") is None or shutil.which("dbus-run-session") is None
    or subprocess.run(["/usr/bin/python3", "-c", "import dbus, gi"]).returncode != 0,
    reason="needs Xvfb, dbus-run-session and the system interpreter's D-Bus bindings")

FAKE_PORTAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_portal.py")


@pytest.fixture(scope="module")
def display():
    with harness.xvfb() as name:
        yield name


def settings_blob(strings):
    """An XSETTINGS property value holding the given text settings, least significant byte first."""
    def padded(data):
        return data + b"\0" * (-len(data) % 4)
    out = struct.pack("<B3xII", 0, 1, len(strings))
    for name, value in strings.items():
        out += struct.pack("<BxH", 1, len(name)) + padded(name.encode()) + struct.pack("<I", 0)
        out += struct.pack("<I", len(value.encode())) + padded(value.encode())
    return out


@contextlib.contextmanager
def xsettings_manager(display, strings):
    """Publishes `strings` as the display's XSETTINGS while the block runs."""
    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
    xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                     ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                     ctypes.c_int]
    xlib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_ulong]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    # A busy server can turn a connection away for a moment.
    x = harness.wait_until(lambda: xlib.XOpenDisplay(display.encode()))
    assert x, "no display"
    try:
        if strings is not None:
            owner = xlib.XCreateSimpleWindow(x, xlib.XDefaultRootWindow(x), 0, 0, 1, 1, 0, 0, 0)
            settings = xlib.XInternAtom(x, b"_XSETTINGS_SETTINGS", 0)
            blob = settings_blob(strings)
            xlib.XChangeProperty(x, owner, settings, settings, 8, 0, blob, len(blob))
            xlib.XSetSelectionOwner(x, xlib.XInternAtom(x, b"_XSETTINGS_S0", 0), owner, 0)
            xlib.XSync(x, 0)
        yield
    finally:
        xlib.XCloseDisplay(x)  # gives up the selection and the window with it


# Starts the fake portal (unless PORTAL is "absent") on the private bus before the window.
WITH_PORTAL = """
    import subprocess
    if PORTAL != "absent":
        portal = subprocess.Popen(["/usr/bin/python3", FAKE_PORTAL, PORTAL],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert portal.stdout.readline() == "ready\\n"
"""


def run_on_bus(display, portal, code):
    settings = f"PORTAL = {portal!r}\nFAKE_PORTAL = {FAKE_PORTAL!r}\n"
    return run(display, settings, WITH_PORTAL, code, launcher=("dbus-run-session", "--"))


@needs_bus
@pytest.mark.parametrize("portal, theme, dark", [
    ("1", None, True),
    ("2", "Adwaita-dark", False),  # the portal's answer wins
    ("0", None, False),  # no preference: the default, light look
    ("0", "Adwaita-dark", True),
    ("none", "Adwaita-dark", True),
    ("none", "Adwaita", False),
    ("absent", "HighContrast", False),
    ("absent", None, None),
    ("none", None, None),
])
def test_dark_reads_the_portal_then_the_theme_name(display, portal, theme, dark):
    strings = None if theme is None else {"Net/ThemeName": theme}
    with xsettings_manager(display, strings):
        seen = run_on_bus(display, portal, """
            w = vyr.Window(120, 80)
            seen = [w.get("dark")]
            drive(w, lambda win: seen.append(on_loop(lambda: w.get("dark"))))
            seen.append(w.get("dark"))
            print(seen)
        """)
    assert seen == [None, dark, None]


@needs_bus
def test_a_portal_change_delivers_color_scheme(display):
    seen = run_on_bus(display, "1", """
        w = vyr.Window(120, 80)
        seen = []
        changed = threading.Event()
        w.on("color_scheme", lambda e: (seen.append(("color_scheme", e.dark)), changed.set()))

        def steps(win):
            seen.append(on_loop(lambda: w.get("dark")))
            portal.stdin.write("2\\n")
            portal.stdin.flush()
            assert changed.wait(30)
            seen.append(on_loop(lambda: w.get("dark")))
        drive(w, steps)
        print(seen)
    """)
    assert seen == [True, ("color_scheme", False), False]


@needs_bus
@pytest.mark.parametrize("args", [["1"], ["1", "--only-read-one"]])
def test_a_portal_that_starts_after_the_window_is_asked_again(display, args):
    seen = run_on_bus(display, "absent", f"""
        w = vyr.Window(120, 80)
        seen = []

        def steps(win):
            seen.append(on_loop(lambda: w.get("dark")))
            portal = subprocess.Popen(["/usr/bin/python3", FAKE_PORTAL, *{args!r}],
                                      stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            assert portal.stdout.readline() == "ready\\n"
            seen.append(on_loop(lambda: w.get("dark")))
        drive(w, steps)
        print(seen)
    """)
    assert seen == [None, True]


@pytest.mark.parametrize("key_file, schema, result", [
    ("'toggle-maximize'", True, (True, False)),
    ("'toggle-maximize-vertically'", True, (True, False)),
    ("'minimize'", True, (False, True)),
    ("'none'", True, (False, False)),
    ("'menu'", True, (False, False)),
    (None, True, (True, False)),  # the schema's default
    ("'minimize'", False, (True, False)),  # without the schema: zoom
])
def test_title_bar_double_click_follows_the_window_manager_setting(tmp_path, key_file, schema,
                                                                   result):
    if schema and not os.path.exists(
            "/usr/share/glib-2.0/schemas/org.gnome.desktop.wm.preferences.gschema.xml"):
        pytest.skip("needs gsettings-desktop-schemas")
    config = tmp_path / "config"
    (config / "glib-2.0" / "settings").mkdir(parents=True)
    if key_file is not None:
        (config / "glib-2.0" / "settings" / "keyfile").write_text(
            f"[org/gnome/desktop/wm/preferences]\naction-double-click-titlebar={key_file}\n")
    env = harness.child_env(GSETTINGS_BACKEND="keyfile", XDG_CONFIG_HOME=str(config))
    env.pop("DISPLAY", None)
    if not schema:
        env.update(XDG_DATA_DIRS=str(tmp_path), XDG_DATA_HOME=str(tmp_path))
        env.pop("GSETTINGS_SCHEMA_DIR", None)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import vyr
        w = vyr.Window(200, 100)
        bar = w.create("box", width=100, height=30, window_region="drag")
        w.root.add_child(bar)
        w.advance(0)
        w.simulate("click", bar, x=10, y=10)
        w.simulate("click", bar, x=10, y=10)
        print((w.get("maximized"), w.get("minimized")))
    """)], capture_output=True, text=True, env=env, timeout=60)
    assert done.returncode == 0, done.stderr
    assert eval(done.stdout) == result


@pytest.mark.skipif(shutil.which("Xvfb") is None, reason="needs Xvfb")
def test_an_undecorated_window_reports_no_native_controls_while_open(display):
    seen = run(display, """
        w = vyr.Window(120, 80)
        w.set(decorations=False)
        seen = [w.get("native_controls")]
        drive(w, lambda win: seen.append(
            on_loop(lambda: (w.get("native_controls"), w.get("titlebar_inset")))))
        print(seen)
    """)
    assert seen == [True, (False, (0.0, 0.0))]
