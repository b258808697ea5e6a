"""The 10,111-node flex tree of layout_bench.cpp built and laid out from Python, beside the
flex engines of the PyPI packages `poga` and `stretchable` measured in the same run: the time to
build the tree, the full layout, and the re-layout after one leaf's width changes (as a share of
the full layout). Each peer is optional: when its package is missing it is skipped with a note.
The peers get the same tree; `poga` has no gaps, so its tree has none.

Re-layout is the median of 21 changes after each full layout (3 for `stretchable`, whose tree
takes seconds to build, so it is built once).

Usage: PYTHONPATH=build/test/python .venv/bin/python bench/layout/peers_bench.py [repeats]
"""

import statistics
import sys
import time

import vyr

WIDTH, HEIGHT = 1600, 1200


def leaf_props(i):
    """Leaves cycle through a fixed width, a percentage width and a flexible one."""
    kind = i % 3
    if kind == 0:
        return {"width": float(8 + i % 5)}
    if kind == 1:
        return {"width_percent": 5.0}
    return {"grow": float(1 + i % 2)}


def shape():
    """Yields (path, kind, props) in creation order: kind is root, row, column or leaf."""
    yield (), "root", {}
    leaf = 0
    for i in range(10):
        yield (i,), "row", {}
        for j in range(10):
            yield (i, j), "column", {}
            for k in range(10):
                yield (i, j, k), "row", {"height": 14.0} if k % 4 == 0 else {}
                for m in range(9):
                    yield (i, j, k, m), "leaf", leaf_props(leaf)
                    leaf += 1


CHANGED = (5, 5, 5, 0)


class Vyr:
    name = "vyr"

    def __init__(self):
        self.window = vyr.Window(WIDTH, HEIGHT)

    def build(self):
        create = self.window.create
        nodes = {}
        for path, kind, p in shape():
            if kind == "leaf":
                props = {"height": 10}
                if "width" in p:
                    props["width"] = p["width"]
                elif "width_percent" in p:
                    props["width"] = "5%"
                else:
                    props.update(flex_grow=p["grow"], flex_basis=0)
                node = create("box", **props)
            else:
                props = {"padding": 2, "gap": 1}
                props["flex_direction"] = "vertical" if kind in ("root", "column") else "horizontal"
                if kind == "root":
                    props["width"] = WIDTH
                elif kind == "column":
                    props.update(flex_grow=1, flex_basis=0)
                if "height" in p:
                    props["height"] = p["height"]
                node = create("box", **props)
            nodes[path] = node
            if path:
                nodes[path[:-1]].add_child(node)
        self.window.root.add_child(nodes[()])
        self.nodes = nodes

    def layout(self):
        self.nodes[CHANGED].get("layout_width")

    def change(self, width):
        self.nodes[CHANGED].set(width=width)


class Poga:
    name = "poga"

    def __init__(self):
        import poga.libpoga_capi as c

        self.c = c

    def build(self):
        c = self.c
        nodes = {}
        for path, kind, p in shape():
            n = c.YGNodeNew()
            if kind == "leaf":
                c.YGNodeStyleSetHeight(n, 10)
                if "width" in p:
                    c.YGNodeStyleSetWidth(n, p["width"])
                elif "width_percent" in p:
                    c.YGNodeStyleSetWidthPercent(n, p["width_percent"])
                else:
                    c.YGNodeStyleSetFlexGrow(n, p["grow"])
                    c.YGNodeStyleSetFlexBasis(n, 0)
            else:
                c.YGNodeStyleSetPadding(n, c.YGEdge.All, 2)
                column = kind in ("root", "column")
                c.YGNodeStyleSetFlexDirection(
                    n, c.YGFlexDirection.Column if column
                    else c.YGFlexDirection.Row)
                if kind == "root":
                    c.YGNodeStyleSetWidth(n, WIDTH)
                elif kind == "column":
                    c.YGNodeStyleSetFlexGrow(n, 1)
                    c.YGNodeStyleSetFlexBasis(n, 0)
                if "height" in p:
                    c.YGNodeStyleSetHeight(n, p["height"])
            nodes[path] = n
            if path:
                parent = nodes[path[:-1]]
                c.YGNodeInsertChild(parent, n, path[-1])
        self.nodes = nodes

    def layout(self):
        self.c.YGNodeCalculateLayout(self.nodes[()], WIDTH, HEIGHT, self.c.YGDirection.LTR)

    def change(self, width):
        self.c.YGNodeStyleSetWidth(self.nodes[CHANGED], width)


class Stretchable:
    name = "stretchable"

    def __init__(self):
        import stretchable

        self.s = stretchable

    def build(self):
        s = self.s
        nodes = {}
        for path, kind, p in shape():
            if kind == "leaf":
                st = s.style
                width = (p["width"] * st.PT if "width" in p else
                         p["width_percent"] * st.PCT if "width_percent" in p else st.AUTO)
                style = {"size": (width, 10 * st.PT)}
                if "grow" in p:
                    style.update(flex_grow=p["grow"], flex_basis=0)
                n = s.Node(**style)
            else:
                column = kind in ("root", "column")
                style = {"padding": 2, "gap": 1,
                         "flex_direction": s.style.FlexDirection.COLUMN if column
                         else s.style.FlexDirection.ROW}
                if kind == "root":
                    style["size"] = (WIDTH * s.style.PT, s.style.AUTO)
                elif kind == "column":
                    style.update(flex_grow=1, flex_basis=0)
                if "height" in p:
                    style["size"] = (s.style.AUTO, p["height"] * s.style.PT)
                n = s.Node(**style)
            nodes[path] = n
            if path:
                nodes[path[:-1]].add(n)
        self.nodes = nodes

    def layout(self):
        self.nodes[()].compute_layout((WIDTH, HEIGHT))

    def change(self, width):
        node = self.nodes[CHANGED]
        node.style = self.s.Style(size=(width * self.s.style.PT, 10 * self.s.style.PT))


def measure(engine_type, repeats, changes):
    """Medians of the build, the full layout and of `changes` re-layouts after it."""
    build, full, relayout = [], [], []
    for _ in range(repeats):
        e = engine_type()
        t0 = time.perf_counter()
        e.build()
        t1 = time.perf_counter()
        e.layout()
        t2 = time.perf_counter()
        build.append(t1 - t0)
        full.append(t2 - t1)
        for change in range(changes):
            t3 = time.perf_counter()
            e.change(13.0 if change % 2 else 17.0)
            e.layout()
            relayout.append(time.perf_counter() - t3)
    return statistics.median(build), statistics.median(full), statistics.median(relayout)


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 7
    results = {}
    for engine in (Vyr, Poga, Stretchable):
        # Building the tree in `stretchable` takes seconds: one round is enough to compare.
        slow = engine is Stretchable
        try:
            results[engine.name] = measure(engine, 1 if slow else repeats, 3 if slow else 21)
        except ImportError as e:
            print(f"{engine.name}: skipped ({e})")
    print(f"median of {repeats} runs, 10,111 nodes; relayout = one leaf's width, then layout")
    for name, (build, full, relayout) in results.items():
        print(f"{name:12} build {build * 1e3:8.2f} ms  full {full * 1e3:8.3f} ms  "
              f"relayout {relayout * 1e3:7.3f} ms ({100 * relayout / full:5.2f}% of full)")
    ours = results["vyr"]
    for name in results:
        if name == "vyr":
            continue
        b, f, _ = results[name]
        print(f"vyr / {name}: build {ours[0] / b:5.2f}x  full layout {ours[1] / f:5.2f}x")


if __name__ == "__main__":
    main()
