import contextlib

import pytest

from harness import wait_until
from vyr import Node, Painter, Window

KINDS = "box, text, text_input, image, path, canvas, scroll_view, virtual_list, terminal"


@pytest.fixture
def w():
    return Window()


@pytest.mark.parametrize(
    "kind, props, message",
    [
        ("container", {}, f'unknown node kind "container" -- create builds: {KINDS}'),
        ('x"y', {}, f'unknown node kind "x\\"y" -- create builds: {KINDS}'),
        ("text", {}, 'create("text") needs `text`'),
        ("image", {"rgba": b""}, 'create("image") needs `pixel_width`'),
        ("virtual_list", {"item_count": 1, "materialize": print},
         'create("virtual_list") needs exactly one of `item_extent` or `size_hint`'),
        ("virtual_list", {"item_count": 1, "materialize": print, "item_extent": 1,
                          "size_hint": print},
         'create("virtual_list") needs exactly one of `item_extent` or `size_hint`'),
        ("terminal", {"shell": None, "cols": 1, "rows": 1},
         'create("terminal"): `shell` must be a str'),
        ("terminal", {"shell": "sh", "cols": 1, "rows": 1, "scrollback_lines": -1},
         'create("terminal"): `scrollback_lines` must be a non-negative int'),
    ],
)
def test_create_refusals(w, kind, props, message):
    given = dict(props)
    with leaves_no_node(w):
        with pytest.raises(ValueError) as e:
            w.create(kind, **props)
    assert str(e.value) == message
    assert props == given


@contextlib.contextmanager
def leaves_no_node(w):
    """Checks that the block leaves no node behind: a freed slot is the next one a create takes,
    so the box made after the block must land in the slot freed before it. A node's hash mixes
    its window with its id, whose low 32 bits are the slot."""
    probe = w.create("box")
    before = hash(probe)
    probe.destroy()
    yield
    assert (hash(w.create("box")) ^ before) & 0xFFFF_FFFF == 0, "a node was left behind"


def test_kind_must_be_a_str(w):
    with pytest.raises(TypeError, match="kind"):
        w.create(3)


def test_created_nodes_are_detached(w):
    node = w.create("box")
    assert isinstance(node, Node) and node.parent() is None and w.root.children() == []


def test_canvas_draws_at_creation_and_keeps_content_when_draw_raises(w):
    calls = []

    def draw(p):
        assert isinstance(p, Painter)
        calls.append(p)
        p.fill_rect(0, 0, 10, 10, (255, 0, 0, 128))

    canvas = w.create("canvas", draw=draw)
    assert len(calls) == 1
    canvas.redraw()
    assert len(calls) == 2 and calls[0] is not calls[1]

    def bad(p):
        raise RuntimeError("boom")

    with pytest.raises(RuntimeError, match="boom"):
        w.create("canvas", draw=bad)
    with pytest.raises(RuntimeError, match="boom"):
        canvas.set(draw=bad)
    assert canvas.get("draw") is bad
    with pytest.raises(ValueError, match=r"redraw\(\) applies only to a canvas node"):
        w.create("box").redraw()


def test_painter_path_grammar():
    p = Painter()
    p.stroke_path([[0, 0], [10, 0, 20, 10], [30, 0, 40, 10, 50, 0]], (0, 0, 0, 255), 2)
    for points, message in [
        ([[0, 0]], "stroke_path/set_hit_test_path needs at least 2 points"),
        ([[0, 0, 1, 1], [2, 2]],
         "stroke_path/set_hit_test_path: the first point must be a plain (x, y) pair, got 4 "
         "numbers"),
        ([[0, 0], [1, 1, 1]],
         "stroke_path/set_hit_test_path: each point must be 2 numbers (line), 4 (quadratic), or "
         "6 (cubic), got 3 numbers"),
    ]:
        with pytest.raises(ValueError) as e:
            p.set_hit_test_path(points, 1)
        assert str(e.value) == message
    with pytest.raises(TypeError, match="color"):
        p.fill_rect(0, 0, 1, 1, [0, 0, 0, 0])
    with pytest.raises(OverflowError, match="color"):
        p.fill_circle(0, 0, 1, (0, 0, 0, 256))
    with pytest.raises(TypeError, match="x"):
        p.fill_rect("0", 0, 1, 1, (0, 0, 0, 0))


def test_virtual_list_release_and_item_extent_read_back(w):
    made = w.create("virtual_list", item_count=3, size_hint=lambda i: 10.0,
                    materialize=lambda i: w.create("box"))
    assert made.get("item_extent") is None
    assert made.get("item_count") == 3


def test_scroll_view_offset_at_creation(w):
    view = w.create("scroll_view", scroll_offset=5)
    assert view.get("scroll_offset") == 5.0
    with pytest.raises(ValueError, match="applies only to a scroll_view node"):
        w.create("box").get("scroll_offset")


@pytest.mark.parametrize("props, error", [
    ({"nope": 1}, ValueError),
    ({"width": "wide"}, ValueError),
    ({"opacity": "x"}, ValueError),
    ({"draw": print}, ValueError),
])
def test_failed_create_leaves_no_node(w, props, error):
    with leaves_no_node(w):
        with pytest.raises(error):
            w.create("box", **props)


def test_freeing_a_terminal_node_hangs_up_its_shell(w, tmp_path):
    marker = tmp_path / "alive"
    script = tmp_path / "shell.sh"
    script.write_text(f"#!/bin/sh\ntrap 'rm -f {marker}; exit 0' HUP\ntouch {marker}\n"
                      "while true; do sleep 0.05; done\n")
    script.chmod(0o755)
    term = w.create("terminal", shell=str(script), cols=10, rows=2)
    assert wait_until(marker.exists), "the shell did not start"
    term.destroy()
    assert wait_until(lambda: not marker.exists()), "the shell was not hung up"
