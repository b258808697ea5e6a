import gc

import pytest

from vyr import Window


@pytest.fixture
def w():
    return Window(400, 300)


def test_modal_layer_takes_and_returns_focus(w):
    before = w.create("text_input")
    w.root.add_child(before)
    before.focus()
    dialog = w.create("box", width=100, height=50)
    field = w.create("text_input")
    dialog.add_child(field)
    seen = []
    before.on("unfocus", lambda: seen.append("unfocus before"))
    before.on("focus", lambda: seen.append("focus before"))
    field.on("focus", lambda: seen.append("focus field"))
    field.on("unfocus", lambda: seen.append("unfocus field"))
    w.show_layer(dialog, modal=True)
    assert seen == ["unfocus before", "focus field"] and field.get("focused")
    assert dialog.parent() is None
    w.hide_layer(dialog)
    assert seen[2:] == ["unfocus field", "focus before"] and before.get("focused")


def test_hiding_with_focus_outside_changes_nothing(w):
    outside = w.create("text_input")
    w.root.add_child(outside)
    layer = w.create("box")
    w.show_layer(layer)
    outside.focus()
    seen = []
    outside.on("unfocus", lambda: seen.append("unfocus"))
    w.hide_layer(layer)
    assert seen == [] and outside.get("focused")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda w: w.show_layer(w.create("box"), placement="left"),
         "show_layer: `placement` must be one of: below, above, start, end"),
        (lambda w: w.show_layer(w.root), "cannot add a node as a child of its own descendant"),
        (lambda w: w.hide_layer(w.create("box")), "hide_layer: this node isn't a shown layer"),
        (lambda w: w.show_layer(Window().create("box")),
         "this Node belongs to a different Window's Tree"),
    ],
)
def test_refusals(w, call, message):
    with pytest.raises(ValueError) as e:
        call(w)
    assert str(e.value) == message


def test_a_held_layer_can_be_shown_again(w):
    anchor = w.create("box", width=40, height=20)
    w.root.add_child(anchor)
    layer = w.create("box", width=30, height=10)
    w.show_layer(layer, anchor=anchor)
    w.advance(0)
    assert layer.get("layer_placement") == "below"
    w.hide_layer(layer)
    gc.collect()
    w.show_layer(layer, anchor=anchor, placement="above")
    w.advance(0)
    assert layer.get("layer_placement") == "above"


def test_dismissible_layer_gets_dismiss_on_outside_press(w):
    layer = w.create("box", width=30, height=10)
    seen = []
    layer.on("dismiss", lambda: seen.append("dismiss"))
    w.show_layer(layer)
    w.advance(0)
    w.simulate("click", x=300, y=250)
    assert seen == ["dismiss"]
