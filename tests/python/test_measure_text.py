import threading

import pytest

from vyr import Window


@pytest.fixture
def w():
    return Window()


def test_wrapping_and_limits(w):
    one = w.measure_text("hello world")
    assert one[0] > 0 and one[1] > 0
    assert w.measure_text("hello world", max_lines=0) == w.measure_text("hello world",
                                                                        max_lines=None)
    wrapped = w.measure_text("hello world", max_width=one[0] / 2)
    assert wrapped[1] > one[1]
    assert w.measure_text("a\nb\nc", max_lines=1, overflow="ellipsis")[1] == one[1]
    # Without a width, word wrap keeps each hard line whole.
    assert w.measure_text("hello world\nhi")[0] == one[0]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"wrap": "WORD"}, ValueError, "measure_text: `wrap` must be one of: word, none"),
        ({"font_style": "oblique"}, ValueError,
         "measure_text: `font_style` must be one of: normal, italic"),
        ({"overflow": "fade"}, ValueError,
         "measure_text: `overflow` must be one of: clip, ellipsis"),
        ({"font_size": 0}, ValueError, "measure_text: `font_size` must be a positive number"),
        ({"font_size": float("nan")}, ValueError,
         "measure_text: `font_size` must be a positive number"),
        ({"font_style": "x", "font_size": 0}, ValueError,
         "measure_text: `font_style` must be one of: normal, italic"),
        ({"max_lines": -1}, OverflowError, "max_lines"),
        ({"font_size": "big"}, TypeError, "font_size"),
    ],
)
def test_refusals(w, kwargs, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        w.measure_text("x", **kwargs)


def test_weight_and_spacing_pass_unchecked(w):
    w.measure_text("x", font_weight=-5, letter_spacing=float("inf"))


def test_measures_from_any_thread(w):
    out = []
    t = threading.Thread(target=lambda: out.append(w.measure_text("abc")))
    t.start()
    t.join()
    assert out == [w.measure_text("abc")]


def test_terminal_grid_sets_the_node_size(w):
    term = w.create("terminal", shell="/bin/true", cols=80, rows=24)
    width, height = term.get("layout_width"), term.get("layout_height")
    term.set(cols=100)
    assert term.get("layout_width") == pytest.approx(width * 100 / 80)
    assert term.get("layout_height") == height


def test_a_variable_face_measures_at_the_asked_weight(w, tmp_path):
    # The fixture face: "I" advances 300 units at weight 100, 400 at 400 and 800 at 900.
    import importlib.util
    import os

    import vyr
    script = os.path.join(os.path.dirname(__file__), "..", "cpp", "render", "make_test_fonts.py")
    spec = importlib.util.spec_from_file_location("make_test_fonts", script)
    fonts = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fonts)
    fonts.weights(str(tmp_path / "Weights.ttf"))
    assert vyr.register_font((tmp_path / "Weights.ttf").read_bytes()) == ["Vyr Test Weights"]
    widths = [w.measure_text("I", font_family="Vyr Test Weights", font_size=100,
                             font_weight=weight)[0] for weight in (100, 400, 650, 900)]
    assert widths == [30, 40, 60, 80]
