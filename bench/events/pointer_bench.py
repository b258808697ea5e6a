"""Pointer moves and clicks over the same 1000x800 screen filled with 2,000 and with 20,000
nodes (the larger tree keeps 18,000 more nodes off screen, in panels below the window's
edge). Each row prints vyr's cost per event and its ratio to the
2,000-node tree; with PySide6 installed (run with QT_QPA_PLATFORM=offscreen) the same scene is
built as graphics-scene rectangles and its hit test plus event delivery is the baseline
measured in the same run. Without it that baseline is skipped with a note.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/events/pointer_bench.py
"""

import os
import time

import vyr

ROWS, COLS = 40, 49
POINTS = [(20 + (i * 37) % 900, 20 + (i * 53) % 700) for i in range(1000)]


def build(extra):
    w = vyr.Window(1000, 800)
    w.root.set(flex_wrap="wrap")
    for _ in range(ROWS):
        row = w.create("box", width=960, height=18, flex_wrap="wrap")
        w.root.add_child(row)
        for _ in range(COLS):
            row.add_child(w.create("box", width=18, height=16))
    # The rest stands off screen: panels below the window, each holding a grid of its own.
    per_panel = 1000
    for p in range(extra // per_panel):
        panel = w.create("box", width=960, height=400, flex_wrap="wrap", position="absolute",
                         y=900 + 420 * p, x=0)
        w.root.add_child(panel)
        for _ in range(per_panel - 1):
            panel.add_child(w.create("box", width=18, height=16))
    w.advance(0)
    return w


def per_event(fn, count, rounds=3):
    """Microseconds per call, the best of a few rounds."""
    best = float("inf")
    for _ in range(rounds):
        t = time.perf_counter()
        for i in range(count):
            fn(i)
        best = min(best, time.perf_counter() - t)
    return best / count * 1e6


def vyr_costs(extra):
    w = build(extra)
    moves = per_event(lambda i: w.simulate("pointer_move", x=POINTS[i % 1000][0],
                                           y=POINTS[i % 1000][1]), 5000)
    clicks_seen = [0]
    w.root.on("click", lambda: clicks_seen.__setitem__(0, clicks_seen[0] + 1))
    clicks = per_event(lambda i: w.simulate("click", x=POINTS[i % 1000][0],
                                            y=POINTS[i % 1000][1]), 2000)
    assert clicks_seen[0] == 3 * 2000
    return moves, clicks


def qt_costs(extra):
    """The same rectangles as graphics items; a move or a press and release sent through the
    view's viewport, so the scene's hit test and delivery both run."""
    try:
        from PySide6.QtCore import QEvent, QPointF, Qt
        from PySide6.QtGui import QMouseEvent, QTransform
        from PySide6.QtWidgets import QApplication, QGraphicsScene, QGraphicsView
    except ImportError:
        return None
    app = QApplication.instance() or QApplication([])
    scene = QGraphicsScene(0, 0, 1000, 800)
    for r in range(ROWS):
        for c in range(COLS):
            item = scene.addRect(c * 18, r * 18, 18, 16)
            item.setAcceptHoverEvents(True)
    for n in range(extra - 1):
        item = scene.addRect((n % 53) * 18, 900 + (n // 53) * 18, 18, 16)
        item.setAcceptHoverEvents(True)
    view = QGraphicsView(scene)
    view.setMouseTracking(True)
    view.resize(1000, 800)
    view.show()
    app.processEvents()
    port = view.viewport()

    def send(kind, i, button=Qt.NoButton, buttons=Qt.NoButton):
        x, y = POINTS[i % 1000]
        p = QPointF(x, y)
        QApplication.sendEvent(port, QMouseEvent(kind, p, p, p, button, buttons,
                                                 Qt.NoModifier))

    moves = per_event(lambda i: send(QEvent.MouseMove, i), 5000)
    identity = QTransform()
    lookup = per_event(lambda i: scene.itemAt(QPointF(*POINTS[i % 1000]), identity), 5000)

    def click(i):
        send(QEvent.MouseButtonPress, i, Qt.LeftButton, Qt.LeftButton)
        send(QEvent.MouseButtonRelease, i, Qt.LeftButton, Qt.NoButton)

    clicks = per_event(click, 2000)
    view.close()
    return moves, clicks, lookup


def main():
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    sizes = [(2_000, 0), (20_000, 18_000)]
    ours = {n: vyr_costs(extra) for n, extra in sizes}
    theirs = {n: qt_costs(extra) for n, extra in sizes}
    small = ours[2_000]
    for n, _ in sizes:
        moves, clicks = ours[n]
        line = (f"{n:>6,} nodes: move {moves:6.2f} us ({moves / small[0]:.2f}x the 2,000-node "
                f"tree), click {clicks:6.2f} us ({clicks / small[1]:.2f}x)")
        print(line)
        if theirs[n]:
            qm, qc, qa = theirs[n]
            print(f"        graphics scene: move {qm:6.2f} us, click {qc:6.2f} us, itemAt alone "
                  f"{qa:5.2f} us; vyr/scene {moves / qm:.2f}x moves, {clicks / qc:.2f}x clicks, "
                  f"vyr move/itemAt {moves / qa:.2f}x")
    if not theirs[2_000]:
        print("note: PySide6 is not installed; the graphics-scene baseline was skipped "
              "(VYR_BENCH=1 bash scripts/setup.sh installs it)")


if __name__ == "__main__":
    main()
