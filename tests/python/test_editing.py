import os
import subprocess
import sys
import textwrap

import pytest

from vyr import Window


@pytest.fixture
def field():
    w = Window()
    f = w.create("text_input", width=200, height=24)
    w.root.add_child(f)
    f.focus()
    return w, f


def keys(w, *names, **mods):
    for name in names:
        w.simulate("key_down", key=name, **mods)


def test_typing_and_caret_movement(field):
    w, f = field
    w.simulate("input", text="héllo")
    keys(w, "arrow_left", "arrow_left")
    w.simulate("input", text="X")
    assert f.get("text") == "hélXlo"
    keys(w, "home")
    keys(w, "delete")
    keys(w, "end")
    keys(w, "backspace")
    assert f.get("text") == "élXl"


def test_shift_selection_replaced_by_typing(field):
    w, f = field
    w.simulate("input", text="hello world")
    keys(w, "arrow_left", "arrow_left", "arrow_left", "arrow_left", "arrow_left", shift=True)
    assert f.get("selection") == (11, 6)
    w.simulate("input", text="there")
    assert f.get("text") == "hello there"


def test_select_all_shortcut_then_backspace(field):
    w, f = field
    w.simulate("input", text="abc")
    keys(w, "a", ctrl=True)
    assert f.get("selection") == (0, 3) and f.get("text") == "abc"
    keys(w, "backspace")
    assert f.get("text") == ""


def test_cut_without_a_clipboard_keeps_the_text():
    # Its own process without a display: a clipboard, once opened, stays open for the thread.
    code = textwrap.dedent("""
        import vyr
        w = vyr.Window()
        f = w.create("text_input", width=200, height=24)
        w.root.add_child(f)
        f.focus()
        w.simulate("input", text="abc")
        w.simulate("key_down", key="a", ctrl=True)
        changes = []
        f.on("change", lambda: changes.append(1))
        w.simulate("key_down", key="x", ctrl=True)
        print(w.read_clipboard(), repr(f.get("text")), changes)
    """)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "None 'abc' []"


def test_enter_in_single_and_multi_line_fields(field):
    w, f = field
    w.simulate("input", text="a")
    keys(w, "enter")
    assert f.get("text") == "a"
    f.set(multiline=True)
    keys(w, "enter")
    w.simulate("input", text="b")
    assert f.get("text") == "a\nb"
    keys(w, "arrow_up")
    w.simulate("input", text="c")
    assert f.get("text") == "ac\nb"


@pytest.mark.parametrize("obscured, copied", [(False, "abc"), (True, "before")])
def test_copy_shortcut_copies_the_selection_unless_obscured(field, obscured, copied):
    w, f = field
    if not w.write_clipboard("before"):
        pytest.skip("no clipboard here: run under a display (scripts/test.sh uses xvfb-run)")
    f.set(obscured=obscured)
    w.simulate("input", text="abc")
    keys(w, "a", ctrl=True)
    keys(w, "c", ctrl=True)
    assert w.read_clipboard() == copied


def test_simulated_pointer_input_does_not_place_the_caret_or_select(field):
    w, f = field
    f.set(text="hello world", selection=(2, 2))
    w.advance(0)
    w.simulate("pointer_down", f, x=190, y=12)
    w.simulate("pointer_move", f, x=5, y=12)
    w.simulate("pointer_up", f, x=5, y=12)
    assert f.get("selection") == (2, 2)


def test_up_down_and_home_move_by_the_lines_as_drawn(field):
    # Lines 3 to 6 folded into line 2, drawn as "line 2⋯": the fold is part of that one line.
    w, f = field
    text = "\n".join(f"line {i}" for i in range(1, 9))
    at = {i: text.index(f"line {i}") for i in range(1, 9)}
    f.set(multiline=True, text=text, folded_ranges=[(at[3] - 1, at[7] - 1)],
          selection=(at[7] + 3, at[7] + 3))
    carets = []
    for name in ["arrow_up", "arrow_up", "arrow_down", "arrow_down", "end", "arrow_up",
                 "arrow_right", "home"]:
        keys(w, name)
        carets.append(f.get("selection")[1])
    # Up from the end of line 7 lands before the mark; right steps into the fold, drawn after it.
    assert carets == [at[2] + 3, at[1] + 3, at[2] + 3, at[7] + 3, at[8] - 1, at[2] + 6, at[3],
                      at[2]]
