"""Builds two small fonts for the glyph tests.

ColorLayers.ttf ("Vyr Test Colour"): "A" is a colour glyph of two layers, a 600-unit blue square
and, inside it, a 200-unit square in the text colour; "B" is a plain black square.
Pictographs.ttf ("Vyr Test Pictographs"): a waving hand (U+1F44B), a skin tone (U+1F3FD), the
regional indicators F and R, a space and a "1", each with a 900-unit advance, as a colour emoji
face has them.
Weights.ttf ("Vyr Test Weights"): a variable face with a `wght` axis from 100 to 900 (default
400); "I" is a bar 200 units wide with a 400-unit advance at 400, 600 wide with an 800-unit
advance at 900, 100 wide with a 300-unit advance at 100.
Joins.ttf ("Vyr Test Joins"): squares for "a", "b", "c", "o" and "T" (500 units) and a space
(250), with lookups that reach across a space: "a" followed by " bc" and "o" after "bc " take
other glyphs, and a space before "T" moves the "T" 100 units left and narrows it by 100.
Usage: make_test_fonts.py DIRECTORY
"""

import os
import sys

from fontTools.colorLib.builder import buildCOLR, buildCPAL
from fontTools.feaLib.builder import addOpenTypeFeaturesFromString
from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib.tables.TupleVariation import TupleVariation


def square(x0, y0, x1, y1):
    pen = TTGlyphPen(None)
    pen.moveTo((x0, y0))
    pen.lineTo((x0, y1))
    pen.lineTo((x1, y1))
    pen.lineTo((x1, y0))
    pen.closePath()
    return pen.glyph()


def base_font(family, glyphs, cmap, advances):
    builder = FontBuilder(1000, isTTF=True)
    order = [".notdef", *glyphs]
    builder.setupGlyphOrder(order)
    builder.setupCharacterMap(cmap)
    builder.setupGlyf({".notdef": TTGlyphPen(None).glyph(), **glyphs})
    for glyph in builder.font["glyf"].glyphs.values():
        glyph.recalcBounds(builder.font["glyf"])
    bounds = {name: glyph.xMin if glyph.numberOfContours else 0
              for name, glyph in builder.font["glyf"].glyphs.items()}
    builder.setupHorizontalMetrics({name: (advances.get(name, 500), bounds[name]) for name in order})
    builder.setupHorizontalHeader(ascent=800, descent=-200)
    builder.setupNameTable({"familyName": family, "styleName": "Regular"})
    builder.setupOS2(sTypoAscender=800, sTypoDescender=-200, usWinAscent=800, usWinDescent=200)
    builder.setupPost()
    return builder


def color_layers(path):
    glyphs = {
        "A": square(0, 0, 600, 600),
        "B": square(0, 0, 600, 600),
        "A.back": square(0, 0, 600, 600),
        "A.dot": square(200, 200, 400, 400),
    }
    builder = base_font("Vyr Test Colour", glyphs, {ord("A"): "A", ord("B"): "B"},
                        {"A": 700, "B": 700})
    builder.font["CPAL"] = buildCPAL([[(0.0, 0.0, 1.0, 1.0)]])
    builder.font["COLR"] = buildCOLR({"A": [("A.back", 0), ("A.dot", 0xFFFF)]}, version=0)
    builder.save(path)


def pictographs(path):
    inked = {"wave": 0x1F44B, "tone": 0x1F3FD, "flag_f": 0x1F1EB, "flag_r": 0x1F1F7, "one": ord("1")}
    glyphs = {name: square(0, 0, 800, 800) for name in inked}
    glyphs["space"] = TTGlyphPen(None).glyph()
    cmap = {code: name for name, code in inked.items()} | {ord(" "): "space"}
    base_font("Vyr Test Pictographs", glyphs, cmap, dict.fromkeys(glyphs, 900)).save(path)


def weights(path):
    glyphs = {"I": square(100, 0, 300, 700)}
    builder = base_font("Vyr Test Weights", glyphs, {ord("I"): "I"}, {"I": 400})
    builder.setupFvar([("wght", 100, 400, 900, "Weight")], [])
    # Points: the bar's four corners (from its lower left, clockwise), then the four phantom
    # points, of which the second carries the advance.
    heavy = [(0, 0), (0, 0), (400, 0), (400, 0), (0, 0), (400, 0), (0, 0), (0, 0)]
    light = [(0, 0), (0, 0), (-100, 0), (-100, 0), (0, 0), (-100, 0), (0, 0), (0, 0)]
    builder.setupGvar({"I": [TupleVariation({"wght": (0, 1.0, 1.0)}, heavy),
                             TupleVariation({"wght": (-1.0, -1.0, 0)}, light)]})
    builder.save(path)


def joins(path):
    letters = {"a": "a", "b": "b", "c": "c", "o": "o", "T": "T"}
    glyphs = {name: square(0, 0, 400, 500) for name in [*letters, "a.alt", "o.alt"]}
    glyphs["space"] = TTGlyphPen(None).glyph()
    cmap = {ord(c): name for c, name in letters.items()} | {ord(" "): "space"}
    builder = base_font("Vyr Test Joins", glyphs, cmap, {"space": 250})
    addOpenTypeFeaturesFromString(builder.font, """
        languagesystem DFLT dflt;
        languagesystem latn dflt;
        feature calt {
            sub a' space b c by a.alt;
            sub b c space o' by o.alt;
        } calt;
        feature kern {
            pos space <0 0 0 0> T <-100 0 -100 0>;
        } kern;
    """)
    builder.save(path)


def main() -> None:
    directory = sys.argv[1]
    os.makedirs(directory, exist_ok=True)
    color_layers(os.path.join(directory, "ColorLayers.ttf"))
    weights(os.path.join(directory, "Weights.ttf"))
    pictographs(os.path.join(directory, "Pictographs.ttf"))
    joins(os.path.join(directory, "Joins.ttf"))


if __name__ == "__main__":
    main()
