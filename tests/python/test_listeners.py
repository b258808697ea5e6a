import gc
import weakref

import pytest

from vyr import Window

NODE_EVENTS = ("pointer_enter, pointer_leave, pointer_down, pointer_move, pointer_up, click, "
               "secondary_click, wheel, key_down, key_up, input, focus, unfocus, change, "
               "a11y_action, dismiss, scroll, pointer_cancel")
WINDOW_EVENTS = ("resize, color_scheme, scale_factor, close_requested, closed, maximized, "
                 "active, titlebar_inset, gpu_lost, gpu_error, gpu_stalled, dock_target, "
                 "dock_drop")


@pytest.fixture
def w():
    return Window()


@pytest.mark.parametrize("name", ["Click", "resize", ""])
def test_unknown_node_event_lists_all_names(w, name):
    with pytest.raises(ValueError) as e:
        w.root.on(name, print)
    assert str(e.value) == f'unknown node event "{name}" -- valid events: {NODE_EVENTS}'


def test_unknown_window_event_lists_all_names(w):
    with pytest.raises(ValueError) as e:
        w.on("click", print)
    assert str(e.value) == f'unknown window event "click" -- valid events: {WINDOW_EVENTS}'
    for name in WINDOW_EVENTS.split(", "):
        assert w.on(name, lambda: None) is None
        assert w.off(name) is None


def test_on_and_off(w):
    node = w.create("box", width=10, height=10)
    w.root.add_child(node)
    w.advance(0)
    seen = []
    assert node.on("click", lambda: seen.append("node")) is None
    assert w.on("closed", lambda: seen.append("window")) is None
    w.simulate("click", node)
    w.simulate("closed")
    assert node.off("click") is None and w.off("closed") is None
    w.simulate("click", node)
    w.simulate("closed")
    assert seen == ["node", "window"]
    assert node.off("click") is None
    with pytest.raises(TypeError):
        node.on("click", 42)
    with pytest.raises(TypeError, match="event"):
        node.on(3, print)


def test_window_in_a_cycle_through_its_handlers_is_collected():
    w = Window()
    marker = []

    class Keep:
        def __init__(self, window):
            self.window = window

        def __call__(self):
            marker.append(1)

    keeper = Keep(w)
    w.root.on("click", keeper)
    probe = weakref.ref(keeper)
    del w, keeper
    gc.collect()
    assert probe() is None


class Probe:
    pass


def test_listener_capturing_its_own_node_does_not_keep_the_window_alive():
    # Built in a function of its own: its closure cells outlive it, held only by the listener.
    def build():
        w = Window()
        node = w.create("box")
        w.root.add_child(node)
        probe = Probe()
        node.on("click", lambda: (node, probe))  # the listener holds its own node
        return weakref.ref(probe)

    alive = build()
    gc.collect()
    assert alive() is None


def test_completion_capturing_its_node_is_collected():
    def build():
        w = Window()
        node = w.create("box")
        probe = Probe()
        node.animate("opacity", 0, duration_ms=1000, on_complete=lambda: (node, probe))
        return weakref.ref(probe)

    alive = build()
    gc.collect()
    assert alive() is None


def self_capturing_button(w, where):
    """A button whose listener and completion callable refer to it, left where `where` says;
    returns weak references to the two callables."""
    button = w.create("box", width=10, height=10)
    if where != "never attached":
        w.root.add_child(button)

    def listener():
        button.set(opacity=0.5)

    def done():
        button.set(opacity=1.0)

    button.on("click", listener)
    button.animate("opacity", 0.1, duration_ms=60_000, on_complete=done)
    if where == "removed":
        button.remove()
    elif where == "inside a removed box":
        box = w.create("box")
        w.root.add_child(box)
        box.add_child(button)
        box.remove()
    return [weakref.ref(listener), weakref.ref(done)]


def self_capturing(w, where, count):
    return [ref for _ in range(count) for ref in self_capturing_button(w, where)]


@pytest.mark.parametrize("where", ["never attached", "removed", "inside a removed box"])
def test_detached_nodes_whose_callables_capture_them_are_collected(where):
    w = Window()
    alive = self_capturing(w, where, 10_000)
    gc.collect()
    assert sum(ref() is not None for ref in alive) == 0
    assert len(w.root.children()) == 0


def test_attached_nodes_whose_callables_capture_them_stay():
    w = Window()
    alive = self_capturing(w, "attached", 3)
    gc.collect()
    assert all(ref() is not None for ref in alive)
    button = w.root.children()[0]
    w.advance(0)
    w.simulate("click", button)
    assert button.get("opacity") == 0.5


def test_a_detached_subtree_another_handle_reaches_keeps_its_callables():
    w = Window()
    top = w.create("box")
    kept = w.create("box")
    top.add_child(kept)
    listener = lambda: top  # noqa: E731 - holds the top node, which `kept` also reaches
    top.on("click", listener)
    alive = weakref.ref(listener)
    del top, listener
    gc.collect()
    assert alive() is not None
    w.root.add_child(kept.parent())
    w.advance(0)
    w.simulate("click", kept)
    assert alive() is not None
