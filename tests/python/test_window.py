import gc

import pytest

from vyr import Node, Window


def test_defaults_and_root_identity():
    w = Window()
    a, b = w.root, w.root
    assert a is not b
    assert a == b and hash(a) == hash(b)
    assert a.parent() is None and a.children() == []


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((0, 10), ValueError, "a window needs a positive width and height, got 0x10"),
        ((10, 0), ValueError, "a window needs a positive width and height, got 10x0"),
        ((-1, 10), OverflowError, "width"),
        ((10, 2**32), OverflowError, "height"),
        ((10.5, 10), TypeError, "width"),
        ((10, 10, 3), TypeError, "title"),
        ((10, 10, "t", 1), TypeError, "decorations"),
    ],
)
def test_construction_refusals(args, error, message):
    with pytest.raises(error, match=message):
        Window(*args)


def test_keywords_and_unknown_keyword():
    Window(width=1, height=1, title="x", decorations=False)
    with pytest.raises(TypeError, match="unexpected keyword argument 'size'"):
        Window(size=3)


def test_roots_of_different_windows_differ():
    w1, w2 = Window(), Window()
    assert w1.root != w2.root
    assert (w1.root == 3) is False
    with pytest.raises(TypeError):
        w1.root < w2.root  # noqa: B015


def test_node_handle_outlives_its_window():
    w = Window()
    root = w.root
    del w
    gc.collect()
    assert root.parent() is None
    assert root == root


def test_node_class_has_no_constructor():
    with pytest.raises(TypeError):
        Node()


def test_clipboard_without_a_display_reads_none_and_writes_false():
    import subprocess
    import sys
    code = "import vyr; w = vyr.Window(); print(w.read_clipboard(), w.write_clipboard('x'))"
    env = {k: v for k, v in __import__("os").environ.items() if k != "DISPLAY"}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    assert done.stdout.strip() == "None False"


def test_window_properties_before_opening():
    w = Window()
    expected = {"scale_factor": 1.0, "dark": None, "partial_redraw": True,
                "partial_redraw_active": None, "gpu_watchdog": None, "platform": "linux",
                "native_controls": False, "titlebar_inset": (0.0, 0.0), "width": 480.0,
                "title": "vyr v2"}
    for name, value in expected.items():
        assert w.get(name) == value, name
    w.maximize()
    w.restore()
    assert w.get("maximized") is False and w.get("minimized") is False
    w.set(decorations=False, fullscreen=False)
    assert w.get("native_controls") is True
    assert w.close() is None


SETTABLE = ("title, partial_redraw, show_damage, decorations, fullscreen, min_width, min_height, "
            "icon, resize_border, system_menu, gpu_watchdog")


@pytest.mark.parametrize(
    "props, message",
    [
        ({"title": "new", "show_damage": 1}, "window property `show_damage` must be a bool"),
        ({"width": 10}, f"window property `width` is read-only -- settable: {SETTABLE}"),
        ({"dark": True}, f"window property `dark` is read-only -- settable: {SETTABLE}"),
        ({"colour": 1}, f'unknown window property "colour" -- settable: {SETTABLE}'),
        ({"min_width": True}, "window property `min_width` must be a number >= 0"),
        ({"resize_border": -1}, "window property `resize_border` must be a number >= 0"),
        ({"gpu_watchdog": 0}, "window property `gpu_watchdog` must be a number of seconds > 0, "
                              "or None"),
        ({"gpu_watchdog": 1e30}, "window property `gpu_watchdog` must be a number of seconds > "
                                 "0, or None"),
        ({"icon": (bytes(15), 2, 2)}, "window property `icon`: 2x2 needs 16 bytes of RGBA8, "
                                      "got 15"),
        # Four bytes a pixel would wrap past 64 bits to exactly the 4 bytes given.
        ({"icon": (bytes(4), 2147418113, 2147549185)},
         "window property `icon`: 2147418113x2147549185 needs 18446744073709551620 bytes of "
         "RGBA8, got 4"),
        ({"icon": (b"", 2**31, 2**31)}, "window property `icon`: 2147483648x2147483648 needs "
                                        "18446744073709551616 bytes of RGBA8, got 0"),
        ({"icon": (bytes(4), 0, 1)}, "window property `icon` must be (rgba, width, height): "
                                     "RGBA8 bytes and two positive ints, or None"),
    ],
)
def test_window_set_refusals_change_nothing(props, message):
    w = Window()
    with pytest.raises(ValueError) as e:
        w.set(**props)
    assert str(e.value) == message
    assert w.get("title") == "vyr v2"


def test_window_set_accepts_and_reads_back():
    w = Window()
    w.set(min_width=0, min_height=-0.0, gpu_watchdog=2.5, title="t", icon=(bytes(16), 2, 2))
    assert (w.get("min_width"), w.get("gpu_watchdog"), w.get("title")) == (0.0, 2.5, "t")
    w.set(gpu_watchdog=None)
    assert w.get("gpu_watchdog") is None
    with pytest.raises(ValueError, match='unknown window property "nope" -- valid: width, '):
        w.get("nope")
