"""Writes a copy of a TrueType mono face with icons from other fonts added at their code points.

Used at build time so that the built-in mono face carries the icons terminal prompts and file
listings expect from it. Each icon set is scaled as a whole so that one em of the set, at each
glyph's own advance, fits the mono cell, and each glyph is centred in the cell; code points the
face already has keep its own glyphs. Cubic outlines become quadratic ones for the glyf table.
Usage: merge_icons.py SOURCE DESTINATION ICON_FONT:FIRST-LAST [ICON_FONT:FIRST-LAST ...]
(FIRST and LAST in hexadecimal).
"""

import sys

from fontTools.pens.boundsPen import BoundsPen
from fontTools.pens.cu2quPen import Cu2QuPen
from fontTools.pens.transformPen import TransformPen
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTFont

# Largest distance, in font units of the mono face, between a cubic curve and its quadratics.
MAX_CURVE_ERROR = 1.0


def cell_of(face):
    """The mono cell in font units: advance, and the box from descender to ascender."""
    hhea = face["hhea"]
    advance = max(width for width, _ in face["hmtx"].metrics.values())
    return advance, hhea.descent, hhea.ascent


def merge(face, icon_path, first, last):
    icons = TTFont(icon_path)
    glyphs = icons.getGlyphSet()
    advance, bottom, top = cell_of(face)
    em_height = icons["hhea"].ascent - icons["hhea"].descent
    cmap = face.getBestCmap()
    order = list(face.getGlyphOrder())
    added = {}
    for code, name in sorted(icons.getBestCmap().items()):
        if code < first or code > last or code in cmap:
            continue
        width = icons["hmtx"][name][0] or em_height
        scale = min(advance / width, (top - bottom) / em_height)
        bounds = BoundsPen(glyphs)
        glyphs[name].draw(bounds)
        if bounds.bounds is None:
            continue
        x0, y0, x1, y1 = bounds.bounds
        dx = (advance - (x1 - x0) * scale) / 2 - x0 * scale
        dy = bottom + ((top - bottom) - (y1 - y0) * scale) / 2 - y0 * scale
        pen = TTGlyphPen(None)
        glyphs[name].draw(
            TransformPen(Cu2QuPen(pen, MAX_CURVE_ERROR, reverse_direction=False), (scale, 0, 0, scale, dx, dy))
        )
        new_name = f"uni{code:04X}"
        order.append(new_name)
        face["glyf"].glyphOrder = order
        glyph = pen.glyph()
        face["glyf"][new_name] = glyph
        glyph.recalcBounds(face["glyf"])
        face["hmtx"][new_name] = (advance, glyph.xMin)
        added[code] = new_name
    face.setGlyphOrder(order)
    for table in face["cmap"].tables:
        if table.isUnicode():
            table.cmap.update(added)
    return len(added)


def main() -> None:
    source, destination = sys.argv[1:3]
    face = TTFont(source, recalcTimestamp=False)
    # Tables that list every glyph by count would no longer match.
    for tag in ("hdmx", "LTSH", "VDMX", "DSIG"):
        if tag in face:
            del face[tag]
    for spec in sys.argv[3:]:
        path, _, span = spec.rpartition(":")
        first, last = (int(part, 16) for part in span.split("-"))
        merge(face, path, first, last)
    face.save(destination)


if __name__ == "__main__":
    main()
