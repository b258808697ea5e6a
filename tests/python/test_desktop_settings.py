"""The desktop's settings: `dark` and `color_scheme` from the desktop portal on a private session
bus (a fake portal) or the XSETTINGS theme name, and the title-bar double-click action from
GSettings in a key file."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import harness
from driven_run import run

# The fake portal runs on the system interpreter, which has the D-Bus bindings.
SYSTEM_PYTHON = "/usr/bin/python3"


def bus_tools():
    if shutil.which("Xvfb") is None or shutil.which("dbus-run-session") is None:
        return False
    if not os.path.exists(SYSTEM_PYTHON):
        return False
    return subprocess.run([SYSTEM_PYTHON, "-c", "import dbus, gi"]).returncode == 0


needs_bus = pytest.mark.skipif(
    not bus_tools(), reason="needs Xvfb, dbus-run-session and the system interpreter's D-Bus "
    "bindings")

FAKE_PORTAL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_portal.py")


@pytest.fixture(scope="module")
def display():
    with harness.xvfb() as name:
        yield name


# Publishes XSETTINGS from the program itself: publish(strings) makes it the settings manager.
XSETTINGS = """
    import ctypes, struct

    def settings_blob(strings):
        def padded(data):
            return data + b"\\0" * (-len(data) % 4)
        out = struct.pack("<B3xII", 0, 1, len(strings))
        for name, value in strings.items():
            out += struct.pack("<BxH", 1, len(name)) + padded(name.encode()) + struct.pack("<I", 0)
            out += struct.pack("<I", len(value.encode())) + padded(value.encode())
        return out

    xlib = ctypes.CDLL("libX11.so.6")
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XDefaultRootWindow.restype = ctypes.c_ulong
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XCreateSimpleWindow.restype = ctypes.c_ulong
    xlib.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \\
        [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
    xlib.XInternAtom.restype = ctypes.c_ulong
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                     ctypes.c_ulong, ctypes.c_int, ctypes.c_int, ctypes.c_char_p,
                                     ctypes.c_int]
    xlib.XSetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                        ctypes.c_ulong]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    # A busy server can turn a connection away for a moment.
    x_display = wait_until(lambda: xlib.XOpenDisplay(None))
    x_owner = None

    def publish(strings):
        global x_owner
        if x_owner is None:
            x_owner = xlib.XCreateSimpleWindow(x_display, xlib.XDefaultRootWindow(x_display),
                                               0, 0, 1, 1, 0, 0, 0)
            xlib.XSetSelectionOwner(x_display, xlib.XInternAtom(x_display, b"_XSETTINGS_S0", 0),
                                    x_owner, 0)
        settings = xlib.XInternAtom(x_display, b"_XSETTINGS_SETTINGS", 0)
        blob = settings_blob(strings)
        xlib.XChangeProperty(x_display, x_owner, settings, settings, 8, 0, blob, len(blob))
        xlib.XSync(x_display, 0)
"""


# Starts the fake portal (unless PORTAL is "absent") on the private bus before the window.
WITH_PORTAL = """
    import subprocess
    if PORTAL != "absent":
        portal = subprocess.Popen([SYSTEM_PYTHON, FAKE_PORTAL, PORTAL],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert portal.stdout.readline() == "ready\\n"
"""


def run_on_bus(display, portal, *parts):
    settings = (f"PORTAL = {portal!r}\nFAKE_PORTAL = {FAKE_PORTAL!r}\n"
                f"SYSTEM_PYTHON = {SYSTEM_PYTHON!r}\n")
    return run(display, settings, WITH_PORTAL, *parts, launcher=("dbus-run-session", "--"))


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
    seen = run_on_bus(display, portal, XSETTINGS, f"""
        if {theme!r} is not None:
            publish({{"Net/ThemeName": {theme!r}}})
        w = vyr.Window(120, 80)
        seen = [w.get("dark")]
        drive(w, lambda win: seen.append(on_loop(lambda: w.get("dark"))))
        seen.append(w.get("dark"))
        print(seen)
    """)
    assert seen == [None, dark, None]


@needs_bus
@pytest.mark.parametrize("portal, before, change, seen", [
    ("1", "", 'portal.stdin.write("2\\n"); portal.stdin.flush()',
     [True, ("color_scheme", False), False]),
    # A settings change that leaves the look as it was is no theme change.
    ("absent", 'publish({"Net/ThemeName": "Adwaita"})',
     'publish({"Gtk/FontName": "Sans 10", "Net/ThemeName": "Adwaita"}); '
     'publish({"Gtk/FontName": "Sans 10", "Net/ThemeName": "Adwaita-dark"})',
     [False, ("color_scheme", True), True]),
])
def test_a_change_of_look_delivers_color_scheme(display, portal, before, change, seen):
    assert run_on_bus(display, portal, XSETTINGS, f"""
        {before}
        w = vyr.Window(120, 80)
        seen = []
        changed = threading.Event()
        w.on("color_scheme", lambda e: (seen.append(("color_scheme", e.dark)), changed.set()))

        def steps(win):
            seen.append(on_loop(lambda: w.get("dark")))
            {change}
            assert changed.wait(30)
            seen.append(on_loop(lambda: w.get("dark")))
        drive(w, steps)
        print(seen)
    """) == seen


@needs_bus
@pytest.mark.parametrize("args", [["1"], ["1", "--only-read-one"]])
def test_a_portal_that_starts_after_the_window_is_asked_again(display, args):
    seen = run_on_bus(display, "absent", f"""
        w = vyr.Window(120, 80)
        seen = []

        def steps(win):
            seen.append(on_loop(lambda: w.get("dark")))
            portal = subprocess.Popen([SYSTEM_PYTHON, FAKE_PORTAL, *{args!r}],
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
