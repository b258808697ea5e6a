"""One scroll step of a full-window list of text rows under Xvfb, frame to frame, beside the same
step without rows to draw (the loop's own cost), and beside a CPU raster of the rows a step
shows drawn by `skia-python` on one core (optional: skipped with a note when not installed).

Usage: PYTHONPATH=build/test/python .venv/bin/python bench/render/scroll_bench.py
"""

import os
import statistics
import subprocess
import sys
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "python"))
import harness  # noqa: E402

WIDTH, HEIGHT = 800, 600
ROWS, ROW_HEIGHT, FONT_SIZE, STEP = 400, 20, 13, 40
STEPS, SKIP = 60, 10


def label(i):
    return f"Row {i}: the quick brown fox jumps over the lazy dog, item {i * 7919 % 10007}"


SCROLL = f"""
    import statistics, time, vyr
    app = vyr.App()
    w = vyr.Window({WIDTH}, {HEIGHT})
    view = w.create("scroll_view", width={WIDTH}, height={HEIGHT})
    content = w.create("box", width={WIDTH}, height={ROWS * ROW_HEIGHT}, flex_direction="vertical")
    def label(i):
        return f"Row {{i}}: the quick brown fox jumps over the lazy dog, item {{i * 7919 % 10007}}"
    for i in range({ROWS} if WITH_ROWS else 0):
        content.add_child(w.create("text", text=label(i), font_size={FONT_SIZE},
                                   width={WIDTH}, height={ROW_HEIGHT}, fill=(0, 0, 0, 255)))
    view.add_child(content)
    w.root.add_child(view)
    handle = app.thread_handle()
    times = []
    def tick():
        times.append(time.perf_counter())
        view.set(scroll_offset=len(times) * {STEP})  # one wheel step a frame
        if len(times) < {STEPS + SKIP}:
            handle.call_soon(tick)  # runs at the start of the next frame
        else:
            w.close()
    handle.call_soon(tick)
    app.add_window(w)
    app.run()
    steps = [b - a for a, b in zip(times[{SKIP}:], times[{SKIP} + 1:])]
    print(statistics.median(steps) * 1000)
"""


def run(display, code, pinned):
    env = dict(harness.child_env(display), LP_NUM_THREADS="1")
    command = ["taskset", "-c", str(pinned), sys.executable, "-c", textwrap.dedent(code)]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=300)
    if done.returncode != 0:
        raise SystemExit(f"a bench program failed:\n{done.stderr}")
    return float(done.stdout.strip().splitlines()[-1])


def peer_step(skia, pinned):
    """The rows one step shows, drawn over a cleared window, the median of several frames."""
    os.sched_setaffinity(0, {pinned})
    face = skia.Typeface.MakeFromName("Roboto", skia.FontStyle.Normal())
    font = skia.Font(face, FONT_SIZE)
    font.setEdging(skia.Font.Edging.kAntiAlias)
    ink = skia.Paint(AntiAlias=True, Color4f=skia.Color4f(0, 0, 0, 1))
    surface = skia.Surface(WIDTH, HEIGHT)
    canvas = surface.getCanvas()
    blobs = [skia.TextBlob.MakeFromString(label(i), font) for i in range(ROWS)]
    times = []
    for frame in range(STEPS):
        start = time.perf_counter()
        canvas.clear(skia.ColorWHITE)
        first = frame * STEP // ROW_HEIGHT
        for row in range(first, first + HEIGHT // ROW_HEIGHT + 1):
            canvas.drawTextBlob(blobs[row % ROWS], 0, (row - first) * ROW_HEIGHT + 14, ink)
        surface.flushAndSubmit()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times[SKIP:])


def main():
    pinned = sorted(os.sched_getaffinity(0))[-1]
    with harness.xvfb(WIDTH, HEIGHT) as display:
        step = run(display, SCROLL.replace("WITH_ROWS", "True"), pinned)
        empty = run(display, SCROLL.replace("WITH_ROWS", "False"), pinned)
    line = f"one scroll step of {HEIGHT // ROW_HEIGHT} text rows: {step:.2f} ms frame to frame"
    line += f" (without rows: {empty:.2f} ms)"
    try:
        import skia
    except ImportError:
        print(line + "; note: skia-python is not installed, the peer baseline is skipped")
        return
    peer = peer_step(skia, pinned)
    print(line + f"; peer drawing the rows: {peer:.2f} ms, ratio {step / peer:.2f}x")


if __name__ == "__main__":
    main()
