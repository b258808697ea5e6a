import pytest

from vyr import Window


@pytest.fixture
def w():
    return Window()


def test_opacity_animation_runs_on_the_pinned_clock(w):
    node = w.create("box")
    done = []
    w.advance(0)
    node.animate("opacity", 0, duration_ms=300, on_complete=lambda: done.append(1))
    w.advance(150)
    assert 0 < node.get("opacity") < 1
    assert node.get_target("opacity") == 0.0
    w.advance(150)
    assert done == [1] and node.get("opacity") == 0.0
    w.advance(100)
    assert done == [1]


def test_zero_duration_finishes_at_the_next_advance(w):
    node = w.create("box")
    done = []
    node.animate("translate_x", 5, on_complete=lambda: done.append(1))
    assert node.get("translate_x") == 0.0
    w.advance(0)
    assert node.get("translate_x") == 5.0 and done == [1]


def test_replaced_and_stopped_animations_never_complete(w):
    node = w.create("box")
    calls = []
    w.advance(0)
    node.animate("scale", 3, duration_ms=100, on_complete=lambda: calls.append("first"))
    w.advance(50)
    node.animate("scale", 1, duration_ms=100, on_complete=lambda: calls.append("second"))
    w.advance(200)
    assert calls == ["second"]
    node.animate("scale", 5, duration_ms=100, on_complete=lambda: calls.append("third"))
    w.advance(50)
    node.stop_animation("scale")
    value = node.get("scale")
    assert node.get_target("scale") == value
    w.advance(100)
    assert node.get("scale") == value and calls == ["second"]
    node.stop_animation("scale")  # not animating: nothing happens


def test_set_writes_settled_and_drops_the_completion(w):
    node = w.create("box")
    calls = []
    node.animate("opacity", 0, duration_ms=100, on_complete=lambda: calls.append(1))
    node.set(opacity=0.5)
    w.advance(200)
    assert node.get("opacity") == 0.5 and calls == []


@pytest.mark.parametrize(
    "prop, to, error, message",
    [
        ("visible", True, ValueError, 'node property "visible" isn\'t animatable'),
        ("opacity", "x", TypeError, "property 'opacity' expects a float, got str"),
        ("fill", [0, 0, 0, 0], ValueError, "an (r, g, b, a) tuple of 0-255 ints"),
        ("data", "M0 0", ValueError, "node property `data` applies only to a path node"),
        ("scroll_offset", 1, ValueError,
         "node property `scroll_offset` applies only to a scroll_view node"),
        ("trim_end", 2, ValueError, "node property `trim_end` applies only to a path node"),
    ],
)
def test_refused_targets(w, prop, to, error, message):
    with pytest.raises(error) as e:
        w.create("box").animate(prop, to)
    assert message in str(e.value)


# Progress at a quarter and at half of the duration, from the cubic bezier solved by bisection.
@pytest.mark.parametrize("easing, quarter, half", [
    ("linear", 0.25, 0.5),
    (None, 0.25, 0.5),
    ((0.42, 0, 1, 1), 0.0935, 0.3154),
    ((0.25, 0.1, 0.25, 1), 0.4085, 0.8024),
    ((0.5, -2, 0.5, 3), -0.4705, 0.5),  # y outside 0..1 overshoots
])
def test_easings_shape_the_values(w, easing, quarter, half):
    node = w.create("box")
    w.advance(0)
    node.animate("translate_x", 100, duration_ms=100, easing=easing)
    seen = []
    for _ in range(2):
        w.advance(25)
        seen.append(node.get("translate_x"))
    assert seen == [pytest.approx(quarter * 100, abs=0.05), pytest.approx(half * 100, abs=0.05)]


@pytest.mark.parametrize("easing", ["ease-in", (1.2, 0, 0.5, 1), (0, 0, 1)])
def test_refused_easings_come_before_the_name(w, easing):
    with pytest.raises(ValueError, match="easing must be \"linear\" or a cubic bezier"):
        w.create("box").animate("nope", 0, easing=easing)


def test_corner_radius_goes_per_corner_from_the_uniform_value(w):
    node = w.create("box", corner_radius=8)
    w.advance(0)
    node.animate("corner_radius", (0, 0, 20, 20), duration_ms=100)
    assert node.get("corner_radius") == (8.0, 8.0, 8.0, 8.0)
    assert node.get_target("corner_radius") == (0.0, 0.0, 20.0, 20.0)


def test_path_and_text_input_fields(w):
    path = w.create("path", data="M0 0 L10 0")
    path.animate("trim_end", 0.5)
    w.advance(0)
    assert path.get("trim_end") == 0.5
    field = w.create("text_input")
    field.animate("fill", (255, 0, 0, 255))
    w.advance(0)
    assert field.get("fill") == (255, 0, 0, 255)


def test_animate_on_a_destroyed_node(w):
    node = w.create("box")
    node.destroy()
    with pytest.raises(ValueError, match="this node has been removed from its window"):
        node.animate("opacity", 0)
    with pytest.raises(OverflowError):
        w.create("box").animate("opacity", 0, duration_ms=-1)


def test_durations_past_the_clock_are_refused_before_any_arithmetic(w):
    node = w.create("box")
    for too_long in (2**64 - 1, 2**63, 9223372036855):
        with pytest.raises(ValueError, match="animate\\(\\): `duration_ms` is too long"):
            node.animate("opacity", 0, duration_ms=too_long)
    node.animate("opacity", 0, duration_ms=9223372036854)
    w.advance(1000)
    assert 0.99 < node.get("opacity") < 1


@pytest.mark.parametrize("end", ["replace", "stop", "set"])
def test_abandoned_completion_callables_are_released(w, end):
    import gc
    import weakref

    class Done:
        def __call__(self):
            pass

    node = w.create("box")
    done = Done()
    node.animate("opacity", 0, duration_ms=100, on_complete=done)
    alive = weakref.ref(done)
    del done
    if end == "replace":
        node.animate("opacity", 1, duration_ms=100)
    elif end == "stop":
        node.stop_animation("opacity")
    else:
        node.set(opacity=0.5)
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("end", ["destroy", "collect"])
def test_completion_callables_of_freed_nodes_are_released(w, end):
    import gc
    import weakref

    def done():
        pass

    node = w.create("box")
    w.root.add_child(node)
    node.animate("opacity", 0, duration_ms=100, on_complete=done)
    alive = weakref.ref(done)
    del done
    if end == "destroy":
        node.destroy()
    else:
        node.remove()
        del node
    w.advance(0)
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("fields", [{"x": float("nan"), "y": 1}, {"x": 1, "y": float("inf")},
                                    {"x": 1, "y": 1, "delta_y": float("nan")}])
def test_simulate_refuses_non_finite_numbers(w, fields):
    with pytest.raises(ValueError, match="must be a number"):
        w.simulate("wheel", **fields)


@pytest.mark.parametrize("props", [{"shadows": [((0, 0, 0, 255), float("inf"), 0, 0, 0)]},
                                   {"shadows": [((0, 0, 0, 255), 0, 0, float("nan"), 0)]}])
def test_non_finite_shadow_numbers_are_refused(w, props):
    with pytest.raises(ValueError, match="node property `shadows` must be"):
        w.create("box", **props)


@pytest.mark.parametrize("prop, to", [
    ("stroke_color", (255, 0, 0, 255)),
    ("stroke_width", 4.0),
    ("shadows", [((0, 0, 0, 255), 2.0, 4.0, 6.0, 0.0)]),
    ("translate_x", 8.0),
    ("translate_y", -8.0),
    ("rotation_deg", 90.0),
])
def test_rarely_set_paint_values_animate_from_their_defaults(w, prop, to):
    node = w.create("box")
    start = node.get(prop)
    node.set(**{prop: start})
    done = []
    w.advance(0)
    node.animate(prop, to, duration_ms=100)
    w.advance(50)
    assert node.get(prop) not in (start, to) and node.get_target(prop) == to
    node.stop_animation(prop)
    frozen = node.get(prop)
    w.advance(100)
    assert node.get(prop) == frozen == node.get_target(prop)
    node.animate(prop, to, duration_ms=100, on_complete=lambda: done.append(1))
    w.advance(100)
    assert node.get(prop) == to and done == [1]
    node.set(**{prop: start})
    assert node.get(prop) == start
