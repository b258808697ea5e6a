"""Writes a copy of a TrueType font whose name table calls its family something else.

Used at build time to embed the mono face under the family name that terminals ask for.
Usage: rename_family.py SOURCE DESTINATION FAMILY
"""

import sys

from fontTools.ttLib import TTFont


def main() -> None:
    source, destination, family = sys.argv[1:4]
    font = TTFont(source, recalcTimestamp=False)
    name = font["name"]
    style = name.getDebugName(2) or "Regular"
    postscript = family.replace(" ", "") + "-" + style.replace(" ", "")
    # Typographic names would override the legacy family for matching, so drop them.
    name.names = [n for n in name.names if n.nameID not in (16, 17, 21, 22)]
    for record in list(name.names):
        if record.nameID == 1:
            record.string = family
        elif record.nameID == 3:
            record.string = postscript
        elif record.nameID == 4:
            record.string = f"{family} {style}"
        elif record.nameID == 6:
            record.string = postscript
    font.save(destination)


if __name__ == "__main__":
    main()
