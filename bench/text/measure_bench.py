"""Window.measure_text over 10,000 distinct strings each of Latin, Arabic and mixed text: a cold
pass (every string measured for the first time) and a warm pass (the same strings again). With
PySide6 installed (run with QT_QPA_PLATFORM=offscreen) the baseline measured in the same run is
QFontMetricsF.horizontalAdvance of the same strings, cold and warm; without it that baseline is
skipped with a note. A line after those measures the Latin strings in Noto Sans (registered from
Debian's fonts-noto-core, the peer using the same family), a face in which words are shaped
apart and reused; it is skipped with a note when the file is missing. A last line measures 100
labels over and over, each time with a new width limit.

Usage: PYTHONPATH=build/dev/python .venv/bin/python bench/text/measure_bench.py
"""

import os
import time

import vyr

COUNT = 10_000
LATIN = ["window", "layout", "measure", "quick", "brown", "fox", "jumps", "over", "lazy", "dog"]
ARABIC = ["مرحبا", "بالعالم", "نافذة", "تخطيط", "قياس", "النص", "سريع", "كتاب", "قلم", "بيت"]


def strings(words, salt):
    out = []
    for i in range(COUNT):
        picked = [words[(i * 7 + k * 3 + salt) % len(words)] for k in range(2 + i % 4)]
        out.append(" ".join(picked) + f" {i}")
    return out


def sets():
    latin = strings(LATIN, 0)
    arabic = strings(ARABIC, 1)
    mixed = [f"{a} {b}" for a, b in zip(strings(LATIN, 2), strings(ARABIC, 3))]
    return {"Latin": latin, "Arabic": arabic, "mixed": mixed}


def per_string(fn, texts):
    t = time.perf_counter()
    for s in texts:
        fn(s)
    return (time.perf_counter() - t) / len(texts) * 1e6


NOTO_SANS = "/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"


def qt_metrics(family=None):
    try:
        from PySide6.QtGui import QFont, QFontMetricsF, QGuiApplication
    except ImportError:
        return None
    QGuiApplication.instance() or QGuiApplication([])
    font = QFont(family) if family else QFont()
    font.setPixelSize(16)
    return QFontMetricsF(font).horizontalAdvance


def compare(name, texts, measure, qt):
    cold = per_string(measure, texts)
    warm = per_string(measure, texts)
    line = f"{name:>6}: measure_text cold {cold:6.2f} us, warm {warm:6.2f} us"
    if qt:
        # Distinct strings again, so that Qt's cold pass is cold too.
        qcold = per_string(qt, texts)
        qwarm = per_string(qt, texts)
        line += (f"; advance cold {qcold:6.2f} us, warm {qwarm:6.2f} us; "
                 f"vyr/peer {cold / qcold:.2f}x cold, {warm / qwarm:.2f}x warm")
    print(line)


def main():
    os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
    w = vyr.Window(400, 300)
    qt = qt_metrics()
    all_sets = sets()
    for name, texts in all_sets.items():
        compare(name, texts, lambda s: w.measure_text(s, font_size=16), qt)
    if os.path.exists(NOTO_SANS):
        with open(NOTO_SANS, "rb") as f:
            vyr.register_font(f.read())
        # New strings, so that neither side has seen them.
        noto = [s + "." for s in all_sets["Latin"]]
        compare("Noto", noto, lambda s: w.measure_text(s, font_size=16, font_family="Noto Sans"),
                qt_metrics("Noto Sans") if qt else None)
    else:
        print(f"note: {NOTO_SANS} is missing (fonts-noto-core); the Noto Sans line was skipped")
    # Labels that come back with a new width limit each time: the whole-call size cache misses,
    # the kept shaped runs answer. The peer measures the same labels.
    labels = strings(LATIN, 4)[:50] + strings(ARABIC, 5)[:50]
    repeated = [(labels[i % len(labels)], 300 + i * 0.01) for i in range(COUNT)]
    t = time.perf_counter()
    for s, width in repeated:
        w.measure_text(s, font_size=16, max_width=width)
    again = (time.perf_counter() - t) / COUNT * 1e6
    line = f"labels: measure_text with a new width each call {again:6.2f} us"
    if qt:
        qagain = per_string(qt, [s for s, _ in repeated])
        line += f"; advance {qagain:6.2f} us; vyr/peer {again / qagain:.2f}x"
    print(line)
    if not qt:
        print("note: PySide6 is not installed; the font-metrics baseline was skipped "
              "(VYR_BENCH=1 bash scripts/setup.sh installs it)")


if __name__ == "__main__":
    main()
