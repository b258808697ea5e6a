"""The vyr demo: a small gallery of node kinds in a real window.

Click the button to change its colour, type into the field, and watch the path breathe. With
VYR_DEMO_SCREENSHOT set to a file name, the demo saves a screenshot of its screen after a few
seconds and closes (used on machines without a display, under a virtual one).
"""

import os
import subprocess
import sys
import threading
import time

import vyr

INK = (30, 32, 40, 255)
PAPER = (245, 245, 250, 255)
ACCENT = (90, 120, 250, 255)


def label(window, text, font_size=16, font_weight=400, max_width=None, fill=INK):
    """A text node sized to its content: text nodes have no intrinsic size of their own."""
    width, height = window.measure_text(text, font_size=font_size, font_weight=font_weight,
                                        max_width=max_width)
    return window.create("text", text=text, font_size=font_size, font_weight=font_weight,
                         width=width, height=height, fill=fill)


def build(window):
    root = window.root
    root.set(fill=PAPER, flex_direction="vertical")

    header = window.create("box", fill=(40, 44, 52, 255), height=48, padding=12,
                           corner_radius=8, align_items="center")
    header.add_child(label(window, "vyr gallery", font_size=20, font_weight=500,
                           fill=(255, 255, 255, 255)))
    root.add_child(header)

    row = window.create("box", gap=16, flex_grow=1, align_items="start")
    root.add_child(row)

    card = window.create("box", width=200, fill=(255, 255, 255, 255), corner_radius=12,
                         shadows=[((0, 0, 0, 60), 0, 2, 8, 0)], padding=12,
                         flex_direction="vertical", gap=10)
    card.add_child(label(window, "A card with text that wraps onto lines", font_size=14,
                         max_width=176))
    field = window.create("text_input", text="type here", height=28, fill=INK,
                          stroke_color=(200, 200, 210, 255), stroke_width=1, corner_radius=6,
                          padding=4)
    card.add_child(field)
    button = window.create("box", height=32, fill=ACCENT, corner_radius=6, cursor="pointer",
                           align_items="center", justify_content="center", focusable=True)
    button.add_child(label(window, "Click me", font_size=14, fill=(255, 255, 255, 255)))
    colours = [ACCENT, (230, 90, 90, 255), (60, 170, 110, 255)]
    clicks = [0]

    def on_click():
        clicks[0] += 1
        button.animate("fill", colours[clicks[0] % len(colours)], duration_ms=250)

    button.on("click", on_click)
    card.add_child(button)
    row.add_child(card)

    def draw(p):
        p.fill_circle(40, 40, 30, ACCENT)
        p.stroke_path([[10, 70], [40, 10, 70, 70]], INK, 2)

    row.add_child(window.create("canvas", draw=draw, width=80, height=80))
    path = window.create("path", data="M0 0 L40 0 L20 30 Z", width=40, height=30,
                         fill=(250, 90, 90, 255))
    row.add_child(path)
    pixels = bytes([255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255])
    row.add_child(window.create("image", rgba=pixels, pixel_width=2, pixel_height=2,
                                width=48, height=48, fit="contain"))
    return field


def screenshot_later(app, window, path, delay=3.0):
    handle = app.thread_handle()

    def shoot():
        time.sleep(delay)
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run([sys.executable, os.path.join(here, "screenshot.py"), path], check=False)
        handle.call_soon(window.close)

    threading.Thread(target=shoot, daemon=True).start()


def main():
    window = vyr.Window(640, 400, title="vyr demo")
    field = build(window)
    app = vyr.App()
    app.add_window(window)
    shot = os.environ.get("VYR_DEMO_SCREENSHOT")
    if shot:
        screenshot_later(app, window, shot)
    window.simulate("focus", field)
    app.run()
    if shot:
        print(f"vyr demo: saved a screenshot of the window to {shot}")


if __name__ == "__main__":
    main()
