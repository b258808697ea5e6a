"""Layout properties: the values each one accepts, the form `get` reads back, the exact
messages of refused values, and the grid track and placement notation seen from Python."""

import pytest

from vyr import Window

DIMENSION = 'a number, "auto", or a percentage like "50%"'
LENGTH_PERCENT = 'a non-negative number or a percentage like "50%"'
INSET = 'a number, a percentage like "50%", "auto", or None'
TRACKS = 'a track list like "200 1fr auto", [200, "1fr", "auto"], or 96'
LINE = 'a line like 2, "span 2", "1 / 3", or "auto"'
ITEMS = "one of: start, end, flex_start, flex_end, center, baseline, stretch"
CONTENT = ("one of: start, end, flex_start, flex_end, center, stretch, space_between, "
           "space_around, space_evenly")


@pytest.fixture
def w():
    return Window()


DEFAULTS = {
    "width": "auto", "height": "auto", "min_width": "auto", "min_height": "auto",
    "max_width": "auto", "max_height": "auto", "aspect_ratio": None, "position": "relative",
    "x": "auto", "y": "auto", "flex_direction": "horizontal", "flex_wrap": "no_wrap",
    "align_items": None, "justify_content": None, "gap": 0.0, "padding": 0.0,
    "padding_top": 0.0, "padding_right": 0.0, "padding_bottom": 0.0, "padding_left": 0.0,
    "flex_grow": 0.0, "flex_shrink": 1.0, "flex_basis": "auto", "align_self": None,
    "margin": 0.0, "margin_top": 0.0, "margin_right": 0.0, "margin_bottom": 0.0,
    "margin_left": 0.0, "display": "flex", "grid_template_columns": "",
    "grid_template_rows": "", "grid_auto_columns": "", "grid_auto_rows": "",
    "grid_auto_flow": "row", "grid_column": "auto", "grid_row": "auto", "row_gap": 0.0,
    "column_gap": 0.0, "justify_items": None, "justify_self": None, "align_content": None,
}


def test_every_layout_property_reads_its_default(w):
    assert len(DEFAULTS) == 42
    node = w.create("box")
    assert {name: node.get(name) for name in DEFAULTS} == DEFAULTS


def test_window_root_has_padding_and_gaps(w):
    assert w.root.get("padding") == 16.0
    assert (w.root.get("row_gap"), w.root.get("column_gap")) == (16.0, 16.0)


@pytest.mark.parametrize(
    "props, name, expected",
    [
        # Lengths are 32-bit: a read gives the narrowed value back.
        ({"width": 100}, "width", 100.0),
        ({"width": 0.1}, "width", 0.10000000149011612),
        ({"width": -0.0}, "width", 0.0),
        ({"width": "50%"}, "width", "50%"),
        ({"width": " 50 %"}, "width", "50%"),
        ({"width": "1e1%"}, "width", "10%"),
        ({"height": "auto"}, "height", "auto"),
        ({"min_width": "12.5%"}, "min_width", "12.5%"),
        ({"max_height": 300}, "max_height", 300.0),
        ({"flex_basis": "25%"}, "flex_basis", "25%"),
        ({"aspect_ratio": 1.5}, "aspect_ratio", 1.5),
        ({"position": "absolute"}, "position", "absolute"),
        ({"x": None}, "x", "auto"),
        ({"x": "auto"}, "x", "auto"),
        ({"x": -5}, "x", -5.0),
        ({"y": "10%"}, "y", "10%"),
        ({"flex_direction": "vertical"}, "flex_direction", "vertical"),
        ({"flex_wrap": "wrap"}, "flex_wrap", "wrap"),
        ({"align_items": "center"}, "align_items", "center"),
        ({"justify_content": "space_between"}, "justify_content", "space_between"),
        ({"align_self": "baseline"}, "align_self", "baseline"),
        ({"align_self": None}, "align_self", None),
        ({"justify_items": "stretch"}, "justify_items", "stretch"),
        ({"justify_self": "flex_end"}, "justify_self", "flex_end"),
        ({"align_content": "space_evenly"}, "align_content", "space_evenly"),
        ({"flex_grow": 2}, "flex_grow", 2.0),
        ({"flex_shrink": 0}, "flex_shrink", 0.0),
        ({"display": "grid"}, "display", "grid"),
        # gap writes both gaps; `gap` reads the column gap alone.
        ({"gap": 8}, "gap", 8.0),
        ({"gap": 8}, "row_gap", 8.0),
        ({"gap": 8, "row_gap": 4}, "gap", 8.0),
        ({"gap": 8, "row_gap": 4}, "row_gap", 4.0),
        ({"gap": 8, "column_gap": 3}, "gap", 3.0),
        ({"gap": "5%"}, "column_gap", "5%"),
        # padding and margin read one value when the sides agree, else (top, right, bottom, left).
        ({"padding": 10, "padding_left": 5}, "padding", (10.0, 10.0, 10.0, 5.0)),
        ({"padding_left": 5, "padding": 10}, "padding", 10.0),
        ({"padding": "10%"}, "padding", "10%"),
        ({"padding": 10, "padding_top": "10%"}, "padding", ("10%", 10.0, 10.0, 10.0)),
        ({"padding_right": 3}, "padding_right", 3.0),
        ({"margin": -3}, "margin", -3.0),
        ({"margin": "auto"}, "margin", "auto"),
        ({"margin": 4, "margin_top": None}, "margin", ("auto", 4.0, 4.0, 4.0)),
        ({"margin_left": -2.5}, "margin_left", -2.5),
    ],
)
def test_read_back(w, props, name, expected):
    assert w.create("box", **props).get(name) == expected


def test_none_clears_aspect_ratio_and_align_self(w):
    node = w.create("box", aspect_ratio=2, align_self="end")
    assert (node.get("aspect_ratio"), node.get("align_self")) == (2.0, "end")
    node.set(aspect_ratio=None, align_self=None)
    assert (node.get("aspect_ratio"), node.get("align_self")) == (None, None)


def test_one_set_applies_keys_in_order(w):
    node = w.create("box", padding=10, padding_left=5)
    assert node.get("padding") == (10.0, 10.0, 10.0, 5.0)
    node.set(padding_left=7, padding=2)
    assert node.get("padding") == 2.0


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("grid_template_columns", [200, "1fr", "auto"], "200 1fr auto"),
        ("grid_template_columns", "200 1fr auto", "200 1fr auto"),
        ("grid_template_columns", (200, "1fr", "auto"), "200 1fr auto"),
        ("grid_template_columns", iter([200, "1fr"]), "200 1fr"),
        ("grid_template_columns", 200, "200"),
        ("grid_template_columns", 0.5, "0.5"),
        ("grid_template_columns", [0.1], "0.1"),
        ("grid_template_columns", 1e20, "100000000000000000000"),
        ("grid_template_columns", "minmax(auto, 1fr) fit-content(50%)", "1fr fit_content(50%)"),
        ("grid_template_columns", "repeat(auto-fill, 100)", "repeat(auto_fill, 100)"),
        ("grid_template_columns", "repeat(auto-fit, minmax(80, 1fr))",
         "repeat(auto_fit, minmax(80, 1fr))"),
        ("grid_template_rows", "repeat(2, 100, 1fr)", "repeat(2, 100 1fr)"),
        ("grid_template_rows", ["min-content", "repeat(2, 10%)"], "min_content repeat(2, 10%)"),
        ("grid_template_rows", "", ""),
        ("grid_template_rows", [], ""),
        ("grid_template_rows", "0 -0 1e2 1e9", "0 0 100 1000000000"),
        ("grid_auto_rows", "100 2fr", "100 2fr"),
        ("grid_auto_columns", ["min-content", 50], "min_content 50"),
        ("grid_auto_columns", "minmax(10, max-content)", "minmax(10, max_content)"),
        ("grid_auto_flow", "dense", "row dense"),
        ("grid_auto_flow", "column dense", "column dense"),
        ("grid_auto_flow", "column", "column"),
        ("grid_column", 2, "2"),
        ("grid_column", -1, "-1"),
        ("grid_column", "span 2", "span 2"),
        ("grid_column", "span2", "span 2"),
        ("grid_column", "1 / 3", "1 / 3"),
        ("grid_column", "1 / auto", "1"),
        ("grid_row", "auto / 3", "auto / 3"),
        ("grid_row", " +4/ span 65535 ", "4 / span 65535"),
        ("grid_row", "auto", "auto"),
    ],
)
def test_grid_read_back(w, name, value, expected):
    node = w.create("box", **{name: value})
    assert node.get(name) == expected


@pytest.mark.parametrize(
    "props, message",
    [
        ({"padding": (1, 2, 3, 4)}, f"node property `padding` must be {LENGTH_PERCENT}"),
        ({"padding": -1}, f"node property `padding` must be {LENGTH_PERCENT}"),
        ({"padding": "auto"}, f"node property `padding` must be {LENGTH_PERCENT}"),
        ({"padding_top": None}, f"node property `padding_top` must be {LENGTH_PERCENT}"),
        ({"gap": -1}, f"node property `gap` must be {LENGTH_PERCENT}"),
        ({"row_gap": True}, f"node property `row_gap` must be {LENGTH_PERCENT}"),
        ({"width": -1}, f"node property `width` must be {DIMENSION}"),
        ({"width": "50% "}, f"node property `width` must be {DIMENSION}"),
        ({"width": "-5%"}, f"node property `width` must be {DIMENSION}"),
        ({"width": "inf%"}, f"node property `width` must be {DIMENSION}"),
        ({"width": "%"}, f"node property `width` must be {DIMENSION}"),
        ({"width": "50px"}, f"node property `width` must be {DIMENSION}"),
        ({"width": True}, f"node property `width` must be {DIMENSION}"),
        ({"width": None}, f"node property `width` must be {DIMENSION}"),
        ({"width": float("inf")}, f"node property `width` must be {DIMENSION}"),
        ({"width": 1e39}, f"node property `width` must be {DIMENSION}"),
        ({"max_width": "Auto"}, f"node property `max_width` must be {DIMENSION}"),
        ({"flex_basis": 2**2000}, f"node property `flex_basis` must be {DIMENSION}"),
        ({"x": True}, f"node property `x` must be {INSET}"),
        ({"x": float("nan")}, f"node property `x` must be {INSET}"),
        ({"y": "5"}, f"node property `y` must be {INSET}"),
        ({"margin": (1, 2)}, f"node property `margin` must be {INSET}"),
        ({"margin_top": "-5%"}, f"node property `margin_top` must be {INSET}"),
        ({"aspect_ratio": 0}, "node property `aspect_ratio` must be a positive number or None"),
        ({"aspect_ratio": True}, "node property `aspect_ratio` must be a positive number or None"),
        ({"aspect_ratio": -1}, "node property `aspect_ratio` must be a positive number or None"),
        ({"position": "fixed"}, "node property `position` must be one of: relative, absolute"),
        ({"flex_direction": "row"},
         "node property `flex_direction` must be one of: horizontal, vertical"),
        ({"flex_wrap": "wrap_reverse"}, "node property `flex_wrap` must be one of: no_wrap, wrap"),
        ({"align_items": None}, f"node property `align_items` must be {ITEMS}"),
        ({"align_self": "middle"}, f"node property `align_self` must be {ITEMS}"),
        ({"justify_self": 3}, f"node property `justify_self` must be {ITEMS}"),
        ({"justify_items": "Center"}, f"node property `justify_items` must be {ITEMS}"),
        ({"justify_content": None}, f"node property `justify_content` must be {CONTENT}"),
        ({"align_content": "baseline"}, f"node property `align_content` must be {CONTENT}"),
        ({"display": 1}, "node property `display` must be one of: flex, grid"),
        ({"display": "none"}, "node property `display` must be one of: flex, grid"),
        ({"grid_auto_flow": "dense row"},
         "node property `grid_auto_flow` must be one of: row, column, row dense, column dense, "
         "dense"),
        ({"flex_grow": 1e39}, "node property `flex_grow` must be a non-negative number"),
        ({"flex_grow": -1}, "node property `flex_grow` must be a non-negative number"),
        ({"flex_shrink": True}, "node property `flex_shrink` must be a non-negative number"),
        ({"flex_shrink": "1"}, "node property `flex_shrink` must be a non-negative number"),
    ],
)
def test_refusals(w, props, message):
    with pytest.raises(ValueError) as e:
        w.create("box", **props)
    assert str(e.value) == message


@pytest.mark.parametrize(
    "name, value, message",
    [
        ("grid_column", True, f" must be {LINE}"),
        ("grid_column", 1.5, f" must be {LINE}"),
        ("grid_column", 2**64, f" must be {LINE}"),
        ("grid_column", None, f" must be {LINE}"),
        ("grid_column", 0, ': "0" isn\'t a line (a non-zero number), a span, or auto'),
        ("grid_row", 40000, ': "40000" isn\'t a line (a non-zero number), a span, or auto'),
        ("grid_row", -(2**63), ': "-9223372036854775808" isn\'t a line (a non-zero number), '
         "a span, or auto"),
        ("grid_row", "span 0", ': "span 0": a span must be at least 1'),
        ("grid_row", "1 / 2 / 3", ': "1 / 2 / 3": at most one `/`'),
        ("grid_row", "3 /", ': "" isn\'t a line (a non-zero number), a span, or auto'),
        ("grid_template_columns", True, f" must be {TRACKS}"),
        ("grid_template_columns", [200, True], f" must be {TRACKS}"),
        ("grid_template_columns", -5, f" must be {TRACKS}"),
        ("grid_template_columns", [-5], f" must be {TRACKS}"),
        ("grid_template_columns", float("nan"), f" must be {TRACKS}"),
        ("grid_template_columns", object(), f" must be {TRACKS}"),
        ("grid_template_columns", [None], f" must be {TRACKS}"),
        ("grid_template_columns", "100px", ': "100px" isn\'t a track size'),
        ("grid_template_columns", "repeat (2, 1fr)", ': "repeat" isn\'t a track size'),
        ("grid_template_columns", "minmax(1fr, 100)", ": a minimum can't be in `fr`"),
        ("grid_template_columns", "minmax(100)", ': "minmax(100)": minmax takes two sizes'),
        ("grid_template_columns", "fit_content(auto)",
         ': "fit_content(auto)": fit_content takes pixels or a percentage'),
        ("grid_template_rows", "repeat(0, 1fr)", ': "repeat(0, 1fr)": a repeat count must be at '
         "least 1"),
        ("grid_template_rows", "repeat(70000, 1fr)", ': "repeat(70000, 1fr)": a repeat count '
         "must be at least 1"),
        ("grid_template_rows", "repeat(3)", ': "repeat(3)": repeat needs at least one track'),
        ("grid_template_rows", "repeat()", ': "repeat()": repeat needs a count and tracks'),
        ("grid_template_rows", '1fr "x', ': "\\"x" isn\'t a track size'),
        ("grid_auto_rows", "repeat(2, 1fr)", ': "repeat(2, 1fr)" isn\'t a track size'),
    ],
)
def test_grid_refusals(w, name, value, message):
    with pytest.raises(ValueError) as e:
        w.create("box", **{name: value})
    assert str(e.value) == f"node property `{name}`{message}"


def test_a_refused_value_leaves_every_layout_property_unchanged(w):
    node = w.create("box", width=10, grid_column="2")
    with pytest.raises(ValueError):
        node.set(width=20, grid_column="span 3", padding=-1)
    assert (node.get("width"), node.get("grid_column"), node.get("padding")) == (10.0, "2", 0.0)


def test_a_failing_iterable_is_refused_with_the_track_message(w):
    def tracks():
        yield 100
        raise RuntimeError("boom")

    with pytest.raises(ValueError, match="must be a track list like"):
        w.create("box", grid_template_columns=tracks())


def test_visible_hides_through_display(w):
    node = w.create("box", display="grid")
    node.set(visible=False)
    assert node.get("display") == "?"
    node.set(visible=True)
    assert node.get("display") == "flex"


def test_layout_properties_reach_the_engine(w):
    grid = w.create("box", display="grid", grid_template_columns=[100, 200],
                    grid_auto_rows="40", width=300)
    cell = w.create("box", grid_column="2", grid_row=1)
    grid.add_child(cell)
    assert cell.get("layout_x") - grid.get("layout_x") == 100.0
    assert cell.get("layout_width") == 200.0
    assert cell.get("layout_height") == 40.0

    flex = w.create("box", width="50%", height=30, padding=5)
    w.root.add_child(flex)
    assert flex.get("layout_width") == (w.root.get("layout_width") - 32) / 2
