"""Resident memory per box node: 100,000 boxes with five properties each, attached to the root
and laid out, measured as the growth of the process's resident set divided by the count, each
in a fresh process. With PySide6 installed (run with QT_QPA_PLATFORM=offscreen) the baseline
measured in the same run is the same count of graphics-scene rectangle items; without it that
baseline is skipped with a note.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/nodes/memory_bench.py [count]
"""

import os
import subprocess
import sys

VYR = """
import vyr
w = vyr.Window(800, 600)
w.advance(0)
before = rss()
nodes = [w.create("box", width=10, height=10, fill=(10, 20, 30, 255), opacity=0.5,
                  corner_radius=2) for _ in range(COUNT)]
for n in nodes:
    w.root.add_child(n)
w.advance(0)
print((rss() - before) / COUNT)
"""

QT = """
from PySide6.QtWidgets import QApplication, QGraphicsScene
app = QApplication([])
scene = QGraphicsScene(0, 0, 800, 600)
before = rss()
items = [scene.addRect(0, 0, 10, 10) for _ in range(COUNT)]
print((rss() - before) / COUNT)
"""

RSS = """
def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE
import os
PAGE = os.sysconf("SC_PAGE_SIZE")
"""


def per_node(body, count):
    code = RSS + f"COUNT = {count}\n" + body
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if done.returncode != 0:
        return None, done.stderr.strip().splitlines()[-1]
    return float(done.stdout.strip()), None


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    ours, err = per_node(VYR, count)
    if ours is None:
        sys.exit(err)
    print(f"vyr box node: {ours:,.0f} bytes resident each ({count:,} boxes, five properties)")
    theirs, err = per_node(QT, count)
    if theirs is None:
        print(f"note: the graphics-scene baseline was skipped ({err})")
    else:
        print(f"graphics-scene rectangle item: {theirs:,.0f} bytes each; "
              f"vyr/item {ours / theirs:.2f}x")


if __name__ == "__main__":
    main()
