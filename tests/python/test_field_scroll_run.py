"""Text inputs scrolled in real windows under Xvfb, read back from the X server: the caret stays in
view on the lines as they are drawn and where its glyphs put it, moves up and down across folds,
keeps its place in the view when the font or the field's size changes, and stands inside the
field at either end of right-to-left text, which is aligned to the field whatever the other lines
hold; a field given a new text, switched between one line and many, or typed into below its box
where its one line wraps, shows what a fresh field in the same state shows. Each case runs in a
process of its own."""

import shutil

import pytest

import harness
from driven_run import run

pytestmark = pytest.mark.skipif(
    shutil.which("Xvfb") is None or shutil.which("xdotool") is None, reason="needs Xvfb, xdotool")


@pytest.fixture(scope="module")
def display():
    with harness.xvfb(640, 480) as name:
        yield name


# `shots(steps)` runs each step on the loop and returns the window's pixels after each, as the X
# server holds them once the step's frame is shown; `same(a, b)` tells whether two are equal and
# how many bytes differ. A field is made with `field(...)` and shown alone with `show(node,
# caret)`: focused, its caret at `caret`, in the place of the one shown before, so that two fields
# in the same state give the same pixels.
WINDOW = """
    import time
    from xserver import Display
    w = vyr.Window(420, 240, title="scroll")
    w.root.set(fill=(255, 255, 255, 255))
    shown = []

    def field(text, **props):
        props = {"multiline": True, "width": 380, "height": 200, **props}
        return w.create("text_input", text=text, font_size=16, fill=(30, 30, 30, 255),
                        caret_color=(0, 160, 0, 255), **props)

    def show(node, caret):
        for old in shown:
            old.remove()
        shown[:] = [node]
        w.root.add_child(node)
        node.focus()
        node.set(selection=(caret, caret))

    def key(name):
        w.simulate("key_down", key=name)

    def shots(steps):
        pictures = []

        def body(win):
            with Display(os.environ["DISPLAY"]) as x:
                window = int(win, 0)
                x.watch(window)
                size = x.size(window)
                for step in steps:
                    on_loop(step)
                    on_loop(lambda: None)  # the step's frame has been presented
                    while x.damage_reports(time.perf_counter() + 0.1):
                        pass
                    pictures.append(x.pixels(window, *size))

        drive(w, body)
        return pictures

    def same(a, b):
        return a == b, sum(p != q for p, q in zip(a, b))

    def caret_box(picture, width=420):
        # The caret's green pixels, partly covered ones too: (left, top, right, bottom) in the
        # window, or None.
        found = [i // 4 for i in range(0, len(picture), 4)
                 if picture[i + 1] - max(picture[i], picture[i + 2]) > 80]
        if not found:
            return None
        xs, ys = [i % width for i in found], [i // width for i in found]
        return min(xs), min(ys), max(xs), max(ys)
"""

# A field's content box starts at (16, 16), inside the root's padding; lines are 16 x 1.35 px
# apart.
TOP, LINE = 16, 16 * 1.35


def test_a_folded_field_scrolls_by_the_lines_it_draws(display):
    # Lines 1 to 60 folded into line 0: typing End on line 90 shows the lines before it as a
    # field holding lines 60 to 99 shows them (line 90 is the 31st line drawn in both).
    equal, differing = run(display, WINDOW, """
        lines = [f"line {i}" for i in range(100)]
        text = "\\n".join(lines)
        fold = (len(lines[0]), text.index("\\n", text.index("line 60")))
        folded = field(text, folded_ranges=[fold])
        tail = "\\n".join(lines[60:])
        plain = field(tail)
        pictures = shots([
            lambda: show(folded, text.index("line 90")), lambda: key("end"),
            lambda: show(plain, tail.index("line 90")), lambda: key("end")])
        print(same(pictures[1], pictures[3]))
    """)
    assert equal, f"{differing} bytes differ"


def test_the_caret_stays_in_view_where_its_glyphs_put_it(display):
    # A proportional face: End and a typed letter at the end of a line of wide capitals, or of
    # narrow letters, leave the caret at the field's right edge with the text up to it.
    found = run(display, WINDOW, """
        found = []
        fields = [field("WIDE " + "M" * 60 + " end", height=60),
                  field("thin " + "il" * 80 + " end", height=60)]
        steps = []
        for f in fields:
            steps += [lambda f=f: show(f, 0), lambda: key("end"),
                      lambda: w.simulate("input", text="x")]
        pictures = shots(steps)
        # Columns of the field's content box (x 16 to 396) holding caret green, and ink.
        for picture in pictures[2::3]:
            caret, ink = [], []
            for y in range(16, 76):
                for x in range(16, 396):
                    b, g, r = picture[(y * 420 + x) * 4:(y * 420 + x) * 4 + 3]
                    if g > 120 and r < 60:
                        caret.append(x - 16)
                    elif max(r, g, b) < 100:
                        ink.append(x - 16)
            found.append((min(caret, default=None), max(caret, default=None),
                          max(ink, default=None)))
        print(found)
    """)
    for first, last, ink in found:
        # The caret's 1.5 px at the right edge of the 380 px box, the last letter just before it.
        assert last is not None and last >= 377, found
        assert ink is not None and first - 4 <= ink < first, found


def test_typing_at_the_end_of_a_wrapped_single_line_field_shows_as_a_fresh_one(display):
    # A single-line field wraps at its width: the lines past its 24 px box are drawn below it,
    # and typing on the last of them draws it again. The fresh field is shown by the first frame
    # of a process of its own, which draws everything.
    text = "WIDE " + "M" * 60 + " end"
    typed = run(display, WINDOW, f"""
        typed = field({text!r}, multiline=False, height=24)
        pictures = shots([lambda: show(typed, 0), lambda: key("end"),
                          lambda: w.simulate("input", text=" typed")])
        print(pictures[-1])
    """)
    fresh = run(display, WINDOW, f"""
        show(field({text + " typed"!r}, multiline=False, height=24), {len(text + " typed")})
        print(shots([lambda: None])[-1])
    """)
    assert typed == fresh, f"{sum(p != q for p, q in zip(typed, fresh))} bytes differ"


def test_a_new_text_shows_as_in_a_fresh_field(display):
    # Scrolled to the end of 200 lines, then given two short lines.
    equal, differing = run(display, WINDOW, """
        text = "\\n".join(f"line {i}" for i in range(200))
        long = field(text)
        fresh = field("a short\\nnew file")
        pictures = shots([
            lambda: show(long, len(text)), lambda: key("end"),
            lambda: long.set(text="a short\\nnew file"),
            lambda: show(fresh, len("a short\\nnew file"))])
        print(same(pictures[2], pictures[3]))
    """)
    assert equal, f"{differing} bytes differ"


def test_switching_between_one_line_and_many_leaves_no_offset(display):
    # Scrolled sideways and down while multi-line, then single-line, then multi-line again.
    scrolled, single, multi = run(display, WINDOW, """
        lines = [f"line {i}" for i in range(20)] + ["WIDE " + "M" * 60 + " end"]
        text = "\\n".join(lines)
        switched = field(text)
        fresh_single = field(text, multiline=False)
        fresh_multi = field(text)
        pictures = shots([
            lambda: show(switched, len(text)), lambda: key("end"),
            lambda: switched.set(multiline=False),
            lambda: show(fresh_single, len(text)),
            lambda: (show(switched, len(text)), switched.set(multiline=True)),
            lambda: show(fresh_multi, len(text))])
        print([same(pictures[1], pictures[5]), same(pictures[2], pictures[3]),
               same(pictures[4], pictures[5])])
    """)
    assert not scrolled[0], "End did not scroll the multi-line field"
    assert single[0], f"single-line: {single[1]} bytes differ"
    assert multi[0], f"multi-line again: {multi[1]} bytes differ"


def test_up_and_down_cross_a_fold_on_the_lines_as_drawn(display):
    # Lines 3 to 6 folded into line 2 ("line 2⋯"), the caret in "line 7" after "lin": up twice
    # reaches line 1, down twice comes back, the caret after "lin" on every line it meets.
    boxes = run(display, WINDOW, """
        text = "\\n".join(f"line {i}" for i in range(1, 31))
        at = lambda i: text.index(f"line {i}")
        folded = field(text, folded_ranges=[(at(3) - 1, at(7) - 1)])
        pictures = shots([lambda: show(folded, at(7) + 3)] +
                         [lambda k=k: key(k) for k in ["arrow_up", "arrow_up", "arrow_down",
                                                       "arrow_down"]])
        print([caret_box(p) for p in pictures])
    """)
    assert None not in boxes, boxes
    assert [int(((top + bottom) / 2 - TOP) // LINE) for _, top, _, bottom in boxes] == [
        2, 1, 0, 1, 2], boxes
    assert len({left for left, _, _, _ in boxes}) == 1, boxes


def test_a_font_size_change_keeps_the_caret_in_view(display):
    # The caret at the end of line 3,001 of 5,000, then at 10 px and at 28 px.
    boxes = run(display, WINDOW, """
        text = "\\n".join(f"line {i}" for i in range(1, 5001))
        editor = field(text)
        pictures = shots([lambda: show(editor, text.index("line 3001")), lambda: key("end"),
                          lambda: editor.set(font_size=10), lambda: editor.set(font_size=28)])
        print([caret_box(p) for p in pictures[1:]])
    """)
    for box in boxes:
        assert box is not None and box[1] >= TOP and box[3] < TOP + 200, boxes


def test_a_resized_window_keeps_the_caret_in_view(display):
    # A field filling a 420 x 240 window, the caret at the end of its long line; the window
    # shrinks to 300 x 200 and the field with it, to 268 x 168.
    box = run(display, WINDOW, """
        text = "short\\n" + "a long line " * 12 + "end\\nshort"
        editor = field(text, width="100%", height="100%")

        def body(win):
            with Display(os.environ["DISPLAY"]) as x:
                window = int(win, 0)
                x.watch(window)
                on_loop(lambda: show(editor, text.index("end")))
                on_loop(lambda: key("end"))
                xdotool("windowsize", "--sync", win, "300", "200")
                assert wait_until(lambda: on_loop(lambda: w.root.get("layout_width")) == 300)
                on_loop(lambda: None)
                on_loop(lambda: None)
                while x.damage_reports(time.perf_counter() + 0.2):
                    pass
                print(caret_box(x.pixels(window, 300, 200), 300))

        drive(w, body)
    """)
    assert box is not None and 16 <= box[0] and box[2] < 16 + 268 and box[3] < 16 + 168, box


def test_right_to_left_text_is_aligned_to_the_field_and_keeps_its_caret_in_it(display):
    # An Arabic line beside a Latin line of 20, 40 or 60 letters (wider than the field): its ink
    # and the caret at its start stay at the field's right edge. A Hebrew word followed by a
    # space or a tab, in an empty 200 x 200 field, shows the caret after it.
    found = run(display, WINDOW, """
        arabic = "\u0645\u0631\u062D\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645"
        fields = [field(arabic + "\\n" + "x" * n) for n in (20, 40, 60)]
        hebrew = [field("\u05E9\u05DC\u05D5\u05DD" + tail, width=200, height=200)
                  for tail in (" ", "\\t")]
        steps = [lambda f=f: show(f, 0) for f in fields]
        steps += [lambda f=f: show(f, len(f.get("text").encode())) for f in hebrew]
        pictures = shots(steps)

        def ink(picture):
            # Dark columns on the first line.
            columns = [x for y in range(16, 16 + 21) for x in range(420)
                       if max(picture[(y * 420 + x) * 4:(y * 420 + x) * 4 + 3]) < 100]
            return min(columns, default=None), max(columns, default=None)

        print(([(ink(p), caret_box(p)) for p in pictures[:3]],
               [caret_box(p) for p in pictures[3:]]))
    """)
    arabic, hebrew = found
    assert len({ink for ink, _ in arabic}) == 1, arabic
    for (left, right), caret in arabic:
        assert 16 + 380 - 12 < right < 16 + 380 and caret is not None, arabic
        assert 16 + 380 - 3 <= caret[0] and caret[2] < 16 + 380, arabic
    for caret in hebrew:
        assert caret is not None and 16 <= caret[0] and caret[2] < 16 + 200, hebrew
