"""The frame benchmark's full frame beside a CPU raster of the identical scene drawn by
`skia-python` (optional: skipped with a note when it is not installed), both measured in this
run on the same pinned cores: once on one core (the software GL limited to one thread) and once
on two cores with the software GL's threads; for the 1,000-node scene and for a scene of large
cards with soft shadows.

Usage: .venv/bin/python bench/render/peer_bench.py [build/test/bench/render/frame_bench]
(build with -DVYR_BUILD_BENCH=ON; `VYR_BENCH=1 bash scripts/setup.sh` installs the peer).
"""

import os
import re
import statistics
import subprocess
import sys
import time

WIDTH, HEIGHT = 1280, 800
COLUMNS, ROWS = 40, 25
FRAMES = 9


def cores():
    allowed = sorted(os.sched_getaffinity(0))
    return allowed[-1:], allowed[-2:]


def frame_bench(binary, pinned, threads):
    env = dict(os.environ, LP_NUM_THREADS=str(threads))
    command = ["taskset", "-c", ",".join(map(str, pinned)), binary]
    done = subprocess.run(command, capture_output=True, text=True, env=env, timeout=600)
    if done.returncode != 0:
        raise SystemExit(done.stderr)
    full = re.search(r"full frame.*?([\d.]+) ms", done.stdout)
    partial = re.search(r"partial redraw\):\s*([\d.]+) ms", done.stdout)
    cards = re.search(r"cards full frame.*?([\d.]+) ms", done.stdout)
    return float(full.group(1)), float(partial.group(1)), float(cards.group(1))


def peer_picture(skia):
    """The frame benchmark's scene: 600 rounded boxes with a shadow and a border, 200 labels and
    200 checker images scaled from 16 to 26 pixels, recorded once so the timing is the raster."""
    recorder = skia.PictureRecorder()
    canvas = recorder.beginRecording(skia.Rect(0, 0, WIDTH, HEIGHT))
    canvas.clear(skia.Color4f(0.96, 0.96, 0.97, 1))
    face = skia.Typeface.MakeFromName("Roboto", skia.FontStyle.Normal())
    font = skia.Font(face, 10)
    font.setEdging(skia.Font.Edging.kAntiAlias)
    checkers = []
    for seed in range(3):
        pixels = bytearray()
        for y in range(16):
            for x in range(16):
                on = (x // 4 + y // 4 + seed) % 2 == 0
                pixels += bytes((230 if on else 40, seed * 37 % 256, 60 if on else 200, 255))
        info = skia.ImageInfo.Make(16, 16, skia.kRGBA_8888_ColorType, skia.kPremul_AlphaType)
        checkers.append(skia.Image.MakeRasterCopy(skia.Pixmap(info, bytes(pixels), 16 * 4)))
    shadow = skia.Paint(AntiAlias=True, Color4f=skia.Color4f(0, 0, 0, 0.3),
                        MaskFilter=skia.MaskFilter.MakeBlur(skia.kNormal_BlurStyle, 1.5))
    border = skia.Paint(AntiAlias=True, Style=skia.Paint.kStroke_Style, StrokeWidth=1,
                        Color4f=skia.Color4f(0, 0, 0, 0.4))
    ink = skia.Paint(AntiAlias=True, Color4f=skia.Color4f(0.1, 0.1, 0.2, 1))
    sampling = skia.SamplingOptions(skia.FilterMode.kLinear)
    for i in range(COLUMNS * ROWS):
        x, y = 32 * (i % COLUMNS) + 3, 32 * (i // COLUMNS) + 3
        box = skia.Rect.MakeXYWH(x, y, 26, 26)
        if i % 5 == 3:
            canvas.drawString(f"n{i}", x, y + 10, font, ink)
        elif i % 5 == 4:
            canvas.drawImageRect(checkers[i % 3], box, sampling)
        else:
            hue = (i % 7) / 7
            canvas.drawRRect(skia.RRect.MakeRectXY(box.makeOffset(0, 2), 6, 6), shadow)
            fill = skia.Paint(AntiAlias=True, Color4f=skia.Color4f(hue, 0.5, 1 - hue, 1))
            canvas.drawRRect(skia.RRect.MakeRectXY(box, 6, 6), fill)
            canvas.drawRRect(skia.RRect.MakeRectXY(box.makeInset(0.5, 0.5), 5.5, 5.5), border)
    return recorder.finishRecordingAsPicture()


def peer_cards(skia):
    """The frame benchmark's card scene: 20 white 220 x 160 cards with a corner radius of 12, a
    wide soft shadow (offset 0,4, blur 16 = sigma 8) under a close one (0,1, blur 2) and a
    hairline border."""
    recorder = skia.PictureRecorder()
    canvas = recorder.beginRecording(skia.Rect(0, 0, WIDTH, HEIGHT))
    canvas.clear(skia.Color4f(0.93, 0.94, 0.96, 1))

    def shadow(alpha, sigma):
        return skia.Paint(AntiAlias=True, Color4f=skia.Color4f(0, 0, 0, alpha),
                          MaskFilter=skia.MaskFilter.MakeBlur(skia.kNormal_BlurStyle, sigma))

    wide, close = shadow(0.18, 8), shadow(0.25, 1)
    fill = skia.Paint(AntiAlias=True, Color4f=skia.Color4f(1, 1, 1, 1))
    border = skia.Paint(AntiAlias=True, Style=skia.Paint.kStroke_Style, StrokeWidth=1,
                        Color4f=skia.Color4f(0, 0, 0, 0.15))
    for i in range(20):
        box = skia.Rect.MakeXYWH(24 + 252 * (i % 5), 24 + 192 * (i // 5), 220, 160)
        canvas.drawRRect(skia.RRect.MakeRectXY(box.makeOffset(0, 4), 12, 12), wide)
        canvas.drawRRect(skia.RRect.MakeRectXY(box.makeOffset(0, 1), 12, 12), close)
        canvas.drawRRect(skia.RRect.MakeRectXY(box, 12, 12), fill)
        canvas.drawRRect(skia.RRect.MakeRectXY(box.makeInset(0.5, 0.5), 11.5, 11.5), border)
    return recorder.finishRecordingAsPicture()


def peer_frame(skia, pinned, scene):
    os.sched_setaffinity(0, pinned)
    picture = scene(skia)
    surface = skia.Surface(WIDTH, HEIGHT)
    canvas = surface.getCanvas()
    canvas.drawPicture(picture)  # warm: glyph and blur caches, like the frame benchmark's warm-up
    times = []
    for _ in range(FRAMES):
        start = time.perf_counter()
        canvas.drawPicture(picture)
        surface.flushAndSubmit()
        times.append((time.perf_counter() - start) * 1000)
    return statistics.median(times)


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "build/test/bench/render/frame_bench"
    try:
        import skia
    except ImportError:
        skia = None
        print("note: skia-python is not installed; the peer baseline is skipped "
              "(VYR_BENCH=1 bash scripts/setup.sh installs it)")
    one, two = cores()
    for label, pinned, threads in (("one core", one, 1), ("two cores", two, len(two))):
        full, partial, cards = frame_bench(binary, pinned, threads)
        line = f"{label:9}: full frame {full:7.2f} ms, partial {partial:6.2f} ms"
        line += f" ({partial / full:.3f} of full)"
        cards_line = f"{'':9}  cards frame {cards:6.2f} ms"
        if skia:
            peer = peer_frame(skia, set(pinned), peer_picture)
            line += f"; peer {peer:6.2f} ms, ratio {full / peer:.2f}x the peer's time"
            peer = peer_frame(skia, set(pinned), peer_cards)
            cards_line += f"; peer {peer:6.2f} ms, ratio {cards / peer:.2f}x the peer's time"
        print(line)
        print(cards_line)


if __name__ == "__main__":
    main()
