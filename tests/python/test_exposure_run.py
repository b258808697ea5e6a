"""Windows the X server lost pixels of, under Xvfb without a compositor (the server then keeps
no copy of a window): uncovered by another client's window, moved partly off the screen and back,
and resized, while an animation runs, while a label changes from call_soon, and idle, with
partial presents on and off. After each, the window must show what the same window showed before,
or what a fresh window of the new size shows, read back from the X server. Uncovering shows again
only what was covered, from the frame shown last; after a resize drag the first frame is whole
and of the last size. Each run is its own process; a thread in it drives the windows. Every test
runs with shared memory and without it (software GL's frames then reach the window as images
within the requests)."""

import shutil

import pytest

import harness
from driven_run import run

pytestmark = pytest.mark.skipif(
    any(shutil.which(tool) is None for tool in ("Xvfb", "xdotool", "xlogo")),
    reason="needs Xvfb, xdotool, xlogo")


@pytest.fixture(scope="module", params=[(), ("-extension", "MIT-SHM")], ids=["shm", "no-shm"])
def display(request):
    with harness.xvfb(1280, 1024, *request.param) as name:
        yield name


# Six rows of text and a square. The pointer rests over the rows, as a user's would: covering,
# moving and uncovering the window also moves it in and out, so the program's own frames (its
# pointer events, its animation, its updates) coincide with what the server exposes. Before each
# reading the turning square and the updated label stop where a fresh window has them, which
# redraws them alone. Prints the number of wrong pixels after each step.
PROGRAM = """
    import subprocess, time
    from xserver import Display

    SIZES = [(520, 340), (400, 200), (300, 320), (300, 380)]  # the last grows the height alone
    LABEL = "row 5: the quick brown fox jumps over"

    def build(title, width, height):
        w = vyr.Window(width, height, title=title)
        w._partial_present(PARTIAL)
        w.root.set(flex_direction="vertical", align_items="start", gap=4, fill=(30, 30, 40, 255))
        for i in range(6):
            w.root.add_child(w.create("text", text=f"row {i}: the quick brown fox jumps over",
                                      font_size=16, width=360, height=22,
                                      fill=(220, 220, 200, 255)))
        square = w.create("box", width=40, height=40, fill=(200, 60, 60, 255))
        w.root.add_child(square)
        app.add_window(w)
        return w, w.root.children()[5], square

    main, label, square = build("exposed main", 400, 260)
    fresh = [build(f"exposed {w}x{h}", w, h)[0] for w, h in SIZES]
    state = {"still": False, "count": 0}

    def spin():
        square.animate("rotation_deg", square.get("rotation_deg") + 90, duration_ms=400,
                       on_complete=spin)

    def update():
        if not state["still"]:
            state["count"] += 1
            label.set(text=f"row 5: {state['count']}")

    def updates():
        while True:
            time.sleep(0.03)
            handle.call_soon(update)

    def go():
        state["still"] = False
        if MODE == "animating":
            spin()

    def stop():
        state["still"] = True
        square.set(rotation_deg=0)  # also ends the animation, without its on_complete
        label.set(text=LABEL)

    def search(*how):
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", *how],
                               capture_output=True, text=True, timeout=30, check=True)
        return found.stdout.split()[0]

    found = {}

    def steps():
        with Display(os.environ["DISPLAY"]) as x:
            def still_pixels(window, width, height):
                on_loop(stop)
                on_loop(lambda: None)  # the frame that drew them has presented
                time.sleep(0.05)
                return x.pixels(window, width, height)

            def check(name, window, width, height, expected):
                shown = memoryview(still_pixels(window, width, height)).cast("I")
                found[name] = sum(a != b for a, b in zip(shown, memoryview(expected).cast("I")))
                on_loop(go)

            window = search("--name", "^exposed main$")
            xdotool("windowmove", "--sync", window, "40", "40")
            for (w, h), (px, py) in zip(SIZES, [(640, 40), (640, 420), (40, 460), (700, 640)]):
                xdotool("windowmove", "--sync", search("--name", f"^exposed {w}x{h}$"), str(px),
                        str(py))
            drawn = lambda: all(w.root.get("layout_width") > 0 for w in [main, *fresh])
            assert wait_until(lambda: on_loop(drawn))
            xdotool("mousemove", "200", "110")
            main_id = int(window, 0)
            before = still_pixels(main_id, 400, 260)
            on_loop(go)
            time.sleep(0.3)

            logo = subprocess.Popen(["xlogo", "-geometry", "300x200+100+60"])
            search("--class", "^XLogo$")
            time.sleep(0.3)
            logo.terminate()
            logo.wait()
            time.sleep(0.3)
            check("uncovered", main_id, 400, 260, before)

            xdotool("windowmove", "--sync", window, "-250", "40")
            time.sleep(0.2)
            xdotool("windowmove", "--sync", window, "40", "40")
            time.sleep(0.3)
            check("moved back", main_id, 400, 260, before)

            for w, h in SIZES:
                xdotool("windowsize", "--sync", window, str(w), str(h))
                time.sleep(0.3)
                other = int(search("--name", f"^exposed {w}x{h}$"), 0)
                check(f"resized to {w}x{h}", main_id, w, h, x.pixels(other, w, h))

    def body():
        try:
            steps()
        finally:
            handle.call_soon(lambda: [w.close() for w in (main, *fresh)])

    if MODE == "updating":
        threading.Thread(target=updates, daemon=True).start()
    go()
    threading.Thread(target=body, daemon=True).start()
    app.run()
    print(found)
"""


@pytest.mark.parametrize("partial", [True, False], ids=["partial", "whole"])
@pytest.mark.parametrize("mode", ["animating", "updating", "idle"])
def test_a_window_shows_what_it_holds_after_the_server_lost_its_pixels(display, mode, partial):
    found = run(display, f"MODE = {mode!r}\nPARTIAL = {partial}\n", PROGRAM)
    assert list(found) == ["uncovered", "moved back", "resized to 520x340", "resized to 400x200",
                           "resized to 300x320", "resized to 300x380"]
    assert found == dict.fromkeys(found, 0)


# Eight rows of text, the window at the screen's corner. A window of another client covers part
# of it, then leaves, three times: once inside it, once across its right edge, once across its
# bottom edge. Prints the areas of the window the X server saw drawn after each leave, and the
# number of wrong pixels once nothing more came.
UNCOVERED = """
    import subprocess, time
    from xserver import Display
    w = vyr.Window(400, 300, title="uncovered")
    w.root.set(flex_direction="vertical", gap=4, fill=(30, 30, 40, 255))
    for i in range(8):
        w.root.add_child(w.create("text", text=f"row {i}: the quick brown fox jumps over",
                                  font_size=16, height=22, fill=(220, 220, 200, 255)))
    found = []

    def steps(win):
        window = int(win, 0)
        logo = subprocess.Popen(["xlogo", "-geometry", "120x80+700+500"])
        try:
            with Display(os.environ["DISPLAY"]) as x:
                x.move(window, 0, 0)
                x.watch(window)
                cover = int(subprocess.run(
                    ["xdotool", "search", "--sync", "--onlyvisible", "--class", "^XLogo$"],
                    capture_output=True, text=True, timeout=30, check=True).stdout.split()[0], 0)
                assert x.quiet(0.3, 10)
                before = memoryview(x.pixels(window, 400, 300)).cast("I")
                for left, top in [(50, 60), (330, 100), (150, 250)]:
                    x.move(cover, left, top)
                    x.sync()
                    x.quiet(0.2, 10)
                    x.move(cover, 700, 500)
                    areas = []
                    while got := x.damage_reports(time.perf_counter() + 0.3):
                        areas += [area for _, area in got]
                    shown = memoryview(x.pixels(window, 400, 300)).cast("I")
                    found.append(((left, top), areas, sum(a != b for a, b in zip(shown, before))))
        finally:
            logo.terminate()
            logo.wait()

    drive(w, steps)
    print(found)
"""


def test_uncovering_shows_again_only_what_was_covered(display):
    found = run(display, UNCOVERED)
    assert len(found) == 3
    for (left, top), areas, wrong in found:
        assert wrong == 0, (left, top)
        assert areas, f"nothing was shown again after uncovering at {left}, {top}"
        # The cover's rectangle, and a border it may have.
        for x, y, w, h in areas:
            assert left - 4 <= x and top - 4 <= y and x + w <= left + 124 and y + h <= top + 84, (
                (left, top), areas)


# A resize drag while the program is busy in its callbacks, 5 ms at the start of every frame: 30
# sizes 4 ms apart, from 300x200 to 560x420, three times over. The window's content sits against
# its bottom right corner, so that a frame of any other size differs from the last one. Prints,
# per drag, the areas the X server saw drawn after its last resize and the number of wrong pixels
# against a fresh window of the final size.
DRAGGED = """
    import subprocess, time
    from xserver import Display
    START, FINAL, STEPS = (300, 200), (560, 420), 30

    def build(title, width, height):
        w = vyr.Window(width, height, title=title)
        w.root.set(flex_direction="vertical", justify_content="end", align_items="end",
                   fill=(30, 30, 40, 255))
        w.root.add_child(w.create("box", flex_grow=1, align_self="stretch", corner_radius=12,
                                  fill=(60, 90, 160, 255)))
        for i in range(3):
            w.root.add_child(w.create("text", text=f"row {i}: in the corner", font_size=16,
                                      width=200, height=22, fill=(220, 220, 200, 255)))
        app.add_window(w)
        return w

    dragged, fresh = build("dragged", *START), build("fresh", *FINAL)
    busy = threading.Event()
    found = []

    def keep_busy():
        while busy.wait():
            handle.call_soon(lambda: time.sleep(0.005))
            time.sleep(0.005)

    def search(name):
        done = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", name],
                              capture_output=True, text=True, timeout=30, check=True)
        return int(done.stdout.split()[0], 0)

    def steps():
        with Display(os.environ["DISPLAY"]) as x:
            window, other = search("^dragged$"), search("^fresh$")
            x.move(other, 640, 0)
            x.move(window, 0, 0)
            x.watch(window)
            assert wait_until(lambda: on_loop(lambda: fresh.root.get("layout_width")) > 0)
            for _ in range(3):
                x.resize(window, *START)
                x.quiet(0.2, 10)
                sizes = [tuple(a + (b - a) * i // STEPS for a, b in zip(START, FINAL))
                         for i in range(1, STEPS + 1)]
                busy.set()
                for size in sizes:
                    last = x.resize(window, *size)
                    time.sleep(0.004)
                areas = []
                while got := x.damage_reports(time.perf_counter() + 0.3, since=last):
                    areas += [area for _, area in got]
                busy.clear()
                shown = memoryview(x.pixels(window, *FINAL)).cast("I")
                expected = memoryview(x.pixels(other, *FINAL)).cast("I")
                found.append((areas, sum(a != b for a, b in zip(shown, expected))))

    def body():
        try:
            steps()
        finally:
            handle.call_soon(lambda: [w.close() for w in (dragged, fresh)])

    threading.Thread(target=keep_busy, daemon=True).start()
    threading.Thread(target=body, daemon=True).start()
    app.run()
    print(found)
"""


def first_frame_is_whole(areas, width, height):
    """Whether the first areas drawn, in order, cover the window from the top down: a whole
    frame, in one piece or (put within the requests, which have a size limit) in bands."""
    top = 0
    for x, y, w, h in areas:
        if (x, y, w) != (0, top, width):
            return False
        top += h
        if top >= height:
            return True
    return False


def test_after_a_resize_drag_the_first_frame_is_whole_and_of_the_last_size(display):
    found = run(display, DRAGGED)
    assert len(found) == 3
    for areas, wrong in found:
        assert first_frame_is_whole(areas, 560, 420), areas
        assert wrong == 0
