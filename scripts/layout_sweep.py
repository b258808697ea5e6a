#!/usr/bin/env python3
"""Random realistic layouts laid out by headless Chromium and by vyr's engine, compared box by box.

Each case is a tree of divs styled the way applications style them, built from a seed, with
leaves sized by explicit widths and heights (no text), placed as the only child of a fixed-size
host. The page's base style, `div{display:flex;position:relative;margin:0;padding:0;
box-sizing:border-box}`, is also the engine's default style. Many hosts share one Chromium page
and a few Chromium processes run at once; the engine's side is the executable layout_compare,
built with the tests (`VYR_BUILD_DIR=test bash scripts/build.sh ... -DVYR_BUILD_TESTS=ON`).
A case differs when any box's x, y, width or height is off by more than 1 px. Run by hand:

  scripts/layout_sweep.py --class grid --seed 7 --count 2000 --show 3
      per-class counts and rates, and the HTML of the first 3 differing cases
  scripts/layout_sweep.py --class abspos --seed 7 --case 123 --reduce
      one case (by its index in the seed), shrunk while it still differs
  scripts/layout_sweep.py --class flex --seed 7 --show 1 --reduce --fixture NAME
      also write the (shrunk) first differing case as tests/cpp/layout/fixtures/html/NAME.html
  scripts/layout_sweep.py --html cases.html [--reduce]
      hand-written cases instead, each top-level div a host with a width and a height in px

Classes: shell (app shells), flex (nested flex), intrinsic (sizes from content), grid, abspos
(absolute positioning and aspect-ratio boxes); --class all runs each. Two generators build them,
written apart so that each finds what the other does not generate: `--style sweep` (the default)
and `--style apps`, which composes pages from app components (see its section):

  scripts/layout_sweep.py --style apps --class shell --seed 7 --count 3000
"""
import argparse
import concurrent.futures
import html
import html.parser
import json
import pathlib
import random
import re
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
FIXTURE_HTML = ROOT / "tests/cpp/layout/fixtures/html"
TOLERANCE = 1.0
BASE_STYLE = "div{display:flex;position:relative;margin:0;padding:0;box-sizing:border-box}"
CASES_PER_PAGE = 150

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><style>
html,body{{margin:0;padding:0}}
{base}
</style></head><body>{hosts}<script>
const out = [];
for (const host of document.body.children) {{
  if (host.tagName !== 'DIV') continue;
  const boxes = [];
  const walk = (el, depth) => {{
    const r = el.getBoundingClientRect();
    const p = depth ? el.parentElement.getBoundingClientRect() : r;
    boxes.push([r.left - p.left, r.top - p.top, r.width, r.height].map(v => +v.toFixed(4)));
    for (const c of el.children) walk(c, depth + 1);
  }};
  walk(host, 0);
  out.push(boxes);
}}
const pre = document.createElement('pre');
pre.id = 'sweep-output';
pre.textContent = JSON.stringify(out);
document.body.appendChild(pre);
</script></body></html>
"""


# ---------------------------------------------------------------------------------------------
# Cases: a tree of boxes, each an ordered set of declarations.


class Box:
    __slots__ = ("style", "children")

    def __init__(self, style=None, children=()):
        self.style = dict(style or {})
        self.children = [c for c in children if c is not None]

    def copy(self):
        return Box(self.style, [c.copy() for c in self.children])

    def css(self):
        return "; ".join(f"{k}: {v}" for k, v in self.style.items())

    def walk(self, depth=0):
        yield depth, self
        for c in self.children:
            yield from c.walk(depth + 1)

    def count(self):
        return 1 + sum(c.count() for c in self.children)

    def html(self, indent=0, notes=None, index=None, explicit_display=False):
        """The tree as indented HTML; `notes` maps a box's document index to a comment."""
        index = index if index is not None else [0]
        mine = index[0]
        index[0] += 1
        style = dict(self.style)
        if explicit_display and "display" not in style:
            style = {"display": "flex", **style}
        attr = "; ".join(f"{k}: {v}" for k, v in style.items())
        open_tag = f'<div style="{html.escape(attr)}">' if attr else "<div>"
        note = f" <!-- {notes[mine]} -->" if notes and mine in notes else ""
        pad = "  " * indent
        if not self.children:
            return f"{pad}{open_tag}</div>{note}"
        inner = [c.html(indent + 1, notes, index, explicit_display) for c in self.children]
        return "\n".join([f"{pad}{open_tag}{note}", *inner, f"{pad}</div>"])

    def flat_html(self):
        inner = "".join(c.flat_html() for c in self.children)
        attr = self.css()
        return (f'<div style="{html.escape(attr)}">' if attr else "<div>") + inner + "</div>"


def px(v):
    return f"{round(v, 2):g}px"


def pct(v):
    return f"{round(v, 2):g}%"


def pick(r, *options, weights=None):
    return r.choices(options, weights=weights)[0]


def chance(r, p):
    return r.random() < p


def leaf(r, w=None, h=None):
    """A content stand-in: an icon, an image, a line of text."""
    style = {}
    if w is not False:
        style["width"] = px(w if w is not None else r.choice([16, 24, 32, 40, 48, 64, 80, 120]))
    if h is not False:
        style["height"] = px(h if h is not None else r.choice([12, 16, 20, 24, 32, 40]))
    return Box(style)


def text_line(r, lo=30, hi=240):
    return Box({"width": px(r.randrange(lo, hi, 2)), "height": px(r.choice([14, 16, 18, 20]))})


def icon(r):
    s = r.choice([12, 16, 20, 24])
    return Box({"width": px(s), "height": px(s), "flex-shrink": "0"})


def button(r):
    style = {"align-items": "center", "gap": px(r.choice([4, 6, 8])),
             "padding": f"0 {px(r.choice([8, 12, 16]))}", "height": px(r.choice([28, 32, 36]))}
    if chance(r, 0.3):
        style["flex-shrink"] = "0"
    kids = [icon(r) if chance(r, 0.5) else None, text_line(r, 24, 90)]
    return Box(style, kids)


def chip(r):
    return Box({"align-items": "center", "padding": f"{px(r.choice([2, 4]))} {px(8)}",
                "gap": px(4)}, [icon(r) if chance(r, 0.4) else None, text_line(r, 20, 80)])


def spacer():
    return Box({"flex": "1"})


def maybe(r, p, value):
    return value if chance(r, p) else None


# ---------------------------------------------------------------------------------------------
# Hosts.

HOST_SIZES = [(800, 600), (640, 480), (1024, 768), (360, 640), (480, 320), (1280, 800)]


def host_style(r, aligned=0.3, column=0.15):
    w, h = r.choice(HOST_SIZES)
    style = {"width": px(w), "height": px(h)}
    if chance(r, column):
        style["flex-direction"] = "column"
    if chance(r, aligned):
        style["align-items"] = r.choice(["flex-start", "center", "flex-end"])
    return style


# ---------------------------------------------------------------------------------------------
# App shells: header, sidebar, content, toolbars, forms, dialogs.


def toolbar(r):
    kids = []
    for _ in range(r.randint(1, 4)):
        kids.append(button(r))
    if chance(r, 0.5):
        kids.append(Box({"width": "1px", "align-self": "stretch", "margin": "4px 0"}))
    if chance(r, 0.6):
        kids.insert(r.randint(0, len(kids)), spacer() if chance(r, 0.5) else None)
    for _ in range(r.randint(0, 2)):
        b = button(r)
        if chance(r, 0.4):
            b.style["margin-left"] = "auto"
        kids.append(b)
    return Box({"align-items": "center", "gap": px(r.choice([4, 8])),
                "padding": f"{px(r.choice([4, 8]))} {px(r.choice([8, 12, 16]))}",
                "flex-shrink": "0", **({"flex-wrap": "wrap"} if chance(r, 0.2) else {})}, kids)


def header(r):
    kids = [icon(r), text_line(r, 60, 160), spacer()]
    if chance(r, 0.5):
        kids.append(Box({"flex": "0 1 320px", "height": px(32), "min-width": "0",
                         "margin": f"0 {px(16)}"}))
    kids += [button(r) for _ in range(r.randint(1, 3))]
    if chance(r, 0.5):
        kids.append(Box({"width": px(32), "height": px(32), "flex-shrink": "0"}))
    return Box({"height": px(r.choice([40, 48, 56, 64])), "align-items": "center",
                "padding": f"0 {px(r.choice([8, 16, 24]))}", "gap": px(r.choice([8, 12])),
                "flex-shrink": "0"}, kids)


def nav_item(r):
    return Box({"align-items": "center", "gap": px(8), "height": px(r.choice([28, 32, 36])),
                "padding": f"0 {px(12)}", "flex-shrink": "0"},
               [icon(r), text_line(r, 40, 140), maybe(r, 0.2, spacer()),
                maybe(r, 0.2, chip(r))])


def sidebar(r):
    style = {"flex-direction": "column", "padding": px(r.choice([8, 12])),
             "gap": px(r.choice([2, 4]))}
    style.update(pick(r, {"width": px(r.choice([200, 220, 240, 260])), "flex-shrink": "0"},
                      {"flex": f"0 0 {px(r.choice([180, 220, 280]))}"},
                      {"width": pct(r.choice([20, 25, 30])), "min-width": px(160)},
                      {"flex-basis": px(240), "flex-shrink": "0", "max-width": "40%"}))
    kids = [nav_item(r) for _ in range(r.randint(2, 8))]
    if chance(r, 0.4):
        kids.insert(r.randint(0, len(kids)), spacer())
    return Box(style, kids)


def form_row(r, label_width):
    if chance(r, 0.3):
        return Box({"flex-direction": "column", "gap": px(4)},
                   [text_line(r, 40, 120), Box({"height": px(32)})])
    return Box({"align-items": "center", "gap": px(12)},
               [Box({"width": px(label_width), "height": px(16), "flex-shrink": "0"}),
                Box({"flex": "1", "height": px(r.choice([28, 32])), "min-width": "0"}),
                maybe(r, 0.2, button(r))])


def form(r):
    lw = r.choice([80, 100, 120, 140])
    kids = [form_row(r, lw) for _ in range(r.randint(2, 6))]
    kids.append(Box({"justify-content": "flex-end", "gap": px(8), "margin-top": px(8)},
                    [button(r) for _ in range(r.randint(1, 3))]))
    style = {"flex-direction": "column", "gap": px(r.choice([8, 12, 16]))}
    if chance(r, 0.5):
        style["max-width"] = px(r.choice([400, 480, 560]))
    if chance(r, 0.3):
        style["width"] = "100%"
    return Box(style, kids)


def card(r):
    kids = [maybe(r, 0.5, Box({"height": px(r.choice([80, 120, 160])), "margin": f"{px(-12)} {px(-12)} 0"}
                               if chance(r, 0.2) else {"height": px(r.choice([80, 120, 160]))})),
            text_line(r, 60, 200), maybe(r, 0.7, text_line(r, 40, 260)),
            maybe(r, 0.4, Box({"gap": px(8), "margin-top": "auto"}, [button(r), button(r)]))]
    style = {"flex-direction": "column", "padding": px(12), "gap": px(8),
             "border": f"{px(1)} solid"}
    style.update(pick(r, {"flex": "1"}, {"width": px(r.choice([200, 240, 280]))},
                      {"flex": f"1 1 {px(r.choice([200, 240]))}"}, {}))
    return Box(style, kids)


def list_view(r):
    rows = []
    for _ in range(r.randint(3, 10)):
        rows.append(Box({"align-items": "center", "gap": px(8), "padding": f"{px(4)} {px(8)}",
                         "height": px(r.choice([32, 40, 48])), "flex-shrink": "0"},
                        [icon(r), Box({"flex-direction": "column", "flex": "1", "min-width": "0"},
                                      [text_line(r), maybe(r, 0.5, text_line(r, 30, 120))]),
                         maybe(r, 0.4, chip(r))]))
    return Box({"flex-direction": "column", "flex": "1", "min-height": "0"}, rows)


def dialog_overlay(r):
    dialog = Box({"flex-direction": "column", "padding": px(r.choice([16, 24])), "gap": px(12),
                  **pick(r, {"width": px(r.choice([320, 400, 480]))},
                         {"width": "100%", "max-width": px(r.choice([360, 440]))},
                         {"min-width": px(280), "max-width": "90%"}),
                  **({"max-height": "80%"} if chance(r, 0.5) else {})},
                 [Box({"align-items": "center"}, [text_line(r, 80, 200), spacer(), icon(r)]),
                  form(r) if chance(r, 0.5) else text_line(r, 120, 300),
                  Box({"justify-content": "flex-end", "gap": px(8)},
                      [button(r) for _ in range(r.randint(1, 3))])])
    return Box({"position": "absolute", "inset": "0", "align-items": "center",
                "justify-content": "center"}, [dialog])


def content(r):
    kids = [maybe(r, 0.6, toolbar(r))]
    body = pick(r, "cards", "form", "list", "split")
    if body == "cards":
        kids.append(Box({"gap": px(16), "flex-wrap": pick(r, "wrap", "nowrap"),
                         "align-items": pick(r, "flex-start", "stretch")},
                        [card(r) for _ in range(r.randint(2, 6))]))
    elif body == "form":
        kids.append(form(r))
    elif body == "list":
        kids.append(list_view(r))
    else:
        kids.append(Box({"flex": "1", "gap": px(1), "min-height": "0"},
                        [list_view(r), Box({"flex": "2", "flex-direction": "column",
                                            "padding": px(16)}, [form(r)])]))
    style = {"flex-direction": "column", "flex": "1", "min-width": "0",
             "padding": px(r.choice([0, 16, 24])), "gap": px(r.choice([8, 12, 16]))}
    return Box(style, kids)


def shell(r):
    body_kids = [maybe(r, 0.8, sidebar(r)), content(r), maybe(r, 0.2, sidebar(r))]
    body = Box({"flex": "1", "min-height": "0", **({"gap": px(1)} if chance(r, 0.3) else {})},
               body_kids)
    kids = [header(r), maybe(r, 0.3, toolbar(r)), body,
            maybe(r, 0.4, Box({"height": px(24), "align-items": "center", "padding": f"0 {px(8)}",
                               "gap": px(12), "flex-shrink": "0"},
                              [text_line(r, 40, 100), spacer(), text_line(r, 40, 100)]))]
    if chance(r, 0.25):
        kids.append(dialog_overlay(r))
    style = {"flex-direction": "column"}
    style.update(pick(r, {"width": "100%", "height": "100%"}, {"flex": "1"}, {"flex-grow": "1"},
                      {"flex": "1", "min-width": "0"}))
    return host_style(r, aligned=0, column=0.2), Box(style, kids)


# ---------------------------------------------------------------------------------------------
# Nested flex: rows and columns, wrap, grow/shrink/basis, percentages, limits, gaps, margins.


def flex_item_style(r, parent_column, depth):
    s = {}
    main, cross = ("height", "width") if parent_column else ("width", "height")
    roll = r.random()
    if roll < 0.25:
        s["flex"] = pick(r, "1", "1 1 0px", "1 1 auto", "0 0 auto", "2", "0 1 auto",
                         f"1 0 {px(r.choice([40, 80, 120]))}", f"0 0 {pct(r.choice([25, 50]))}")
    elif roll < 0.45:
        if chance(r, 0.6):
            s["flex-grow"] = pick(r, "1", "2", "0.5", "3")
        if chance(r, 0.3):
            s["flex-shrink"] = pick(r, "0", "2", "0.5")
        if chance(r, 0.4):
            s["flex-basis"] = pick(r, "0px", px(r.choice([50, 100, 150])), pct(r.choice([20, 30, 50])),
                                   "auto")
    if chance(r, 0.35):
        s[main] = pick(r, px(r.choice([40, 60, 100, 150, 200])), pct(r.choice([25, 50, 100])))
    if chance(r, 0.35):
        s[cross] = pick(r, px(r.choice([20, 40, 80, 120])), "100%", pct(r.choice([30, 50])),
                        weights=[3, 2, 1])
    if chance(r, 0.15):
        s[pick(r, "min-width", "min-height")] = pick(r, "0", px(r.choice([30, 60, 100])), "50%")
    if chance(r, 0.15):
        s[pick(r, "max-width", "max-height")] = pick(r, px(r.choice([50, 100, 200])), "100%",
                                                     pct(r.choice([40, 60])))
    if chance(r, 0.15):
        if chance(r, 0.4):
            s["margin"] = pick(r, "auto", px(r.choice([4, 8, 16])), f"0 {px(8)}", f"{px(8)} auto",
                               "0 auto")
        else:
            s[pick(r, "margin-left", "margin-top", "margin-right", "margin-bottom")] = \
                pick(r, "auto", px(r.choice([4, 8, 16, -8])))
    if chance(r, 0.1):
        s["align-self"] = pick(r, "flex-start", "center", "flex-end", "stretch", "baseline")
    if chance(r, 0.05):
        s["aspect-ratio"] = pick(r, "1", "16 / 9", "4 / 3")
    return s


def flex_container_style(r, depth):
    s = {}
    column = chance(r, 0.45)
    if column:
        s["flex-direction"] = "column"
    if chance(r, 0.25):
        s["flex-wrap"] = "wrap"
    if chance(r, 0.35):
        s["justify-content"] = pick(r, "flex-start", "center", "flex-end", "space-between",
                                    "space-around", "space-evenly")
    if chance(r, 0.4):
        s["align-items"] = pick(r, "flex-start", "center", "flex-end", "stretch", "baseline")
    if "flex-wrap" in s and chance(r, 0.3):
        s["align-content"] = pick(r, "flex-start", "center", "space-between", "stretch",
                                  "flex-end", "space-around")
    if chance(r, 0.45):
        s["gap"] = pick(r, px(r.choice([4, 8, 12, 16])), f"{px(8)} {px(16)}")
    if chance(r, 0.4):
        s["padding"] = pick(r, px(r.choice([4, 8, 16])), f"{px(8)} {px(16)}", pct(5))
    if chance(r, 0.1):
        s["border"] = f"{px(r.choice([1, 2]))} solid"
    return s, column


def flex_tree(r, depth, parent_column):
    style = flex_item_style(r, parent_column, depth)
    if depth >= 4 or chance(r, 0.2 + depth * 0.15):
        # a leaf: content sized by whatever the item style did not give
        main, cross = ("height", "width") if parent_column else ("width", "height")
        if main not in style and "flex" not in style and "flex-basis" not in style:
            style[main] = px(r.choice([20, 30, 50, 80, 120]))
        elif main not in style and chance(r, 0.5):
            style[main] = px(r.choice([20, 30, 50, 80]))
        if cross not in style and chance(r, 0.7):
            style[cross] = px(r.choice([10, 20, 30, 50]))
        return Box(style)
    cs, column = flex_container_style(r, depth)
    style.update(cs)
    kids = [flex_tree(r, depth + 1, column) for _ in range(r.randint(1, 5))]
    return Box(style, kids)


def nested_flex(r):
    root = flex_tree(r, 0, False)
    if chance(r, 0.4):
        root.style.update(pick(r, {"width": "100%", "height": "100%"}, {"flex": "1"},
                               {"height": "100%"}, {"width": px(r.choice([300, 500]))}))
    return host_style(r, aligned=0.35, column=0.25), root


# ---------------------------------------------------------------------------------------------
# Intrinsic sizing: boxes sized by their content through nested boxes.


def intrinsic_tree(r, depth):
    if depth >= 4 or chance(r, 0.25 + depth * 0.15):
        b = leaf(r, r.choice([10, 20, 30, 40, 60, 80, 100, 150]), r.choice([10, 16, 20, 30, 40]))
        if chance(r, 0.15):
            b.style["flex-shrink"] = "0"
        if chance(r, 0.1):
            b.style["margin"] = px(r.choice([2, 4, 8]))
        return b
    s = {}
    if chance(r, 0.5):
        s["flex-direction"] = "column"
    if chance(r, 0.35):
        s["flex-wrap"] = "wrap"
    if chance(r, 0.5):
        s["align-items"] = pick(r, "flex-start", "center", "flex-end", "stretch", "baseline")
    if chance(r, 0.3):
        s["justify-content"] = pick(r, "center", "space-between", "flex-end")
    if chance(r, 0.5):
        s["gap"] = px(r.choice([2, 4, 8, 10]))
    if chance(r, 0.4):
        s["padding"] = pick(r, px(r.choice([2, 4, 8])), f"0 {px(8)}", f"{px(4)} {px(12)}")
    if chance(r, 0.1):
        s["border"] = f"{px(1)} solid"
    roll = r.random()
    if roll < 0.15:
        s["max-width"] = px(r.choice([60, 100, 120, 200]))
    elif roll < 0.25:
        s["min-width"] = px(r.choice([40, 80, 150]))
    elif roll < 0.32:
        s["flex-basis"] = pick(r, "0px", "0%", px(50))
    elif roll < 0.4:
        s["flex"] = pick(r, "1", "none", "0 1 auto")
    elif roll < 0.45:
        s["width"] = px(r.choice([80, 150, 300]))
    elif roll < 0.5:
        s["max-height"] = px(r.choice([40, 80]))
    elif roll < 0.55:
        s["min-width"] = "0"
    elif roll < 0.62:
        s["align-self"] = pick(r, "flex-start", "center", "flex-end")
    if chance(r, 0.12):
        # an intrinsic grid: tracks sized by content
        s = {k: v for k, v in s.items() if k not in ("flex-direction", "flex-wrap")}
        s["display"] = "grid"
        s["grid-template-columns"] = " ".join(
            pick(r, "auto", "min-content", "max-content", f"fit-content({px(r.choice([40, 80, 150]))})",
                 px(50), "1fr", f"minmax({px(30)}, max-content)") for _ in range(r.randint(1, 3)))
        if "gap" in s and chance(r, 0.5):
            s["gap"] = f"{px(4)} {px(8)}"
    if chance(r, 0.1):
        s["position"] = "absolute"
        s.update(pick(r, {"top": "0", "left": "0"}, {"top": "100%", "left": "0"},
                      {"right": "0", "top": px(8)}, {"left": px(10), "right": px(10)},
                      {"bottom": "0", "right": "0"}))
    kids = [intrinsic_tree(r, depth + 1) for _ in range(r.randint(1, 4))]
    return Box(s, kids)


def intrinsic(r):
    root = intrinsic_tree(r, 0)
    root.style.pop("position", None)
    for k in ("top", "left", "right", "bottom"):
        root.style.pop(k, None)
    host = host_style(r, aligned=0.8, column=0.4)
    return host, root


# ---------------------------------------------------------------------------------------------
# Grids: track lists, spans, full-width headers, auto-flow, card grids, galleries, filmstrips.


def track(r, fr=True, intrinsic=True):
    options = [px(r.choice([40, 60, 80, 100, 120, 150, 200])), "auto"]
    if fr:
        options += ["1fr", "2fr", "1fr", pick(r, "0.5fr", "3fr", "1.5fr")]
    if intrinsic:
        options += ["min-content", "max-content", f"fit-content({px(r.choice([60, 100, 200]))})"]
    options += [f"minmax({px(r.choice([40, 80, 100, 150]))}, {pick(r, '1fr', 'auto', 'max-content', px(200))})",
                pct(r.choice([20, 25, 50])), f"minmax(0, {pick(r, '1fr', '2fr')})",
                f"minmax(auto, {px(r.choice([100, 200]))})"]
    return r.choice(options)


def track_list(r, n):
    if chance(r, 0.25):
        return f"repeat({n}, {track(r)})"
    return " ".join(track(r) for _ in range(n))


def grid_item(r, cols, rows):
    s = {}
    roll = r.random()
    if roll < 0.15:
        s["grid-column"] = "1 / -1"
    elif roll < 0.35:
        s["grid-column"] = f"span {r.randint(2, max(2, min(cols, 4)))}"
    elif roll < 0.45:
        a = r.randint(1, cols)
        s["grid-column"] = f"{a} / {r.randint(a + 1, cols + 1)}" if chance(r, 0.5) else str(a)
    if chance(r, 0.15):
        s["grid-row"] = pick(r, f"span {r.randint(2, 3)}", str(r.randint(1, max(1, rows))),
                             f"1 / {r.randint(2, 4)}")
    content = pick(r, "fixed", "width", "height", "none", "ratio", "nested")
    kids = []
    if content == "fixed":
        s["width"] = px(r.choice([30, 50, 80, 120, 200, 320]))
        s["height"] = px(r.choice([20, 40, 60, 100]))
    elif content == "width":
        s["width"] = pick(r, px(r.choice([50, 100, 150, 400])), "100%", "50%")
    elif content == "height":
        s["height"] = pick(r, px(r.choice([20, 50, 100])), "100%")
    elif content == "ratio":
        s["aspect-ratio"] = pick(r, "1", "16 / 9", "4 / 3", "3 / 4")
        if chance(r, 0.4):
            s[pick(r, "width", "height")] = pick(r, px(r.choice([60, 100, 200])), "100%")
    elif content == "nested":
        kids = [leaf(r, r.choice([20, 60, 100, 180]), r.choice([20, 40])) for _ in range(r.randint(1, 3))]
        s["flex-direction"] = pick(r, "row", "column")
        if chance(r, 0.3):
            s["flex-wrap"] = "wrap"
    if chance(r, 0.2):
        s["justify-self"] = pick(r, "start", "center", "end", "stretch")
    if chance(r, 0.2):
        s["align-self"] = pick(r, "start", "center", "end", "stretch", "baseline")
    if chance(r, 0.1):
        s["margin"] = pick(r, px(r.choice([4, 8])), "auto", f"0 auto")
    if chance(r, 0.1):
        s[pick(r, "min-width", "max-width", "min-height", "max-height")] = px(r.choice([20, 80, 150]))
    return Box(s, kids)


def grid_container_extras(r, s):
    if chance(r, 0.6):
        s["gap"] = pick(r, px(r.choice([4, 8, 12, 16])), f"{px(8)} {px(16)}")
    if chance(r, 0.3):
        s["padding"] = px(r.choice([8, 16]))
    if chance(r, 0.2):
        s["justify-items"] = pick(r, "start", "center", "end", "stretch")
    if chance(r, 0.2):
        s["align-items"] = pick(r, "start", "center", "end", "stretch", "baseline")
    if chance(r, 0.15):
        s["justify-content"] = pick(r, "start", "center", "end", "space-between", "space-around",
                                    "space-evenly", "stretch")
    if chance(r, 0.15):
        s["align-content"] = pick(r, "start", "center", "end", "space-between", "stretch")


def card_grid(r):
    m = r.choice([120, 160, 200, 240])
    s = {"display": "grid",
         "grid-template-columns": pick(r, f"repeat(auto-fill, minmax({px(m)}, 1fr))",
                                       f"repeat(auto-fit, minmax({px(m)}, 1fr))",
                                       f"repeat({r.randint(2, 4)}, 1fr)",
                                       f"repeat({r.randint(2, 4)}, minmax(0, 1fr))",
                                       f"repeat(auto-fill, {px(m)})"),
         "gap": px(r.choice([8, 16, 24])), "padding": px(r.choice([0, 16]))}
    if chance(r, 0.3):
        s["grid-auto-rows"] = pick(r, px(r.choice([120, 200])), "1fr", f"minmax({px(100)}, auto)")
    kids = []
    if chance(r, 0.3):
        kids.append(Box({"grid-column": "1 / -1", "height": px(40)}))
    for _ in range(r.randint(2, 12)):
        c = card(r)
        c.style.pop("flex", None)
        c.style.pop("width", None)
        if chance(r, 0.3):
            c.children.insert(0, Box({"aspect-ratio": pick(r, "16 / 9", "4 / 3", "1")}))
        if chance(r, 0.1):
            c.style["grid-column"] = "span 2"
        kids.append(c)
    return Box(s, kids)


def gallery(r):
    s = {"display": "grid", "gap": px(r.choice([2, 4, 8])),
         "grid-template-columns": pick(r, f"repeat({r.randint(2, 5)}, 1fr)",
                                       f"repeat(auto-fill, minmax({px(r.choice([80, 100, 150]))}, 1fr))",
                                       f"repeat({r.randint(2, 4)}, {px(r.choice([80, 120]))})")}
    if chance(r, 0.3):
        s["grid-auto-flow"] = "row dense"
    kids = []
    for _ in range(r.randint(3, 12)):
        k = {"aspect-ratio": pick(r, "1", "1", "4 / 3", "16 / 9")}
        if chance(r, 0.15):
            k["grid-column"] = "span 2"
            if chance(r, 0.5):
                k["grid-row"] = "span 2"
        kids.append(Box(k))
    return Box(s, kids)


def filmstrip(r):
    h = r.choice([80, 100, 120])
    s = {"display": "grid", "grid-auto-flow": "column", "gap": px(r.choice([4, 8])),
         "height": px(h), **pick(r, {}, {"grid-auto-columns": pick(r, "auto", "max-content",
                                                                  px(120), "min-content")})}
    if chance(r, 0.3):
        s["padding"] = px(4)
    kids = [Box({"aspect-ratio": pick(r, "1", "16 / 9", "4 / 3")}) for _ in range(r.randint(2, 8))]
    return Box(s, kids)


def grid_form(r):
    s = {"display": "grid",
         "grid-template-columns": pick(r, "max-content 1fr", f"{px(120)} 1fr", "auto 1fr auto",
                                       "min-content minmax(0, 1fr)", f"fit-content({px(150)}) 1fr"),
         "gap": f"{px(8)} {px(12)}", "align-items": pick(r, "center", "start", "baseline")}
    kids = []
    cols = len(s["grid-template-columns"].split(" ")) if "minmax" not in s["grid-template-columns"] else 2
    for _ in range(r.randint(2, 6)):
        kids.append(text_line(r, 40, 160))
        kids.append(Box({"height": px(r.choice([28, 32])), **({"width": "100%"} if chance(r, 0.3) else {})}))
        if cols == 3:
            kids.append(button(r))
    if chance(r, 0.5):
        kids.append(Box({"grid-column": "1 / -1", "justify-content": "flex-end", "gap": px(8)},
                        [button(r), button(r)]))
    return Box(s, kids)


def layout_grid(r):
    s = {"display": "grid", "grid-template-columns": pick(r, f"{px(200)} 1fr", f"{px(240)} 1fr {px(200)}",
                                                          "auto 1fr", f"minmax({px(150)}, 20%) 1fr"),
         "grid-template-rows": pick(r, "auto 1fr auto", f"{px(56)} 1fr", "auto 1fr"),
         **pick(r, {"height": "100%", "width": "100%"}, {"flex": "1"}, {"flex": "1", "min-height": "0"})}
    ncols = len(re.findall(r"(?:minmax\([^)]*\)|\S+)", s["grid-template-columns"]))
    kids = [Box({"grid-column": "1 / -1", "align-items": "center", "padding": f"0 {px(16)}"},
                [icon(r), text_line(r)]),
            Box({"flex-direction": "column", "gap": px(4)}, [nav_item(r) for _ in range(r.randint(2, 5))]),
            Box({"flex-direction": "column", "min-width": "0"}, [form(r) if chance(r, 0.5) else list_view(r)])]
    if ncols == 3:
        kids.append(Box({"flex-direction": "column"}, [text_line(r) for _ in range(3)]))
    if "auto 1fr auto" == s["grid-template-rows"]:
        kids.append(Box({"grid-column": "1 / -1", "height": px(24)}))
    return Box(s, kids)


def random_grid(r):
    cols = r.randint(1, 5)
    rows = r.randint(0, 3)
    s = {"display": "grid"}
    if chance(r, 0.9):
        s["grid-template-columns"] = track_list(r, cols)
    if rows:
        s["grid-template-rows"] = track_list(r, rows)
    if chance(r, 0.25):
        s["grid-auto-rows"] = track(r)
    if chance(r, 0.15):
        s["grid-auto-columns"] = track(r)
    if chance(r, 0.25):
        s["grid-auto-flow"] = pick(r, "column", "row dense", "column dense", "dense")
        if s["grid-auto-flow"] == "dense":
            s["grid-auto-flow"] = "row dense"
    grid_container_extras(r, s)
    if chance(r, 0.4):
        s.update(pick(r, {"width": px(r.choice([300, 400, 600]))}, {"height": px(r.choice([200, 400]))},
                      {"width": "100%"}, {"width": px(500), "height": px(300)}, {"flex": "1"}))
    kids = [grid_item(r, cols, rows) for _ in range(r.randint(1, 8))]
    return Box(s, kids)


def grid(r):
    kind = pick(r, "cards", "gallery", "filmstrip", "form", "layout", "random", weights=[2, 1, 1, 1, 1, 4])
    root = {"cards": card_grid, "gallery": gallery, "filmstrip": filmstrip, "form": grid_form,
            "layout": layout_grid, "random": random_grid}[kind](r)
    if kind in ("cards", "gallery", "filmstrip") and chance(r, 0.4):
        # in a scrolling page column
        root = Box({"flex-direction": "column", "flex": "1", "padding": px(16), "gap": px(16)},
                   [Box({"height": px(40), "flex-shrink": "0"}), root])
    return host_style(r, aligned=0.35, column=0.2), root


# ---------------------------------------------------------------------------------------------
# Absolute positioning and aspect-ratio boxes.

ALIGN = ["flex-start", "center", "flex-end", "stretch", "baseline", "start", "end"]
JUSTIFY = ["flex-start", "center", "flex-end", "space-between", "space-around", "space-evenly",
           "start", "end"]


def absolute_child(r):
    s = {"position": "absolute"}
    insets = pick(r, "none", "corner", "stretch", "center", "one", "all", "popup", "badge",
                  weights=[3, 3, 2, 1, 2, 1, 2, 1])
    if insets == "corner":
        s[pick(r, "top", "bottom")] = pick(r, "0", px(r.choice([4, 8, 16])), pct(r.choice([10, 50])))
        s[pick(r, "left", "right")] = pick(r, "0", px(r.choice([4, 8, 16])), pct(r.choice([10, 50])))
    elif insets == "stretch":
        s[pick(r, "left", "top")] = px(r.choice([0, 8, 16]))
        s[pick(r, "right", "bottom")] = px(r.choice([0, 8, 16]))
        if chance(r, 0.5):
            s["left"], s["right"] = px(r.choice([0, 10])), px(r.choice([0, 10]))
    elif insets == "center":
        s["inset"] = "0"
        s["margin"] = "auto"
    elif insets == "one":
        s[pick(r, "top", "bottom", "left", "right")] = pick(r, "0", px(r.choice([-8, 10, 20])),
                                                           pct(r.choice([50, 100])))
    elif insets == "all":
        s["inset"] = pick(r, "0", px(r.choice([8, 16])), f"{px(10)} {px(20)}", pct(10))
    elif insets == "popup":
        s["top"] = "100%"
        s[pick(r, "left", "right")] = "0"
        if chance(r, 0.4):
            s["margin-top"] = px(4)
    elif insets == "badge":
        s["top"] = px(r.choice([-4, -8]))
        s["right"] = px(r.choice([-4, -8]))
    sizing = pick(r, "fixed", "width", "height", "content", "percent", "ratio", "limits",
                  weights=[3, 2, 1, 2, 1, 2, 1])
    kids = []
    if sizing == "fixed":
        s["width"] = px(r.choice([10, 20, 40, 80, 160, 300]))
        s["height"] = px(r.choice([10, 20, 40, 80, 200]))
    elif sizing == "width":
        s["width"] = px(r.choice([20, 60, 120, 400]))
    elif sizing == "height":
        s["height"] = px(r.choice([20, 60, 120]))
    elif sizing == "percent":
        s["width"] = pct(r.choice([50, 100, 120]))
        s["height"] = pick(r, pct(r.choice([50, 100])), px(40), "auto")
    elif sizing == "ratio":
        s["aspect-ratio"] = pick(r, "1", "16 / 9", "2", "3 / 4")
        if chance(r, 0.6):
            s[pick(r, "width", "height")] = pick(r, px(r.choice([40, 100, 160])), "50%")
    elif sizing == "limits":
        s[pick(r, "min-width", "max-width")] = px(r.choice([50, 100, 200]))
        s[pick(r, "min-height", "max-height")] = px(r.choice([30, 60, 120]))
        if chance(r, 0.5):
            s["width"] = px(r.choice([80, 150]))
    if sizing in ("content", "limits", "width", "height", "ratio") and chance(r, 0.7):
        kids = [leaf(r, r.choice([20, 60, 120, 200]), r.choice([16, 24, 40])) for _ in range(r.randint(1, 3))]
        if chance(r, 0.5):
            s["flex-direction"] = "column"
        if chance(r, 0.3):
            s["flex-wrap"] = "wrap"
        if chance(r, 0.4):
            s["padding"] = px(r.choice([4, 8]))
        if chance(r, 0.3):
            s["gap"] = px(4)
    if chance(r, 0.25):
        s["align-self"] = pick(r, *ALIGN)
    if chance(r, 0.1) and insets not in ("center",):
        s["margin"] = pick(r, px(r.choice([4, 10])), "auto", f"0 auto", f"{px(-5)} 0")
    return Box(s, kids)


def ratio_item(r, column):
    s = {"aspect-ratio": pick(r, "1", "16 / 9", "4 / 3", "2", "1 / 2", "3 / 2")}
    main, cross = ("height", "width") if column else ("width", "height")
    roll = r.random()
    if roll < 0.2:
        s[main] = px(r.choice([40, 80, 100, 160]))
    elif roll < 0.4:
        s[cross] = pick(r, px(r.choice([40, 80, 100, 160])), "100%", "50%")
    elif roll < 0.5:
        s[main] = pct(r.choice([25, 50, 100]))
    if chance(r, 0.3):
        s["flex-grow"] = pick(r, "1", "2")
    if chance(r, 0.2):
        s["flex-shrink"] = pick(r, "0", "1", "3")
    if chance(r, 0.15):
        s["flex-basis"] = pick(r, "0px", px(r.choice([50, 120])), "auto", "50%")
    if chance(r, 0.3):
        s[pick(r, "min-width", "max-width", "min-height", "max-height")] = \
            pick(r, px(r.choice([30, 60, 100, 200])), "100%", "0")
    if chance(r, 0.15):
        s["align-self"] = pick(r, "flex-start", "center", "stretch", "flex-end")
    if chance(r, 0.1):
        s["padding"] = px(r.choice([4, 10]))
    kids = []
    if chance(r, 0.25):
        kids = [leaf(r, r.choice([20, 50, 150]), r.choice([10, 30, 120]))]
    return Box(s, kids)


def abspos_container(r, depth):
    s = {}
    column = chance(r, 0.4)
    if column:
        s["flex-direction"] = "column"
    if chance(r, 0.75):
        s["justify-content"] = pick(r, *JUSTIFY)
    if chance(r, 0.75):
        s["align-items"] = pick(r, *ALIGN)
    if chance(r, 0.2):
        s["flex-wrap"] = "wrap"
        if chance(r, 0.5):
            s["align-content"] = pick(r, "flex-start", "center", "flex-end", "space-between",
                                      "space-around", "space-evenly", "stretch")
    if chance(r, 0.5):
        s["padding"] = pick(r, px(r.choice([4, 8, 16])), f"{px(4)} {px(12)}")
    if chance(r, 0.15):
        s["border"] = f"{px(r.choice([1, 3]))} solid"
    if chance(r, 0.3):
        s["gap"] = px(r.choice([4, 8]))
    size = pick(r, "both", "width", "height", "none", "small")
    if size == "both":
        s["width"], s["height"] = px(r.choice([100, 200, 300, 400])), px(r.choice([60, 100, 200, 300]))
    elif size == "width":
        s["width"] = pick(r, px(r.choice([100, 200, 300])), "100%", "50%")
    elif size == "height":
        s["height"] = pick(r, px(r.choice([80, 150])), "100%")
    elif size == "small":
        s["width"], s["height"] = px(r.choice([10, 20, 30])), px(r.choice([10, 20, 30]))
    kids = []
    for _ in range(r.randint(1, 5)):
        roll = r.random()
        if roll < 0.45:
            kids.append(absolute_child(r))
        elif roll < 0.7:
            kids.append(ratio_item(r, column))
        elif roll < 0.85 and depth < 2:
            kids.append(abspos_container(r, depth + 1))
        else:
            kids.append(leaf(r, r.choice([20, 40, 80]), r.choice([20, 40])))
    return Box(s, kids)


def overlay_case(r):
    anchor = button(r)
    popup = Box({"position": "absolute", "top": "100%", "flex-direction": "column",
                 **pick(r, {"left": "0"}, {"right": "0"}, {"left": "0", "right": "0"}),
                 **({"min-width": "100%"} if chance(r, 0.4) else {}),
                 **({"max-height": px(200)} if chance(r, 0.3) else {}),
                 "padding": px(4)},
                [nav_item(r) for _ in range(r.randint(1, 5))])
    wrap = Box({**({"align-self": "flex-start"} if chance(r, 0.5) else {})}, [anchor, popup])
    badge_host = Box({"width": px(32), "height": px(32)},
                     [Box({"position": "absolute", "top": px(-4), "right": px(-4),
                           "padding": f"0 {px(4)}", "min-width": px(16), "height": px(16)},
                          [leaf(r, r.choice([6, 12, 20]), 12)])])
    tooltip = Box({"position": "absolute", "bottom": "100%", "left": "50%", "margin-bottom": px(6),
                   "padding": f"{px(4)} {px(8)}"}, [text_line(r, 40, 200)])
    kids = [wrap, maybe(r, 0.6, badge_host), maybe(r, 0.4, Box({}, [icon(r), tooltip]))]
    root = Box({"gap": px(16), "padding": px(24), "align-items": pick(r, "flex-start", "center"),
                **({"flex-direction": "column"} if chance(r, 0.4) else {})}, kids)
    if chance(r, 0.3):
        root.children.append(dialog_overlay(r))
    return root


def ratio_row(r):
    column = chance(r, 0.4)
    s = {"gap": px(r.choice([0, 8]))}
    if column:
        s["flex-direction"] = "column"
    if chance(r, 0.4):
        s["align-items"] = pick(r, "flex-start", "center", "stretch", "flex-end")
    if chance(r, 0.2):
        s["flex-wrap"] = "wrap"
    s.update(pick(r, {"width": px(r.choice([200, 300, 500]))}, {"height": px(r.choice([100, 200, 300]))},
                  {"width": px(400), "height": px(200)}, {}, {"width": "100%"}))
    kids = [ratio_item(r, column) for _ in range(r.randint(1, 4))]
    if chance(r, 0.4):
        kids.append(leaf(r, r.choice([40, 100]), r.choice([20, 60])))
    return Box(s, kids)


def abspos_grid(r):
    """Absolutely positioned children of a grid: in named areas, against the padding box, and at
    static positions under the grid's item alignment."""
    cols = r.randint(1, 4)
    s = {"display": "grid", "grid-template-columns": track_list(r, cols),
         "padding": px(r.choice([0, 8, 16])), "gap": px(r.choice([0, 8]))}
    if chance(r, 0.5):
        s["grid-template-rows"] = track_list(r, r.randint(1, 3))
    s.update(pick(r, {"width": px(r.choice([300, 400]))}, {"width": px(400), "height": px(300)}, {}))
    for key in ("justify-items", "align-items"):
        if chance(r, 0.3):
            s[key] = pick(r, "start", "center", "end", "stretch")
    kids = [grid_item(r, cols, 2) for _ in range(r.randint(1, 5))]
    for _ in range(r.randint(1, 3)):
        a = absolute_child(r)
        if chance(r, 0.6):
            a.style["grid-column"] = pick(r, "1 / -1", f"{r.randint(1, cols)}", f"span {r.randint(1, 2)}",
                                          f"1 / {r.randint(2, cols + 1)}")
        if chance(r, 0.4):
            a.style["grid-row"] = pick(r, "1", "2", "1 / 3", "auto / 2")
        if chance(r, 0.3):
            a.style["justify-self"] = pick(r, "start", "center", "end", "stretch")
        kids.insert(r.randint(0, len(kids)), a)
    return Box(s, kids)


def app_overlays(r):
    """A page with the overlays apps lay over it: a drawer, a toast, a sticky bar, a modal with a
    backdrop, a floating action button, a video with a ratio."""
    page = Box({"flex-direction": "column", "padding": px(16), "gap": px(12), "flex": "1"},
               [text_line(r, 100, 300), maybe(r, 0.6, Box({"aspect-ratio": "16 / 9", "width": "100%",
                                                          **({"max-width": px(480)} if chance(r, 0.5) else {})})),
                card(r), maybe(r, 0.5, form(r))])
    overlays = []
    if chance(r, 0.4):
        overlays.append(Box({"position": "absolute", "top": "0", "bottom": "0", pick(r, "left", "right"): "0",
                             "width": pick(r, px(280), "80%", px(320)), "max-width": pick(r, "100%", px(360)),
                             "flex-direction": "column", "padding": px(12), "gap": px(4)},
                            [nav_item(r) for _ in range(r.randint(2, 6))]))
    if chance(r, 0.4):
        overlays.append(Box({"position": "absolute", "bottom": px(16), pick(r, "right", "left"): px(16),
                             "align-items": "center", "gap": px(8), "padding": f"{px(8)} {px(12)}",
                             **({"max-width": pick(r, "50%", px(320))} if chance(r, 0.5) else {})},
                            [icon(r), text_line(r, 80, 400), maybe(r, 0.5, button(r))]))
    if chance(r, 0.3):
        overlays.append(Box({"position": "absolute", "top": "0", "left": "0", "right": "0",
                             "height": px(r.choice([48, 56])), "align-items": "center", "padding": f"0 {px(16)}"},
                            [icon(r), text_line(r), spacer(), button(r)]))
    if chance(r, 0.3):
        overlays.append(Box({"position": "absolute", "right": px(24), "bottom": px(24), "width": px(56),
                             "height": px(56), "align-items": "center", "justify-content": "center"}, [icon(r)]))
    if chance(r, 0.35):
        backdrop = Box({"position": "absolute", "inset": "0"})
        overlays.append(backdrop)
        overlays.append(dialog_overlay(r))
    return Box({"flex": "1", **({"flex-direction": "column"} if chance(r, 0.5) else {}),
                **pick(r, {}, {"height": "100%"}, {"min-height": "100%"})}, [page, *overlays])


def reversed_static(r):
    """Static positions in reversed and wrap-reversed containers."""
    c = abspos_container(r, 1)
    c.style["flex-direction"] = pick(r, "row-reverse", "column-reverse", "row", "column")
    if chance(r, 0.4):
        c.style["flex-wrap"] = "wrap-reverse"
    return c


def abspos(r):
    kind = pick(r, "static", "overlay", "ratio", "grid", "app", "reversed", weights=[5, 2, 3, 2, 2, 1])
    root = {"static": lambda r: abspos_container(r, 0), "overlay": overlay_case, "ratio": ratio_row,
            "grid": abspos_grid, "app": app_overlays, "reversed": reversed_static}[kind](r)
    return host_style(r, aligned=0.35, column=0.2), root


CLASSES = {"shell": shell, "flex": nested_flex, "intrinsic": intrinsic, "grid": grid, "abspos": abspos}


# ---------------------------------------------------------------------------------------------
# The apps style (--style apps): a second generator, written apart from the first, that builds
# each class from the components application stylesheets are made of (buttons, fields, media
# objects, cards, tables, menus, dialogs) on a spacing scale, with text as wrapping runs of words
# and the habits of app styles: `height:100%` chains, `min-width:0` on flexible children,
# `flex: 1 1 0` scroll areas, overlays anchored by insets. Its tree shapes and value tables are
# its own, so the two styles find different faults.

SPACE = [4, 8, 12, 16, 20, 24, 32]
LINE = [13, 15, 17, 20, 22]
VIEWPORTS = [(1440, 900), (1366, 768), (390, 844), (768, 1024), (1024, 640), (320, 568),
             (900, 700), (1200, 720)]
RATIOS = ["1", "16 / 9", "4 / 3", "3 / 2", "2 / 3", "21 / 9"]


class Kit:
    """The components of an app page, drawn from one random source."""

    def __init__(self, r):
        self.r = r

    def p(self, probability):
        return self.r.random() < probability

    def one(self, *options, weights=None):
        return self.r.choices(options, weights=weights)[0]

    def sp(self, *pool):
        return px(self.r.choice(pool or SPACE))

    # -- content stand-ins ---------------------------------------------------------------------

    def label(self, lo=32, hi=160, line=None, ellipsis=0.15):
        """One line of text that does not wrap; `min-width:0` where it would be cut with an
        ellipsis."""
        s = {"width": px(self.r.randrange(lo, hi)), "height": px(line or self.r.choice(LINE))}
        if self.p(ellipsis):
            s["min-width"] = "0"
        return Box(s)

    def text(self, lo=2, hi=14, line=None):
        """A paragraph: words that wrap at the width it is given."""
        line = line or self.r.choice(LINE)
        words = [Box({"width": px(self.r.randrange(14, 86, 2)), "height": px(line)})
                 for _ in range(self.r.randint(lo, hi))]
        return Box({"flex-wrap": "wrap", "column-gap": px(4),
                    **({"min-width": "0"} if self.p(0.3) else {})}, words)

    def icon(self, size=None):
        s = size or self.r.choice([14, 16, 18, 20, 24])
        return Box({"width": px(s), "height": px(s), **({"flex-shrink": "0"} if self.p(0.6) else {})})

    def avatar(self):
        s = self.r.choice([24, 32, 36, 40, 48])
        return Box(self.one({"width": px(s), "height": px(s), "flex-shrink": "0"},
                            {"width": px(s), "aspect-ratio": "1", "flex-shrink": "0"},
                            {"flex": f"0 0 {px(s)}", "height": px(s)},
                            weights=[3, 2, 1]))

    def spacer(self):
        return Box(self.one({"flex": "1"}, {"flex-grow": "1"}, {"flex": "1 1 auto"}))

    # -- controls ------------------------------------------------------------------------------

    def button(self, kind=None):
        kind = kind or self.one("text", "icon", "icon_text", weights=[4, 2, 2])
        h = self.r.choice([28, 32, 36, 40])
        if kind == "icon":
            return Box({"width": px(h), "height": px(h), "align-items": "center",
                        "justify-content": "center", "flex-shrink": "0"}, [self.icon()])
        s = {"height": px(h), "padding": f"0 {self.sp(8, 12, 16)}", "align-items": "center",
             "justify-content": "center", "gap": px(6)}
        if self.p(0.3):
            s["border"] = "1px solid"
        if self.p(0.3):
            s["flex-shrink"] = "0"
        kids = [self.icon() if kind == "icon_text" else None, self.label(28, 90, ellipsis=0)]
        return Box(s, kids)

    def badge(self):
        return Box({"height": px(18), "min-width": px(18), "padding": f"0 {px(6)}",
                    "align-items": "center", "justify-content": "center", "flex-shrink": "0"},
                   [self.label(6, 30, line=12, ellipsis=0)])

    def chip(self):
        return Box({"align-items": "center", "gap": px(4), "height": px(24),
                    "padding": f"0 {px(8)}", "border": "1px solid"},
                   [self.icon(12) if self.p(0.3) else None, self.label(20, 80, line=14, ellipsis=0)])

    def field(self, width=None):
        s = {"height": px(self.r.choice([32, 36, 40])), "padding": f"0 {self.sp(8, 10, 12)}",
             "border": "1px solid", "align-items": "center", "gap": px(8)}
        s.update(width if width is not None else self.one(
            {"flex": "1", "min-width": "0"}, {"width": "100%"}, {}, {"width": px(240)},
            {"flex": "1 1 0", "min-width": "0"}, weights=[3, 2, 3, 1, 1]))
        kids = [self.icon(16) if self.p(0.3) else None,
                Box({"flex": "1", "min-width": "0", "height": px(17)}) if self.p(0.5) else
                self.label(40, 140, line=17, ellipsis=0.6),
                Box({"margin-left": "auto", "width": px(12), "height": px(12),
                     "flex-shrink": "0"}) if self.p(0.25) else None]
        return Box(s, kids)

    def checkbox(self):
        return Box({"align-items": "center", "gap": px(8)},
                   [Box({"width": px(16), "height": px(16), "border": "1px solid",
                         "flex-shrink": "0"}), self.label(40, 200)])

    def labelled(self, label_width=None):
        """A form field with its label above or beside it."""
        if label_width is None and self.p(0.55):
            return Box({"flex-direction": "column", "gap": px(6)},
                       [self.label(40, 140, line=15), self.field({} if self.p(0.6) else None),
                        self.label(60, 260, line=13) if self.p(0.2) else None])
        lw = label_width or self.one({"width": px(120), "flex-shrink": "0"},
                                     {"flex": "0 0 30%"}, {"flex": f"0 0 {px(160)}"},
                                     {"width": "25%", "min-width": px(100)})
        return Box({"align-items": self.one("center", "flex-start", "baseline", weights=[4, 1, 1]),
                    "gap": self.sp(8, 12, 16)},
                   [Box({**lw, "height": px(17)}), self.field({"flex": "1", "min-width": "0"}),
                    self.button("icon") if self.p(0.15) else None])

    def actions(self):
        return Box({"justify-content": self.one("flex-end", "space-between", "flex-start"),
                    "gap": px(8), "align-items": "center",
                    **({"margin-top": self.sp(8, 16)} if self.p(0.5) else {}),
                    **({"flex-wrap": "wrap"} if self.p(0.2) else {})},
                   [self.checkbox() if self.p(0.2) else None] +
                   [self.button("text") for _ in range(self.r.randint(1, 3))])

    def grid_form(self):
        cols = self.one("max-content 1fr", f"fit-content({px(200)}) minmax(0, 1fr)",
                        f"{px(140)} 1fr", "auto minmax(0, 1fr)", "repeat(2, minmax(0, 1fr))",
                        "max-content minmax(0, 1fr) auto")
        kids = []
        for _ in range(self.r.randint(2, 5)):
            if cols.startswith("repeat"):
                kids.append(self.labelled())
            else:
                kids += [self.label(40, 180, line=15), self.field({} if self.p(0.7) else None)]
                if cols.endswith("auto"):
                    kids.append(self.button() if self.p(0.6) else Box({}))
        if self.p(0.6):
            a = self.actions()
            a.style["grid-column"] = "1 / -1"
            kids.append(a)
        return Box({"display": "grid", "grid-template-columns": cols,
                    "gap": f"{self.sp(8, 12, 16)} {self.sp(12, 16, 24)}",
                    **({"align-items": self.one("center", "start", "baseline")} if self.p(0.7) else {})},
                   kids)

    def form(self):
        if self.p(0.3):
            return self.grid_form()
        lw = None
        if self.p(0.3):
            lw = {"width": px(self.r.choice([100, 120, 160])), "flex-shrink": "0"}
        kids = []
        for _ in range(self.r.randint(2, 6)):
            if self.p(0.2):
                kids.append(Box({"gap": self.sp(12, 16)},
                                [Box({"flex": "1 1 0", "min-width": "0", "flex-direction": "column"},
                                     [self.labelled()]) for _ in range(2)]))
            else:
                kids.append(self.labelled(lw))
        kids.append(self.actions())
        s = {"flex-direction": "column", "gap": self.sp(12, 16, 20)}
        s.update(self.one({}, {"max-width": px(self.r.choice([480, 560, 640]))},
                          {"width": "100%", "max-width": px(600)}, {"padding": self.sp(16, 24)},
                          weights=[3, 2, 1, 2]))
        return Box(s, kids)

    # -- composites ----------------------------------------------------------------------------

    def media(self):
        """An avatar beside a title line and a paragraph: comments, messages, notifications."""
        time = self.label(24, 60, line=13, ellipsis=0) if self.p(0.6) else None
        if time and self.p(0.4):
            time.style["margin-left"] = "auto"
        title = Box({"gap": px(8), "align-items": self.one("center", "baseline")},
                    [self.label(40, 140, ellipsis=0.4), time])
        body = Box({"flex-direction": "column", "gap": px(4),
                    **self.one({"flex": "1", "min-width": "0"}, {"flex": "1 1 0", "min-width": "0"},
                               {"flex": "1"}, {"flex-grow": "1"}, weights=[4, 2, 1, 1])},
                   [title, self.text(3, 24) if self.p(0.7) else self.label(60, 300)])
        return Box({"gap": self.sp(8, 12, 16), "align-items": self.one("flex-start", "center", "stretch"),
                    **({"padding": f"{self.sp(8, 12)} {self.sp(12, 16)}"} if self.p(0.6) else {})},
                   [self.avatar(), body, self.button("icon") if self.p(0.2) else None])

    def row_item(self):
        """A list or menu row: icon, label, trailing badge or chevron."""
        return Box({"align-items": "center", "gap": self.sp(8, 12),
                    **self.one({"height": px(self.r.choice([32, 36, 40, 48]))},
                               {"padding": f"{self.sp(4, 8)} {self.sp(8, 12, 16)}"},
                               {"min-height": px(40), "padding": f"0 {px(12)}"}),
                    **({"flex-shrink": "0"} if self.p(0.4) else {})},
                   [self.icon() if self.p(0.7) else None,
                    Box({"flex": "1", "min-width": "0", "height": px(17)}) if self.p(0.3)
                    else self.label(40, 180, ellipsis=0.5),
                    self.badge() if self.p(0.25) else None,
                    self.icon(12) if self.p(0.2) else None])

    def list_(self, n=None, scroll=True):
        rows = [self.media() if self.p(0.3) else self.row_item()
                for _ in range(n or self.r.randint(3, 9))]
        s = {"flex-direction": "column"}
        if scroll:
            s.update(self.one({"flex": "1 1 0", "min-height": "0"}, {"flex": "1", "min-height": "0"},
                              {"flex": "1"}, {"height": "100%"}, {}, weights=[3, 3, 1, 1, 2]))
        if self.p(0.4):
            s["gap"] = px(self.r.choice([1, 2, 4]))
        return Box(s, rows)

    def thumb(self, where="column"):
        """An image with a ratio, sized the ways pages size images."""
        ratio = self.one(*RATIOS, weights=[4, 4, 2, 1, 1, 1])
        if where == "column":
            size = self.one({}, {"width": "100%"}, {"max-height": px(200)},
                            {"width": px(self.r.choice([120, 200, 320]))}, weights=[4, 3, 1, 1])
        else:
            size = self.one({"width": px(self.r.choice([64, 80, 120]))},
                            {"height": px(self.r.choice([48, 64, 90]))},
                            {"flex": f"0 0 {pct(self.r.choice([25, 30, 40]))}"},
                            {"width": px(self.r.choice([64, 96])), "flex-shrink": "0"}, {"height": "100%"})
        return Box({"aspect-ratio": ratio, **size})

    def card(self, sizing=None):
        kids = []
        if self.p(0.5):
            kids.append(self.thumb("column") if self.p(0.7) else Box({"height": px(self.r.choice([120, 160, 180]))}))
        body = Box({"flex-direction": "column", "gap": self.sp(4, 8), "padding": self.sp(12, 16, 20),
                    **({"flex": "1"} if self.p(0.5) else {})},
                   [self.label(60, 200, ellipsis=0.3), self.text(3, 20) if self.p(0.6) else None,
                    Box({"flex-wrap": "wrap", "gap": px(6)}, [self.chip() for _ in range(self.r.randint(1, 4))])
                    if self.p(0.25) else None])
        kids.append(body)
        if self.p(0.45):
            kids.append(Box({"margin-top": "auto", "padding": f"{px(12)} {px(16)}", "gap": px(8),
                             "align-items": "center",
                             "justify-content": self.one("space-between", "flex-end")},
                            [self.label(30, 90, line=13) if self.p(0.5) else None,
                             self.button(), self.button() if self.p(0.3) else None]))
        s = {"flex-direction": "column", "border": "1px solid"}
        if sizing is not None:
            s.update(sizing)
        return Box(s, kids)

    def stat(self):
        return Box({"flex-direction": "column", "gap": px(4), "padding": self.sp(12, 16, 20),
                    "border": "1px solid", **({"min-width": "0"} if self.p(0.5) else {})},
                   [Box({"align-items": "center", "justify-content": "space-between"},
                        [self.label(40, 120, line=13), self.icon()]),
                    self.label(40, 100, line=28, ellipsis=0), self.label(40, 160, line=13)])

    def toolbar(self):
        kids = [self.button() for _ in range(self.r.randint(1, 3))]
        if self.p(0.5):
            kids.append(Box({"flex": f"0 1 {px(self.r.choice([240, 320, 400]))}", "min-width": px(120),
                             **({"margin-left": "auto"} if self.p(0.5) else {})}, [self.field({"flex": "1"})]))
        else:
            kids.append(self.spacer())
        kids += [self.button(self.one("icon", "text")) for _ in range(self.r.randint(0, 2))]
        return Box({"align-items": "center", "gap": self.sp(4, 8), "padding": f"{self.sp(8)} {self.sp(12, 16)}",
                    "flex-shrink": "0", "border-width": "0 0 1px", "border-style": "solid",
                    **({"flex-wrap": "wrap"} if self.p(0.1) else {}),
                    **({"min-height": px(48)} if self.p(0.3) else {})}, kids)

    def tabs(self):
        tabs = [Box({"padding": f"0 {self.sp(12, 16)}", "height": px(40), "align-items": "center",
                     "gap": px(6), "flex-shrink": self.one("0", "1")},
                    [self.label(30, 100, ellipsis=0.3), self.badge() if self.p(0.15) else None])
                for _ in range(self.r.randint(2, 6))]
        return Box({"gap": px(4), "border-width": "0 0 1px", "border-style": "solid", "flex-shrink": "0",
                    **({"min-width": "0"} if self.p(0.4) else {})}, tabs)

    def table(self):
        """Rows of cells on shared columns: a grid."""
        n = self.r.randint(3, 6)
        cols = [self.one(px(40), "minmax(0, 2fr)", "1fr", "auto", px(120), "minmax(0, 1fr)",
                         "max-content", f"minmax({px(80)}, 1fr)", weights=[1, 2, 3, 2, 1, 2, 1, 1])
                for _ in range(n)]
        cells = []
        for row in range(self.r.randint(2, 7)):
            for c in range(n):
                cell = Box({"align-items": "center", "padding": f"{px(8)} {px(12)}", "min-width": "0",
                            **({"border-width": "0 0 1px", "border-style": "solid"} if row == 0 else {})},
                           [self.label(24, 140, line=15, ellipsis=0.4) if self.p(0.85) else self.badge()])
                cells.append(cell)
        return Box({"display": "grid", "grid-template-columns": " ".join(cols),
                    **({"grid-auto-rows": px(self.r.choice([40, 48]))} if self.p(0.3) else {}),
                    **({"width": "100%"} if self.p(0.3) else {})}, cells)

    def page_header(self):
        return Box({"align-items": self.one("center", "flex-end"), "gap": self.sp(12, 16),
                    "flex-wrap": self.one("nowrap", "wrap"), "flex-shrink": "0"},
                   [Box({"flex-direction": "column", "gap": px(4), "flex": "1", "min-width": "0"},
                        [self.label(80, 260, line=24), self.label(80, 400, line=14) if self.p(0.5) else None]),
                    Box({"gap": px(8)}, [self.button() for _ in range(self.r.randint(1, 2))])])

    def card_grid(self):
        m = self.r.choice([160, 200, 220, 240, 280])
        cols = self.one(f"repeat(auto-fill, minmax({px(m)}, 1fr))", f"repeat(auto-fit, minmax({px(m)}, 1fr))",
                        f"repeat({self.r.randint(2, 4)}, minmax(0, 1fr))", f"repeat({self.r.randint(2, 4)}, 1fr)",
                        "repeat(3, auto)", weights=[4, 2, 3, 2, 1])
        kids = [self.card() if self.p(0.7) else self.stat() for _ in range(self.r.randint(2, 9))]
        if self.p(0.25):
            kids.insert(0, Box({"grid-column": "1 / -1", "align-items": "center", "gap": px(8)},
                               [self.label(80, 200, line=20), self.spacer(), self.button()]))
        for k in kids:
            if self.p(0.08):
                k.style["grid-column"] = "span 2"
        return Box({"display": "grid", "grid-template-columns": cols, "gap": self.sp(12, 16, 24),
                    **({"grid-auto-rows": self.one("1fr", f"minmax({px(160)}, auto)", px(220))}
                       if self.p(0.2) else {}),
                    **({"align-items": "start"} if self.p(0.2) else {})}, kids)

    # -- overlays ------------------------------------------------------------------------------

    def menu(self):
        """A popup menu: as wide as its longest row within its limits."""
        items = [self.row_item() for _ in range(self.r.randint(2, 7))]
        if self.p(0.3):
            items.insert(self.r.randint(1, len(items)), Box({"height": px(1), "margin": f"{px(4)} 0"}))
        s = {"flex-direction": "column", "padding": f"{px(4)} 0", "border": "1px solid"}
        s.update(self.one({"min-width": px(self.r.choice([160, 180, 200]))}, {"min-width": "100%"},
                          {"width": px(self.r.choice([200, 240]))},
                          {"min-width": px(160), "max-width": px(280)}, {}, weights=[3, 2, 2, 2, 1]))
        if self.p(0.2):
            s["max-height"] = px(self.r.choice([200, 300]))
        return Box(s, items)

    def anchored(self, popup=None):
        """A control with its dropdown under it (or above it)."""
        popup = popup or self.menu()
        below = self.p(0.8)
        popup.style.update({"position": "absolute", ("top" if below else "bottom"): "100%",
                            **self.one({"left": "0"}, {"right": "0"}, {"left": "0", "right": "0"},
                                       weights=[4, 2, 1]),
                            **({("margin-top" if below else "margin-bottom"): px(4)} if self.p(0.6) else {})})
        anchor = self.one(self.button, self.field, self.avatar, weights=[3, 2, 1])()
        return Box({**({"align-self": "flex-start"} if self.p(0.3) else {})}, [anchor, popup]) \
            if self.p(0.6) else Box({"flex-direction": "column", **({"align-items": "flex-start"} if self.p(0.4) else {})},
                                    [anchor, popup])

    def tooltip(self):
        tip = Box({"position": "absolute", "padding": f"{px(4)} {px(8)}",
                   **self.one({"bottom": "100%", "left": "0"}, {"top": "100%", "left": "0"},
                              {"left": "100%", "top": "0"}, {"bottom": "100%", "left": "50%", "margin-left": px(-60)}),
                   **self.one({"max-width": px(240)}, {"width": px(200)}, {}, {"min-width": px(80), "max-width": px(200)}),
                   **({"margin-bottom": px(6)} if self.p(0.4) else {})},
                  [self.text(2, 12, line=15) if self.p(0.6) else self.label(30, 200, line=15)])
        return Box({"align-self": self.one("flex-start", "center", "auto")}, [self.button("icon"), tip])

    def with_badge(self):
        return Box({"flex-shrink": "0"},
                   [self.one(self.avatar, lambda: self.button("icon"))(),
                    Box({"position": "absolute", "top": px(self.r.choice([-6, -4, 0])),
                         "right": px(self.r.choice([-6, -4, 0])), "height": px(16), "min-width": px(16),
                         "padding": f"0 {px(4)}", "justify-content": "center", "align-items": "center"},
                        [self.label(6, 20, line=12, ellipsis=0)])])

    def dialog(self):
        """A modal over the page: a backdrop and a dialog centred in one of the ways apps centre."""
        body = [Box({"align-items": "center", "gap": px(8)},
                    [self.label(80, 240, line=20), self.spacer(), self.button("icon")]),
                self.form() if self.p(0.4) else self.text(6, 40), self.actions()]
        d = {"flex-direction": "column", "gap": self.sp(12, 16), "padding": self.sp(16, 20, 24),
             "border": "1px solid"}
        way = self.one("flex", "inset", "insets_auto", "top", "negative", weights=[4, 3, 1, 2, 1])
        w = self.r.choice([320, 400, 480, 560])
        if way == "flex":
            d.update(self.one({"width": px(w)}, {"width": "100%", "max-width": px(w)},
                              {"width": "90%", "max-width": px(w)}, {"min-width": px(280), "max-width": "90%"}))
            if self.p(0.4):
                d["max-height"] = self.one("80%", "90%", px(480))
            return Box({"position": "absolute", "inset": "0", "align-items": "center",
                        "justify-content": "center", **({"padding": px(16)} if self.p(0.4) else {})},
                       [Box(d, body)])
        backdrop = Box({"position": "absolute", "inset": "0"})
        d["position"] = "absolute"
        if way == "inset":
            d.update({"inset": "0", "margin": "auto", "width": px(w),
                      **self.one({"height": px(self.r.choice([240, 320, 400]))}, {"max-height": "80%"},
                                 weights=[3, 1])})
        elif way == "insets_auto":
            d.update({"top": "0", "bottom": "0", "left": "0", "right": "0", "margin": "auto",
                      "width": self.one("50%", px(w)), "height": self.one("50%", "60%", px(300))})
        elif way == "top":
            d.update({"top": self.one("10%", px(48), "20%"), "left": "0", "right": "0", "margin": "0 auto",
                      **self.one({"width": px(w)}, {"width": "90%", "max-width": px(w)})})
        else:
            h = self.r.choice([200, 300])
            d.update({"top": "50%", "left": "50%", "width": px(w), "height": px(h),
                      "margin-top": px(-h // 2), "margin-left": px(-w // 2)})
        return Box({"position": "absolute", "inset": "0"}, [backdrop, Box(d, body)]) if self.p(0.3) \
            else Box({**({"flex-direction": "column"} if self.p(0.3) else {})}, [backdrop, Box(d, body)])

    def toasts(self):
        s = {"position": "absolute", "flex-direction": "column", "gap": px(8),
             **self.one({"bottom": px(16), "right": px(16)}, {"bottom": px(24), "left": "0", "right": "0",
                                                               "align-items": "center"},
                        {"top": px(16), "right": px(16)}, {"bottom": "0", "right": "0", "padding": px(16)}),
             **self.one({"width": px(320)}, {"max-width": px(360)}, {}, {"width": "100%", "max-width": px(400)})}
        toast = lambda: Box({"align-items": "center", "gap": px(12), "padding": f"{px(12)} {px(16)}",
                             "border": "1px solid"},
                            [self.icon(), Box({"flex": "1", "min-width": "0"}, [self.text(2, 10, line=15)])
                             if self.p(0.5) else self.label(60, 280), self.button("icon") if self.p(0.5) else None])
        return Box(s, [toast() for _ in range(self.r.randint(1, 3))])

    def drawer(self):
        side = self.one("left", "right")
        return Box({"position": "absolute", "top": "0", "bottom": "0", side: "0", "flex-direction": "column",
                    **self.one({"width": px(self.r.choice([280, 320]))}, {"width": "80%", "max-width": px(320)},
                               {"width": px(360), "max-width": "100%"}),
                    "padding": self.sp(8, 12), "gap": px(2)},
                   [self.row_item() for _ in range(self.r.randint(2, 8))])

    def fixed_bar(self, where="top"):
        return Box({"position": "absolute", where: "0", "left": "0", "right": "0",
                    "height": px(self.r.choice([48, 56, 64])), "align-items": "center",
                    "padding": f"0 {self.sp(12, 16)}", "gap": px(8)},
                   [self.button("icon"), self.label(60, 200, ellipsis=0.5), self.spacer(), self.button("icon")])

    def media_overlay(self):
        """A picture with the layers apps put on it: a scrim, a caption, a play button, a tag."""
        ratio = self.one(*RATIOS[:4])
        kids = []
        if self.p(0.4):
            kids.append(Box({"position": "absolute", "inset": "0"}))
        if self.p(0.6):
            kids.append(Box({"position": "absolute", "left": "0", "right": "0", "bottom": "0",
                             "padding": self.sp(8, 12), "flex-direction": "column", "gap": px(2)},
                            [self.label(60, 200, ellipsis=0.5), self.label(40, 120, line=13) if self.p(0.5) else None]))
        if self.p(0.4):
            s = self.r.choice([40, 48, 56])
            kids.append(Box({"position": "absolute", "top": "50%", "left": "50%", "width": px(s), "height": px(s),
                             "margin": f"{px(-s // 2)} 0 0 {px(-s // 2)}"}))
        if self.p(0.4):
            kids.append(Box({"position": "absolute", "top": px(8), self.one("left", "right"): px(8),
                             "padding": f"{px(2)} {px(6)}"}, [self.label(20, 60, line=12, ellipsis=0)]))
        if self.p(0.2):
            kids.append(Box({"position": "absolute", "right": px(8), "bottom": px(8),
                             "width": self.one("25%", "30%", px(120)), "aspect-ratio": "16 / 9"}))
        size = self.one({"width": "100%"}, {}, {"width": px(self.r.choice([240, 320, 480]))},
                        {"height": px(self.r.choice([120, 180]))}, {"max-width": px(640), "width": "100%"})
        return Box({"aspect-ratio": ratio, **size}, kids)


def host_box(r, column=0.2, align=0.0, center=0.0):
    w, h = r.choice(VIEWPORTS)
    s = {"width": px(w), "height": px(h)}
    if r.random() < column:
        s["flex-direction"] = "column"
    if r.random() < align:
        s["align-items"] = r.choice(["flex-start", "center", "flex-start", "flex-end"])
    if r.random() < center:
        s["align-items"] = "center"
        s["justify-content"] = "center"
    return s


def fill(k, weights=(4, 3, 2, 1, 1)):
    """How an app's root fills its window."""
    return k.one({"width": "100%", "height": "100%"}, {"flex": "1"}, {"flex": "1", "height": "100%"},
                 {"min-height": "100%", "width": "100%"}, {"flex-grow": "1", "min-width": "0"},
                 weights=list(weights))


# -- app shells --------------------------------------------------------------------------------


def topbar(k):
    kids = [k.button("icon") if k.p(0.6) else None, k.label(60, 140, line=20, ellipsis=0)]
    if k.p(0.4):
        kids.append(Box({"gap": px(4), "margin-left": k.sp(8, 16, 24)},
                        [k.button("text") for _ in range(k.r.randint(2, 4))]))
    kids.append(k.spacer())
    if k.p(0.6):
        kids.append(k.field(k.one({"flex": f"0 1 {px(k.r.choice([280, 360, 480]))}", "min-width": "0"},
                                  {"width": px(240)}, {"flex": "0 1 40%", "min-width": px(120)})))
    kids += [k.button("icon") for _ in range(k.r.randint(0, 2))]
    kids.append(k.with_badge() if k.p(0.4) else k.avatar())
    return Box({"height": px(k.r.choice([48, 56, 64])), "align-items": "center", "gap": k.sp(8, 12, 16),
                "padding": f"0 {k.sp(12, 16, 24)}", "flex-shrink": "0", "border-width": "0 0 1px",
                "border-style": "solid"}, kids)


def nav(k, rail=False):
    if rail:
        return Box({"flex-direction": "column", "align-items": "center", "gap": px(4), "padding": f"{px(8)} 0",
                    "width": px(k.r.choice([48, 56, 64])), "flex-shrink": "0"},
                   [k.button("icon") for _ in range(k.r.randint(3, 7))] +
                   ([Box({"margin-top": "auto"}, [k.avatar()])] if k.p(0.5) else []))
    kids = []
    for _ in range(k.r.randint(1, 3)):
        if k.p(0.6):
            kids.append(Box({"padding": f"{px(12)} {px(12)} {px(4)}"}, [k.label(40, 100, line=12, ellipsis=0)]))
        kids += [k.row_item() for _ in range(k.r.randint(2, 5))]
    if k.p(0.4):
        kids.append(Box({"margin-top": "auto", "padding-top": px(8)}, [k.media()]))
    s = {"flex-direction": "column", "padding": k.sp(8, 12), "gap": px(2)}
    s.update(k.one({"width": px(k.r.choice([220, 240, 256, 280])), "flex-shrink": "0"},
                   {"flex": f"0 0 {px(k.r.choice([200, 240, 260]))}"},
                   {"width": pct(k.r.choice([20, 22, 25])), "min-width": px(180)},
                   {"width": px(240), "min-width": px(240)}, {}, weights=[4, 3, 1, 1, 1]))
    return Box(s, kids)


def main_content(k):
    kind = k.one("cards", "form", "table", "list", "stats", "detail", weights=[3, 2, 2, 2, 2, 1])
    if kind == "cards":
        body = k.card_grid() if k.p(0.6) else Box(
            {"flex-wrap": "wrap", "gap": k.sp(12, 16, 24)},
            [k.card(k.one({"flex": f"1 1 {px(k.r.choice([220, 260, 300]))}"}, {"width": px(280)},
                          {"flex": "1 1 0", "min-width": px(200)})) for _ in range(k.r.randint(2, 7))])
    elif kind == "form":
        body = k.form()
    elif kind == "table":
        body = k.table()
    elif kind == "list":
        body = k.list_(scroll=False)
    elif kind == "stats":
        body = Box({"flex-direction": "column", "gap": k.sp(16, 24)},
                   [Box({"gap": px(16), **({"flex-wrap": "wrap"} if k.p(0.4) else {})},
                        [Box({**k.stat().style, "flex": k.one("1 1 0", "1", f"1 1 {px(180)}")}, k.stat().children)
                         for _ in range(k.r.randint(2, 4))]),
                    Box({"gap": px(16), **({"flex-wrap": "wrap"} if k.p(0.3) else {})},
                        [k.card({"flex": "2", "min-width": "0"}), k.card({"flex": "1", "min-width": "0"})])])
    else:
        body = Box({"gap": k.sp(16, 24), "align-items": "flex-start"},
                   [Box({"flex-direction": "column", "gap": px(12), "flex": "1", "min-width": "0"},
                        [k.thumb("column"), k.text(10, 60)]),
                    k.card({"width": px(300), "flex-shrink": "0"})])
    scroll = Box({"flex-direction": "column", "gap": k.sp(16, 24), "padding": k.sp(16, 24, 32),
                  **k.one({"flex": "1 1 0", "min-height": "0"}, {"flex": "1", "min-height": "0"}, {"flex": "1"},
                          {"height": "100%"}, weights=[3, 3, 2, 1])},
                 [k.page_header() if k.p(0.6) else None, body])
    return Box({"flex-direction": "column", **k.one({"flex": "1", "min-width": "0"}, {"flex": "1 1 0", "min-width": "0"},
                                                  {"flex": "1"}, {"flex-grow": "1", "min-width": "0"},
                                                  weights=[4, 2, 1, 1]),
                **({"min-height": "0"} if k.p(0.5) else {})},
               [k.tabs() if k.p(0.2) else None, k.toolbar() if k.p(0.3) else None, scroll])


def flex_app(k):
    body = Box({"flex": "1", "min-height": "0", **({"height": "100%"} if k.p(0.2) else {})},
               [nav(k, rail=k.p(0.15)) if k.p(0.85) else None, main_content(k),
                Box({"flex-direction": "column", "width": px(300), "flex-shrink": "0", "padding": px(16),
                     "gap": px(12)}, [k.media() for _ in range(k.r.randint(1, 3))]) if k.p(0.2) else None])
    footer = Box({"height": px(k.r.choice([24, 28])), "align-items": "center", "gap": px(12),
                  "padding": f"0 {px(8)}", "flex-shrink": "0"},
                 [k.label(40, 120, line=13), k.spacer(), k.label(40, 100, line=13)]) if k.p(0.3) else None
    return Box({"flex-direction": "column"}, [topbar(k), body, footer])


def grid_app(k):
    cols = k.one(f"{px(240)} minmax(0, 1fr)", "auto 1fr", f"minmax({px(200)}, 20%) 1fr",
                 f"{px(240)} 1fr {px(280)}", f"{px(64)} {px(240)} 1fr", f"{px(256)} 1fr")
    rows = k.one(f"{px(56)} 1fr", "auto 1fr auto", "auto minmax(0, 1fr)", f"{px(64)} minmax(0, 1fr) {px(32)}",
                 "auto 1fr")
    ncols = len(re.findall(r"minmax\([^)]*\)|\S+", cols))
    header = topbar(k)
    header.style["grid-column"] = "1 / -1"
    kids = [header]
    if ncols == 3 and cols.startswith(px(64)):
        kids.append(nav(k, rail=True))
    kids.append(nav(k))
    m = main_content(k)
    for key in ("flex", "flex-grow"):
        m.style.pop(key, None)
    kids.append(m)
    if ncols == 3 and not cols.startswith(px(64)):
        kids.append(Box({"flex-direction": "column", "padding": px(16), "gap": px(12)},
                        [k.media() for _ in range(k.r.randint(1, 3))]))
    if len(rows.split()) == 3 or k.p(0.2):
        kids.append(Box({"grid-column": "1 / -1", "align-items": "center", "padding": f"0 {px(12)}",
                         "gap": px(8)}, [k.label(40, 160, line=13), k.spacer(), k.label(30, 80, line=13)]))
    return Box({"display": "grid", "grid-template-columns": cols, "grid-template-rows": rows}, kids)


def mail_app(k):
    folders = nav(k)
    messages = Box({"flex-direction": "column",
                    **k.one({"flex": f"0 0 {px(k.r.choice([300, 340, 360]))}"}, {"width": "35%", "min-width": px(280)},
                            {"width": px(320), "flex-shrink": "0"}),
                    "border-width": "0 1px", "border-style": "solid"},
                   [Box({"padding": px(12), "gap": px(8), "flex-shrink": "0"}, [k.field({"flex": "1", "min-width": "0"}),
                                                                             k.button("icon")]),
                    k.list_()])
    reader = Box({"flex-direction": "column", "flex": "1", "min-width": "0"},
                 [k.toolbar(), Box({"flex-direction": "column", "padding": k.sp(16, 24), "gap": px(16),
                                    "flex": "1 1 0", "min-height": "0"},
                                   [k.label(120, 400, line=24), k.media(), k.text(20, 80), k.text(5, 30)])])
    return Box({}, [folders if k.p(0.8) else None, messages, reader])


def chat_app(k):
    def bubble():
        mine = k.p(0.5)
        return Box({"flex-direction": "column", "gap": px(4), "padding": f"{px(8)} {px(12)}",
                    "max-width": k.one("70%", "75%", px(480)), "align-self": "flex-end" if mine else "flex-start",
                    **({"border": "1px solid"} if not mine else {})},
                   [k.text(1, 25), k.label(30, 50, line=11, ellipsis=0) if k.p(0.3) else None])
    conversations = Box({"flex-direction": "column", "width": px(k.r.choice([280, 320])), "flex-shrink": "0"},
                        [Box({"padding": px(12), "flex-shrink": "0"}, [k.field({"flex": "1"})]),
                         Box({"flex-direction": "column", "flex": "1", "min-height": "0"},
                             [k.media() for _ in range(k.r.randint(2, 8))])])
    thread = Box({"flex-direction": "column", "flex": "1", "min-width": "0"},
                 [Box({"height": px(56), "align-items": "center", "gap": px(12), "padding": f"0 {px(16)}",
                       "flex-shrink": "0"}, [k.avatar(), k.label(60, 200), k.spacer(), k.button("icon")]),
                  Box({"flex-direction": "column", "gap": px(8), "padding": px(16),
                       **k.one({"flex": "1 1 0", "min-height": "0"}, {"flex": "1"}, {"flex-grow": "1", "min-height": "0"}),
                       **({"justify-content": "flex-end"} if k.p(0.3) else {})},
                      [bubble() for _ in range(k.r.randint(2, 9))]),
                  Box({"align-items": k.one("flex-end", "center"), "gap": px(8), "padding": px(12),
                       "flex-shrink": "0"},
                      [k.button("icon"), Box({"flex": "1", "min-width": "0", "min-height": px(40),
                                              "padding": f"{px(8)} {px(12)}", "border": "1px solid"},
                                             [k.text(1, 12) if k.p(0.5) else Box({"flex": "1", "height": px(20)})]),
                       k.button("text")])])
    return Box({}, [conversations if k.p(0.7) else None, thread])


def ide_app(k):
    editor_lines = Box({"flex-direction": "column", "flex": "1", "min-width": "0", "padding": f"{px(4)} 0"},
                       [Box({"height": px(19), "flex-shrink": "0"}, [k.label(20, 600, line=19)])
                        for _ in range(k.r.randint(4, 14))])
    editor = Box({"flex-direction": "column", "flex": "1", "min-width": "0"},
                 [k.tabs(), Box({"flex": "1 1 0", "min-height": "0"},
                                [Box({"width": px(48), "flex-shrink": "0"}), editor_lines])])
    panel = Box({"flex-direction": "column", **k.one({"height": "30%"}, {"flex": f"0 0 {px(200)}"},
                                                     {"height": px(240), "flex-shrink": "0"}, {"min-height": px(120), "height": "25%"}),
                 "border-width": "1px 0 0", "border-style": "solid"}, [k.tabs(), k.list_()])
    workbench = Box({"flex": "1", "min-height": "0"},
                    [nav(k, rail=True), Box({"flex-direction": "column", "width": px(k.r.choice([240, 280])),
                                             "flex-shrink": "0"}, [Box({"height": px(35), "align-items": "center",
                                                                        "padding": f"0 {px(12)}"}, [k.label(60, 120, line=13)]),
                                                                   k.list_()]),
                     Box({"flex-direction": "column", "flex": "1", "min-width": "0"}, [editor, panel if k.p(0.7) else None])])
    return Box({"flex-direction": "column"},
               [Box({"height": px(30), "align-items": "center", "gap": px(4), "flex-shrink": "0", "padding": f"0 {px(8)}"},
                    [k.label(30, 60, line=13) for _ in range(k.r.randint(3, 7))]),
                workbench,
                Box({"height": px(22), "align-items": "center", "gap": px(12), "padding": f"0 {px(8)}", "flex-shrink": "0"},
                    [k.label(40, 120, line=12), k.spacer(), k.label(30, 80, line=12), k.label(30, 80, line=12)])])


def settings_app(k):
    def toggle_row():
        return Box({"align-items": "center", "justify-content": "space-between", "gap": px(16),
                    "padding": f"{px(12)} 0"},
                   [Box({"flex-direction": "column", "gap": px(2), "min-width": "0", **({"flex": "1"} if k.p(0.6) else {})},
                        [k.label(60, 200, line=15), k.text(3, 16, line=13) if k.p(0.5) else None]),
                    Box({"width": px(36), "height": px(20), "flex-shrink": "0"})])
    sections = [Box({"flex-direction": "column", "gap": px(12)},
                    [k.label(80, 200, line=18), k.form() if k.p(0.5) else
                     Box({"flex-direction": "column"}, [toggle_row() for _ in range(k.r.randint(1, 4))])])
                for _ in range(k.r.randint(1, 3))]
    content = Box({"flex-direction": "column", "gap": px(32), "padding": k.sp(24, 32),
                   **k.one({"flex": "1", "min-width": "0"}, {"flex": "1 1 0", "min-width": "0", "max-width": px(720)},
                           {"flex": "1", "min-width": "0", "min-height": "0"})},
                  [k.page_header(), *sections])
    return Box({"flex-direction": "column"}, [topbar(k) if k.p(0.5) else None,
                                              Box({"flex": "1", "min-height": "0"}, [nav(k), content])])


def dashboard_app(k):
    stats = k.one("flex", "grid")
    if stats == "flex":
        row = Box({"gap": px(16), **({"flex-wrap": "wrap"} if k.p(0.4) else {})},
                  [Box({**k.stat().style, "flex": k.one("1 1 0", "1", f"1 1 {px(200)}")}, k.stat().children)
                   for _ in range(k.r.randint(2, 4))])
    else:
        row = Box({"display": "grid", "gap": px(16),
                   "grid-template-columns": k.one("repeat(4, minmax(0, 1fr))", f"repeat(auto-fit, minmax({px(200)}, 1fr))",
                                                  "repeat(3, 1fr)")}, [k.stat() for _ in range(k.r.randint(2, 6))])
    chart = Box({"flex-direction": "column", "gap": px(12), "padding": px(16), "border": "1px solid",
                 **k.one({"flex": "2", "min-width": "0"}, {"flex": "1 1 0", "min-width": "0"})},
                [k.label(80, 200, line=17), Box(k.one({"height": px(240)}, {"aspect-ratio": "2", "width": "100%"},
                                                      {"height": px(200), "width": "100%"}))])
    side = Box({"flex-direction": "column", "padding": px(16), "border": "1px solid",
                **k.one({"flex": "1", "min-width": "0"}, {"width": px(320), "flex-shrink": "0"})},
               [k.label(80, 200, line=17), k.list_(k.r.randint(2, 5), scroll=False)])
    body = Box({"flex-direction": "column", "padding": k.sp(16, 24), "gap": k.sp(16, 24),
                **k.one({"flex": "1 1 0", "min-height": "0"}, {"flex": "1", "min-height": "0"}, {"flex": "1"})},
               [k.page_header(), row, Box({"gap": px(16), **({"flex-wrap": "wrap"} if k.p(0.3) else {})}, [chart, side]),
                k.table() if k.p(0.4) else None])
    return Box({"flex-direction": "column"}, [topbar(k), Box({"flex": "1", "min-height": "0"},
                                                             [nav(k) if k.p(0.7) else None,
                                                              Box({"flex-direction": "column", "flex": "1", "min-width": "0"}, [body])])])


def apps_shell(r):
    k = Kit(r)
    kind = k.one("flex", "grid", "mail", "chat", "ide", "settings", "dashboard", weights=[4, 3, 2, 2, 1, 2, 2])
    root = {"flex": flex_app, "grid": grid_app, "mail": mail_app, "chat": chat_app, "ide": ide_app,
            "settings": settings_app, "dashboard": dashboard_app}[kind](k)
    root.style.update(fill(k))
    if k.p(0.2):
        root.children.append(k.dialog())
    if k.p(0.1):
        root.children.append(k.toasts())
    return host_box(r, column=0.25), root


# -- nested flex ---------------------------------------------------------------------------------


def product_row(k):
    return Box({"gap": k.sp(12, 16), "align-items": k.one("flex-start", "center", "stretch"),
                "padding": k.sp(8, 12, 16), "border": "1px solid"},
               [k.thumb("row"),
                Box({"flex-direction": "column", "gap": px(4), "flex": k.one("1", "1 1 0", "1 1 auto"), "min-width": "0"},
                    [k.label(60, 260), k.text(3, 18, line=14) if k.p(0.6) else None,
                     Box({"gap": px(6), "flex-wrap": "wrap"}, [k.chip() for _ in range(k.r.randint(1, 3))]) if k.p(0.3) else None]),
                Box({"flex-direction": "column", "align-items": "flex-end", "gap": px(8), "flex-shrink": "0"},
                    [k.label(40, 80, line=20, ellipsis=0), k.button()])])


def hero(k):
    return Box({"flex-direction": "column", "align-items": k.one("center", "flex-start"), "gap": k.sp(12, 16, 24),
                "padding": f"{k.sp(32, 48)} {k.sp(16, 24)}",
                **k.one({}, {"min-height": "50%"}, {"height": px(k.r.choice([320, 400]))}, {"flex": "1"}),
                **({"justify-content": "center"} if k.p(0.5) else {})},
               [k.label(120, 480, line=36, ellipsis=0),
                Box({"max-width": px(k.r.choice([480, 560, 640])), **({"width": "100%"} if k.p(0.3) else {})},
                    [k.text(8, 40, line=20)]),
                Box({"gap": px(12), "flex-wrap": "wrap", **({"justify-content": "center"} if k.p(0.5) else {})},
                    [k.button() for _ in range(k.r.randint(1, 3))])])


def pricing(k):
    def plan():
        return Box({"flex-direction": "column", "gap": px(12), "padding": px(24), "border": "1px solid",
                    **k.one({"flex": "1"}, {"flex": "1 1 0", "min-width": "0"}, {"flex": f"1 1 {px(240)}"}, {"width": px(280)})},
                   [k.label(60, 120, line=18), k.label(60, 120, line=32),
                    Box({"flex-direction": "column", "gap": px(8)}, [k.checkbox() for _ in range(k.r.randint(2, 6))]),
                    Box({"margin-top": "auto", "flex-direction": "column"}, [k.button("text")])])
    return Box({"gap": k.sp(16, 24), **({"flex-wrap": "wrap"} if k.p(0.5) else {}),
                **({"align-items": k.one("flex-start", "stretch", "center")} if k.p(0.4) else {}),
                **({"padding": px(24)} if k.p(0.5) else {})}, [plan() for _ in range(k.r.randint(2, 4))])


def page_footer(k):
    cols = [Box({"flex-direction": "column", "gap": px(8), **k.one({"flex": "1"}, {"flex": f"1 1 {px(160)}"}, {"min-width": px(140)}, {})},
                [k.label(60, 120, line=15)] + [k.label(40, 140, line=13) for _ in range(k.r.randint(2, 5))])
            for _ in range(k.r.randint(2, 5))]
    return Box({"flex-direction": "column", "gap": px(24), "padding": k.sp(24, 32)},
               [Box({"gap": k.sp(24, 32), "flex-wrap": "wrap"}, cols),
                Box({"justify-content": "space-between", "align-items": "center", "flex-wrap": k.one("wrap", "nowrap"), "gap": px(8)},
                    [k.label(100, 260, line=13), Box({"gap": px(12)}, [k.icon() for _ in range(k.r.randint(2, 4))])])])


def sticky_footer_page(k):
    return Box({"flex-direction": "column", **k.one({"min-height": "100%"}, {"height": "100%"}, {"flex": "1"}),
                **({"width": "100%"} if k.p(0.5) else {})},
               [topbar(k), Box({"flex": k.one("1", "1 0 auto", "1 1 auto"), "flex-direction": "column",
                                "padding": k.sp(16, 24), "gap": px(16)},
                               [k.one(hero, pricing, product_row, lambda k: k.list_(scroll=False))(k)]),
                page_footer(k)])


def chain(k, inner):
    """The `height:100%` habit: wrappers that each take their parent's height."""
    for _ in range(k.r.randint(1, 3)):
        inner = Box({**k.one({"height": "100%"}, {"height": "100%", "width": "100%"},
                             {"height": "100%", "flex-direction": "column"},
                             {"flex": "1", "flex-direction": "column", "min-height": "0"}, {"flex-direction": "column"},
                             weights=[3, 2, 3, 2, 1])}, [inner])
    return inner


def split_panes(k):
    def pane():
        return Box({"flex-direction": "column", "min-width": "0", "min-height": "0",
                    **k.one({"flex": "1 1 0"}, {"flex": "1"}, {"width": pct(k.r.choice([30, 40, 50]))},
                            {"flex": f"0 0 {pct(k.r.choice([25, 33.333, 50]))}"}, {"flex": "2"})},
                   [k.one(k.list_, k.form, lambda: Box({"flex-direction": "column", "gap": px(8), "padding": px(12)},
                                                       [k.media() for _ in range(3)]))()])
    return Box({**({"flex-direction": "column"} if k.p(0.3) else {}), "gap": px(k.r.choice([0, 1, 8])),
                **k.one({"flex": "1", "min-height": "0"}, {"height": "100%"}, {"flex": "1"}, {})},
               [pane() for _ in range(k.r.randint(2, 3))])


def apps_flex(r):
    k = Kit(r)
    kind = k.one("feed", "products", "cards", "form", "hero", "pricing", "footer", "sticky", "split", "chat",
                 "toolbar", weights=[3, 2, 3, 2, 1, 1, 1, 2, 2, 1, 1])
    if kind == "feed":
        root = Box({"flex-direction": "column", "gap": k.sp(8, 12, 16), "padding": k.sp(8, 16),
                    **({"max-width": px(680)} if k.p(0.4) else {})},
                   [k.media() if k.p(0.7) else k.card() for _ in range(k.r.randint(2, 6))])
    elif kind == "products":
        root = Box({"flex-direction": "column", "gap": px(12)}, [product_row(k) for _ in range(k.r.randint(1, 4))])
    elif kind == "cards":
        root = Box({"flex-wrap": k.one("wrap", "nowrap"), "gap": k.sp(12, 16, 24), "padding": k.sp(0, 16),
                    **({"align-items": "flex-start"} if k.p(0.3) else {})},
                   [k.card(k.one({"flex": f"1 1 {px(k.r.choice([200, 240, 280]))}"}, {"width": px(k.r.choice([220, 260]))},
                                 {"flex": "1", "min-width": "0"}, {"flex": f"0 0 {pct(k.r.choice([30, 33.333, 50]))}"},
                                 {"flex": "1 1 0"}))
                    for _ in range(k.r.randint(2, 6))])
    elif kind == "form":
        root = k.form()
    elif kind == "hero":
        root = hero(k)
    elif kind == "pricing":
        root = pricing(k)
    elif kind == "footer":
        root = page_footer(k)
    elif kind == "sticky":
        root = sticky_footer_page(k)
    elif kind == "split":
        root = split_panes(k)
    elif kind == "chat":
        root = chat_app(k)
    else:
        root = Box({"flex-direction": "column"}, [k.toolbar(), k.tabs(), k.list_()])
    if k.p(0.3):
        root = chain(k, root)
    if k.p(0.5):
        root.style.update(fill(k))
    return host_box(r, column=0.3, align=0.25), root


# -- intrinsic sizing ----------------------------------------------------------------------------


def popover(k):
    return Box({"flex-direction": "column", "gap": px(8), "padding": k.sp(12, 16), "border": "1px solid",
                **k.one({"max-width": px(k.r.choice([240, 320, 360]))}, {"width": px(320)},
                        {"min-width": px(200), "max-width": px(320)}, {})},
               [Box({"align-items": "center", "gap": px(8)}, [k.icon(), k.label(60, 200, line=15)]),
                k.text(4, 30, line=14), k.actions() if k.p(0.5) else None])


def button_group(k):
    return Box({"border": "1px solid", **({"align-self": "flex-start"} if k.p(0.3) else {})},
               [k.button(k.one("text", "icon")) for _ in range(k.r.randint(2, 5))])


def avatar_stack(k):
    kids = [k.avatar() for _ in range(k.r.randint(2, 5))]
    for a in kids[1:]:
        a.style["margin-left"] = px(-8)
    if k.p(0.4):
        kids.append(k.badge())
    return Box({"align-items": "center"}, kids)


def definition_list(k):
    cols = k.one("max-content auto", "max-content 1fr", "auto auto", "repeat(3, auto)",
                 f"fit-content({px(k.r.choice([120, 200]))}) 1fr", "min-content auto", "max-content max-content")
    n = 3 if cols.startswith("repeat") else 2
    kids = []
    for _ in range(k.r.randint(2, 6)):
        kids += [k.label(30, 140, line=15, ellipsis=0) if k.p(0.8) else k.text(1, 6, line=15) for _ in range(n)]
    if k.p(0.25):
        kids.insert(0, Box({"grid-column": "1 / -1"}, [k.label(60, 300, line=18, ellipsis=0)]))
    return Box({"display": "grid", "grid-template-columns": cols, "gap": f"{k.sp(4, 8)} {k.sp(12, 16, 24)}",
                **({"align-items": k.one("center", "baseline", "start")} if k.p(0.5) else {}),
                **({"padding": px(12), "border": "1px solid"} if k.p(0.4) else {})}, kids)


def stepper(k):
    steps = []
    for i in range(k.r.randint(2, 5)):
        if i:
            steps.append(Box({"flex": k.one("1", "1 1 24px"), "min-width": px(k.r.choice([16, 24])), "height": px(1),
                              "align-self": "center"}))
        steps.append(Box({"align-items": "center", "gap": px(8)}, [Box({"width": px(24), "height": px(24), "flex-shrink": "0"}),
                                                                  k.label(30, 100, line=15, ellipsis=0)]))
    return Box({"align-items": "center", "gap": px(8), **k.one({}, {"width": px(600)}, {"max-width": px(560)})}, steps)


def tag_cloud(k):
    return Box({"flex-wrap": "wrap", "gap": px(k.r.choice([4, 6, 8])),
                **k.one({"max-width": px(k.r.choice([240, 320, 400]))}, {"width": px(300)}, {}, {"max-width": "50%"})},
               [k.chip() for _ in range(k.r.randint(2, 10))])


def notification(k):
    return Box({"gap": px(12), "padding": px(12), "border": "1px solid", "align-items": "flex-start",
                **k.one({"max-width": px(360)}, {"width": px(360)}, {"min-width": px(240), "max-width": px(400)})},
               [k.icon(20), Box({"flex-direction": "column", "gap": px(4), "flex": k.one("1", "1 1 auto", "0 1 auto"),
                                 **({"min-width": "0"} if k.p(0.5) else {})},
                                [k.label(40, 200, line=15), k.text(3, 20, line=13)]),
                k.button("icon")])


def apps_intrinsic(r):
    k = Kit(r)
    parts = [popover, button_group, avatar_stack, definition_list, stepper, tag_cloud, notification,
             lambda k: k.menu(), lambda k: k.chip(), lambda k: k.button(), lambda k: k.media(), lambda k: k.card(),
             lambda k: k.labelled(), lambda k: k.grid_form()]
    weights = [3, 2, 1, 3, 1, 2, 2, 3, 1, 1, 1, 1, 1, 1]
    n = k.r.randint(1, 3)
    items = [k.r.choices(parts, weights=weights)[0](k) for _ in range(n)]
    if n == 1 and k.p(0.7):
        root = items[0]
    else:
        root = Box({"flex-direction": k.one("column", "row"), "gap": k.sp(8, 16),
                    **({"align-items": k.one("flex-start", "center", "flex-end", "baseline")} if k.p(0.6) else {}),
                    **({"flex-wrap": "wrap"} if k.p(0.2) else {}), **({"padding": px(16)} if k.p(0.4) else {})}, items)
    if k.p(0.25):
        # held by an anchor: an absolutely positioned popup sized by its content
        root.style.update({"position": "absolute", **k.one({"top": "100%", "left": "0"}, {"top": px(40), "right": "0"},
                                                           {"left": "0", "top": "0"}, {"bottom": "100%", "left": px(20)})})
        root = Box({"flex-direction": "column", "align-items": "flex-start"},
                   [k.button(), root])
    if k.p(0.15):
        root.style["align-self"] = k.one("flex-start", "center", "flex-end")
    return host_box(r, column=0.4, align=0.6, center=0.3), root


# -- grids ---------------------------------------------------------------------------------------


def photo_gallery(k):
    cols = k.one(f"repeat(auto-fill, minmax({px(k.r.choice([100, 120, 150, 180]))}, 1fr))",
                 f"repeat({k.r.randint(2, 6)}, 1fr)", f"repeat({k.r.randint(2, 5)}, minmax(0, 1fr))",
                 f"repeat(auto-fill, {px(k.r.choice([96, 128]))})", weights=[4, 3, 2, 1])
    s = {"display": "grid", "grid-template-columns": cols, "gap": px(k.r.choice([2, 4, 8, 12, 16]))}
    fixed_rows = k.p(0.3)
    if fixed_rows:
        s["grid-auto-rows"] = k.one(px(k.r.choice([100, 120, 160])), f"minmax({px(100)}, auto)", "1fr")
    if k.p(0.15):
        s["grid-auto-flow"] = "dense"
    tiles = []
    for _ in range(k.r.randint(3, 16)):
        t = ({"height": "100%"} if k.p(0.5) else {}) if fixed_rows else \
            k.one({"aspect-ratio": k.one("1", "4 / 3", "16 / 9", "3 / 4")},
                  {"aspect-ratio": "1", "width": "100%"}, {"height": px(k.r.choice([120, 160]))}, weights=[5, 2, 1])
        if k.p(0.1):
            t["grid-column"] = "span 2"
            if k.p(0.6):
                t["grid-row"] = "span 2"
        tiles.append(Box(t, k.media_overlay().children if k.p(0.15) else []))
    return Box(s, tiles)


def filmstrip_(k):
    h = k.r.choice([64, 80, 100, 120])
    s = {"display": "grid", "grid-auto-flow": "column", "gap": px(k.r.choice([4, 8])),
         **k.one({"height": px(h)}, {"grid-auto-rows": px(h)}, {"height": px(h), "padding": px(4)}, weights=[4, 1, 1]),
         **k.one({}, {"grid-auto-columns": k.one("auto", "max-content", px(120), "min-content")},
                 {"justify-content": "start"}, weights=[3, 2, 1])}
    thumbs = [Box(k.one({"aspect-ratio": k.one("1", "16 / 9")}, {"aspect-ratio": k.one("1", "16 / 9", "4 / 3"), "height": "100%"},
                        {"height": px(h), "aspect-ratio": "16 / 9"}, weights=[4, 2, 1]))
              for _ in range(k.r.randint(2, 10))]
    strip = Box(s, thumbs)
    if k.p(0.4):
        # the strip under a viewer
        return Box({"flex-direction": "column", "gap": px(8), "padding": px(8)},
                   [Box({"aspect-ratio": "16 / 9", **k.one({"width": "100%"}, {}, {"max-height": px(360)})}), strip])
    return strip


def dashboard_grid(k):
    cols = k.one("repeat(12, minmax(0, 1fr))", "repeat(12, 1fr)", "repeat(4, 1fr)", "repeat(6, minmax(0, 1fr))")
    n = int(re.search(r"\d+", cols).group())
    widgets = []
    for _ in range(k.r.randint(2, 8)):
        span = k.r.choice([v for v in (2, 3, 4, 6, 8, 12) if v <= n] or [1])
        w = k.one(k.stat, k.card, lambda: Box({"flex-direction": "column", "padding": px(16), "gap": px(8), "border": "1px solid"},
                                              [k.label(60, 160), Box({"height": px(k.r.choice([160, 200, 240]))})]),
                  lambda: Box({"flex-direction": "column", "border": "1px solid"}, [k.table()]), weights=[3, 2, 3, 1])()
        w.style["grid-column"] = f"span {span}"
        if k.p(0.15):
            w.style["grid-row"] = "span 2"
        widgets.append(w)
    return Box({"display": "grid", "grid-template-columns": cols, "gap": k.sp(12, 16, 24),
                **({"grid-auto-rows": k.one(f"minmax({px(120)}, auto)", px(160))} if k.p(0.3) else {}),
                **({"padding": px(24)} if k.p(0.4) else {})}, widgets)


def page_grid(k):
    """A page laid out by a grid: header and footer across, side columns, main."""
    cols = k.one("1fr", f"{px(200)} 1fr", f"minmax(0, 1fr) {px(300)}", f"{px(200)} minmax(0, 1fr) {px(200)}",
                 "1fr 3fr", "auto 1fr")
    ncols = len(re.findall(r"minmax\([^)]*\)|\S+", cols))
    kids = [Box({"grid-column": "1 / -1", "height": px(k.r.choice([48, 56, 64])), "align-items": "center",
                 "padding": f"0 {px(16)}", "gap": px(8)}, [k.label(60, 120), k.spacer(), k.button()])]
    for c in range(ncols):
        kids.append(k.one(lambda: k.list_(scroll=False), k.form, lambda: Box({"flex-direction": "column", "gap": px(12)},
                                                                              [k.card() for _ in range(k.r.randint(1, 3))]),
                          lambda: Box({"flex-direction": "column"}, [k.text(10, 50)]))())
    kids.append(Box({"grid-column": "1 / -1", "padding": px(16)}, [k.label(100, 300, line=13)]))
    return Box({"display": "grid", "grid-template-columns": cols,
                "grid-template-rows": k.one("auto 1fr auto", f"{px(56)} 1fr auto", "auto minmax(0, 1fr) auto", "auto auto auto"),
                **k.one({"min-height": "100%"}, {"height": "100%"}, {"flex": "1"}, {}),
                **({"gap": k.sp(8, 16, 24)} if k.p(0.5) else {})}, kids)


def calendar(k):
    cells = [Box({"justify-content": "center", "padding": px(4)}, [k.label(16, 32, line=13, ellipsis=0)]) for _ in range(7)]
    for _ in range(k.r.randint(7, 35)):
        day = Box({"flex-direction": "column", "padding": px(4), "gap": px(2), "border": "1px solid",
                   **k.one({"aspect-ratio": "1"}, {"min-height": px(k.r.choice([64, 80, 100]))}, {"height": px(80)}, {})},
                  [k.label(10, 20, line=13, ellipsis=0)] + ([k.label(30, 120, line=13, ellipsis=0.7)] if k.p(0.2) else []))
        cells.append(day)
    return Box({"display": "grid", "grid-template-columns": k.one("repeat(7, minmax(0, 1fr))", "repeat(7, 1fr)", f"repeat(7, {px(48)})"),
                **({"gap": px(k.r.choice([1, 4]))} if k.p(0.6) else {}),
                **({"grid-auto-rows": k.one("1fr", f"minmax({px(80)}, auto)")} if k.p(0.3) else {})}, cells)


def kanban(k):
    columns = [Box({"flex-direction": "column", "gap": px(8), "padding": px(8), "border": "1px solid",
                    **({"min-height": "0"} if k.p(0.5) else {})},
                   [Box({"align-items": "center", "gap": px(8)}, [k.label(40, 120), k.badge()])] +
                   [k.card() for _ in range(k.r.randint(0, 4))])
              for _ in range(k.r.randint(2, 6))]
    return Box({"display": "grid", "grid-auto-flow": "column", "gap": px(12), "padding": px(12),
                "grid-auto-columns": k.one(px(280), f"minmax({px(240)}, 1fr)", px(300), "1fr"),
                **k.one({"height": "100%"}, {"flex": "1"}, {}, {"align-items": "start"})}, columns)


def tiles(k):
    """Tiles on automatic tracks: the full-width header, a wide tile, small ones."""
    n = k.r.randint(2, 4)
    cols = k.one(f"repeat({n}, auto)", f"repeat({n}, 1fr)", f"repeat({n}, max-content)",
                 f"repeat({n}, minmax(0, 1fr))", " ".join(k.one("auto", "1fr", "max-content", px(120),
                                                               f"fit-content({px(200)})") for _ in range(n)))
    kids = []
    if k.p(0.5):
        kids.append(Box({"grid-column": "1 / -1"}, [k.label(100, 400, line=20)]))
    for _ in range(k.r.randint(2, 7)):
        t = k.one(k.stat, k.chip, k.button, k.card, lambda: k.label(40, 200), weights=[2, 1, 1, 2, 1])()
        if k.p(0.25):
            t.style["grid-column"] = k.one("span 2", f"span {n}", "1 / 3")
        kids.append(t)
    return Box({"display": "grid", "grid-template-columns": cols, "gap": k.sp(8, 12, 16),
                **k.one({}, {"width": px(k.r.choice([400, 600, 800]))}, {"width": "100%"})}, kids)


def media_grid(k):
    """Media objects laid out by a grid: the picture on a track of its own."""
    return Box({"flex-direction": "column", "gap": px(12)},
               [Box({"display": "grid", "grid-template-columns": k.one("auto 1fr", f"{px(120)} 1fr", "max-content minmax(0, 1fr)",
                                                                    f"{pct(30)} 1fr", "auto 1fr auto"),
                     "gap": px(12), **({"align-items": k.one("start", "center")} if k.p(0.6) else {})},
                    [Box({"aspect-ratio": k.one("1", "16 / 9", "4 / 3"), **k.one({"width": px(k.r.choice([80, 120]))}, {},
                                                                                    {"height": px(80)}, {"width": "100%"})}),
                     Box({"flex-direction": "column", "gap": px(4), "min-width": "0"}, [k.label(60, 200), k.text(3, 20)]),
                     k.button("icon") if k.p(0.3) else None])
                for _ in range(k.r.randint(1, 4))])


def apps_grid(r):
    k = Kit(r)
    kind = k.one("cards", "gallery", "filmstrip", "dashboard", "page", "form", "table", "calendar", "kanban",
                 "tiles", "media", "defs", weights=[4, 3, 2, 2, 2, 2, 2, 1, 1, 2, 1, 1])
    root = {"cards": lambda k: k.card_grid(), "gallery": photo_gallery, "filmstrip": filmstrip_,
            "dashboard": dashboard_grid, "page": page_grid, "form": lambda k: k.grid_form(), "table": lambda k: k.table(),
            "calendar": calendar, "kanban": kanban, "tiles": tiles, "media": media_grid, "defs": definition_list}[kind](k)
    if k.p(0.35):
        # in a page that scrolls
        root = Box({"flex-direction": "column", "gap": k.sp(16, 24), "padding": k.sp(16, 24),
                    **k.one({"flex": "1", "min-width": "0"}, {"width": "100%"}, {"flex": "1 1 0", "min-height": "0"}, {})},
                   [k.page_header(), root])
    elif k.p(0.3):
        root.style.update(k.one({"width": "100%"}, {"flex": "1"}, {"height": "100%", "width": "100%"},
                                {"flex": "1", "min-width": "0"}))
    return host_box(r, column=0.3, align=0.3), root


# -- overlays, popups, absolute positioning and ratio boxes ----------------------------------


def page_with_overlays(k):
    page = Box({"flex-direction": "column", "flex": "1", **({"min-width": "0"} if k.p(0.5) else {})},
               [topbar(k) if k.p(0.6) else None,
                Box({"flex-direction": "column", "gap": px(16), "padding": k.sp(16, 24),
                     **k.one({"flex": "1 1 0", "min-height": "0"}, {"flex": "1"}, {})},
                    [k.page_header() if k.p(0.5) else None,
                     k.one(lambda: k.card_grid(), lambda: k.list_(scroll=False), lambda: k.form(),
                           lambda: Box({"gap": px(16), "flex-wrap": "wrap"},
                                       [Box({"flex": f"1 1 {px(240)}", "flex-direction": "column"}, [k.media_overlay()])
                                        for _ in range(k.r.randint(1, 4))]))()])])
    overlays = []
    if k.p(0.3):
        overlays.append(k.fixed_bar(k.one("top", "bottom")))
        page.style["padding-top"] = overlays[-1].style["height"]
    if k.p(0.35):
        overlays.append(k.drawer())
    if k.p(0.35):
        overlays.append(k.toasts())
    if k.p(0.4) or not overlays:
        overlays.append(k.dialog())
    if k.p(0.15):
        overlays.append(Box({"position": "absolute", "right": px(24), "bottom": px(24), "width": px(56), "height": px(56),
                             "align-items": "center", "justify-content": "center"}, [k.icon(24)]))
    return Box({**k.one({"flex": "1"}, {"width": "100%", "height": "100%"}, {"flex": "1", "min-height": "100%"}, {"height": "100%"}),
                **({"flex-direction": "column"} if k.p(0.4) else {})}, [page, *overlays])


def anchored_controls(k):
    """Toolbars and forms with their popups open: menus, tooltips, badges, autocompletes."""
    kids = []
    for _ in range(k.r.randint(1, 4)):
        kids.append(k.one(k.anchored, k.tooltip, k.with_badge, k.button, lambda: k.field({"width": px(200)}),
                          weights=[4, 2, 2, 1, 1])())
    bar = Box({"align-items": k.one("center", "flex-start", "stretch"), "gap": k.sp(8, 16),
               "padding": k.sp(8, 16, 24), **({"flex-wrap": "wrap"} if k.p(0.2) else {}),
               **({"flex-direction": "column"} if k.p(0.3) else {}),
               **({"justify-content": k.one("flex-end", "space-between", "center")} if k.p(0.3) else {})}, kids)
    return Box({"flex-direction": "column", **k.one({"flex": "1"}, {}, {"height": "100%"})},
               [bar, Box({"flex": "1", "min-height": "0", "flex-direction": "column"}, [k.list_(scroll=False)])
                if k.p(0.5) else None])


def video_player(k):
    """A video kept to its ratio in a box, its controls laid over it."""
    video = Box({"aspect-ratio": k.one("16 / 9", "4 / 3", "21 / 9"),
                 **k.one({"width": "100%"}, {"max-width": "100%", "max-height": "100%"}, {"height": "100%"},
                         {"width": "100%", "max-height": "100%"}, {})})
    controls = Box({"position": "absolute", "left": "0", "right": "0", "bottom": "0", "height": px(48),
                    "align-items": "center", "gap": px(8), "padding": f"0 {px(12)}"},
                   [k.button("icon"), Box({"flex": "1", "height": px(4)}), k.label(60, 90, line=13, ellipsis=0),
                    k.button("icon")])
    stage = Box({**k.one({"position": "absolute", "inset": "0"}, {"flex": "1"}, {"width": "100%", "height": "100%"}),
                 "align-items": "center", "justify-content": "center"}, [video, controls])
    return Box({**k.one({"flex": "1"}, {"width": "100%", "height": "100%"}, {"aspect-ratio": "16 / 9", "width": "100%"},
                        {"height": px(k.r.choice([240, 360]))})}, [stage])


def hero_banner(k):
    content = Box({"position": "absolute", **k.one({"inset": "0"}, {"left": "0", "right": "0", "bottom": "0"},
                                                   {"left": px(32), "bottom": px(32), "max-width": "60%"}),
                   "flex-direction": "column", "justify-content": "flex-end", "gap": px(12), "padding": k.sp(16, 24, 32)},
                  [k.label(120, 480, line=32, ellipsis=0), k.text(4, 20), Box({"gap": px(8)}, [k.button(), k.button()])])
    return Box({"aspect-ratio": k.one("21 / 9", "16 / 9", "3 / 1"),
                **k.one({"width": "100%"}, {}, {"max-height": px(400), "width": "100%"}, {"min-height": px(240)})},
               [content])


def ratio_boxes(k):
    """Boxes kept to a ratio where no flex line sizes them: in grids and absolutely placed."""
    kind = k.one("cells", "pip", "cover", "avatars")
    if kind == "cells":
        return Box({"display": "grid", "grid-template-columns": k.one("1fr 1fr", "repeat(3, 1fr)", "auto", "auto auto",
                                                                      f"repeat(auto-fill, minmax({px(120)}, 1fr))", "1fr 2fr"),
                    "gap": px(8), **k.one({}, {"width": px(k.r.choice([400, 600]))}, {"height": px(k.r.choice([300, 400]))}),
                    **({"align-items": k.one("start", "center", "end")} if k.p(0.3) else {}),
                    **({"justify-items": k.one("start", "center")} if k.p(0.2) else {})},
                   [k.media_overlay() if k.p(0.3) else Box({"aspect-ratio": k.one(*RATIOS),
                                                            **k.one({}, {"width": "100%"}, {"height": px(k.r.choice([100, 200, 400]))},
                                                                    {"height": "100%"}, weights=[4, 2, 1, 1])})
                    for _ in range(k.r.randint(1, 6))])
    if kind == "pip":
        return Box({**k.one({"flex": "1"}, {"width": px(640), "height": px(360)}, {"aspect-ratio": "16 / 9", "width": "100%"})},
                   [Box({"position": "absolute", **k.one({"right": px(16), "bottom": px(16)}, {"top": px(16), "right": px(16)}),
                         **k.one({"width": k.one("25%", "30%", px(200))}, {"height": k.one("25%", px(120))},
                                 {"width": "20%", "min-width": px(120)}),
                         "aspect-ratio": k.one("16 / 9", "4 / 3", "1")})])
    if kind == "cover":
        return Box({"flex-direction": "column", "width": "100%"},
                   [Box({"aspect-ratio": "3 / 1", "width": "100%"}),
                    Box({"padding": f"0 {px(24)}", "align-items": "flex-end", "gap": px(16), "margin-top": px(-48)},
                        [Box({"width": px(k.r.choice([96, 120])), "aspect-ratio": "1", "border": "4px solid", "flex-shrink": "0"}),
                         Box({"flex-direction": "column", "gap": px(4), "min-width": "0"}, [k.label(100, 260, line=24),
                                                                                            k.label(60, 200, line=14)])])])
    return Box({"position": "absolute", **k.one({"top": px(16), "left": px(16)}, {"bottom": "0", "right": "0"}),
                "gap": px(4), "padding": px(4)},
               [Box({"width": px(32), "aspect-ratio": "1", "flex-shrink": "0"}) for _ in range(k.r.randint(1, 4))])


def apps_abspos(r):
    k = Kit(r)
    kind = k.one("page", "controls", "video", "hero", "media", "ratio", weights=[4, 3, 1, 1, 2, 2])
    root = {"page": page_with_overlays, "controls": anchored_controls, "video": video_player, "hero": hero_banner,
            "media": lambda k: Box({"flex-wrap": "wrap", "gap": px(16), "padding": px(16), "align-items": k.one("flex-start", "stretch")},
                                   [Box({"flex-direction": "column", **k.one({"width": px(k.r.choice([240, 320]))},
                                                                             {"flex": f"1 1 {px(240)}"})}, [k.media_overlay()])
                                    for _ in range(k.r.randint(1, 4))]),
            "ratio": ratio_boxes}[kind](k)
    return host_box(r, column=0.25, align=0.2), root


APP_CLASSES = {"shell": apps_shell, "flex": apps_flex, "intrinsic": apps_intrinsic, "grid": apps_grid,
               "abspos": apps_abspos}

STYLES = {"sweep": CLASSES, "apps": APP_CLASSES}


def make_case(cls, seed, index, style="sweep"):
    r = random.Random(f"{cls}:{seed}:{index}" if style == "sweep" else f"{style}:{cls}:{seed}:{index}")
    host, root = STYLES[style][cls](r)
    return Box(host, [root])


# ---------------------------------------------------------------------------------------------
# Laying out: the browser and the engine.


def browser_boxes(cases, jobs):
    """Each case's boxes as [x, y, width, height] in document order, from headless Chromium."""
    pages = [cases[i:i + CASES_PER_PAGE] for i in range(0, len(cases), CASES_PER_PAGE)]

    def run(page_cases):
        with tempfile.TemporaryDirectory() as tmp:
            page = pathlib.Path(tmp) / "page.html"
            page.write_text(PAGE.format(base=BASE_STYLE,
                                        hosts="".join(c.flat_html() for c in page_cases)))
            dom = subprocess.run(
                ["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                 "--window-size=800,600", f"--user-data-dir={tmp}/profile", "--dump-dom",
                 page.as_uri()],
                capture_output=True, text=True, timeout=600, check=True).stdout
        match = re.search(r'<pre id="sweep-output">(.*?)</pre>', dom, flags=re.S)
        if not match:
            raise RuntimeError("no layout in the browser's output")
        boxes = json.loads(html.unescape(match.group(1)))
        if len(boxes) != len(page_cases):
            raise RuntimeError("the browser laid out a different number of hosts")
        return boxes

    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        return [b for page in pool.map(run, pages) for b in page]


def compare_tool(build):
    for name in ([build] if build else ["test", "dev"]):
        tool = ROOT / "build" / name / "tests/cpp/layout/layout_compare"
        if tool.exists():
            return tool
    sys.exit("layout_compare is not built: VYR_BUILD_DIR=test bash scripts/build.sh "
             "-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVYR_BUILD_TESTS=ON -DVYR_BUILD_MODULE=ON")


def fixture_text(case, boxes, name):
    host = case.style
    lines = [f"case {name}", f"viewport {host['width'][:-2]} {host['height'][:-2]}"]
    for (depth, box), (x, y, w, h) in zip(case.walk(), boxes):
        lines.append(f"{depth} {x:g} {y:g} {w:g} {h:g} {box.css()}")
    return "\n".join(lines) + "\n"


def engine_results(tool, cases, boxes):
    """Per case: None when it matches, else (engine boxes, indices of the differing boxes) or
    an error text."""
    text = "".join(fixture_text(c, b, str(i)) for i, (c, b) in enumerate(zip(cases, boxes)))
    out = subprocess.run([str(tool), "--tolerance", str(TOLERANCE), "-"], input=text,
                         capture_output=True, text=True, check=False).stdout
    results = [None] * len(cases)
    current = None
    for line in out.splitlines():
        words = line.split()
        if words[0] == "case":
            current = int(words[1])
            if words[2] == "differs":
                results[current] = ([], [])
            elif words[2] == "error:":
                results[current] = " ".join(words[3:])
        elif words[0] == "box":
            index = int(words[1])
            results[current][0].append([float(v) for v in words[3:7]])
            if words[-1] == "!":
                results[current][1].append(index)
    return results


def differing(tool, cases, jobs):
    boxes = browser_boxes(cases, jobs)
    return boxes, engine_results(tool, cases, boxes)


# ---------------------------------------------------------------------------------------------
# Shrinking a differing case.


def paths(box, prefix=()):
    yield prefix, box
    for i, c in enumerate(box.children):
        yield from paths(c, prefix + (i,))


def at(box, path):
    for i in path:
        box = box.children[i]
    return box


def round_length(match):
    v = float(match.group(1))
    return f"{round(v, -1) if v >= 15 else v:g}px"


def simpler(case):
    """Every case one step simpler than `case`: a subtree gone, a box replaced by its children,
    a declaration gone or a length made rounder."""
    out = []
    for path, box in list(paths(case)):
        if len(path) >= 1:
            c = case.copy()
            parent = at(c, path[:-1])
            del parent.children[path[-1]]
            out.append(c)
            if box.children and len(path) >= 2:
                c = case.copy()
                parent = at(c, path[:-1])
                parent.children[path[-1]:path[-1] + 1] = at(case, path).copy().children
                out.append(c)
        for key, value in box.style.items():
            if not path and key in ("width", "height"):
                continue
            c = case.copy()
            del at(c, path).style[key]
            out.append(c)
            rounder = re.sub(r"(\d+(?:\.\d+)?)px", round_length, value)
            if rounder != value:
                c = case.copy()
                at(c, path).style[key] = rounder
                out.append(c)
    return out


def reduce_case(tool, case, jobs):
    while True:
        candidates = simpler(case)
        if not candidates:
            return case
        _, results = differing(tool, candidates, jobs)
        better = [c for c, res in zip(candidates, results) if res is not None and not isinstance(res, str)]
        if not better:
            return case
        case = min(better, key=lambda c: (c.count(), sum(len(b.style) for _, b in c.walk())))


# ---------------------------------------------------------------------------------------------
# Reports.


def describe(case, browser, result):
    if isinstance(result, str):
        return f"<!-- the engine could not read the case: {result} -->\n{case.html()}"
    engine, bad = result
    notes = {}
    for i in bad:
        b = " ".join(f"{v:g}" for v in browser[i])
        e = " ".join(f"{v:g}" for v in engine[i])
        notes[i] = f"browser {b} / vyr {e}"
    return case.html(notes=notes)


def write_fixture(case, browser, name):
    host_w, host_h = case.style["width"], case.style["height"]
    body = case.html(explicit_display=True)
    note = f"<!-- a sweep case: the root in a {host_w[:-2]}x{host_h[:-2]} host -->\n"
    path = FIXTURE_HTML / f"{name}.html"
    path.write_text(note + body + "\n")
    print(f"wrote {path.relative_to(ROOT)}; run tests/cpp/layout/fixtures/generate.py {name}")


class _Reader(html.parser.HTMLParser):
    """The div trees of a hand-written page, each top-level div a host."""

    def __init__(self):
        super().__init__()
        self.roots, self.open = [], []

    def handle_starttag(self, tag, attrs):
        if tag != "div":
            raise ValueError(f"only divs are laid out, not <{tag}>")
        style = {}
        for decl in (dict(attrs).get("style") or "").split(";"):
            if ":" in decl:
                k, v = decl.split(":", 1)
                style[k.strip()] = " ".join(v.split())
        box = Box(style)
        (self.open[-1].children if self.open else self.roots).append(box)
        self.open.append(box)

    def handle_endtag(self, tag):
        self.open.pop()


def read_cases(path):
    reader = _Reader()
    reader.feed(re.sub(r"<!--.*?-->", "", pathlib.Path(path).read_text(), flags=re.S))
    for host in reader.roots:
        if not re.fullmatch(r"[\d.]+px", host.style.get("width", "")) or \
                not re.fullmatch(r"[\d.]+px", host.style.get("height", "")):
            raise ValueError("each top-level div is a host with a width and a height in px")
    return reader.roots


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--class", dest="cls", default="all", choices=[*CLASSES, "all"])
    p.add_argument("--style", default="sweep", choices=list(STYLES),
                   help="which generator builds the cases (default: sweep)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--count", type=int, default=1000, help="cases per class")
    p.add_argument("--case", type=int, help="only the case with this index")
    p.add_argument("--show", type=int, default=0, help="print this many differing cases")
    p.add_argument("--reduce", action="store_true", help="shrink the shown cases first")
    p.add_argument("--fixture", help="write the first shown case as a fixture of this name")
    p.add_argument("--html", help="lay out the cases of this page instead: each top-level div "
                   "is a host with a width and a height in px; every case is shown")
    p.add_argument("--jobs", type=int, default=3, help="Chromium processes at once")
    p.add_argument("--build", help="the build directory under build/ (default: test, then dev)")
    args = p.parse_args()
    tool = compare_tool(args.build)
    classes = list(CLASSES) if args.cls == "all" else [args.cls]
    if args.html:
        classes = ["html"]
        args.show = max(args.show, 1 << 30)
    totals = []
    for cls in classes:
        indices = [args.case] if args.case is not None else list(range(args.count))
        if args.html:
            cases = read_cases(args.html)
            indices = list(range(len(cases)))
        else:
            cases = [make_case(cls, args.seed, i, args.style) for i in indices]
        boxes, results = differing(tool, cases, args.jobs)
        if args.html:
            for i, res in enumerate(results):
                if res is None:
                    print(f"\n--- case {i}: the same\n{cases[i].html()}")
        bad = [i for i, res in enumerate(results) if res is not None]
        errors = sum(isinstance(results[i], str) for i in bad)
        rate = 100 * len(bad) / len(cases)
        line = f"{cls:<10} {args.style:<6} seed {args.seed:<6} {len(cases):>6} cases {len(bad):>6} differ  {rate:5.2f}%"
        if errors:
            line += f"  ({errors} the engine could not read)"
        totals.append(line)
        print(line, flush=True)
        def shown(i):
            case, browser, result = cases[i], boxes[i], results[i]
            if args.reduce and not isinstance(result, str):
                case = reduce_case(tool, case, 1)
                b, res = differing(tool, [case], 1)
                browser, result = b[0], res[0]
            return case, browser, result

        # shrinking takes a browser run per step: several cases shrink at once
        with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
            reports = pool.map(shown, bad[:args.show])
        for n, (i, (case, browser, result)) in enumerate(zip(bad, reports)):
            print(f"\n--- {cls} {args.style} seed {args.seed} case {indices[i]} "
                  f"({case.count()} boxes; host {case.style['width']} x {case.style['height']})")
            print(describe(case, browser, result))
            if args.fixture and n == 0:
                write_fixture(case, browser, args.fixture)
        if bad[:args.show]:
            print()
    if len(totals) > 1:
        print("\n" + "\n".join(totals))


if __name__ == "__main__":
    main()
