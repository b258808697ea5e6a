"""The vyr demo: a small gallery of node kinds, laid out headless and printed as a tree.

Until windows can open on screen, the demo builds the window, lets its clock run for a frame and
prints every node with the box the layout gave it.
"""

import vyr


def label(window, text, font_size=16, font_weight=400, max_width=None):
    """A text node sized to its content: text nodes have no intrinsic size of their own."""
    width, height = window.measure_text(text, font_size=font_size, font_weight=font_weight,
                                        max_width=max_width)
    return window.create("text", text=text, font_size=font_size, font_weight=font_weight,
                         width=width, height=height)


def build(window):
    root = window.root
    root.set(fill=(245, 245, 250, 255), flex_direction="vertical")

    header = window.create("box", fill=(40, 44, 52, 255), height=48, padding=12,
                           corner_radius=8, align_items="center")
    header.add_child(label(window, "vyr gallery", font_size=20, font_weight=500))
    root.add_child(header)

    row = window.create("box", gap=12, flex_grow=1)
    root.add_child(row)
    card = window.create("box", width=160, fill=(255, 255, 255, 255), corner_radius=12,
                         shadows=[((0, 0, 0, 60), 0, 2, 8, 0)], padding=12,
                         flex_direction="vertical", gap=8)
    card.add_child(label(window, "A card with text that wraps onto lines", font_size=14,
                         max_width=136))
    card.add_child(window.create("text_input", text="edit me", height=28))
    row.add_child(card)

    def draw(p):
        p.fill_circle(40, 40, 30, (90, 120, 250, 255))
        p.stroke_path([[10, 70], [40, 10, 70, 70]], (20, 20, 20, 255), 2)

    row.add_child(window.create("canvas", draw=draw, width=80, height=80))
    row.add_child(window.create("path", data="M0 0 L40 0 L20 30 Z", width=40, height=30,
                                fill=(250, 90, 90, 255)))
    pixels = bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255])
    row.add_child(window.create("image", rgba=pixels, pixel_width=2, pixel_height=2,
                                width=48, height=48, fit="contain"))


def describe(node, depth=0):
    x, y = node.get("layout_x"), node.get("layout_y")
    w, h = node.get("layout_width"), node.get("layout_height")
    label = node.get("kind")
    if label in ("text", "text_input"):
        label += f" {node.get('text')!r}"
    print(f"{'  ' * depth}{label:<36} at ({x:6.1f}, {y:6.1f})  size {w:6.1f} x {h:6.1f}")
    for child in node.children():
        describe(child, depth + 1)


def main():
    window = vyr.Window(640, 400, title="vyr demo")
    build(window)
    window.advance(16)
    width, height = window.measure_text("vyr gallery", font_size=20, font_weight=500)
    print(f"vyr demo: a 640 x 400 window, headless; the title measures {width:.1f} x {height:.1f}")
    describe(window.root)


if __name__ == "__main__":
    main()
