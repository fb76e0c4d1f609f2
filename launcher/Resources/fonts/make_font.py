"""Makes one of the launcher's font files: a static instance of a variable
font at one weight, under a family name of its own, so that the launcher's
faces never mix with an installed copy of the source family.

Usage: make_font.py <variable font> <weight> <family> <output .ttf>
Run it with the Python that has fontTools (Debian's: /usr/bin/python3).
"""

import os
import sys

from fontTools.ttLib import TTFont
from fontTools.varLib import instancer

WINDOWS, UNICODE_BMP, ENGLISH_US = 3, 1, 0x409
FAMILY, SUBFAMILY, UNIQUE_ID, FULL_NAME, POSTSCRIPT_NAME = 1, 2, 3, 4, 6
# Typographic, compatible-full and WWS names and the variations prefix: the instance has a family of its own.
DROPPED_NAMES = (16, 17, 18, 21, 22, 25)


def main(argv):
    if len(argv) != 5:
        sys.exit(__doc__)
    source, weight, family, output = argv[1], int(argv[2]), argv[3], argv[4]

    font = TTFont(source, recalcTimestamp=False)
    font = instancer.instantiateVariableFont(font, {"wght": weight})

    names = font["name"]
    names.names = [n for n in names.names if n.platformID == WINDOWS and n.nameID not in DROPPED_NAMES]
    postscript = family.replace(" ", "-")
    for name_id, text in ((FAMILY, family), (SUBFAMILY, "Regular"), (UNIQUE_ID, postscript),
                          (FULL_NAME, family), (POSTSCRIPT_NAME, postscript)):
        names.setName(text, name_id, WINDOWS, UNICODE_BMP, ENGLISH_US)

    os2 = font["OS/2"]
    os2.usWeightClass = weight
    os2.fsSelection = (os2.fsSelection & ~0b1100001) | 0b1000000  # regular: not italic, not bold
    font["head"].macStyle = 0

    partial = output + ".partial"
    font.save(partial)
    os.replace(partial, output)


if __name__ == "__main__":
    main(sys.argv)
