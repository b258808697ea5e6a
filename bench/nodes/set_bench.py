"""Node.set from Python: one property set on each of 100,000 attached boxes, in a window without
a scroll view and in one with a scroll view (where every set also looks for scroll events to
deliver). Prints the time per set beside a plain-Python baseline measured in the same run.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/nodes/set_bench.py [count]
"""

import sys
import time

import vyr


def per_set(seconds, count):
    return seconds / count * 1e6


def time_sets(count, scroll_views):
    w = vyr.Window(800, 600)
    for _ in range(scroll_views):
        w.root.add_child(w.create("scroll_view", width=100, height=100))
    nodes = [w.create("box") for _ in range(count)]
    for node in nodes:
        w.root.add_child(node)
    t = time.perf_counter()
    for node in nodes:
        node.set(opacity=0.5)
    return time.perf_counter() - t


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000

    t = time.perf_counter()
    for _ in range(count):
        dict(opacity=0.5)
    baseline = time.perf_counter() - t

    plain = time_sets(count, 0)
    scrolling = time_sets(count, 10)
    print(f"{count} boxes, one set(opacity=...) each")
    print(f"  no scroll view: {per_set(plain, count):.2f} us/set")
    print(f"  10 scroll views: {per_set(scrolling, count):.2f} us/set "
          f"({scrolling / plain:.2f}x the window without)")
    print(f"  baseline, building the keyword dict in Python: {per_set(baseline, count):.2f} "
          f"us/set; set/baseline {plain / baseline:.1f}x")


if __name__ == "__main__":
    main()
