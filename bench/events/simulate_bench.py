"""Simulated input over a 2,000-node tree: pointer moves with hover listeners on 10% of the
nodes, clicks with a listener on the root, and events with no listener anywhere (which build no
Event), beside a plain-Python baseline measured in the same run.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/events/simulate_bench.py
"""

import time

import vyr


def build():
    w = vyr.Window(1000, 800)
    w.root.set(flex_wrap="wrap")
    nodes = []
    for i in range(40):
        row = w.create("box", width=960, height=18, flex_wrap="wrap")
        w.root.add_child(row)
        for j in range(49):
            cell = w.create("box", width=18, height=16)
            row.add_child(cell)
            nodes.append(cell)
    w.advance(0)
    return w, nodes


def rate(fn, count):
    t = time.perf_counter()
    for i in range(count):
        fn(i)
    return count / (time.perf_counter() - t)


def main():
    w, nodes = build()
    hovered = [0]
    for node in nodes[::10]:
        node.on("pointer_enter", lambda: hovered.__setitem__(0, hovered[0] + 1))
    points = [(20 + (i * 37) % 900, 20 + (i * 53) % 700) for i in range(1000)]
    moves = rate(lambda i: w.simulate("pointer_move", x=points[i % 1000][0],
                                      y=points[i % 1000][1]), 5000)
    clicks_seen = [0]
    w.root.on("click", lambda: clicks_seen.__setitem__(0, clicks_seen[0] + 1))
    clicks = rate(lambda i: w.simulate("click", x=points[i % 1000][0], y=points[i % 1000][1]),
                  2000)
    w.root.off("click")
    for node in nodes[::10]:
        node.off("pointer_enter")
    quiet = rate(lambda i: w.simulate("pointer_move", x=points[i % 1000][0],
                                      y=points[i % 1000][1]), 5000)
    baseline = rate(lambda i: dict(x=points[i % 1000][0], y=points[i % 1000][1]), 5000)
    print(f"pointer moves with hover listeners on 10% of 1,960 nodes: {moves:,.0f} events/s "
          f"({hovered[0]} pointer_enter delivered)")
    print(f"clicks with a root listener: {clicks:,.0f} clicks/s ({clicks_seen[0]} delivered)")
    print(f"pointer moves with no listener anywhere: {quiet:,.0f} events/s, "
          f"{1e6 / quiet:.1f} us each")
    print(f"baseline, building the keyword dict in Python: {baseline:,.0f}/s; "
          f"no-listener move costs {baseline / quiet:.0f}x that")


if __name__ == "__main__":
    main()
