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
