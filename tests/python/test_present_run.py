"""Presenting frames in a real window under Xvfb: a frame that redrew some rectangles shows only
them on the screen, and what the screen ends up showing is what whole presents show. Each run is
its own process; a thread in it drives the window and watches the X server's damage reports."""

import shutil

import pytest

import harness
from driven_run import run

pytestmark = pytest.mark.skipif(
    shutil.which("Xvfb") is None or shutil.which("xdotool") is None, reason="needs Xvfb, xdotool")


# With shared memory, software GL's rectangles go to the window as images from memory; without,
# GL copies them from its back buffer.
@pytest.fixture(scope="module", params=[(), ("-extension", "MIT-SHM")], ids=["shm", "no-shm"])
def display(request):
    with harness.xvfb(1024, 768, *request.param) as name:
        yield name


# A window of varied nodes taken through 30 random small changes, one frame each: fills, text,
# a text input's text and caret, a turned and moved square, a node hidden and shown, a scroll
# view scrolled by whole pixels (its pixels move). Prints every damage report's area and, after
# each change, a digest of the window's pixels as the X server holds them.
CHANGES = """
    import hashlib, random, time
    from xserver import Display
    w = vyr.Window(360, 240, title="present")
    w._partial_present(PARTIAL)
    w.set(partial_redraw=REDRAW)
    w.root.set(flex_direction="vertical", gap=6)
    row = w.create("box", flex_direction="horizontal", gap=6)
    tiles = [w.create("box", width=36, height=24, corner_radius=4, fill=(60, 90, 200, 255))
             for _ in range(5)]
    for t in tiles:
        row.add_child(t)
    label = w.create("text", text="label", font_size=14, height=20, fill=(230, 230, 230, 255))
    field = w.create("text_input", text="field", font_size=14, width=200, height=24,
                     fill=(240, 240, 240, 255))
    square = w.create("box", width=30, height=30, fill=(200, 60, 60, 255))
    view = w.create("scroll_view", width=200, height=60, fill=(30, 30, 40, 255))
    lines = w.create("box", flex_direction="vertical", width=200)
    for i in range(12):
        lines.add_child(w.create("text", text=f"line {i}", font_size=12, height=16,
                                 fill=(200, 220, 120, 255)))
    view.add_child(lines)
    for node in (row, view, label, field, square):
        w.root.add_child(node)
    field.focus()
    rng = random.Random(11)

    def change(i):
        kind = min(i % 7, 5)  # two scrolls in a row: the second moves pixels
        if kind == 0:
            rng.choice(tiles).set(fill=(rng.randrange(256), rng.randrange(256), 90, 255))
        elif kind == 1:
            label.set(text=f"label {i} " + "x" * rng.randrange(12))
        elif kind == 2:
            field.set(text=f"field {rng.randrange(10 ** 6)}")
            field.set(selection=(2, 2 + rng.randrange(4)))
        elif kind == 3:
            square.set(rotation_deg=rng.randrange(1, 90), translate_x=rng.randrange(120))
        elif kind == 4:
            tile = rng.choice(tiles)
            tile.set(visible=not tile.get("visible"))
        else:
            view.set(scroll_offset=rng.randrange(0, 80))

    areas, digests = [], []

    def steps(win):
        with Display(os.environ["DISPLAY"]) as x:
            window = int(win, 0)
            x.watch(window)
            width, height = x.size(window)
            for i in range(30):
                on_loop(lambda: change(i))
                on_loop(lambda: None)  # a frame began after the change's frame presented
                # The pixels the X server holds once the frame's reports have come in.
                while got := x.damage_reports(time.perf_counter() + 0.05):
                    areas.extend(area for _, area in got)
                digests.append(hashlib.sha256(x.pixels(window, width, height)).hexdigest())

    drive(w, steps)
    print((areas, digests))
"""


def test_partial_presents_and_frames_without_partial_redraw_show_what_whole_presents_show(display):
    width, height = 360, 240
    partial, partial_screens = run(display, "PARTIAL, REDRAW = True, True\n", CHANGES)
    whole, whole_screens = run(display, "PARTIAL, REDRAW = False, True\n", CHANGES)
    # Without partial redraw every frame is drawn whole; in software it is still shown from
    # memory.
    drawn_whole, drawn_whole_screens = run(display, "PARTIAL, REDRAW = True, False\n", CHANGES)
    # The screen is the same after every change, and so at the end.
    assert len(partial_screens) == 30
    assert partial_screens == whole_screens == drawn_whole_screens
    # Some frames reached the screen as rectangles smaller than the window; with whole presents
    # every one spans the window's width.
    assert any(w < width and h < height for x, y, w, h in partial), partial
    assert whole and all(x == 0 and w == width for x, y, w, h in whole), whole
    assert drawn_whole and all(x == 0 and w == width for x, y, w, h in drawn_whole), drawn_whole


def test_a_frame_the_window_refuses_is_shown_by_the_next(display):
    seen = run(display, """
        from harness import window_pixels
        w = vyr.Window(120, 80, title="refused")
        box = w.create("box", width=40, height=40, fill=(255, 0, 0, 255))
        w.root.add_child(box)
        seen = []

        def steps(win):
            colour = lambda: window_pixels(win)[20][20]
            seen.append(wait_until(lambda: colour() == (255, 0, 0)) and colour())
            def change_and_refuse():
                box.set(fill=(0, 0, 255, 255))
                w._refuse_frame()
            on_loop(change_and_refuse)
            # Nothing else changes: only the promised redraw can bring the change.
            seen.append(wait_until(lambda: colour() == (0, 0, 255), timeout=10) and colour())

        drive(w, steps)
        print(seen)
    """)
    assert seen == [(255, 0, 0), (0, 0, 255)]
