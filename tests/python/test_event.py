import pytest

from vyr import Event

ATTRIBUTES = [
    "button", "old_value", "new_value", "type", "target", "current", "x", "y", "window_x",
    "window_y", "delta_x", "delta_y", "key", "repeat", "shift", "ctrl", "alt", "meta", "text",
    "action", "value", "width", "height", "dark", "maximized", "active", "titlebar_inset",
    "reason", "message", "seconds", "scale_factor", "related_target", "focus_visible", "side",
    "panel",
]


def test_event_has_the_read_only_attributes_in_order():
    defined = [n for n, v in vars(Event).items() if type(v).__name__ == "getset_descriptor"]
    assert defined == ATTRIBUTES


def test_event_cannot_be_constructed():
    with pytest.raises(TypeError):
        Event()
