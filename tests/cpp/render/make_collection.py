"""Builds a font collection file from several font files, for the registration tests.

Usage: make_collection.py DESTINATION SOURCE...
"""

import sys

from fontTools.ttLib import TTFont
from fontTools.ttLib.ttCollection import TTCollection


def main() -> None:
    destination, *sources = sys.argv[1:]
    collection = TTCollection()
    collection.fonts = [TTFont(path, recalcTimestamp=False) for path in sources]
    collection.save(destination)


if __name__ == "__main__":
    main()
