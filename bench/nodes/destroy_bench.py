"""Destroying listened-to nodes: the cost per destroy() in a window holding no other listeners,
beside the same in a window holding 100,000 listeners on other nodes. Destroying a node removes
its listeners by lookup, so the two figures should be alike.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/nodes/destroy_bench.py [count] [others]
"""

import sys
import time

import vyr


def listener():
    pass


def destroy_cost(count, others):
    """Microseconds per destroy() of `count` attached boxes, each with a click listener, in a
    window whose `others` other attached boxes have one too."""
    w = vyr.Window(800, 600)
    holder = w.create("box")
    w.root.add_child(holder)
    for _ in range(others):
        keep = w.create("box")
        keep.on("click", listener)
        holder.add_child(keep)
    # Each under a parent of its own, so that no sibling list is searched.
    nodes = []
    for _ in range(count):
        parent = w.create("box")
        node = w.create("box")
        node.on("click", listener)
        parent.add_child(node)
        w.root.add_child(parent)
        nodes.append(node)
    t = time.perf_counter()
    for node in nodes:
        node.destroy()
    return (time.perf_counter() - t) / count * 1e6


def main():
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 10_000
    others = int(sys.argv[2]) if len(sys.argv) > 2 else 100_000
    alone = destroy_cost(count, 0)
    crowded = destroy_cost(count, others)
    print(f"destroy() of {count} listened-to boxes")
    print(f"  no other listeners in the window: {alone:.2f} us/node")
    print(f"  {others} other listeners in the window: {crowded:.2f} us/node "
          f"(ratio {crowded / alone:.2f})")


if __name__ == "__main__":
    main()
