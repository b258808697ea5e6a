import pytest

from vyr import Window

COLOR = "an (r, g, b, a) tuple of 0-255 ints"


@pytest.fixture
def w():
    return Window()


@pytest.mark.parametrize(
    "kind, props, name, expected",
    [
        ("box", {"fill": (255, 0, 0, 128)}, "fill", (255, 0, 0, 128)),
        ("box", {"tab_index": True}, "tab_index", 1),
        ("box", {"scale": -0.0}, "scale", 0.0),
        ("box", {"corner_radius": (1, 2, 3, 4)}, "corner_radius", (1.0, 2.0, 3.0, 4.0)),
        ("box", {"corner_radius": 5}, "corner_radius", 5.0),
        ("box", {"value": 3}, "value", 3.0),
        ("box", {"value": "3"}, "value", "3"),
        ("box", {"level": None}, "level", None),
        ("box", {}, "role", None),
        ("box", {}, "window_region", None),
        ("box", {}, "focusable", False),
        ("text_input", {}, "focusable", True),
        ("text_input", {"focusable": False}, "focusable", False),
        ("text_input", {}, "role", "textbox"),
        ("text_input", {}, "fill", (0, 0, 0, 255)),
        ("box", {"shadows": [((0, 0, 0, 255), 1, 2, 3, 4)]}, "shadows",
         [((0, 0, 0, 255), 1.0, 2.0, 3.0, 4.0)]),
        ("box", {"shadows": []}, "shadows", []),
        ("box", {"cursor": "pointer"}, "cursor", "pointer"),
        ("box", {"live": "polite"}, "live", "polite"),
        ("path", {"data": "M0 0 L10 10", "view_box": (0, 0, 10, 5)}, "view_box",
         (0.0, 0.0, 10.0, 5.0)),
        ("scroll_view", {}, "scrollbar_width", 4.0),
        ("text", {"text": "a", "max_lines": None}, "max_lines", None),
        ("text", {"text": "a", "wrap": "none"}, "wrap", "none"),
        ("text_input", {"text": "hello", "selection": (2, 2)}, "selection", (2, 2)),
        ("image", {"rgba": bytes(16), "pixel_width": 2, "pixel_height": 2}, "pixel_height", 2),
        ("text_input", {"folded_ranges": [(2**63, 2**64 - 1)]}, "folded_ranges",
         [(2**63, 2**64 - 1)]),
        ("text_input", {"syntax_spans": [(2**63, 2**64 - 1, (1, 2, 3, 4))]}, "syntax_spans",
         [(2**63, 2**64 - 1, (1, 2, 3, 4))]),
    ],
)
def test_read_back(w, kind, props, name, expected):
    if kind == "text" and "text" not in props:
        props = {"text": "", **props}
    node = w.create(kind, **props)
    assert node.get(name) == expected


@pytest.mark.parametrize(
    "kind, props, message",
    [
        ("box", {"fill": [255, 0, 0, 0]}, f"node property `fill` must be {COLOR}"),
        ("box", {"fill": (256, 0, 0, 0)}, f"node property `fill` must be {COLOR}"),
        ("box", {"fill": (-1, 0, 0, 0)}, f"node property `fill` must be {COLOR}"),
        ("box", {"z_index": True}, "node property `z_index` must be an int"),
        ("box", {"opacity": 1.5}, "node property `opacity` must be a number from 0.0 to 1.0"),
        ("box", {"opacity": float("nan")},
         "node property `opacity` must be a number from 0.0 to 1.0"),
        ("box", {"value": True}, "node property `value` must be a str, a number, or None"),
        ("box", {"level": 0}, "node property `level` must be a positive int or None"),
        ("box", {"role": None}, "node property `role` must be a str"),
        ("box", {"window_region": "Drag"},
         'node property `window_region` must be "drag", "none", or None'),
        ("box", {"palette": {}}, "node property `palette` applies only to a terminal node"),
        ("box", {"palette": 5}, "node property `palette` must be a dict with any of: ansi "
                                "(16 colors), foreground, background, cursor, selection"),
        ("box", {"view_box": None}, "node property `view_box` applies only to a path node"),
        ("box", {"text": 5}, "node property `text` applies only to a text or text_input node"),
        ("box", {"shadows": [((0, 0, 0, 0), 0, 0, -1, 0)]},
         "node property `shadows` must be a list of (color, offset_x, offset_y, blur, spread) "
         "tuples, blur non-negative"),
        ("path", {"data": "M0 0", "view_box": (0, 0, 0, 10)},
         "node property `view_box` must be a (min_x, min_y, width, height) tuple with a positive "
         "size, or None"),
        ("path", {"data": 5}, "node property `data` must be SVG path data (a str)"),
        ("path", {"data": "m1e308 0 l1e308 0"},
         "node property `data` isn't valid SVG path data: Unable to parse a number"),
        ("text", {"text": "", "font_family": ""},
         "node property `font_family` must be a non-empty str"),
        ("text", {"text": "", "font_family": 5}, "node property `font_family` must be a str"),
        ("text", {"text": "", "font_weight": 1001},
         "node property `font_weight` must be a number from 1 to 1000"),
        ("text", {"text": "", "font_weight": True},
         "node property `font_weight` must be a number from 1 to 1000"),
        ("text", {"text": "", "font_size": 1e-50},
         "node property `font_size` must be a positive number"),
        ("text", {"text": "", "max_lines": 0},
         "node property `max_lines` must be a positive int or None"),
        ("text", {"text": "", "wrap": "Word"}, "node property `wrap` must be one of: word, none"),
        ("text", {"text": "", "draw": print},
         "node property `draw` applies only to a canvas node"),
        ("canvas", {"draw": 5}, "node property `draw` must be a callable"),
        ("text_input", {"text": "hello", "selection": (0, 6)},
         "node property `selection` must be byte offsets with start <= end <= 5 on character "
         "boundaries"),
        ("text_input", {"text": "é", "selection": (1, 1)},
         "node property `selection` must be byte offsets with start <= end <= 2 on character "
         "boundaries"),
        ("image", {"rgba": bytes(15), "pixel_width": 2, "pixel_height": 2},
         "node property `rgba`: rgba has 15 bytes, but a 2x2 RGBA8 frame needs 16"),
        ("image", {"rgba": bytes(4), "pixel_width": 8193, "pixel_height": 1},
         "node property `rgba`: a 8193x1 image is larger than the 8192x8192 a GPU texture can be"),
        ("box", {"item_count": 3},
         "node property `item_count` applies only to a virtual_list node"),
    ],
)
def test_refusals(w, kind, props, message):
    with pytest.raises(ValueError) as e:
        w.create(kind, **props)
    assert str(e.value) == message


def test_role_and_cursor_refusals_list_every_name(w):
    with pytest.raises(ValueError) as e:
        w.create("box", role="Button")
    assert str(e.value).startswith("node property `role` must be one of: button, checkbox, ")
    assert str(e.value).endswith("img, group, none")
    with pytest.raises(ValueError, match="one of: default, pointer, text, .*, all_scroll$"):
        w.create("box", cursor="hand")


def test_set_is_all_or_nothing(w):
    node = w.create("box")
    with pytest.raises(ValueError) as e:
        node.set(opacity=0.5, colour=(1, 2, 3, 4))
    assert str(e.value).startswith('unknown node property "colour" -- settable: width, height, ')
    assert str(e.value).endswith(", item_count, item_extent, draw, materialize, size_hint")
    assert node.get("opacity") == 1.0
    with pytest.raises(ValueError, match="z_index"):
        node.set(visible=False, z_index=True)
    assert node.get("visible") is True


def test_one_radius_makes_the_node_uniform_again(w):
    node = w.create("box", corner_radius=(1, 2, 3, 4))
    node.set(corner_radius=5)
    assert node.get("corner_radius") == 5.0


def test_palette_changes_only_what_it_names(w):
    term = w.create("terminal", shell="/bin/true", cols=10, rows=2)
    before = term.get("palette")
    term.set(palette={"foreground": (1, 2, 3, 255)})
    after = term.get("palette")
    assert list(after) == ["ansi", "foreground", "background", "cursor", "selection"]
    assert after["foreground"] == (1, 2, 3, 255)
    assert after["background"] == before["background"] and after["ansi"] == before["ansi"]
    with pytest.raises(ValueError, match="a dict whose `ansi` has exactly 16 colors"):
        term.set(palette={"ansi": [(0, 0, 0, 255)] * 15})


def test_text_input_selection_follows_new_text_in_same_call(w):
    field = w.create("text_input")
    field.set(selection=(0, 5), text="eleven char")
    assert field.get("text") == "eleven char"
    assert field.get("selection") == (0, 5)


def test_get_errors(w):
    node = w.create("box")
    with pytest.raises(ValueError) as e:
        node.get("nope")
    assert str(e.value) == (
        'unknown node property "nope" -- `get` reads any property `set` takes, plus kind, '
        "focused, layer_placement, layout_x, layout_y, layout_width, and layout_height")
    assert w.root.get("kind") == "container"
    node.destroy()
    with pytest.raises(ValueError, match="this node has been removed from its window"):
        node.get("fill")
    with pytest.raises(ValueError, match="this Node was destroyed"):
        node.set(fill=(0, 0, 0, 0))
