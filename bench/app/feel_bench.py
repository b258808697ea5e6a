"""What a user feels in a real window, measured from outside the program under a private Xvfb:
keys are injected through XTest and a frame is the moment the X server reports that the window's
pixels changed (XDamage, then a read-back to make sure they did). vyr runs beside PySide6 (its
xcb platform, a real window on the same server) in the same run; without PySide6 the Qt column is
skipped with a note.

- keystroke to frame in a multi-line text input of 5,000 lines, typing at the end, in the middle
  and at the end with syntax colour spans on every line; the same field holding 20 lines
  (QPlainTextEdit, a QSyntaxHighlighter for the spans);
- keystroke to frame in a one-line field of a form of 200 widgets (labels and fields; QLineEdit
  in a QGridLayout);
- a window with one spinning square: the process's CPU and the X server's, frames per second and
  the frame interval's jitter (QPropertyAnimation of the same square);
- the 200-widget form left idle: the process's CPU, which should be none;
- uncovering: another client's window (xlogo) moved 100 times across a form of 320 widgets in a
  1000x1190 window, then off it: the CPU of the program and of the X server over the moves, and
  the time from the last move to the window's correct pixels;
- a resize drag: the 200-widget form's window resized 40 times, 8 ms apart, from 900x760 to
  1200x1000: the time from the last resize to the correct final frame (a fresh window's pixels
  at that size), and how many whole frames of an older size reached the window after it.

Every program starts once; a few keys warm it up before the timed ones. Figures are medians with
the 90th percentile beside them. With --cpu N the bench, the X server and every program run on
that one core, so that each toolkit's work and the server's compete as they would on a busy
machine.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/app/feel_bench.py [--keys N]
       [--spin-seconds S] [--runs N] [--only NAME,...] [--vyr-env NAME=VALUE,...]
       [--whole-presents] [--cpu N]

--whole-presents adds a vyr column whose windows present every frame whole (the engine's test
hook), to show what presenting only the changed rectangles saves.
"""

import argparse
import os
import statistics
import subprocess
import sys
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "python"))
import harness  # noqa: E402
import xserver  # noqa: E402

SCREEN = (1280, 1280)  # room for the 1000x1190 window uncovered
WARM_KEYS = 3
FRAME_TIMEOUT = 5.0  # a key with no frame by then fails the bench
QUIET_GAP = 0.08     # no damage for this long: the program has settled
GROUP_GAP = 0.004    # damage reports closer than this belong to one frame

# ---- the programs ------------------------------------------------------------------------------

TEXT_LINES = """
    LINES, WHERE, SPANS = {lines}, {where!r}, {spans}
    lines = [f"{{i:5d}}  the quick brown fox jumps over the lazy dog, {{i * 7919 % 10007}}"
             for i in range(LINES)]
    text = "\\n".join(lines)
    starts = [0]
    for line in lines[:-1]:
        starts.append(starts[-1] + len(line) + 1)
    caret = len(text) if WHERE == "end" else starts[LINES // 2]
"""

VYR_TEXT = TEXT_LINES + """
    import vyr
    app = vyr.App()
    w = vyr.Window(800, 600, title="feel")
    field = w.create("text_input", multiline=True, text=text, font_size=14, flex_grow=1)
    if SPANS:
        field.set(syntax_spans=[(s, s + 5, (200, 40, 40, 255)) for s in starts])
    w.root.add_child(field)
    field.focus()
    field.set(selection=(caret, caret))
    app.add_window(w)
    app.run()
"""

QT_TEXT = TEXT_LINES + """
    from PySide6.QtGui import QColor, QFont, QSyntaxHighlighter, QTextCharFormat
    from PySide6.QtWidgets import QApplication, QPlainTextEdit
    app = QApplication([])
    app.setCursorFlashTime(0)  # a blinking caret would be taken for a frame
    field = QPlainTextEdit()
    font = QFont()
    font.setPixelSize(14)
    field.setFont(font)
    field.setPlainText(text)
    if SPANS:
        class Spans(QSyntaxHighlighter):
            red = QTextCharFormat()
            red.setForeground(QColor(200, 40, 40))
            def highlightBlock(self, block):
                self.setFormat(0, 5, self.red)
        spans = Spans(field.document())
    field.resize(800, 600)
    field.show()
    cursor = field.textCursor()
    cursor.setPosition(caret)
    field.setTextCursor(cursor)
    field.ensureCursorVisible()
    field.setFocus()
    app.exec()
"""

# 25 rows of 4 label-and-field pairs: 200 widgets.
FORM = dict(rows=25, pairs=4, width=1000, height=760)

VYR_FORM = """
    import vyr
    app = vyr.App()
    w = vyr.Window({width}, {height}, title="feel")
    w.root.set(gap=4)
    fields = []
    for r in range({rows}):
        row = w.create("box", flex_direction="horizontal", gap=6, height=24)
        for p in range({pairs}):
            row.add_child(w.create("text", text=f"field {{r * {pairs} + p}}", font_size=13,
                                   width=60))
            field = w.create("text_input", text="", font_size=13, width=150, height=24,
                             fill=(250, 250, 250, 255))
            row.add_child(field)
            fields.append(field)
        w.root.add_child(row)
    fields[0].focus()
    app.add_window(w)
    app.run()
"""

QT_FORM = """
    from PySide6.QtGui import QFont
    from PySide6.QtWidgets import QApplication, QGridLayout, QLabel, QLineEdit, QWidget
    app = QApplication([])
    app.setCursorFlashTime(0)
    font = QFont()
    font.setPixelSize(13)
    app.setFont(font)
    form = QWidget()
    grid = QGridLayout(form)
    grid.setSpacing(4)
    fields = []
    for r in range({rows}):
        for p in range({pairs}):
            label = QLabel(f"field {{r * {pairs} + p}}")
            label.setFixedWidth(60)
            field = QLineEdit()
            field.setFixedSize(150, 24)
            grid.addWidget(label, r, 2 * p)
            grid.addWidget(field, r, 2 * p + 1)
            fields.append(field)
    form.resize({width}, {height})
    form.show()
    fields[0].setFocus()
    app.exec()
"""

VYR_SPIN = """
    import vyr
    app = vyr.App()
    w = vyr.Window(400, 300, title="feel")
    square = w.create("box", width=120, height=120, margin=74, fill=(60, 120, 220, 255))
    w.root.add_child(square)
    turns = 100_000
    square.animate("rotation_deg", 360.0 * turns, duration_ms=1000 * turns)
    app.add_window(w)
    app.run()
"""

QT_SPIN = """
    from PySide6.QtCore import Property, QPropertyAnimation, QRectF
    from PySide6.QtGui import QColor, QPainter
    from PySide6.QtWidgets import QApplication, QWidget
    class Spinner(QWidget):
        def __init__(self):
            super().__init__()
            self._angle = 0.0
        def get_angle(self):
            return self._angle
        def set_angle(self, value):
            self._angle = value
            self.update()
        angle = Property(float, get_angle, set_angle)
        def paintEvent(self, event):
            p = QPainter(self)
            p.setRenderHint(QPainter.Antialiasing)
            p.translate(150, 150)
            p.rotate(self._angle)
            p.fillRect(QRectF(-60, -60, 120, 120), QColor(60, 120, 220))
    app = QApplication([])
    spinner = Spinner()
    spinner.resize(400, 300)
    spinner.show()
    spin = QPropertyAnimation(spinner, b"angle")
    spin.setStartValue(0.0)
    spin.setEndValue(360.0)
    spin.setDuration(1000)
    spin.setLoopCount(-1)
    spin.start()
    app.exec()
"""

# ---- driving them ------------------------------------------------------------------------------


def have_qt():
    try:
        import PySide6.QtWidgets  # noqa: F401
    except ImportError as e:
        return f"PySide6 is not installed ({e})"
    return None


class Program:
    """One program under test, its window found, focused and watched for damage."""

    def __init__(self, x, display, code, extra_env, settle=True):
        env = harness.child_env(display, **extra_env)
        env["QT_QPA_PLATFORM"] = "xcb"  # a real window, like vyr's
        self.x = x
        self.proc = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code)], env=env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                     text=True)
        try:
            self.window = int(harness.find_window(self.proc.pid), 0)
        except Exception as e:
            self.stop()
            raise SystemExit(f"a bench program showed no window ({e!r}):\n"
                             f"{self.proc.stderr.read()}")
        self.width, self.height = x.size(self.window)
        self.damage = x.watch(self.window)
        x.focus(self.window, 40, 40)
        if settle and not x.quiet(0.3, 30):
            self.fail("never settled after starting")

    def fail(self, what):
        self.stop()
        raise SystemExit(f"a bench program {what}:\n{self.proc.stderr.read()}")

    def pixels(self):
        return self.x.pixels(self.window, self.width, self.height)

    def stop(self):
        if getattr(self, "damage", None) and self.proc.poll() is None:
            self.x.unwatch(self.damage)  # goes with the window otherwise
        self.damage = None
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def keystrokes(x, program, count):
    """Milliseconds from each key press to the first frame that changed the window's pixels."""
    letters = [x.keycode(c) for c in "abcdefghijklmnopqrstuvwxyz"]
    times = []
    for i in range(WARM_KEYS + count):
        code = letters[i % len(letters)]
        x.quiet(QUIET_GAP, 5)
        before = program.pixels()
        sent = time.perf_counter()
        x.key(code, True)
        while True:
            arrived = x.damage_times(sent + FRAME_TIMEOUT)
            if not arrived:
                x.key(code, False)
                program.fail(f"drew no frame within {FRAME_TIMEOUT} s of key {i + 1}")
            if program.pixels() != before:
                break
        x.key(code, False)
        if i >= WARM_KEYS:
            times.append((arrived[0] - sent) * 1000)
    return times


def cpu_seconds(pid):
    """CPU time of the process's threads so far, to the nanosecond (the process's own counters
    go by the kernel's ticks, 10 ms, as much as a short figure)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):  # a thread that just ended
            pass
    return total / 1e9


def watch(x, program, server, seconds):
    """CPU of the program and of the X server (share of one core) over the next `seconds`, and
    the arrival times of the window's damage reports meanwhile."""
    start = time.perf_counter()
    cpu0, server0 = cpu_seconds(program.proc.pid), cpu_seconds(server.pid)
    arrivals = []
    end = start + seconds
    while time.perf_counter() < end:
        arrivals += x.damage_times(end)
    elapsed = time.perf_counter() - start
    cpu = (cpu_seconds(program.proc.pid) - cpu0) / elapsed
    return cpu, (cpu_seconds(server.pid) - server0) / elapsed, arrivals


def spin(x, program, server, seconds):
    """CPU of the program and of the X server, frames per second and the frame interval's jitter
    (standard deviation, ms) while the square spins."""
    x.damage_times(time.perf_counter() + 1.0)  # drop what came before
    end = time.perf_counter() + 1.0
    while time.perf_counter() < end:
        x.damage_times(end)
    cpu, server_cpu, arrivals = watch(x, program, server, seconds)
    frames = [t for i, t in enumerate(arrivals) if i == 0 or t - arrivals[i - 1] > GROUP_GAP]
    if len(frames) < 3:
        program.fail("drew fewer than 3 frames while spinning")
    intervals = [(b - a) * 1000 for a, b in zip(frames, frames[1:])]
    fps = (len(frames) - 1) / (frames[-1] - frames[0])
    return cpu, server_cpu, fps, statistics.pstdev(intervals), intervals


def idle(x, program, server, seconds):
    """CPU of the program and of the X server while nothing happens, and the damage reports that
    came meanwhile."""
    cpu, server_cpu, arrivals = watch(x, program, server, seconds)
    return cpu, server_cpu, len(arrivals)


MOVES = 100       # moves of the covering window across the uncovered one
MOVE_GAP = 0.01   # seconds between them, as a quick drag
LOGO = 200        # the covering window's side
DRAG = [(900, 760), (1200, 1000)]  # a resize drag grows the window from one to the other
DRAG_STEPS, DRAG_GAP = 40, 0.008


def right_pixels_after(x, program, sent, size, expected, since=0):
    """Milliseconds from `sent` to the damage report after which the window shows `expected`,
    and the areas of every report until then (with `since`, see `damage_reports`)."""
    areas = []
    while True:
        reports = x.damage_reports(sent + FRAME_TIMEOUT, since)
        if not reports:
            program.fail(f"did not show its pixels within {FRAME_TIMEOUT} s")
        areas += [area for _, area in reports]
        if x.pixels(program.window, *size) == expected:
            return (reports[-1][0] - sent) * 1000, areas


def uncover(x, program, server, runs):
    """Per run: CPU of the program and of the X server (seconds) while another client's window
    is moved across the program's and then off it, and milliseconds from that last move to the
    window's correct pixels."""
    x.move(program.window, 0, 0)
    x.quiet(QUIET_GAP, 5)
    expected = program.pixels()
    size = (program.width, program.height)
    logo = subprocess.Popen(["xlogo", "-geometry", f"{LOGO}x{LOGO}+{SCREEN[0] - LOGO}+0"],
                            stderr=subprocess.DEVNULL)
    try:
        found = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--class",
                                "^XLogo$"], capture_output=True, text=True, timeout=30,
                               check=True)
        cover = int(found.stdout.split()[0], 0)
        results = []
        for _ in range(runs):
            x.quiet(QUIET_GAP, 5)
            cpu0, server0 = cpu_seconds(program.proc.pid), cpu_seconds(server.pid)
            for i in range(MOVES):
                x.move(cover, (i * 97) % (program.width - LOGO // 2),
                       (i * 131) % (program.height - LOGO // 2))
                end = time.perf_counter() + MOVE_GAP
                while time.perf_counter() < end:
                    x.damage_times(end)
            sent = time.perf_counter()
            x.move(cover, SCREEN[0] - LOGO, 0)  # off the window, which is whole again
            shown, _ = right_pixels_after(x, program, sent, size, expected)
            x.quiet(QUIET_GAP, 5)
            results.append((cpu_seconds(program.proc.pid) - cpu0,
                            cpu_seconds(server.pid) - server0, shown))
        return results
    finally:
        logo.terminate()
        logo.wait()


def resize_drag(x, program, expected, runs):
    """Per drag: milliseconds from the last resize to the correct final frame (a fresh window's
    pixels at that size, `expected`), and how many whole frames of an older size reached the
    window after it. Each drag grows the window from the first size of DRAG to the second."""
    x.move(program.window, 0, 0)
    results = []
    for _ in range(runs):
        x.resize(program.window, *DRAG[0])
        x.quiet(QUIET_GAP, 5)
        sizes = [tuple(a + (b - a) * i // DRAG_STEPS for a, b in zip(*DRAG))
                 for i in range(1, DRAG_STEPS + 1)]
        for size in sizes[:-1]:
            x.resize(program.window, *size)
            end = time.perf_counter() + DRAG_GAP
            while time.perf_counter() < end:
                x.damage_times(end)
        last = x.resize(program.window, *sizes[-1])
        sent = time.perf_counter()
        shown, areas = right_pixels_after(x, program, sent, DRAG[1], expected, last)
        results.append((shown, sum((0, 0, *size) in areas for size in sizes[:-1])))
    return results


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]


SCENARIOS = {
    "text5000_end": (VYR_TEXT, QT_TEXT, dict(lines=5000, where="end", spans=False)),
    "text5000_middle": (VYR_TEXT, QT_TEXT, dict(lines=5000, where="middle", spans=False)),
    "text5000_spans": (VYR_TEXT, QT_TEXT, dict(lines=5000, where="end", spans=True)),
    "text20_end": (VYR_TEXT, QT_TEXT, dict(lines=20, where="end", spans=False)),
    "form200": (VYR_FORM, QT_FORM, FORM),
    "spin": (VYR_SPIN, QT_SPIN, {}),
    "idle": (VYR_FORM, QT_FORM, FORM),
    "uncover": (VYR_FORM, QT_FORM, dict(FORM, rows=40, height=1190)),  # 320 widgets
    "resize": (VYR_FORM, QT_FORM, dict(FORM, width=DRAG[0][0], height=DRAG[0][1])),
}

LABELS = {
    "text5000_end": "keystroke to frame, 5,000-line field, at the end",
    "text5000_middle": "keystroke to frame, 5,000-line field, in the middle",
    "text5000_spans": "keystroke to frame, 5,000-line field with spans, at the end",
    "text20_end": "keystroke to frame, 20-line field, at the end",
    "form200": "keystroke to frame, one-line field in a 200-widget form",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keys", type=int, default=30)
    parser.add_argument("--spin-seconds", type=float, default=4.0,
                        help="how long the spinning and the idle windows are watched")
    parser.add_argument("--runs", type=int, default=5,
                        help="uncovering runs and resize drags per toolkit")
    parser.add_argument("--cpu", type=int,
                        help="run the bench, the X server and the programs on this core alone")
    parser.add_argument("--only", default="", help="comma-separated scenario names")
    parser.add_argument("--vyr-env", default="",
                        help="NAME=VALUE,... added to the vyr programs' environment")
    parser.add_argument("--whole-presents", action="store_true",
                        help="also run vyr presenting every frame whole")
    args = parser.parse_args()
    names = [n for n in args.only.split(",") if n] or list(SCENARIOS)
    for n in names:
        if n not in SCENARIOS:
            raise SystemExit(f"unknown scenario {n!r}; one of {', '.join(SCENARIOS)}")
    vyr_env = dict(kv.split("=", 1) for kv in args.vyr_env.split(",") if kv)
    if args.cpu is not None:
        os.sched_setaffinity(0, {args.cpu})  # the server and the programs inherit it
    qt_missing = have_qt()
    if qt_missing:
        print(f"note: the Qt column is skipped: {qt_missing}")
    # (column, which program, its environment, whether its windows present whole)
    toolkits = [("vyr", 0, vyr_env, False)] + ([] if qt_missing else [("qt", 1, {}, False)])
    if args.whole_presents:
        toolkits.append(("vyr-whole", 0, vyr_env, True))
    with harness.xvfb_server(*SCREEN) as (display, server), xserver.Display(display) as x:
        os.environ["DISPLAY"] = display  # for xdotool
        for name in names:
            programs, fill = SCENARIOS[name][:2], SCENARIOS[name][2]
            results = {}
            for toolkit, which, env, whole in toolkits:
                def code(**changes):
                    text = programs[which].format(**{**fill, **changes})
                    if whole:
                        text = text.replace("app.add_window(w)",
                                            "w._partial_present(False)\n    app.add_window(w)")
                    return text
                if name == "resize":
                    with Program(x, display, code(width=DRAG[1][0], height=DRAG[1][1]),
                                 env) as fresh:
                        expected = fresh.pixels()
                with Program(x, display, code(), env, settle=name != "spin") as program:
                    if name == "spin":
                        results[toolkit] = spin(x, program, server, args.spin_seconds)
                    elif name == "idle":
                        results[toolkit] = idle(x, program, server, args.spin_seconds)
                    elif name == "uncover":
                        results[toolkit] = uncover(x, program, server, args.runs)
                    elif name == "resize":
                        results[toolkit] = resize_drag(x, program, expected, args.runs)
                    else:
                        results[toolkit] = keystrokes(x, program, args.keys)
            report(name, results)


def report(name, results):
    if name == "uncover":
        line = f"uncovering, a window moved {MOVES} times across a 1000x1190 form, then off it:"
        for toolkit, runs in results.items():
            cpu, server_cpu, shown = (statistics.median(r[i] for r in runs) for i in range(3))
            line += (f"\n  {toolkit}: CPU {cpu * 1000:.1f} ms (X server {server_cpu * 1000:.1f} "
                     f"ms), correct pixels {shown:.2f} ms after the last move "
                     f"(worst {max(r[2] for r in runs):.2f})")
        if "qt" in results:
            v, q = ([statistics.median(r[i] for r in results[t]) for i in range(3)]
                    for t in ("vyr", "qt"))
            line += (f"\n  vyr/qt: CPU {v[0] / q[0]:.2f}x, with the X server "
                     f"{(v[0] + v[1]) / (q[0] + q[1]):.2f}x; correct pixels {v[2] / q[2]:.2f}x")
        print(line, flush=True)
        return
    if name == "resize":
        line = (f"resize drag, {DRAG_STEPS} sizes {DRAG_GAP * 1000:.0f} ms apart from "
                f"{DRAG[0][0]}x{DRAG[0][1]} to {DRAG[1][0]}x{DRAG[1][1]}:")
        for toolkit, runs in results.items():
            shown = [r[0] for r in runs]
            line += (f"\n  {toolkit}: correct final frame {statistics.median(shown):.2f} ms after "
                     f"the last resize (worst {max(shown):.2f}); whole frames of an older size "
                     f"after it: {sum(r[1] for r in runs)} in {len(runs)} drags")
        if "qt" in results:
            v, q = (statistics.median(r[0] for r in results[t]) for t in ("vyr", "qt"))
            line += f"\n  vyr/qt: correct final frame {v / q:.2f}x"
        print(line, flush=True)
        return
    if name == "idle":
        line = "idle 200-widget form:"
        for toolkit, (cpu, server_cpu, frames) in results.items():
            line += (f" {toolkit} CPU {cpu * 100:.2f}% (X server {server_cpu * 100:.2f}%), "
                     f"{frames} damage reports;")
        print(line.rstrip(";"), flush=True)
        return
    if name == "spin":
        line = "spinning square:"
        for toolkit, (cpu, server_cpu, fps, jitter, intervals) in results.items():
            line += (f"\n  {toolkit}: CPU {cpu * 100:.1f}% (X server {server_cpu * 100:.1f}%), "
                     f"{fps:.1f} frames/s, interval {statistics.median(intervals):.2f} ms "
                     f"median, jitter {jitter:.2f} ms (p99 {percentile(intervals, 0.99):.2f} ms)")
        if "qt" in results:
            v, q = results["vyr"], results["qt"]
            line += (f"\n  vyr/qt: CPU {v[0] / q[0]:.2f}x, with the X server "
                     f"{(v[0] + v[1]) / (q[0] + q[1]):.2f}x")
        print(line, flush=True)
        return
    line = f"{LABELS[name]}:"
    for toolkit, times in results.items():
        line += (f" {toolkit} {statistics.median(times):.2f} ms "
                 f"(p90 {percentile(times, 0.9):.2f})")
        if toolkit != "vyr":
            line += f", vyr/{toolkit} {statistics.median(results['vyr']) / statistics.median(times):.2f}x"
        line += ";"
    print(line.rstrip(";"), flush=True)


if __name__ == "__main__":
    main()
