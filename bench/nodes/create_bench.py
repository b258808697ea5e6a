"""Node creation from Python: 100,000 boxes with five properties each, first in a fresh window
(cold: the tables grow as they fill), then again once freed slots can be reused (warm), attached,
then one property read from each. Prints the time per node and its breakdown beside a
plain-Python baseline measured in the same run.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/nodes/create_bench.py [count]
"""

import sys
import time

import vyr

PROPS = dict(width=10, height=10, fill=(10, 20, 30, 255), opacity=0.5, corner_radius=2)


def per_node(seconds, count):
    return seconds / count * 1e6


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    w = vyr.Window(800, 600)
    root = w.root

    t = time.perf_counter()
    for _ in range(count):
        dict(**PROPS)
    baseline = time.perf_counter() - t

    # The first round grows the tree's tables; the later rounds reuse the freed slots.
    t = time.perf_counter()
    cold = [w.create("box", **PROPS) for _ in range(count)]
    create_cold = time.perf_counter() - t
    del cold
    t = time.perf_counter()
    bare = [w.create("box") for _ in range(count)]
    create_bare = time.perf_counter() - t
    del bare

    t = time.perf_counter()
    nodes = [w.create("box", **PROPS) for _ in range(count)]
    create_props = time.perf_counter() - t

    t = time.perf_counter()
    for node in nodes:
        root.add_child(node)
    attach = time.perf_counter() - t

    t = time.perf_counter()
    for node in nodes:
        node.get("opacity")
    read = time.perf_counter() - t

    print(f"{count} boxes")
    print(f"  create with 5 properties in a fresh window: {per_node(create_cold, count):.2f} us/node")
    print(f"  create with 5 properties, warm: {per_node(create_props, count):.2f} us/node "
          f"(bare create {per_node(create_bare, count):.2f}, so the 5 properties' conversion, "
          f"validation and application cost {per_node(create_props - create_bare, count):.2f})")
    print(f"  attach: {per_node(attach, count):.2f} us/node")
    print(f"  read one property: {per_node(read, count):.2f} us/node")
    print(f"  baseline, building the keyword dict in Python: {per_node(baseline, count):.2f} "
          f"us/node; create/baseline {create_props / baseline:.1f}x")


if __name__ == "__main__":
    main()
