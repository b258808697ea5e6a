import pytest

from vyr import App, Window

WRONG_THREAD = ("belongs to the thread that created it -- reach it from another thread "
                "through App.thread_handle().call_soon(...)")


@pytest.mark.parametrize(
    "make, use, type_path",
    [
        (lambda: Window().root, lambda n: n.parent(), "engine_py::node::NodeState"),
        (Window, lambda w: w.root, "engine_py::window::WindowState"),
        (Window, lambda w: w.advance(1), "engine_py::window::WindowState"),
        (App, lambda a: a.thread_handle(), "engine_py::app::AppState"),
    ],
)
def test_use_from_another_thread_is_an_internal_error(in_thread, make, use, type_path):
    obj = make()
    out = in_thread(lambda: use(obj))
    err = out["error"]
    assert isinstance(err, BaseException) and not isinstance(err, Exception)
    assert str(err) == f"{type_path} {WRONG_THREAD}"


def test_call_soon_works_from_any_thread(in_thread):
    handle = App().thread_handle()
    assert in_thread(lambda: handle.call_soon(print)) == {"value": None}
    with pytest.raises(TypeError, match="call_soon\\(\\) needs a callable, got int"):
        handle.call_soon(42)


def test_window_dropped_on_another_thread_is_deferred(in_thread):
    import gc
    import weakref

    class Listener:
        def __call__(self):
            pass

    w = Window()
    listener = Listener()
    w.on("closed", listener)
    alive = weakref.ref(listener)
    del listener
    root = w.root
    box = [w]
    del w
    # The last reference goes on the other thread: the state waits for this thread.
    in_thread(lambda: box.clear())
    gc.collect()
    assert alive() is not None
    Window().advance(0)  # reclaims this thread's orphans
    assert alive() is None
    assert root.children() == []  # the tree lives on through the handle


def test_advance_refusals():
    w = Window()
    for value, text in [(-1, "-1"), (float("nan"), "NaN"), (float("inf"), "inf"),
                        (-2.5, "-2.5")]:
        with pytest.raises(ValueError) as e:
            w.advance(value)
        assert str(e.value) == f"advance(ms): ms must be a non-negative number, got {text}"
    with pytest.raises(TypeError, match="ms"):
        w.advance("1")
    with pytest.raises(ValueError):
        w.advance(1e300)
    w.advance(-0.0)


def test_node_dropped_on_another_thread_is_freed_by_its_owner(in_thread):
    import gc
    import weakref

    class Listener:
        def __call__(self):
            pass

    w = Window()
    node = w.create("box")
    listener = Listener()
    node.on("click", listener)
    alive = weakref.ref(listener)
    del listener
    box = [node]
    del node
    in_thread(lambda: box.clear())
    gc.collect()
    assert alive() is not None  # the drop waits in the orphan list
    w.root  # the owner thread's next handle creation reclaims it, freeing the node
    assert alive() is None
