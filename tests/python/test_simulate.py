import pytest

from vyr import Window

VALID = ("pointer_down, pointer_up, pointer_move, pointer_enter, pointer_leave, click, "
         "secondary_click, wheel, key_down, key_up, input, focus, unfocus, a11y_action, resize, "
         "color_scheme, scale_factor, close_requested, closed, change, maximized, active, "
         "titlebar_inset, gpu_lost, gpu_error, gpu_stalled")


@pytest.fixture
def w():
    return Window()


@pytest.mark.parametrize(
    "event, fields, message",
    [
        ("dismiss", {}, f'simulate can\'t deliver "dismiss" -- valid events: {VALID}'),
        ("change", {"text": "x"},
         "`change` fires when a text_input's text changes -- simulate `input` or `key_down` "
         "instead"),
        ("focus", {}, 'simulate("focus") needs `node`'),
        ("input", {"text": "hi", "shift": True}, 'simulate("input") got unexpected field(s): shift'),
        ("input", {}, 'simulate("input") needs `text`'),
        ("input", {"text": 3}, 'simulate("input"): `text` must be a str'),
        ("click", {"x": 1}, 'simulate("click") needs `node`, `x` and `y` (window space), or all '
                            "three (local to node)"),
        ("pointer_down", {"x": 1, "y": 1, "button": "left"},
         'unknown button "left" -- valid buttons: primary, secondary, middle, back, forward'),
        ("wheel", {"x": 1, "y": "2"}, 'simulate("wheel"): `y` must be a number'),
        ("color_scheme", {"dark": 1}, 'simulate("color_scheme"): `dark` must be a bool'),
        ("resize", {"width": float("inf"), "height": 1},
         "`resize` needs a finite, non-negative width and height"),
        ("closed", {"shift": True, "zzz": 1},
         'simulate("closed") got unexpected field(s): shift, zzz'),
    ],
)
def test_refusals(w, event, fields, message):
    with pytest.raises(ValueError) as e:
        w.simulate(event, **fields)
    assert str(e.value) == message


def test_unknown_a11y_action_is_checked_after_fields(w):
    with pytest.raises(ValueError) as e:
        w.simulate("a11y_action", w.root, action="toggle")
    assert str(e.value) == ('unknown a11y action "toggle" -- valid actions: increment, '
                            "decrement, expand, collapse, scroll_into_view, set_value")


def test_foreign_node_and_argument_types(w):
    with pytest.raises(ValueError, match="this Node belongs to a different Window's Tree"):
        w.simulate("focus", Window().root)
    with pytest.raises(TypeError, match="event"):
        w.simulate(3)
    with pytest.raises(TypeError, match="node"):
        w.simulate("focus", 3)


def test_modifiers_are_restored_even_when_a_listener_raises(w):
    node = w.create("box", width=10, height=10)
    w.root.add_child(node)
    w.advance(0)
    seen = []

    def boom(e):
        seen.append(e.ctrl)
        raise RuntimeError("x")

    node.on("pointer_down", boom)
    w.simulate("pointer_down", node, ctrl=True)
    node.on("pointer_down", lambda e: seen.append(e.ctrl))
    w.simulate("pointer_down", node)
    assert seen == [True, False]


def test_key_events_by_name(w):
    field = w.create("text_input")
    w.root.add_child(field)
    field.focus()
    seen = []
    field.on("key_up", lambda e: seen.append((e.key, e.repeat)))
    w.simulate("key_up", key="enter", repeat=True)
    w.simulate("key_down", key="a", meta=True)
    w.simulate("key_down", key="f1")
    assert seen == [("enter", True)] and field.get("text") == ""
    w.simulate("key_down", key="é")
    assert field.get("text") == "é"
